#!/bin/sh
# Photo listing pages against the same statements with the indexes off.
# usage: bench/photos/listing.sh [build folder]
set -eu
here=$(cd "$(dirname "$0")" && pwd)
build=${1:-$here/../../build}
cmake --build "$build" --target bench_photos_listing >/dev/null
"$build/bin/bench_photos_listing"
