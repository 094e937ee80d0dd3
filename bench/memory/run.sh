#!/bin/sh
# Memory after start-up: halm's process tree (halm, its web process and its
# network process) with an empty profile, once the shell is usable and has
# settled, against the bare WebKitGTK window of the start-up bench showing a
# local page, in paired rounds under one private X server each round.
# usage: bench/memory/run.sh [build folder] [rounds]   (SETTLE=seconds, default 5)
set -eu
here=$(cd "$(dirname "$0")" && pwd)
build=${1:-$here/../../build}
work=$(mktemp -d "${TMPDIR:-/var/tmp}/halm-bench-memory.XXXXXX")
trap 'rm -rf "$work"' EXIT

# shellcheck disable=SC2046
cc -O2 -o "$work/bare_view" "$here/../startup/bare_view.c" $(pkg-config --cflags --libs webkit2gtk-4.1 gtk+-3.0)
python3 "$here/drive.py" "$build" "$work/bare_view" "$work" "${2:-${ROUNDS:-7}}" "${SETTLE:-5}"
