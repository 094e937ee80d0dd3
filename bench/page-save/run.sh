#!/bin/sh
# An edit's save and a workspace's opening through the real window, in a
# workspace of 2 pages against one of 1,001, in paired rounds; and the window
# between a key press and its crash-journal line.
# usage: bench/page-save/run.sh [build folder] [rounds]
set -eu
here=$(cd "$(dirname "$0")" && pwd)
exec python3 "$here/drive.py" "${1:-$here/../../build}" "${2:-${ROUNDS:-11}}"
