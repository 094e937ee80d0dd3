#!/bin/sh
# The sheet editor's one-cell edit beside the bare evaluation of the same sheet.
# usage: bench/sheets/edit.sh
set -eu
here=$(cd "$(dirname "$0")" && pwd)
cd "$here"
# Only this file: the engine's benchmark beside it is a plain script that
# engine.sh bundles and runs, not a vitest suite.
exec "$here/../../web/node_modules/.bin/vitest" bench --run --root "$here" --dir "$here" edit.bench.ts
