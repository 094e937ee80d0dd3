#!/bin/sh
# Surveys a generated corpus with mailtally and reads the same corpus with
# Python's email package; prints messages per second and peak memory of both.
# usage: bench/mail/run.sh [mailtally binary] [message count]
set -eu
here=$(cd "$(dirname "$0")" && pwd)
tool=${1:-$here/../../build/bin/mailtally}
count=${2:-12000}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

python3 "$here/gen_corpus.py" "$work/corpus" "$count"
size=$(du -sm "$work/corpus" | cut -f1)
echo "corpus: $count messages, ${size} MiB"

measure() {  # label, command...
  label=$1
  shift
  /usr/bin/time -v "$@" >"$work/out" 2>"$work/time"
  wall=$(sed -n 's/.*Elapsed (wall clock) time (h:mm:ss or m:ss): //p' "$work/time")
  rss=$(sed -n 's/.*Maximum resident set size (kbytes): //p' "$work/time")
  secs=$(echo "$wall" | awk -F: '{ if (NF == 3) print $1 * 3600 + $2 * 60 + $3; else print $1 * 60 + $2 }')
  rate=$(awk -v n="$count" -v s="$secs" 'BEGIN { printf "%.0f", (s > 0 ? n / s : 0) }')
  echo "$label: ${secs}s, ${rate} messages/s, peak RSS ${rss} KiB"
}

measure "mailtally (reader + probe + records)" "$tool" --list "$work/corpus/list.txt" --root "$work/corpus"
records=$(wc -l <"$work/out")
echo "  records written: $records"
measure "python email package (reference)" python3 "$here/py_reference.py" "$work/corpus"
