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
p = subprocess.Popen([console], stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=env)
out = p.stdout.fileno()


def send(obj):
    p.stdin.write((json.dumps(obj) + "\n").encode())
    p.stdin.flush()


row = {"ws_id": "w1", "title": "Bench", "canvas_type": "board", "item_order": "[]", "context_files": "[]",
       "files": "[]", "save_seq": 1, "saved_at": 10, "updated_at": 10, "schema_version": 1, "current_pack_id": ""}
send({"cmd": "pack_envelope", "args": {"request": {"ws_id": "w1", "writer_version": 1, "record": {"row": row}}}})
first = b""
while not first.endswith(b"\n"):
    chunk = os.read(out, 1 << 16)
    if not chunk:
        sys.exit("console ended early")
    first += chunk
if json.loads(first).get("ok", {}).get("outcome") != "applied":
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


# Answers are gathered in batches: the driver looks every half millisecond
# instead of sleeping in read(), so the console's answer write does not also
# pay for waking the driver, a cost the bare program has no counterpart of.
os.set_blocking(out, False)
c0 = cpu_seconds()
t0 = time.monotonic()
writer = threading.Thread(target=lambda: (p.stdin.write(lines), p.stdin.close()))
writer.start()
answers = bytearray()
count = 0
while count < n:
    try:
        chunk = os.read(out, 1 << 20)
    except BlockingIOError:
        time.sleep(0.0005)
        continue
    if not chunk:
        sys.exit("console ended early")
    answers += chunk
    count += chunk.count(b"\n")
t1 = time.monotonic()
c1 = cpu_seconds()
writer.join()
p.wait()
for i, line in enumerate(bytes(answers).split(b"\n")[:n]):
    a = json.loads(line)
    if a.get("ok", {}).get("outcome") != "applied":
        sys.exit("commit %d not applied: %r" % (i, a))
print("%.6f %.6f" % (t1 - t0, c1 - c0))
