#!/bin/sh
# Builds and runs the document store benchmark: add_chunk against bare SQLite
# inserts, and hybrid search at 10k and 100k chunks against the vec0 and FTS5
# statements alone, in one run on the same stores. Prints the ratios.
# usage: bench/search/run.sh [build folder] [add|search]
set -eu
here=$(cd "$(dirname "$0")" && pwd)
build=${1:-$here/../../build}
only=${2:-}
cmake --build "$build" --target bench_search -j "${HALM_BUILD_JOBS:-8}" >/dev/null
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# A home of its own: no model files, no user data touched.
HOME="$work/home" XDG_DATA_HOME="$work/home/data" XDG_STATE_HOME="$work/home/state" \
  "$build/bin/bench_search" "$work" $only
