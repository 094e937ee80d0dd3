#!/usr/bin/env bash
# Builds the bundle-reader fuzz target with clang's libFuzzer and ASan/UBSan and
# runs it over a corpus seeded with Python-made bundles (the hostile set of the
# unpack tests) and small tar streams.
#   bash tests/agent/fuzz/run.sh [seconds]     (default 300)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../../.." && pwd)
out=${HALM_FUZZ_DIR:-$(mktemp -d)}
secs=${1:-300}
mkdir -p "$out/corpus" "$out/seeds"
# Seeds: every hostile bundle as raw bytes (odd first byte), and the tar inside
# each gzip member as a stream the harness compresses itself (even first byte).
# The large zero-filled ones are left out: they only cost time.
python3 "$root/tests/agent/hostile_bundles.py" "$out/seeds"
python3 - "$out/seeds" "$out/corpus" <<'PY'
import gzip, os, sys
seeds, corpus = sys.argv[1:]
for name in sorted(os.listdir(seeds)):
    raw = open(os.path.join(seeds, name), "rb").read()
    if len(raw) > 200_000:
        continue
    open(os.path.join(corpus, name + ".gz"), "wb").write(b"\x01" + raw)
    try:
        open(os.path.join(corpus, name + ".tar"), "wb").write(b"\x00" + gzip.decompress(raw)[:1 << 20])
    except Exception:
        pass
PY
# libstdc++ 12 offers std::expected only where the compiler reports C++20
# concepts in full; clang 16 implements what it needs but still reports
# 201907, hence the definition below (Debian 12: apt-get install clang-16 libclang-rt-16-dev).
cxx=""
for c in clang++-19 clang++-18 clang++-17 clang++-16; do
  if command -v "$c" >/dev/null; then cxx=$c; break; fi
done
[ -n "$cxx" ] || { echo "run.sh: needs clang 16 or later with libFuzzer (apt-get install clang-16 libclang-rt-16-dev)" >&2; exit 2; }
flags="-fsanitize=fuzzer,address,undefined -g -O1 -std=c++2b -Wno-macro-redefined -Wno-builtin-macro-redefined -D__cpp_concepts=202002L -I$root/src"
srcs=("$root"/src/agent/{bot_extract,bot_paths,bundle_reader,fs_tree}.cpp
      "$root"/src/common/{os_io,text,unicode_tables,wire_parse,wire_write,value,json_writer}.cpp)
"$cxx" $flags "$here/bundle_fuzz.cc" "${srcs[@]}" $(pkg-config --libs libarchive zlib fmt) -o "$out/bundle_fuzz"
echo "fuzzing for $secs s in $out"
"$out/bundle_fuzz" -max_total_time="$secs" -rss_limit_mb=4096 -timeout=60 "$out/corpus"
