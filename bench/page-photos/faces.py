#!/usr/bin/env python3
"""The face scan with the packaged models: descriptors per second for 200
photos in the face worker of the real window, against the package's own Node
example loop (faces_baseline.cjs) over the same files on the same back end
(TensorFlow.js WebAssembly); goal: at most 1.3x.

The 200 photos are the package's six sample photographs, each drawn again
flipped, cropped and scaled (at most 1,024 pixels on the longer side, the
accurate tier's size, so both sides read the same pixels). The window scans
them from a watched folder as a user's "Scan for faces" does; both sides are
timed from the second photo on.

usage: faces.py <build folder> [rounds]
"""
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "lib"))
from halm_window import Window, in_turns  # noqa: E402

here = os.path.dirname(os.path.abspath(__file__))
build = os.path.abspath(sys.argv[1])
rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 1
NM = os.path.join(here, "..", "..", "web", "node_modules")
DEMO = os.path.join(NM, "@vladmandic", "face-api", "demo")
PHOTOS = 200

# Times the scan in the page: from the first photo done to the last, with the descriptors found after the first.
SCAN = """
(async () => {
  const T = window.__halmTest;
  const btn = (t) => [...document.querySelectorAll('.photos-people button')].find((b) => b.textContent === t);
  for (let i = 0; i < 600 && !btn('Enable face search') && !btn('Scan for faces'); i++) await new Promise((r) => setTimeout(r, 100));
  if (btn('Enable face search')) btn('Enable face search').click();
  for (let i = 0; i < 600 && !btn('Scan for faces'); i++) await new Promise((r) => setTimeout(r, 100));
  btn('Scan for faces').click();
  let t0 = 0, f0 = 0;
  for (;;) {
    await new Promise((r) => setTimeout(r, 5));
    const f = T.faceIndex();
    if (!t0 && f.scanned >= 1) { t0 = performance.now(); f0 = f.faces.length; }
    if (f.scanned === args[0] && f.phase === 'idle') return { ms: performance.now() - t0, descriptors: f.faces.length - f0, via: f.via, runtime: f.runtime };
  }
})().then(done, (e) => done({ err: String(e) }));
"""


def make_photos(folder):
    variants = []
    for k in range(PHOTOS):
        sample = os.path.join(DEMO, f"sample{k % 6 + 1}.jpg")
        n = k // 6
        ops = ["-resize", "1024x1024>"]
        if n % 3 == 1:
            ops += ["-flop"]
        if n % 3 == 2:
            ops += ["-gravity", "center", "-crop", f"{95 - n % 10}%x{95 - n % 10}%+0+0", "+repage"]
        ops += ["-resize", f"{100 - (n % 7) * 5}%"]
        out = os.path.join(folder, f"p{k:03d}.jpg")
        variants.append(["convert", sample] + ops + [out])
    for v in variants:
        subprocess.run(v, check=True)
    return sorted(os.path.join(folder, f) for f in os.listdir(folder))


def window_scan(work, lib):
    win = Window(work, build)
    try:
        s = win.session
        r = s.run("window.__halmIpc.invoke('watched_dirs_add', {domain: 'photos', abspath: args[0], label: null}).then(done, (e) => done({err: String(e)}))", [lib])
        assert "err" not in str(r)[:10], r
        listed = "window.__halmIpc.invoke('photos_list', {filter: {limit: 1000}}).then((r) => done(JSON.parse(r).filter((p) => p.thumb_path).length), () => done(-1))"
        for _ in range(1200):
            if s.run(listed) == PHOTOS:
                break
            time.sleep(0.5)
        else:
            raise RuntimeError("the library did not list every photo")
        s.script("window.__halmTest.openSurface('photos')")
        got = s.run(SCAN, [PHOTOS])
        assert isinstance(got, dict) and "err" not in got, got
        return got
    finally:
        win.close()


def node_loop(files):
    out = subprocess.run(["node", os.path.join(here, "faces_baseline.cjs"), NM] + files, check=True, capture_output=True, text=True).stdout
    return json.loads(out.strip().splitlines()[-1])


def main():
    work = tempfile.mkdtemp(prefix="halm-bench-faces.")
    try:
        lib = os.path.join(work, "photos")
        os.makedirs(lib)
        files = make_photos(lib)
        ours, bare, ratios = [], [], []
        for r in range(rounds):
            b, o = in_turns(r, lambda: node_loop(files), lambda: window_scan(os.path.join(work, f"w{r}"), lib))
            assert o["via"] == "worker", o
            ours.append(o["descriptors"] / (o["ms"] / 1000))
            bare.append(b["descriptors"] / (b["ms"] / 1000))
            ratios.append(bare[-1] / ours[-1])
            print(f"round {r + 1}: worker ({o['runtime']}) {o['descriptors']} descriptors in {o['ms']:.0f} ms; "
                  f"Node example loop ({b['backend']}) {b['descriptors']} in {b['ms']:.0f} ms", flush=True)
        rs = sorted(ratios)
        print(f"face scan of {PHOTOS} photos: {statistics.median(ours):.2f} descriptors/s in the worker; the package's Node example loop "
              f"{statistics.median(bare):.2f}/s on the same back end; ratio {statistics.median(rs):.2f}x the median of {len(rs)} "
              f"round(s) (from {rs[0]:.2f}x to {rs[-1]:.2f}x); goal at most 1.3x")
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
