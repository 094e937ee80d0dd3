;; A table of more than a million elements.
(module
  (memory (export "memory") 1)
  (table 1000001 funcref)
  (func (export "alloc") (param i32) (result i32) (i32.const 0))
  (func (export "run") (param i32 i32) (result i64) (i64.const 0)))
