#!/bin/sh
# The file tools' cleanup scan of a granted tree of 5,000 files holding 200
# duplicate groups, in the real window, against `fdupes -r` on the same tree;
# goal: at most 2x.
# usage: bench/page-files/run.sh [build folder] [rounds]
set -eu
here=$(cd "$(dirname "$0")" && pwd)
exec python3 "$here/cleanup.py" "${1:-$here/../../build}" "${2:-${ROUNDS:-5}}"
