#!/bin/sh
# Word import of a generated 300-page .docx by the docx-import engine's reader
# beside mammoth's convertToHtml of the same file, and PDF import of a 500-page
# text PDF beside pdftotext -layout, in the same run.
# usage: bench/doc-import/run.sh [rounds]
set -eu
here=$(cd "$(dirname "$0")" && pwd)
cd "$here"
"$here/../../web/node_modules/.bin/vite-node" bench.ts -- "${1:-${ROUNDS:-5}}"
exec "$here/../../web/node_modules/.bin/vite-node" pdf-bench.ts -- "${1:-${ROUNDS:-3}}"
