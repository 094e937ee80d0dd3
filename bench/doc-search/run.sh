#!/bin/sh
# Search across workspaces: 20 generated workspaces of 250 pages each (text,
# tables, diagram embeds, pictures kept as media references) in a page store
# mirror, searched through the search tool's function, beside a baseline that
# walks the same stored page objects collecting every text field and runs a
# lower-cased indexOf. Goal: at most 1.5x the baseline.
# usage: bench/doc-search/run.sh [rounds]
set -eu
here=$(cd "$(dirname "$0")" && pwd)
cd "$here"
exec "$here/../../web/node_modules/.bin/vite-node" bench.ts -- "${1:-${ROUNDS:-9}}"
