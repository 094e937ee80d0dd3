#!/bin/sh
# Packing and unpacking a 90 MB mixed bot corpus, side by side with GNU tar
# (tar --format=gnu -czf and tar -xzf) on the same files.
# usage: bench/agent/bundle.sh [build folder]
set -eu
here=$(cd "$(dirname "$0")" && pwd)
build=${1:-$here/../../build}
cmake --build "$build" --target bench_agent_bundle >/dev/null
"$build/bin/bench_agent_bundle"
