;; run fills, copies and clears 16 MiB without end: each pass is a handful of
;; instructions but a lot of work, so the length has to be paid for.
(module
  (memory (export "memory") 256 256)
  (table $t 100000 funcref)
  (func (export "alloc") (param i32) (result i32) (i32.const 0))
  (func (export "run") (param i32 i32) (result i64)
    (loop $l
      (memory.fill (i32.const 0) (i32.const 7) (i32.const 16777216))
      (memory.copy (i32.const 0) (i32.const 8388608) (i32.const 8388608))
      (table.fill $t (i32.const 0) (ref.null func) (i32.const 100000))
      (br $l))
    (i64.const 0)))
