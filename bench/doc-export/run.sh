#!/bin/sh
# Word export of a generated 300-page document beside `pandoc -f markdown -t docx`
# of its Markdown projection, in the same run.
# usage: bench/doc-export/run.sh [rounds]
set -eu
here=$(cd "$(dirname "$0")" && pwd)
cd "$here"
exec "$here/../../web/node_modules/.bin/vite-node" bench.ts -- "${1:-${ROUNDS:-5}}"
