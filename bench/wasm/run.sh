#!/bin/sh
# The metered sandbox beside the bare interpreter: a counting loop of fixed
# length (seven instructions an iteration) through our engine (fuel counter
# added, wabt's interpreter in process), and the same module without the
# counter under the wasm-interp CLI; prints the median wall time of each and
# their ratio. Then the time one run takes to spend its whole fuel budget.
# The same with longer loop bodies shows how the per-iteration charge amortises.
# usage: bench/wasm/run.sh [build folder] [iterations] [runs]
set -eu
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:-$here/../../build}" && pwd)
n=${2:-6000000}
runs=${3:-5}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
median() { sort -n | awk '{ a[NR] = $1 } END { print a[int((NR + 1) / 2)] }'; }

# steps: how many 4-instruction steps the loop body does before its 7-instruction count.
compare() {
  steps=$1
  body=""
  [ "$steps" -gt 0 ] && body=$(printf 'local.get $acc i32.const 3 i32.add local.set $acc %.0s' $(seq "$steps"))
  k=$((7 + 4 * steps))
  # One run's fuel (10^8) pays for at most k + 8 instructions an iteration
  # (the counter's own, 8 at most, included): keep the loop inside the budget.
  iters=$n
  cap=$((90000000 / (k + 8)))
  [ "$iters" -gt "$cap" ] && iters=$cap
  for form in abi cli; do
    other=$([ "$form" = abi ] && echo cli || echo abi)
    sed -e "s/@N@/$iters/g" -e "s/@K@/$k/g" -e "s/@BODY@/$body/" -e "/;; $other\$/d" "$here/count.wat.in" >"$work/$form.wat"
    wat2wasm "$work/$form.wat" -o "$work/$form.wasm"
  done
  ours=$("$build/bin/wasm_bench" "$work/abi.wasm" "$runs" |
    awk '$2 != "ok" { print "run failed: " $0 > "/dev/stderr"; exit 1 } { print $1 }' | median)
  cli=$(for i in $(seq "$runs"); do
    s=$(date +%s.%N)
    wasm-interp "$work/cli.wasm" --run-all-exports >/dev/null
    e=$(date +%s.%N)
    echo "$e - $s" | bc
  done | median)
  awk -v n="$iters" -v k="$k" -v o="$ours" -v c="$cli" 'BEGIN {
    printf "loop of %d instructions, %d iterations: sandbox %.3fs, wasm-interp CLI (no fuel) %.3fs, ratio %.2fx\n",
      k, n, o, c, o / c }'
}

compare 0
compare 4
compare 8

spin=$("$build/bin/wasm_bench" "$here/spin.wat" 3 | awk '{ print $1 }' | median)
msg=$("$build/bin/wasm_bench" "$here/spin.wat" 1 | cut -d' ' -f2-)
printf "spending the whole budget of 100000000 fuel: %.3fs (%s)\n" "$spin" "$msg"

# Preparing a module (text to the metered binary, nothing run): a small text
# module, a large one, and the large one's binary form, each the median of
# 30 runs in milliseconds.
compile_ms() {
  "$build/bin/wasm_bench" --compile "$1" 30 |
    awk '$2 != "ok" { print "compile failed: " $0 > "/dev/stderr"; exit 1 } { print $1 * 1000 }' | median
}
awk 'BEGIN {
  print "(module (memory (export \"memory\") 1)"
  for (i = 0; i < 2000; i++)
    printf "(func $f%d (param $a i32) (result i32) (local $i i32) (loop $l (local.set $i (i32.add (local.get $i) (i32.const %d))) (br_if $l (i32.lt_u (local.get $i) (local.get $a)))) (i32.mul (local.get $i) (i32.const 3)))\n", i, i + 1
  print ")"
}' >"$work/large.wat"
wat2wasm "$work/large.wat" -o "$work/large.wasm"
small_ms=$(compile_ms "$here/../../tests/mcp/wasm/metering.wat")
large_ms=$(compile_ms "$work/large.wat")
binary_ms=$(compile_ms "$work/large.wasm")
echo "preparing a module: text of $(wc -c <"$here/../../tests/mcp/wasm/metering.wat") bytes ${small_ms} ms," \
  "text of $(wc -c <"$work/large.wat") bytes ${large_ms} ms, its binary ${binary_ms} ms"
