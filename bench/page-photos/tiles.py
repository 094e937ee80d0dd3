#!/usr/bin/env python3
"""Time to the first tiles of the Photos canvas with 50,000 photos in the
real window, against `photos_list` of the same list through halm-console on
the same profile, in paired rounds; goal: at most 2x.

The photos are stored rows (no files: the tiles' thumbnails are not what is
timed, the first tiles laid out are). Each round goes Home, opens Photos and
waits for the first frame with tiles; then the console answers the same
listing (newest first, limit 5,000,000).

usage: tiles.py <build folder> [rounds]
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
from halm_window import Window  # noqa: E402

build = os.path.abspath(sys.argv[1])
rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 5
PHOTOS = 50000

SEED = """
(async () => {
  const n = args[0];
  const base = Date.UTC(2020, 0, 1);
  for (let i = 0; i < n; i += 500) {
    const batch = [];
    for (let k = i; k < Math.min(n, i + 500); k++) {
      const p = { watched_dir: "/bench/photos", relpath: `img${k}.jpg`, abspath: `/bench/photos/img${k}.jpg`, mtime: base + k * 3600000, size_bytes: 1000 + k, width: 64, height: 48 };
      batch.push(window.__halmIpc.invoke("photos_add", { p }));
    }
    await Promise.all(batch);
  }
  return JSON.parse(await window.__halmIpc.invoke("photos_count", {}));
})().then(done, (e) => done({ err: String(e) }));
"""

OPEN_PHOTOS = """
(async () => {
  window.__halmTest.openSurface("home");
  await new Promise((res) => requestAnimationFrame(() => setTimeout(res, 50)));
  const t0 = performance.now();
  window.__halmTest.openSurface("photos");
  for (;;) {
    await new Promise((res) => requestAnimationFrame(res));
    if (document.querySelectorAll("[data-photo-tile]").length > 0) break;
  }
  return performance.now() - t0;
})().then(done, (e) => done({ err: String(e) }));
"""

LIST = {"filter": {"date_from": None, "date_to": None, "by_exif_date": None, "sort": "exif", "search": None, "limit": 5000000, "offset": 0}}


def answer(p, want_id):
    """The answer line of call `want_id` (event lines are passed over); None when the console ended."""
    for line in p.stdout:
        msg = json.loads(line)
        if msg.get("id") == want_id:
            return msg
    return None


def console_list(work):
    env = {k: os.environ[k] for k in ("PATH", "LANG", "TMPDIR") if k in os.environ}
    env.update(HOME=work, XDG_DATA_HOME=work + "/data", XDG_STATE_HOME=work + "/state", XDG_CACHE_HOME=work + "/cache", XDG_CONFIG_HOME=work + "/config")
    # The window that just closed may still hold the profile for a moment.
    for _ in range(60):
        p = subprocess.Popen([os.path.join(build, "bin", "halm-console")], env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        p.stdin.write(json.dumps({"id": 1, "cmd": "photos_count", "args": {}}) + "\n")
        p.stdin.flush()
        if answer(p, 1) is not None:
            break
        p.wait(10)
        time.sleep(0.5)
    else:
        raise RuntimeError("halm-console did not answer on the profile")
    t0 = time.perf_counter()
    p.stdin.write(json.dumps({"id": 2, "cmd": "photos_list", "args": LIST}) + "\n")
    p.stdin.flush()
    got = answer(p, 2)
    took = (time.perf_counter() - t0) * 1000
    p.stdin.close()
    p.wait(30)
    assert got and len(got.get("ok", [])) == PHOTOS, str(got)[:200]
    return took


def main():
    work = tempfile.mkdtemp(prefix="halm-bench-photos.")
    win = None
    try:
        win = Window(os.path.join(work, "w"), build)
        n = win.session.run(SEED, [PHOTOS])
        assert n == PHOTOS, n
        win.close()
        win = None
        page, cons, ratios = [], [], []
        for r in range(rounds + 1):
            c = console_list(os.path.join(work, "w"))
            win = Window(os.path.join(work, "w"), build)
            t = win.session.run(OPEN_PHOTOS)
            assert isinstance(t, (int, float)), t
            win.close()
            win = None
            if r == 0:
                continue  # warm-up: the first open loads the canvas's chunk
            page.append(t)
            cons.append(c)
            ratios.append(t / max(c, 0.1))
        rs = sorted(ratios)
        print(f"first tiles of {PHOTOS} photos in the window: {statistics.median(page):.0f} ms; photos_list of the same list "
              f"through halm-console: {statistics.median(cons):.0f} ms; ratio {statistics.median(rs):.2f}x the median of {len(rs)} "
              f"rounds (from {rs[0]:.2f}x to {rs[-1]:.2f}x); goal at most 2x")
    finally:
        if win:
            win.close()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
