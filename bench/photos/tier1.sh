#!/bin/sh
# Tier-1 per photo on 12-megapixel JPEGs against ImageMagick's
# "convert -thumbnail 256x256" on the same files, both on one core.
# usage: bench/photos/tier1.sh [build folder] [photo count]
set -eu
here=$(cd "$(dirname "$0")" && pwd)
build=${1:-$here/../../build}
count=${2:-12}
conv=/usr/bin/convert; [ -x "$conv" ] || conv=convert
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cmake --build "$build" --target bench_photos_tier1 >/dev/null
mkdir -p "$work/pics" "$work/im"
# Photo-like content: smooth fields with fine noise, at quality 90.
"$conv" -size 4000x3000 plasma:red-blue -attenuate 0.3 +noise Gaussian -quality 90 "$work/seed.jpg"
i=0
while [ "$i" -lt "$count" ]; do
  "$conv" "$work/seed.jpg" -roll +$((i * 97))+$((i * 53)) -quality 90 "$work/pics/p$i.jpg"
  i=$((i + 1))
done
echo "photos: $count JPEGs of 4000x3000 ($(du -sm "$work/pics" | cut -f1) MiB)"
ours=$(taskset -c 0 "$build/bin/bench_photos_tier1" "$work/pics")
start=$(date +%s.%N)
for f in "$work"/pics/*.jpg; do
  MAGICK_THREAD_LIMIT=1 OMP_NUM_THREADS=1 taskset -c 0 "$conv" "$f" -thumbnail 256x256 "$work/im/$(basename "$f" .jpg).webp"
done
end=$(date +%s.%N)
theirs=$(echo "$start $end $count" | awk '{ printf "%.1f", ($2 - $1) * 1000 / $3 }')
echo "tier-1 (decode, hash, thumbnail, WebP, store): ${ours} ms per photo"
echo "convert -thumbnail 256x256:                    ${theirs} ms per photo"
echo "$ours $theirs" | awk '{ printf "speed-up: %.1fx (goal >= 2x)\n", $2 / $1 }'
