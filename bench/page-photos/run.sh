#!/bin/sh
# Photos in the page: re-clustering 3,000 face descriptors against the bare
# pairwise-distance loop in Node (goal: at most 1.5x); then the time to the
# first tiles for 50,000 photos in the real window against photos_list of the
# same list through halm-console (goal: at most 2x); then the face scan of 200
# photos in the worker against the face package's own Node example loop
# (goal: at most 1.3x).
# usage: bench/page-photos/run.sh [build folder] [rounds]
set -eu
here=$(cd "$(dirname "$0")" && pwd)
"$here/../../web/node_modules/.bin/vite-node" "$here/recluster.ts" -- "${2:-${ROUNDS:-7}}"
python3 "$here/tiles.py" "${1:-$here/../../build}" "${2:-${ROUNDS:-5}}"
exec python3 "$here/faces.py" "${1:-$here/../../build}" "${FACE_ROUNDS:-1}"
