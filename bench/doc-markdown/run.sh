#!/bin/sh
# The document projection against prosemirror-markdown on a generated
# 300-page document (about 10,000 blocks with lists, tables, code and data-URL
# pictures): a round trip (serialise, read the unchanged text back) and one
# whole store-side write (projection, an anchored change, read back, id
# carry-over, mark repair and the schema check).
# usage: bench/doc-markdown/run.sh [rounds]
set -eu
here=$(cd "$(dirname "$0")" && pwd)
[ -d "$here/node_modules/prosemirror-markdown" ] || (cd "$here" && npm install --no-audit --no-fund >/dev/null)
cd "$here"
exec "$here/../../web/node_modules/.bin/vite-node" bench.ts -- "${1:-${ROUNDS:-7}}"
