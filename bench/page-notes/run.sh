#!/bin/sh
# Notes in the real window over 10,000 stored notes: hydration through
# notes_list to the first rendered rows against the same answer carried across
# the bridge and parsed with nothing drawn (goal: at most 1.2x), and the canvas
# search against a bare lower-cased substring filter over the same bodies
# (goal: at most 2x).
# usage: bench/page-notes/run.sh [build folder] [rounds]
set -eu
here=$(cd "$(dirname "$0")" && pwd)
exec python3 "$here/notes.py" "${1:-$here/../../build}" "${2:-${ROUNDS:-9}}"
