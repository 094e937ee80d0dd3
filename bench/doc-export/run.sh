#!/bin/sh
# Word export of a generated 300-page document beside `pandoc -f markdown -t docx`
# of its Markdown projection, in the same run.
# usage: bench/doc-export/run.sh [rounds]
set -eu
here=$(cd "$(dirname "$0")" && pwd)
cd "$here"
"$here/../../web/node_modules/.bin/vite-node" bench.ts -- "${1:-${ROUNDS:-5}}"
# The PDF half needs build/bin/halm-console.
exec "$here/../../web/node_modules/.bin/vite-node" pdf-bench.ts -- "${1:-${ROUNDS:-5}}"
