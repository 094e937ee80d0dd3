#!/usr/bin/env bash
# A long run of one fuzz target: builds it (tests/fuzz/build.sh), then fuzzes
# from its checked-in corpus into a working corpus in the fuzz build folder.
# A crash, a leak, a sanitizer report, more than 2048 MB or more than 2 s on
# one input stops the run and leaves the input in build-fuzz/findings/TARGET/;
# once mended, copy it into tests/fuzz/corpus/TARGET/ so the replay keeps it.
#   bash tests/fuzz/run.sh TARGET [SECONDS]     (default 1800)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
target=${1:?usage: run.sh TARGET [SECONDS]}
secs=${2:-1800}
out=${HALM_FUZZ_BUILD:-$root/build-fuzz}
[ -d "$here/corpus/$target" ] || { echo "run.sh: no corpus folder tests/fuzz/corpus/$target" >&2; exit 2; }
bash "$here/build.sh" "$target"
work="$out/corpus/$target" findings="$out/findings/$target"
mkdir -p "$work" "$findings"
args=(-max_total_time="$secs" -rss_limit_mb=2048 -malloc_limit_mb=2048 -timeout=2 -print_final_stats=1
      -artifact_prefix="$findings/")
[ -f "$here/dict/$target.dict" ] && args+=(-dict="$here/dict/$target.dict")
echo "fuzzing $target for $secs s; working corpus $work"
exec "$out/bin/fuzz_$target" "${args[@]}" "$work" "$here/corpus/$target"
