;; Declares 257 pages, one more than the sandbox gives.
(module
  (memory (export "memory") 257)
  (func (export "alloc") (param i32) (result i32) (i32.const 0))
  (func (export "run") (param i32 i32) (result i64) (i64.const 0)))
