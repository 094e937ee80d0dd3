#!/bin/sh
# Pack commits through halm-console against a bare SQLite program doing the
# same number of single-row INSERT transactions into the same packs table with
# the store's own pragmas (WAL, synchronous=FULL, no automatic checkpoint), on
# the same disk, in one run.
# usage: bench/packs/run.sh [build folder] [commit count]
set -eu
here=$(cd "$(dirname "$0")" && pwd)
build=${1:-$here/../../build}
n=${2:-2000}
work=$(mktemp -d "${TMPDIR:-/var/tmp}/halm-bench-packs.XXXXXX")
trap 'rm -rf "$work"' EXIT

cc -O2 -o "$work/bare_insert" "$here/bare_insert.c" -lsqlite3
# The schema as the store itself created it.
mkdir -p "$work/profile"
printf '{"cmd":"storage_info","args":{}}\n' |
  HOME="$work/profile" XDG_DATA_HOME="$work/profile/data" XDG_STATE_HOME="$work/profile/state" \
    HALM_APP_DIR=halm-schema "$build/bin/halm-console" >/dev/null 2>&1
sqlite3 "$work/profile/data/halm-schema/packs.sqlite3" ".schema packs" >"$work/schema.sql"

# Each round runs both sides back to back, the first side alternating from
# round to round; the disk's pace drifts with load from elsewhere, so each
# round's ratio is taken on its own and the median of those is reported.
rounds=${ROUNDS:-11}
: >"$work/results"
for r in $(seq "$rounds"); do
  rm -rf "$work/run" "$work/bare.sqlite3"*
  mkdir -p "$work/run"
  if [ $((r % 2)) -eq 1 ]; then
    h=$(python3 "$here/drive_console.py" "$build/bin/halm-console" "$work/run" "$n")
    b=$("$work/bare_insert" "$work/bare.sqlite3" "$work/schema.sql" "$n")
  else
    b=$("$work/bare_insert" "$work/bare.sqlite3" "$work/schema.sql" "$n")
    h=$(python3 "$here/drive_console.py" "$build/bin/halm-console" "$work/run" "$n")
  fi
  echo "$h $b" >>"$work/results"
done
python3 - "$work/results" "$n" <<'PY'
import statistics, sys
rows = [list(map(float, l.split())) for l in open(sys.argv[1]) if l.strip()]
n = int(sys.argv[2])
hw, hc, bw, bc = (statistics.median(r[i] for r in rows) for i in range(4))
ratios = sorted(r[2] / r[0] for r in rows)
q = lambda f: ratios[min(len(ratios) - 1, int(f * len(ratios)))]
print("halm-console pack_commit: %d commits, median %.3f s wall (%.0f commits/s), %.0f us CPU per commit"
      % (n, hw, n / hw, hc / n * 1e6))
print("bare SQLite INSERT transactions: %d, median %.3f s wall (%.0f commits/s), %.0f us CPU per commit"
      % (n, bw, n / bw, bc / n * 1e6))
print("ratio (halm / bare, commit rate): %.2fx of the medians; %.2fx the median of %d paired rounds (quartiles %.2fx to %.2fx)"
      % (bw / hw, statistics.median(ratios), len(rows), q(0.25), q(0.75)))
PY
