#!/bin/sh
# The sheet editor's one-cell edit beside the bare evaluation of the same sheet.
# usage: bench/sheets/edit.sh
set -eu
here=$(cd "$(dirname "$0")" && pwd)
cd "$here"
exec "$here/../../web/node_modules/.bin/vitest" bench --run --root "$here" --dir "$here"
