#!/bin/sh
# Research projects: (a) the timeline of a generated project with 5,000 commits
# and 500 run tags read through the real core beside `git log` parsed by a short
# Python script; (b) finding the changed sections of a 2 MB source with 400
# anchors beside splitting both texts in Python; (c) a research round of a
# scripted model with 3 tool calls through the agent loop beside the same calls
# made directly on the adapter. Needs build/bin/halm-console.
# usage: bench/research/run.sh [rounds]
set -eu
here=$(cd "$(dirname "$0")" && pwd)
cd "$here"
exec "$here/../../web/node_modules/.bin/vite-node" bench.ts -- "${1:-${ROUNDS:-5}}"
