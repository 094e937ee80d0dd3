"""Times N create_absent pack commits through one halm-console process.

The workspace record is written first; the clocks run from the first commit
sent to the last answer read. Prints the wall seconds and the console's CPU
seconds (user + system) over that stretch."""
import json
import os
import subprocess
import sys
import threading
import time

console, home, n = sys.argv[1], sys.argv[2], int(sys.argv[3])
env = dict(os.environ, HOME=home, XDG_DATA_HOME=home + "/data", XDG_STATE_HOME=home + "/state",
           HALM_APP_DIR="halm-bench")
# Answers are read through a buffer (unbuffered, readline() would cost one
# system call per byte and the driver would be what is measured).
p = subprocess.Popen([console], stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=env)


def send(obj):
    p.stdin.write((json.dumps(obj) + "\n").encode())
    p.stdin.flush()


def answer():
    line = p.stdout.readline()
    if not line:
        sys.exit("console ended early")
    return json.loads(line)


row = {"ws_id": "w1", "title": "Bench", "canvas_type": "board", "item_order": "[]", "context_files": "[]",
       "files": "[]", "save_seq": 1, "saved_at": 10, "updated_at": 10, "schema_version": 1, "current_pack_id": ""}
send({"cmd": "pack_envelope", "args": {"request": {"ws_id": "w1", "writer_version": 1, "record": {"row": row}}}})
first = answer()
if first.get("ok", {}).get("outcome") != "applied":
    sys.exit("workspace record not written: %r" % first)

lines = b"".join(
    (json.dumps({"cmd": "pack_commit", "args": {"request": {
        "ws_id": "w1", "pack_id": "p%d" % i, "mode": {"mode": "create_absent"}, "writer_version": 1,
        "next_seq": 1, "content": "{}", "meta_delta": {"title": "T", "canvas_type": "doc", "updated_at": 5}}}})
     + "\n").encode() for i in range(n))
def cpu_seconds():
    with open("/proc/%d/stat" % p.pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


c0 = cpu_seconds()
t0 = time.monotonic()
writer = threading.Thread(target=lambda: (p.stdin.write(lines), p.stdin.close()))
writer.start()
for i in range(n):
    a = answer()
    if a.get("ok", {}).get("outcome") != "applied":
        sys.exit("commit %d not applied: %r" % (i, a))
t1 = time.monotonic()
c1 = cpu_seconds()
writer.join()
p.wait()
print("%.6f %.6f" % (t1 - t0, c1 - c0))
