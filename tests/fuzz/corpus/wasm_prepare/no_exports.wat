;; Exports nothing of the ABI: the memory is missing first.
(module
  (memory 1)
  (func (export "alloc") (param i64) (result i64) (i64.const 0))
  (func (export "run") (param i32) (result i64) (i64.const 0)))
