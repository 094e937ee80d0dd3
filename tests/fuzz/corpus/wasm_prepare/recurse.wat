;; run calls itself without end: the call stack runs out before the fuel.
(module
  (memory (export "memory") 1)
  (func (export "alloc") (param i32) (result i32) (i32.const 0))
  (func $run (export "run") (param i32 i32) (result i64) (call $run (local.get 0) (local.get 1))))
