;; run calls, up to 1000 times, a function that spends about a million fuel in
;; its loop and then leaves the way the input's length says: 0 its end,
;; 1 return, 2 br_if and 3 br to its own label, 4 br_table, 5 through a
;; caller that keeps its own fuel in a local. The budget runs out after about
;; a hundred calls, unless a way out loses what the function spent: then run
;; finishes.
(module
  (memory (export "memory") 64 64)
  (func (export "alloc") (param i32) (result i32) (i32.const 0))
  (func $burn (param $how i32) (result i32)
    (local $i i32)
    (loop $l
      (memory.fill (i32.const 0) (i32.const 1) (i32.const 4194304))
      (local.set $i (i32.add (local.get $i) (i32.const 1)))
      (br_if $l (i32.lt_u (local.get $i) (i32.const 4))))
    (if (i32.eq (local.get $how) (i32.const 1)) (then (return (i32.const 1))))
    (drop (br_if 0 (i32.const 2) (i32.eq (local.get $how) (i32.const 2))))
    (if (i32.eq (local.get $how) (i32.const 3)) (then (br 1 (i32.const 3))))
    (drop (block $b (result i32)
      (br_table $b 1 (i32.const 4) (i32.eq (local.get $how) (i32.const 4)))))
    (i32.const 0))
  (func $via_call (result i32)
    (local $i i32)
    (drop (call $burn (i32.const 0)))
    (loop $l
      (local.set $i (i32.add (local.get $i) (i32.const 1)))
      (br_if $l (i32.lt_u (local.get $i) (i32.const 4))))
    (local.get $i))
  (func (export "run") (param $p i32) (param $len i32) (result i64)
    (local $n i32)
    (loop $l
      (if (i32.eq (local.get $len) (i32.const 5))
        (then (drop (call $via_call)))
        (else (drop (call $burn (local.get $len)))))
      (local.set $n (i32.add (local.get $n) (i32.const 1)))
      (br_if $l (i32.lt_u (local.get $n) (i32.const 1000))))
    (i64.const 0)))
