#!/bin/sh
# Keystroke to paint in a 300-page document in the real window, against a bare
# prosemirror-view editor, with pagination off and on.
# usage: bench/doc-editor/run.sh [build folder] [rounds] [keys per round]
set -eu
here=$(cd "$(dirname "$0")" && pwd)
exec python3 "$here/drive.py" "${1:-$here/../../build}" "${2:-${ROUNDS:-7}}" "${3:-${KEYS:-40}}"
