#!/usr/bin/env python3
"""Notes in the real window over a store of 10,000 notes.

1. Hydration: the page empties its notes store and loads it again through
   `notes_list`, timed from the request to the first frame that shows rows,
   with the Notes canvas on screen (and, for reference, opened from Home
   after the load, which adds the canvas's mount and the page switch).
   Against it, in the same window and taking turns at going first: the same
   `notes_list` answer carried across the bridge and parsed, with nothing
   drawn. For reference, `notes_list` answered by halm-console on the same
   store (one process running 1 and then 1 + K calls; the difference over K
   is one call, so process start-up is left out). Goal: at most 1.2x.
2. Search: the canvas's scored search over the 10,000 notes against a bare
   lower-cased filter over the same bodies that keeps the notes holding every
   word of the query (the same hits, unranked), in the same engine.
   Goal: at most 2x.

usage: notes.py <build folder> [rounds]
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
rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 9
NOTES = 10000
K = 5
WORDS = "milk bread call mom dentist report budget garden train lisbon charger invoice plants paint wifi router".split()

FIELDS = ["id", "body", "list", "done", "content", "due", "remindAt", "nextFireAt", "snoozedTo", "recurrence", "source",
          "pinned", "color", "tags", "attachments", "createdAt", "updatedAt", "completedAt", "deletedAt"]


def note(i):
    w = [WORDS[(i * 7 + k) % len(WORDS)] for k in range(6)]
    body = f"{w[0]} {w[1]} {i}\n" + " ".join(w) + f" and more words for note number {i}" + (" #work" if i % 5 == 0 else "")
    row = {k: None for k in FIELDS}
    row.update(id=f"note-bench-{i:05d}", body=body, list=["inbox", "work", "home", "shopping"][i % 4], createdAt=1_700_000_000_000 + i,
               updatedAt=1_700_000_000_000 + i, tags=["work"] if i % 5 == 0 else None, done=(i % 3 == 0) if i % 2 == 0 else None)
    return row


def console(win, calls):
    env = {k: v for k, v in os.environ.items() if k in ("PATH", "LANG", "TMPDIR")}
    w = win.work
    env.update(HOME=w, XDG_DATA_HOME=w + "/data", XDG_STATE_HOME=w + "/state", XDG_CACHE_HOME=w + "/cache", XDG_CONFIG_HOME=w + "/config",
               XDG_RUNTIME_DIR=w + "/run", DBUS_SESSION_BUS_ADDRESS="disabled:", HALM_TEST_MODE="1")
    text = "".join(json.dumps(c) + "\n" for c in calls)
    for _ in range(100):
        t0 = time.perf_counter()
        out = subprocess.run([os.path.join(build, "bin", "halm-console")], input=text.encode(), env=env, capture_output=True).stdout
        took = time.perf_counter() - t0
        answers = [json.loads(l) for l in out.decode().splitlines() if l.strip().startswith("{")]
        answers = [a for a in answers if "event" not in a and "channel" not in a]
        if answers:
            return took * 1000, answers
        time.sleep(0.2)  # the program's lock can outlive its window by a moment
    raise RuntimeError("halm-console answered nothing")


# args[0] true: the canvas stays on screen while the store loads again; false:
# the load runs on Home and the canvas is opened after it.
HYDRATE = """
(async () => {
  const inPlace = args[0];
  const rows = async () => {
    for (;;) {
      await new Promise((res) => requestAnimationFrame(res));
      if (document.querySelector("[data-notes-rows] li")) return;
    }
  };
  window.__halmTest.openSurface(inPlace ? "notes" : "home");
  if (inPlace) await rows();
  await new Promise((res) => requestAnimationFrame(() => setTimeout(res, 50)));
  const t0 = performance.now();
  const n = await window.__halmTest.notesReload();
  if (!inPlace) window.__halmTest.openSurface("notes");
  await rows();
  await new Promise((res) => requestAnimationFrame(() => setTimeout(res, 0)));
  return { ms: performance.now() - t0, n };
})().then(done, (e) => done({ err: String(e) }));
"""


def quartiles(v, form="%.1f"):
    q = statistics.quantiles(v, n=4) if len(v) > 1 else [v[0], v[0], v[0]]
    return "(quartiles " + form % q[0] + " to " + form % q[2] + ")"


def main():
    work = tempfile.mkdtemp(prefix="halm-bench-notes.")
    win = None
    try:
        win = Window(os.path.join(work, "w"), build)
        win.session.end()
        seeded = console(win, [{"cmd": "notes_meta_set", "args": {"key": "jsonMigrated", "value": "1"}},
                               {"cmd": "notes_bulk_upsert", "args": {"notes": [note(i) for i in range(NOTES)]}}])[1]
        assert not any(k in seeded[-1] for k in ("err", "error")), seeded
        one = [{"cmd": "notes_list", "args": {}}]
        core = []
        for _ in range(rounds):
            t1, a1 = console(win, one)
            tk, ak = console(win, one * (K + 1))
            assert len(json.dumps(a1)) > NOTES * 50, str(a1)[:300]
            core.append((tk - t1) / K)
        win.start()
        page, cold, bridge, ratios = [], [], [], []
        for r in range(rounds + 1):
            hydrate = lambda: win.session.run(HYDRATE, [True])
            carried = lambda: win.session.hook("notesBenchBridge")
            got, base = (hydrate(), carried()) if r % 2 == 0 else tuple(reversed((carried(), hydrate())))
            assert isinstance(got, dict) and got.get("n") == NOTES, got
            assert isinstance(base, dict) and base.get("n") == NOTES, base
            other = win.session.run(HYDRATE, [False])
            assert isinstance(other, dict) and other.get("n") == NOTES, other
            if r:
                page.append(got["ms"])
                bridge.append(base["ms"])
                ratios.append(got["ms"] / base["ms"])
                cold.append(other["ms"])
        s = [win.session.hook("notesBenchSearch", q, 21) for q in ("milk", "call mom", "charger 42")]
        pm, cm, bm = statistics.median(page), statistics.median(core), statistics.median(bridge)
        om = statistics.median(cold)
        print(f"hydration of {NOTES} notes (notes_list to the first frame with rows, canvas on screen): page {pm:.1f} ms "
              f"{quartiles(page)}; the same answer carried across the bridge and parsed, nothing drawn, {bm:.1f} ms "
              f"{quartiles(bridge)}; median ratio {statistics.median(ratios):.2f}x {quartiles(ratios, '%.2fx')} of {rounds} "
              f"paired rounds; goal at most 1.2x")
        print(f"  for reference: notes_list through halm-console {cm:.1f} ms ({pm / cm:.2f}x); loaded from Home and then "
              f"the canvas opened {om:.1f} ms ({om / bm:.2f}x the bridge)")
        for q, r in zip(("milk", "call mom", "charger 42"), s):
            print(f"search \"{q}\" over {NOTES} notes: canvas search {r['search']:.2f} ms (first, cold: {r['cold']:.2f} ms), "
                  f"bare all-words filter {r['bare']:.2f} ms; ratio {r['search'] / max(r['bare'], 0.001):.2f}x "
                  f"(cold {r['cold'] / max(r['bare'], 0.001):.2f}x); hits {r['hits']} / {r['bareHits']}; goal at most 2x")
    finally:
        if win:
            win.close()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
