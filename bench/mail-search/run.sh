#!/bin/sh
# Hybrid mail search at 10k and 100k mails beside its two component queries run
# alone in the sqlite3 CLI with vec0. Target: within 1.2x of their sum.
# usage: bench/mail-search/run.sh [build folder]
set -eu
here=$(cd "$(dirname "$0")" && pwd)
build=${1:-$here/../../build}
cmake --build "$build" --target bench_mail_search >/dev/null
"$build/bin/bench_mail_search" "$(command -v sqlite3)" "$build/bin/vec0"
