;; Writes lines through host.host_log. The input picks the case (its first
;; byte); run answers an empty output.
;;   'a': "hello from the guest"; a negative length at a valid address;
;;        invalid UTF-8; an address past memory; a negative address; "after"
;;   'b': one line of 5000 bytes ("é" at the cut, 4095..4096)
;;   'c': 1005 lines "line"
(module
  (import "host" "host_log" (func $log (param i32 i32)))
  (memory (export "memory") 1)
  (data (i32.const 0) "hello from the guest")
  (data (i32.const 32) "\ff\fe bad")
  (data (i32.const 48) "after")
  (data (i32.const 64) "line")
  (func (export "alloc") (param i32) (result i32) (i32.const 1024))
  (func (export "run") (param $p i32) (param $n i32) (result i64)
    (local $i i32)
    (local $c i32)
    (local.set $c (i32.load8_u (local.get $p)))
    (if (i32.eq (local.get $c) (i32.const 97))
      (then
        (call $log (i32.const 0) (i32.const 20))
        (call $log (i32.const 65536) (i32.const -5))
        (call $log (i32.const 32) (i32.const 6))
        (call $log (i32.const 65530) (i32.const 10))
        (call $log (i32.const -4) (i32.const 2))
        (call $log (i32.const 48) (i32.const 5))))
    (if (i32.eq (local.get $c) (i32.const 98))
      (then
        (memory.fill (i32.const 2048) (i32.const 120) (i32.const 5000))
        (i32.store8 (i32.const 6143) (i32.const 0xC3))
        (i32.store8 (i32.const 6144) (i32.const 0xA9))
        (call $log (i32.const 2048) (i32.const 5000))))
    (if (i32.eq (local.get $c) (i32.const 99))
      (then
        (loop $l
          (call $log (i32.const 64) (i32.const 4))
          (local.set $i (i32.add (local.get $i) (i32.const 1)))
          (br_if $l (i32.lt_u (local.get $i) (i32.const 1005))))))
    (i64.const 0)))
