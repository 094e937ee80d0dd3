#!/bin/sh
# Word import of a generated 300-page .docx by the docx-import engine's reader
# beside mammoth's convertToHtml of the same file, in the same run.
# usage: bench/doc-import/run.sh [rounds]
set -eu
here=$(cd "$(dirname "$0")" && pwd)
cd "$here"
exec "$here/../../web/node_modules/.bin/vite-node" bench.ts -- "${1:-${ROUNDS:-5}}"
