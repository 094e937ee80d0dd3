#!/usr/bin/env bash
# Configures and builds the fuzz targets in ./build-fuzz with clang 16 or
# later (libFuzzer, ASan, UBSan), apart from the normal build.
#   bash tests/fuzz/build.sh [target...]      (default: every target)
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
export CCACHE_DIR="${CCACHE_DIR:-$HOME/.cache/halm-ccache}"
cc="" cxx=""
for v in 19 18 17 16; do
  if command -v "clang++-$v" >/dev/null; then cc=clang-$v; cxx=clang++-$v; break; fi
done
[ -n "$cxx" ] || { echo "fuzz: needs clang 16 or later with libFuzzer (run scripts/setup)" >&2; exit 2; }
out=${HALM_FUZZ_BUILD:-$root/build-fuzz}
cmake -S "$root" -B "$out" -G Ninja -DHALM_FUZZ=ON -DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx" \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
targets=()
for t in "$@"; do targets+=(--target "fuzz_$t"); done
cmake --build "$out" -j "${HALM_BUILD_JOBS:-$(nproc)}" "${targets[@]}"
