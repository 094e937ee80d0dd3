#!/bin/sh
# The page's stream reader against eventsource-parser on a 20 MB Anthropic
# event stream in 512-byte pieces. Goal: at most 1.3x the baseline's time.
# usage: bench/page-stream/run.sh   (ROUNDS=n for more rounds; needs web/node_modules)
set -eu
here=$(cd "$(dirname "$0")" && pwd)
web=$here/../../web
exec "$web/node_modules/.bin/tsx" --tsconfig "$web/tsconfig.json" "$here/bench.ts"
