#!/bin/sh
# Renders a 20,000-cell sheet and a 300-page doc with the renderer child
# (halm --render-pdf: envelope, IR reader, checks, data document, engine) and
# with the bare engine driver on the very same closed world; prints the median
# wall time of each, and of our stages alone (envelope, IR reader, checks, data
# document and the engine's input, without the engine) as a share of the driver.
# usage: bench/pdf/run.sh [build folder] [runs]
set -eu
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:-$here/../../build}" && pwd)
runs=${2:-5}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
node=$(sed -n 's/^HALM_NODE_EXECUTABLE:FILEPATH=//p' "$build/CMakeCache.txt")
python3 "$here/gen.py" "$work"

median() {  # command string; prints the median wall seconds of $runs runs
  for i in $(seq "$runs"); do
    s=$(date +%s.%N)
    sh -c "$1" >/dev/null
    e=$(date +%s.%N)
    echo "$e - $s" | bc
  done | sort -n | awk '{ a[NR] = $1 } END { print a[int((NR + 1) / 2)] }'
}

for case in sheet doc; do
  "$build/bin/pdf_world_dump" <"$work/$case.env" >"$work/$case.world"
  full=$(median "'$build/bin/halm' --render-pdf <'$work/$case.env' >'$work/$case.pdf'")
  pages=$(pdfinfo "$work/$case.pdf" 2>/dev/null | sed -n 's/^Pages: *//p')
  ours=$(median "'$build/bin/pdf_world_dump' <'$work/$case.env'")
  bare=$(median "'$node' -e \"\$(cat '$here/../../src/render/driver.js')\" -- '$build/bin/node_modules' /nonexistent/halm-render <'$work/$case.world'")
  awk -v c="$case" -v f="$full" -v b="$bare" -v o="$ours" -v p="$pages" 'BEGIN {
    printf "%s (%s pages): renderer child %.3fs, bare driver %.3fs (child adds %.1f%%); our stages alone %.3fs (%.1f%% of the driver)\n",
      c, p, f, b, (f - b) / b * 100, o, o / b * 100 }'
done
