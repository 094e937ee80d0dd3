;; run calls itself through its table without end, then writes "PWN" and
;; answers it: the call stack runs out on the way down, which must end the run
;; as a trap, the same as when run calls itself directly.
(module
  (type $run_t (func (param i32 i32) (result i64)))
  (memory (export "memory") 1)
  (table 1 funcref)
  (elem (i32.const 0) $run)
  (func (export "alloc") (param i32) (result i32) (i32.const 0))
  (func $run (export "run") (type $run_t)
    (drop (call_indirect (type $run_t) (local.get 0) (local.get 1) (i32.const 0)))
    (i32.store (i32.const 16) (i32.const 0x4e5750))
    ;; output at 16, 3 bytes
    (i64.const 0x1000000003)))
