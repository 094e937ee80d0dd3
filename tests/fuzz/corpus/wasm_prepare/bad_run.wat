;; Memory and alloc as they should be; run takes one argument.
(module
  (memory (export "memory") 1)
  (func (export "alloc") (param i32) (result i32) (i32.const 0))
  (func (export "run") (param i32) (result i64) (i64.const 0)))
