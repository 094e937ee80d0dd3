#!/bin/sh
# The Files page's listing, in one run over one generated tree (4 granted
# folders x 5,000 files in nested folders, plus skipped folders: node_modules,
# .git, __pycache__):
#   1. `local_fs_list_dir` recursive over the four folders through halm-console,
#      against GNU `find -printf` (path, size, time) over the same folders;
#      goal: at most 2x.
#   2. the visible-list pipeline (file entries with the skip rules, groups and
#      counts, the colour, space and name filters, the sort) over the 20,000
#      files in Node, against a bare Intl.Collator sort of their names;
#      goal: at most 3x.
# Prints the medians and each ratio.
# usage: bench/files/listing.sh [build folder] [rounds]
set -eu
here=$(cd "$(dirname "$0")" && pwd)
build=${1:-$here/../../build}
rounds=${2:-${ROUNDS:-7}}
cmake --build "$build" --target halm-console >/dev/null
tree=$(mktemp -d "${TMPDIR:-/tmp}/halm-bench-files.XXXXXX")
trap 'rm -rf "$tree"' EXIT INT TERM
python3 "$here/listing.py" "$build/bin/halm-console" "$tree" "$rounds"
cd "$here"
"$here/../../web/node_modules/.bin/vite-node" pipeline.ts -- "$tree/entries.json" "$rounds"
