#!/bin/sh
# Fitting a long agent chat (400 messages, about 3 MB with tool results, over
# the request ceiling) to the budget — estimate, trim, wire payload — beside
# gpt-tokenizer counting the same texts, in one run; prints the ratio.
# usage: bench/page-agent/run.sh [rounds]
set -eu
here=$(cd "$(dirname "$0")" && pwd)
[ -d "$here/node_modules/gpt-tokenizer" ] || (cd "$here" && npm install --no-audit --no-fund >/dev/null)
cd "$here"
exec "$here/../../web/node_modules/.bin/vite-node" bench.ts -- "${1:-${ROUNDS:-5}}"
