#!/bin/sh
# Pack commits through halm-console against a bare SQLite program doing the
# same number of single-row INSERT transactions into the same packs table with
# the same pragmas (WAL, synchronous=FULL), on the same disk, in one run.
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

mkdir -p "$work/run"
halm=$(python3 "$here/drive_console.py" "$build/bin/halm-console" "$work/run" "$n" 2>/dev/null)
bare=$("$work/bare_insert" "$work/bare.sqlite3" "$work/schema.sql" "$n")
awk -v n="$n" -v h="$halm" -v b="$bare" 'BEGIN {
  printf "halm-console pack_commit: %d commits in %.3f s, %.0f commits/s\n", n, h, n / h
  printf "bare SQLite INSERT transactions: %d in %.3f s, %.0f commits/s\n", n, b, n / b
  printf "ratio (halm / bare, rate): %.2fx\n", (n / h) / (n / b)
}'
