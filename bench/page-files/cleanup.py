#!/usr/bin/env python3
"""The cleanup scan (agent_tools_file_scan_cleanup_both) over one granted
folder of 5,000 files with 200 duplicate groups, timed in the real window from
the call to its answer, against `fdupes -r` on the same tree, in paired
rounds after one warm-up each (both read from the page cache); goal: at most
2x.

The tree: two granted folders of 2,500 files each (a root lists at most 5,000
entries, folders included), 25 sub-folders each; 200 groups of two identical
files (1-64 KiB); the other 4,600 files unique, a quarter of them sharing a
size with another file so the scan must hash them too.

usage: cleanup.py <build folder> [rounds]
"""
import os
import random
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "lib"))
from halm_window import Window  # noqa: E402

build = os.path.abspath(sys.argv[1])
rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 5
FILES, GROUPS, FOLDERS = 5000, 200, 50

SCAN = """
(async () => {
  const t0 = performance.now();
  const out = await window.__halmTest.appTool("agent_tools_file_scan_cleanup_both", {}, "interactive");
  const ms = performance.now() - t0;
  document.querySelector('.overlay [aria-label=Close]')?.click();
  const r = JSON.parse(out);
  return { ms, scanned: r.scanned, dupes: r.by_kind?.duplicate?.count ?? (r.candidates || []).filter((c) => c.kind === "duplicate").length };
})().then(done, (e) => done({ err: String(e) }));
"""


def folder(root, n):
    d = os.path.join(root, "A" if n % 2 == 0 else "B", f"f{n % FOLDERS:02d}")
    os.makedirs(d, exist_ok=True)
    return d


def make_tree(root):
    rnd = random.Random(7)
    made = 0
    sizes = []
    def write(path, data, age_days):
        with open(path, "wb") as f:
            f.write(data)
        t = time.time() - age_days * 86400
        os.utime(path, (t, t))
    for g in range(GROUPS):
        data = rnd.randbytes(rnd.randint(1024, 65536))
        for k in range(2):
            d = folder(root, g * 2 + k)
            write(os.path.join(d, f"dup{g}-{k}.dat"), data, 10 + k)
            made += 1
    while made < FILES:
        d = folder(root, made)
        # A quarter share a size with an earlier unique file: same size, other bytes.
        size = rnd.choice(sizes) if sizes and made % 4 == 0 else rnd.randint(1024, 65536)
        sizes.append(size)
        write(os.path.join(d, f"u{made}.bin"), rnd.randbytes(size), 5)
        made += 1


def fdupes(root):
    t0 = time.perf_counter()
    out = subprocess.run(["fdupes", "-r", "-q", os.path.join(root, "A"), os.path.join(root, "B")], check=True, capture_output=True, text=True).stdout
    ms = (time.perf_counter() - t0) * 1000
    groups = len([b for b in out.strip().split("\n\n") if b.strip()])
    return ms, groups


def main():
    work = tempfile.mkdtemp(prefix="halm-bench-files-")
    try:
        tree = os.path.join(work, "Tree")
        make_tree(tree)
        w = Window(work, build)
        try:
            s = w.session
            s.script("window['__halmStore_halm:local-fs-scope'].setState({ roots: ['~/Tree/A', '~/Tree/B'] })")
            pairs = []
            for r in range(rounds + 1):
                a = s.run(SCAN)
                assert "err" not in a, a
                b, groups = fdupes(tree)
                if r == 0:
                    assert a["scanned"] == FILES, a
                    assert groups == GROUPS, groups
                    continue
                pairs.append((a["ms"], b))
            scan = statistics.median(p[0] for p in pairs)
            ref = statistics.median(p[1] for p in pairs)
            ratio = statistics.median(p[0] / p[1] for p in pairs)
            print(f"cleanup scan of {FILES} files ({GROUPS} duplicate groups, {a['dupes']} duplicates listed): {scan:.0f} ms in the window; "
                  f"fdupes -r {ref:.0f} ms; ratio {ratio:.2f}x the median of {len(pairs)} paired rounds; goal at most 2x")
        finally:
            w.close()
    finally:
        shutil.rmtree(work, ignore_errors=True)


main()
