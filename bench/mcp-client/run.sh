#!/bin/sh
# The MCP SDK client listing 500 tools and calling a tool that answers 5 MB,
# through the page's proxy fetch on the real core (halm-console), beside the
# same client on Node's own fetch against the same fake server, in one run.
# Goal: the proxied path takes at most 2x the direct one.
# usage: bench/mcp-client/run.sh [rounds]   (needs web/node_modules and build/bin/halm-console)
set -eu
here=$(cd "$(dirname "$0")" && pwd)
web=$here/../../web
ROUNDS=${1:-${ROUNDS:-5}} exec "$web/node_modules/.bin/vitest" run --config "$here/vitest.config.mjs" --reporter=verbose
