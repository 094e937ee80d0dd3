;; "memory" names a function.
(module
  (memory 1)
  (func (export "memory"))
  (func (export "alloc") (param i32) (result i32) (i32.const 0))
  (func (export "run") (param i32 i32) (result i64) (i64.const 0)))
