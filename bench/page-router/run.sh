#!/bin/sh
# The router's Tier 0 over 300 actions with 1,200 examples, for 1,000 recorded
# prompts (hash and 384-d vectors, one index and per surface): the kernel's whole dispatch beside the bare
# pass of the same regular expressions plus one brute-force cosine scan, in one
# run; prints the medians and their ratio (goal: at most 1.5×).
# usage: bench/page-router/run.sh [rounds]
set -eu
here=$(cd "$(dirname "$0")" && pwd)
cd "$here"
exec "$here/../../web/node_modules/.bin/vite-node" bench.ts -- "${1:-${ROUNDS:-5}}"
