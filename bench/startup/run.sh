#!/bin/sh
# Start-up time: halm from exec to a usable shell (the page's store open and
# the workspace mounted) against a bare WebKitGTK window showing a local page,
# in paired rounds under a private X server. The baseline program is built
# here, not by the main build.
# usage: bench/startup/run.sh [build folder]   (ROUNDS=n, default 15)
set -eu
here=$(cd "$(dirname "$0")" && pwd)
build=${1:-$here/../../build}
work=$(mktemp -d "${TMPDIR:-/var/tmp}/halm-bench-startup.XXXXXX")
trap 'rm -rf "$work"' EXIT

# shellcheck disable=SC2046
cc -O2 -o "$work/bare_view" "$here/bare_view.c" $(pkg-config --cflags --libs webkit2gtk-4.1 gtk+-3.0)
python3 "$here/drive.py" "$build/bin/halm" "$work/bare_view" "$work" "${ROUNDS:-15}"
