#!/usr/bin/env python3
"""Opening the Atlas through the real window: 200 workspaces of 50 pages
against 2 workspaces, in paired rounds.

Two programs run side by side, each on its own X display and fresh profile:
one with 2 workspaces, one with 200 workspaces of 50 pages each. The Atlas is
opened once in each so its digests exist; then, round by round (the first one
alternating), each goes Home and opens the Atlas again, timed in the page from
the request to the first frame that shows the list. Each round's ratio
(200 / 2) is taken on its own and the median of those is reported.

usage: drive.py <build folder> [rounds]
"""
import os
import shutil
import statistics
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "lib"))
from halm_window import Window  # noqa: E402

build = os.path.abspath(sys.argv[1])
rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 11
WORKSPACES = 200
PAGES = 50

OPEN_ATLAS = """
(async () => {
  window.__halmTest.openSurface("home");
  await new Promise((res) => requestAnimationFrame(() => setTimeout(res, 50)));
  const t0 = performance.now();
  window.__halmTest.openSurface("atlas");
  for (;;) {
    await new Promise((res) => requestAnimationFrame(res));
    if (document.querySelector(".atlas-row[data-ws-id]")) break;
  }
  await new Promise((res) => requestAnimationFrame(() => setTimeout(res, 0)));
  return performance.now() - t0;
})().then(done, (e) => done({ err: String(e) }));
"""


def seed(s, workspaces, pages):
    for i in range(workspaces - 1):
        ws = s.hook("newWorkspace", f"Workspace {i + 2}")
        assert isinstance(ws, str), ws
        if pages > 1:
            ids = s.hook("addPages", pages - 1, f"A page of workspace {i + 2}")
            assert isinstance(ids, list), ids
        r = s.hook("saveDoc")
        assert r.get("status") == "saved", r
    digests = s.hook("atlasDigests")
    assert len(digests) == workspaces, len(digests)


def main():
    work = tempfile.mkdtemp(prefix="halm-bench-atlas.")
    wins = {}
    try:
        wins["small"] = Window(os.path.join(work, "small"), build)
        wins["big"] = Window(os.path.join(work, "big"), build)
        seed(wins["small"].session, 2, 2)
        print(f"seeding {WORKSPACES} workspaces of {PAGES} pages…", flush=True)
        seed(wins["big"].session, WORKSPACES, PAGES)
        took = {"small": [], "big": []}
        ratios = []
        for r in range(rounds + 1):
            order = ["small", "big"] if r % 2 == 0 else ["big", "small"]
            got = {}
            for side in order:
                t = wins[side].session.run(OPEN_ATLAS)
                assert isinstance(t, (int, float)), t
                got[side] = t
            if r == 0:
                continue  # warm-up: the first open builds the digests
            for side, v in got.items():
                took[side].append(v)
            ratios.append(got["big"] / max(got["small"], 0.1))
        rows = wins["big"].session.script("return document.querySelectorAll('.atlas-row[data-ws-id]').length")
        m = {side: statistics.median(v) for side, v in took.items()}
        rs = sorted(ratios)
        print(f"opening the Atlas (request to the first frame with the list): 2 workspaces {m['small']:.1f} ms, "
              f"{WORKSPACES} workspaces of {PAGES} pages {m['big']:.1f} ms ({rows} rows drawn at first); "
              f"ratio {statistics.median(rs):.2f}x the median of {len(rs)} paired rounds "
              f"(quartiles {rs[len(rs) // 4]:.2f}x to {rs[(3 * len(rs)) // 4]:.2f}x); goal at most 1.5x")
    finally:
        for w in wins.values():
            w.close()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
