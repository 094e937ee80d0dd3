#!/bin/sh
# The start-up scan of 100,000 files (pauses off) against find -type f.
# usage: bench/photos/scan.sh [build folder] [file count]
set -eu
here=$(cd "$(dirname "$0")" && pwd)
build=${1:-$here/../../build}
count=${2:-100000}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cmake --build "$build" --target bench_photos_scan >/dev/null
python3 - "$work/tree" "$count" <<'PY'
import os, sys
root, n = sys.argv[1], int(sys.argv[2])
exts = ["jpg", "JPG", "png", "heic", "txt", "jpeg", "gif", "xmp"]
for i in range(n):
    d = os.path.join(root, f"y{i % 20}", f"m{(i // 20) % 50}")
    if i < 1000:
        os.makedirs(d, exist_ok=True)
    open(os.path.join(d, f"IMG_{i:06d}.{exts[i % len(exts)]}"), "w").close()
PY
echo "tree: $count files in $(find "$work/tree" -type d | wc -l) folders"
find "$work/tree" -type f >/dev/null
start=$(date +%s.%N); find "$work/tree" -type f >/dev/null; end=$(date +%s.%N)
find_s=$(echo "$start $end" | awk '{ printf "%.3f", $2 - $1 }')
set -- $("$build/bin/bench_photos_scan" "$work/tree")
echo "initial scan: $1 s ($2 photo files queued)"
echo "find -type f: $find_s s"
echo "$1 $find_s" | awk '{ printf "speed: %.2fx of find (goal >= 0.5x)\n", $2 / $1 }'
