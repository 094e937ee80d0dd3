;; Exports without parameters for the wasm-interp CLI: loops, nested blocks,
;; recursion, br_table, a start function, globals of the module's own and the
;; bulk instructions, so the metered module must answer exactly as the original.
(module
  (memory 1)
  (data $d "0123456789abcdef")
  (table $t 8 funcref)
  (elem $e func $start $fib)
  (global $g (mut i32) (i32.const 7))
  (global $h i64 (i64.const -3))
  (func $start (global.set $g (i32.add (global.get $g) (i32.const 1))))
  (start $start)
  (func $fib (param $n i32) (result i32)
    (if (result i32) (i32.lt_u (local.get $n) (i32.const 2))
      (then (local.get $n))
      (else (i32.add (call $fib (i32.sub (local.get $n) (i32.const 1)))
                     (call $fib (i32.sub (local.get $n) (i32.const 2)))))))
  (func (export "fib20") (result i32) (call $fib (i32.const 20)))
  (func (export "sum") (result i64)
    (local $i i32) (local $s i64)
    (loop $outer
      (block $skip
        (br_if $skip (i32.eq (i32.rem_u (local.get $i) (i32.const 3)) (i32.const 0)))
        (local.set $s (i64.add (local.get $s) (i64.extend_i32_u (local.get $i)))))
      (local.set $i (i32.add (local.get $i) (i32.const 1)))
      (br_if $outer (i32.lt_u (local.get $i) (i32.const 10000))))
    (local.get $s))
  (func (export "table") (result i32)
    (local $i i32) (local $acc i32)
    (loop $l
      (block $b2 (block $b1 (block $b0
        (br_table $b0 $b1 $b2 (i32.rem_u (local.get $i) (i32.const 3))))
        (local.set $acc (i32.add (local.get $acc) (i32.const 1))) (br $b2))
        (local.set $acc (i32.add (local.get $acc) (i32.const 10))))
      (local.set $i (i32.add (local.get $i) (i32.const 1)))
      (br_if $l (i32.lt_u (local.get $i) (i32.const 100))))
    (local.get $acc))
  (func (export "globals") (result i64)
    (i64.add (i64.extend_i32_s (global.get $g)) (global.get $h)))
  (func (export "nested") (result i32)
    (local $i i32) (local $j i32) (local $n i32)
    (loop $a
      (local.set $j (i32.const 0))
      (loop $b
        (local.set $n (i32.add (local.get $n) (i32.mul (local.get $i) (local.get $j))))
        (local.set $j (i32.add (local.get $j) (i32.const 1)))
        (br_if $b (i32.lt_u (local.get $j) (i32.const 50))))
      (local.set $i (i32.add (local.get $i) (i32.const 1)))
      (br_if $a (i32.lt_u (local.get $i) (i32.const 50))))
    (local.get $n))
  ;; A function whose loop makes no calls keeps its fuel in a local: it leaves
  ;; by return, by br_if and br_table to its own label, and by its end, and
  ;; calls before and after its loop.
  (func $leave (param $how i32) (result i32)
    (local $i i32)
    (drop (call $fib (i32.const 5)))
    (loop $l
      (local.set $i (i32.add (local.get $i) (i32.const 1)))
      (drop (br_if 1 (i32.const 100) (i32.eq (local.get $i) (i32.mul (local.get $how) (i32.const 3)))))
      (br_if $l (i32.lt_u (local.get $i) (i32.const 20))))
    (if (i32.eqz (local.get $how))
      (then (return (i32.add (local.get $i) (call $fib (i32.const 6))))))
    (drop (block $b (result i32)
      (br_table $b 1 (i32.const 300) (i32.eq (local.get $how) (i32.const 9)))))
    (i32.add (local.get $i) (call $fib (i32.const 7))))
  (func (export "leave") (result i32)
    (i32.add (i32.add (call $leave (i32.const 0)) (call $leave (i32.const 2)))
             (i32.add (call $leave (i32.const 9)) (call $leave (i32.const 8)))))
  ;; Fill, copy and init, then a checksum of the bytes; the lengths are left on
  ;; the stack by other instructions, as the charge in front of them expects.
  (func (export "bulk") (result i32)
    (local $i i32) (local $sum i32)
    (memory.fill (i32.const 0) (i32.const 3) (i32.add (i32.const 60) (i32.const 4)))
    (memory.init $d (i32.const 10) (i32.const 2) (i32.const 12))
    (memory.copy (i32.const 30) (i32.const 8) (i32.const 20))
    (loop $l
      (local.set $sum (i32.add (i32.mul (local.get $sum) (i32.const 31))
                               (i32.load8_u (local.get $i))))
      (local.set $i (i32.add (local.get $i) (i32.const 1)))
      (br_if $l (i32.lt_u (local.get $i) (i32.const 64))))
    (local.get $sum))
  (func (export "bulk_table") (result i32)
    (table.init $t $e (i32.const 2) (i32.const 0) (i32.const 2))
    (table.copy $t $t (i32.const 5) (i32.const 2) (i32.const 3))
    (table.fill $t (i32.const 0) (ref.null func) (i32.const 1))
    (i32.add (i32.mul (i32.const 10) (ref.is_null (table.get $t (i32.const 6))))
             (ref.is_null (table.get $t (i32.const 7))))))
