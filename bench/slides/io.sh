#!/bin/sh
# Deck import and export on a generated 300-slide deck with pictures, in one
# run: importPptx beside a bare walk of the same package (unzip and SAX over
# every slide part, building nothing), and slidesToPptx beside PptxGenJS
# writing the same already-built slides directly.
# usage: bench/slides/io.sh [rounds]
set -eu
here=$(cd "$(dirname "$0")" && pwd)
cd "$here"
exec node --expose-gc "$here/../../web/node_modules/vite-node/vite-node.mjs" io.bench.ts -- "${1:-${ROUNDS:-5}}"
