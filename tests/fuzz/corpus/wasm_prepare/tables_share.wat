;; Four tables share the element limit: with 100,000 taken by the first one's
;; minimum, each may grow by 225,000. The answers are four little-endian i32:
;; growth by 225,001 (refused: -1), by 225,000 (the old size), and the same
;; for the last table (-1, 0).
(module
  (memory (export "memory") 1)
  (table $a 100000 funcref)
  (table $b 0 funcref)
  (table $c 0 funcref)
  (table $d 0 funcref)
  (func (export "alloc") (param i32) (result i32) (i32.const 0))
  (func (export "run") (param i32 i32) (result i64)
    (i32.store (i32.const 0) (table.grow $a (ref.null func) (i32.const 225001)))
    (i32.store (i32.const 4) (table.grow $a (ref.null func) (i32.const 225000)))
    (i32.store (i32.const 8) (table.grow $d (ref.null func) (i32.const 225001)))
    (i32.store (i32.const 12) (table.grow $d (ref.null func) (i32.const 225000)))
    (i64.const 16)))
