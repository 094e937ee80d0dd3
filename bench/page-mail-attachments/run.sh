#!/bin/sh
# The mail attachment reader: the tenth window of a 300-page text PDF against
# pdftotext of the same pages (goal: at most 3x); a 200-row window from row
# 9,000 of a 10,000-row xlsx against openpyxl's read-only mode (goal: at most
# 1.5x).
# usage: bench/page-mail-attachments/run.sh [rounds]
set -eu
here=$(cd "$(dirname "$0")" && pwd)
cd "$here/../../web"
exec node_modules/.bin/vite-node "$here/bench.ts" -- "${1:-${ROUNDS:-5}}"
