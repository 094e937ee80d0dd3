;; Grows memory past 256 pages (refused: -1), then by 255 (1, the old size);
;; tables past a million elements (refused: -1), then by 10 (0). The four
;; answers are the output, four little-endian i32.
(module
  (memory (export "memory") 1)
  (table $t 0 funcref)
  (func (export "alloc") (param i32) (result i32) (i32.const 0))
  (func (export "run") (param i32 i32) (result i64)
    (i32.store (i32.const 0) (memory.grow (i32.const 300)))
    (i32.store (i32.const 4) (memory.grow (i32.const 255)))
    (i32.store (i32.const 8) (table.grow $t (ref.null func) (i32.const 1000001)))
    (i32.store (i32.const 12) (table.grow $t (ref.null func) (i32.const 10)))
    (i64.const 16)))
