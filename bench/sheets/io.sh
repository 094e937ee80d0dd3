#!/bin/sh
# Workbook import and export of a generated 10,000 × 100 worksheet by our own
# reader and writer, beside SheetJS 0.18.5 (XLSX.read with cellNF and
# cellStyles, XLSX.write) on the same bytes in the same run.
# usage: bench/sheets/io.sh [rounds]
set -eu
here=$(cd "$(dirname "$0")" && pwd)
cd "$here"
exec "$here/../../web/node_modules/.bin/vite-node" io-bench.ts -- "${1:-${ROUNDS:-3}}"
