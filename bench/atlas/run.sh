#!/bin/sh
# Opening the Atlas with 200 workspaces of 50 pages against 2 workspaces,
# through the real window, in paired rounds.
# usage: bench/atlas/run.sh [build folder] [rounds]
set -eu
here=$(cd "$(dirname "$0")" && pwd)
exec python3 "$here/drive.py" "${1:-$here/../../build}" "${2:-${ROUNDS:-11}}"
