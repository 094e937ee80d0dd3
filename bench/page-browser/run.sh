#!/bin/sh
# The browser canvas: browser_fetch_url of a 5 MB page from a loopback server
# through halm-console against curl of the same address (goal: at most 1.5x);
# reader extraction, cleaning and framing of a 1 MB article in the real window
# against bare Readability, DOMPurify and a plain srcdoc frame's first layout
# in the same window (goal: at most 1.2x).
# usage: bench/page-browser/run.sh [build folder] [rounds]
set -eu
here=$(cd "$(dirname "$0")" && pwd)
exec /usr/bin/python3 "$here/reader.py" "${1:-$here/../../build}" "${2:-${ROUNDS:-7}}"
