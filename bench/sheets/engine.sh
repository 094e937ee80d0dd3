#!/bin/sh
# The formula engine's evaluateSheet on generated sheets of 2,000, 20,000 and
# 100,000 formula cells per family (arithmetic chains, SUM over ranges, SUMIF,
# VLOOKUP, and a LET/LAMBDA row without a peer figure), beside HyperFormula
# building the same sheet and reading every value, in the same run.
# Goal: at most 1.5x HyperFormula at 20,000 and 100,000 cells.
# usage: bench/sheets/engine.sh   (SIZES=2000,20000 ROUNDS=5 to narrow)
set -eu
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
[ -d "$here/node_modules/hyperformula" ] || (cd "$here" && npm ci --no-audit --no-fund --loglevel=error)
out=$(mktemp -d "$here/.run-XXXXXX")
trap 'rm -rf "$out"' EXIT
"$root/web/node_modules/.bin/esbuild" "$here/engine.bench.ts" --bundle --platform=node --format=esm \
  --outfile="$out/engine.bench.mjs" --log-level=warning --external:hyperformula
node "$out/engine.bench.mjs"
