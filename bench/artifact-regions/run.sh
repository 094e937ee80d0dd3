#!/bin/sh
# Region normalisation of a generated 1 MB dashboard with 400 regions after a
# one-region edit (both passes, signatures, the matcher against the prior
# map), beside htmlparser2's parseDocument of the same text. Goal: at most
# 10x the parse.
# usage: bench/artifact-regions/run.sh [rounds]
set -eu
here=$(cd "$(dirname "$0")" && pwd)
[ -d "$here/node_modules/htmlparser2" ] || (cd "$here" && npm install --no-audit --no-fund >/dev/null)
cd "$here"
exec "$here/../../web/node_modules/.bin/vite-node" bench.ts -- "${1:-${ROUNDS:-7}}"
