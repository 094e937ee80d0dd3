;; The output is the region [0, L) where L is the input's first four bytes
;; (little-endian); the memory holds 65 pages, a little more than 4 MiB.
;; An input of eight bytes asks for [A, A + L) with A the second four bytes.
(module
  (memory (export "memory") 65 65)
  (func (export "alloc") (param i32) (result i32) (i32.const 16))
  (func (export "run") (param $p i32) (param $n i32) (result i64)
    (local $addr i64)
    (if (i32.ge_u (local.get $n) (i32.const 8))
      (then (local.set $addr (i64.extend_i32_u (i32.load offset=4 (local.get $p))))))
    (i64.or (i64.shl (local.get $addr) (i64.const 32))
            (i64.extend_i32_u (i32.load (local.get $p))))))
