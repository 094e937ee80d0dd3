;; Two tables whose minimums fit the element limit one by one but not together.
(module
  (memory (export "memory") 1)
  (table 600000 funcref)
  (table 600000 funcref)
  (func (export "alloc") (param i32) (result i32) (i32.const 0))
  (func (export "run") (param i32 i32) (result i64) (i64.const 0)))
