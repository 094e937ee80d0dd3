#!/usr/bin/env bash
# Builds the decoder fuzz target with clang's libFuzzer and ASan/UBSan and runs
# it over a corpus seeded with small ImageMagick files of every format.
#   bash tests/imaging/fuzz/run.sh [seconds]     (default 300)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../../.." && pwd)
out=${HALM_FUZZ_DIR:-$(mktemp -d)}
secs=${1:-300}
mkdir -p "$out/corpus"
conv=/usr/bin/convert; [ -x "$conv" ] || conv=convert
for spec in a.png b.gif c.bmp BMP3:d.bmp e.tiff f.webp g.jpg; do
  case "$spec" in *:*) prefix="${spec%%:*}:" ;; *) prefix="" ;; esac
  "$conv" -size 13x7 gradient:red-blue "$prefix$out/corpus/${spec#*:}" 2>/dev/null || true
done
# std::expected needs clang 16 or later (Debian 12: apt-get install clang-16 libclang-rt-16-dev).
cxx=""
for c in clang++-19 clang++-18 clang++-17 clang++-16 clang++; do
  if command -v "$c" >/dev/null && [ "$("$c" -dumpversion | cut -d. -f1)" -ge 16 ]; then cxx=$c; break; fi
done
[ -n "$cxx" ] || { echo "run.sh: needs clang 16 or later with libFuzzer (apt-get install clang-16 libclang-rt-16-dev)" >&2; exit 2; }
flags="-fsanitize=fuzzer,address,undefined -g -O1 -std=c++2b -I$root/src"
# Clang 16 to 18 can build libstdc++'s <expected> but announce an older concepts level than it asks for.
[ "$("$cxx" -dumpversion | cut -d. -f1)" -ge 19 ] || flags="$flags -D__cpp_concepts=202002L -Wno-builtin-macro-redefined"
libs="$(pkg-config --libs libjpeg libpng libwebp libwebpdemux libtiff-4 fmt) -lgif"
"$cxx" $flags "$here/decode_fuzz.cc" "$root"/src/imaging/*.cpp "$root/src/common/os_io.cpp" "$root/src/common/text.cpp" "$root/src/common/unicode_tables.cpp" $libs -o "$out/decode_fuzz"
echo "fuzzing for $secs s in $out"
"$out/decode_fuzz" -max_total_time="$secs" -rss_limit_mb=2048 "$out/corpus"
