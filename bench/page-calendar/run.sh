#!/bin/sh
# The calendar: reading a 5,000-event .ics feed with our reader against ical.js
# on the same text, both in Node (goal: at most ical.js's time); then, in the
# real window, drawing the month view with 5,000 stored events against the
# same grid with none (goal: at most 1.5x).
# usage: bench/page-calendar/run.sh [build folder] [rounds]
set -eu
here=$(cd "$(dirname "$0")" && pwd)
"$here/../../web/node_modules/.bin/vite-node" "$here/ics.ts" -- "${2:-${ROUNDS:-9}}"
exec python3 "$here/month.py" "${1:-$here/../../build}" "${2:-${ROUNDS:-9}}"
