"""Generates the tree, then times the core's recursive listing of its four
folders through one halm-console process against `find -printf` over the
same folders. Leaves the listed entries in entries.json for the pipeline."""
import json
import os
import statistics
import subprocess
import sys
import time

console, tree, rounds = sys.argv[1], sys.argv[2], int(sys.argv[3])
home = os.path.join(tree, "home")
FILES_PER_ROOT = 5000
EXTS = ["md", "txt", "pdf", "docx", "xlsx", "csv", "pptx", "png", "jpg", "py", "ts", "rs", "mp3", "mp4", "zip", "json", "log", "bin"]
SKIPPED = {"node_modules": 300, ".git": 200, "__pycache__": 50}

roots = []
now = time.time()
for r in range(4):
    root = os.path.join(home, "Root%d" % r)
    roots.append(root)
    for i in range(FILES_PER_ROOT):
        d = os.path.join(root, "p%02d" % (i % 25), "s%02d" % (i % 4))
        os.makedirs(d, exist_ok=True)
        name = ("Screenshot 2024-%02d-%02d" % (1 + i % 12, 1 + i % 28)) if i % 97 == 0 else "file %d part%d" % (i, i % 13)
        p = os.path.join(d, "%s.%s" % (name, EXTS[i % len(EXTS)]))
        with open(p, "wb") as f:
            f.write(b"x" * (i % 200))
        t = now - (i * 7919 % (40 * 86400))
        os.utime(p, (t, t))
    for sub, n in SKIPPED.items():
        d = os.path.join(root, "p00", sub, "deep")
        os.makedirs(d, exist_ok=True)
        for i in range(n):
            with open(os.path.join(d, "f%d.js" % i), "wb") as f:
                f.write(b"y")

env = dict(os.environ, HOME=home, XDG_DATA_HOME=tree + "/data", XDG_STATE_HOME=tree + "/state", XDG_CACHE_HOME=tree + "/cache",
           HALM_APP_DIR="halm-bench")
p = subprocess.Popen([console], stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=env)


def call(cmd, args):
    """The answer line, unparsed: find's output is not parsed either."""
    p.stdin.write((json.dumps({"cmd": cmd, "args": args}) + "\n").encode())
    p.stdin.flush()
    line = p.stdout.readline()
    if not line.startswith(b'{"ok":'):
        sys.exit("%s failed: %s" % (cmd, line[:300]))
    return line


def core_listing():
    out = []
    for root in roots:
        # As the page asks: recursive, with its per-folder cap above this tree's size.
        out.append(call("local_fs_list_dir", {"run": None, "scopeRoots": roots, "uri": "file://" + root, "recursive": True, "limit": 10000}))
    return out


def find_listing():
    r = subprocess.run(["find"] + roots + ["-printf", "%p\\t%y\\t%s\\t%T@\\n"], stdout=subprocess.PIPE, check=True)
    return r.stdout.count(b"\n")


# One untimed pass each: the folders are in the page cache for both sides.
lists = [json.loads(line)["ok"] for line in core_listing()]
found = find_listing()
listed = sum(len(x) for x in lists)
core_t, find_t = [], []
for _ in range(rounds):
    t = time.perf_counter()
    core_listing()
    core_t.append(time.perf_counter() - t)
    t = time.perf_counter()
    find_listing()
    find_t.append(time.perf_counter() - t)
p.stdin.close()
p.wait(timeout=30)

c, f = statistics.median(core_t), statistics.median(find_t)
print("listing: %d entries by local_fs_list_dir (find: %d, the roots themselves included), %d rounds" % (listed, found, rounds))
print("  local_fs_list_dir via halm-console  median %.1f ms" % (c * 1000))
print("  find -printf                        median %.1f ms" % (f * 1000))
print("  ratio %.2fx (goal <= 2x)" % (c / f))
with open(os.path.join(tree, "entries.json"), "w") as out:
    json.dump({"roots": roots, "lists": lists}, out)
