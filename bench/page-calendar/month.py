#!/usr/bin/env python3
"""The calendar's month view through the real window: 5,000 stored events
against none, in paired rounds.

Two programs run side by side, each on its own X display and fresh profile:
one with no events, one with 5,000 events spread over the 42 days on screen.
Round by round (the first one alternating) each goes Home and opens the
calendar again, timed in the page from the request to the first frame that
shows the month grid. Each round's ratio (5,000 / none) is taken on its own
and the median of those is reported.

usage: month.py <build folder> [rounds]
"""
import os
import shutil
import statistics
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "lib"))
from halm_window import Window  # noqa: E402

build = os.path.abspath(sys.argv[1])
rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 9
EVENTS = 5000

OPEN_MONTH = """
(async () => {
  window.__halmTest.openSurface("home");
  await new Promise((res) => requestAnimationFrame(() => setTimeout(res, 50)));
  const t0 = performance.now();
  window.__halmTest.openSurface("calendar");
  for (;;) {
    await new Promise((res) => requestAnimationFrame(res));
    if (document.querySelectorAll(".cal-month .cal-day").length === 42) break;
  }
  await new Promise((res) => requestAnimationFrame(() => setTimeout(res, 0)));
  return performance.now() - t0;
})().then(done, (e) => done({ err: String(e) }));
"""


def main():
    work = tempfile.mkdtemp(prefix="halm-bench-calendar.")
    wins = {}
    try:
        wins["none"] = Window(os.path.join(work, "none"), build)
        wins["full"] = Window(os.path.join(work, "full"), build)
        n = wins["full"].session.hook("calendarSeedMany", EVENTS)
        assert n == EVENTS, n
        took = {"none": [], "full": []}
        ratios = []
        for r in range(rounds + 1):
            order = ["none", "full"] if r % 2 == 0 else ["full", "none"]
            got = {}
            for side in order:
                t = wins[side].session.run(OPEN_MONTH)
                assert isinstance(t, (int, float)), t
                got[side] = t
            if r == 0:
                continue  # warm-up: the first open loads the calendar's chunk
            for side, v in got.items():
                took[side].append(v)
            ratios.append(got["full"] / max(got["none"], 0.1))
        m = {side: statistics.median(v) for side, v in took.items()}
        rs = sorted(ratios)
        print(f"month view (request to the first frame with the grid): no events {m['none']:.1f} ms, "
              f"{EVENTS} events {m['full']:.1f} ms; ratio {statistics.median(rs):.2f}x the median of {len(rs)} paired rounds "
              f"(quartiles {rs[len(rs) // 4]:.2f}x to {rs[(3 * len(rs)) // 4]:.2f}x); goal at most 1.5x")
    finally:
        for w in wins.values():
            w.close()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
