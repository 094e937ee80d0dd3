#!/usr/bin/env python3
"""Saving and opening through the real window, 2 pages against 1,001.

Starts a private X server, WebKitWebDriver and halm in test mode on a fresh
profile, makes a workspace of 2 pages (Home and one document) and one of 1,001
(Home and 1,000 documents), then runs paired rounds: in each, both workspaces
are opened and edited, the first one alternating from round to round. An
edit's save is timed in the page from the commit to the save's answer; an
open from the switch until the next frame after the mount. Each round's ratio
(1,001 / 2) is taken on its own and the median of those is reported.

Last, the window between a key press and its crash-journal line: keys are
pressed through XTest into the document editor and the journal file is polled
until the typed character is in it.

usage: drive.py <build folder> [rounds]
"""
import ctypes
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "lib"))
from halm_window import Session, Window  # noqa: E402

build = os.path.abspath(sys.argv[1])
rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 11
EDITS = 40


# One edit is committed, the views it changes are left to settle, then its
# save is timed from the call to the answer.
SAVE_EDITS = """
const [id, n, tag] = args;
(async () => {
  const out = [];
  for (let i = 0; i < n; i++) {
    const c = { type: "doc", content: [{ type: "paragraph", content: [{ type: "text", text: `${tag} edit ${i} ${Math.random()}` }] }] };
    window.__halmTest.commitPack(id, c);
    await new Promise((res) => setTimeout(res, 60));
    const t0 = performance.now();
    const r = await window.__halmTest.saveDoc();
    out.push(performance.now() - t0);
    if (r.status !== "saved") throw new Error(JSON.stringify(r));
  }
  return out;
})().then(done, (e) => done({ err: String(e) }));
"""

SWITCH = """
const [ws] = args;
(async () => {
  const t0 = performance.now();
  await window.__halmTest.switchWorkspace(ws);
  await new Promise((res) => requestAnimationFrame(() => setTimeout(res, 0)));
  return performance.now() - t0;
})().then(done, (e) => done({ err: String(e) }));
"""

# The marks the mount leaves, in milliseconds from the page's start: when the
# mount began, when the pages were set, and when the workspace was open
# (replayed and drawn); null while it is not open.
OPENED = """
const at = (n) => { const m = performance.getEntriesByName(n); return m.length ? m[m.length - 1] : null; };
const open = at("halm:workspace-open");
if (!open) return null;
return [at("halm:workspace-mount").startTime, at("halm:workspace-mounted").startTime, open.startTime, open.detail && open.detail.ws];
"""


def xtest():
    x11 = ctypes.CDLL("libX11.so.6")
    xt = ctypes.CDLL("libXtst.so.6")
    x11.XOpenDisplay.restype = ctypes.c_void_p
    x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
    x11.XStringToKeysym.restype = ctypes.c_ulong
    x11.XStringToKeysym.argtypes = [ctypes.c_char_p]
    x11.XKeysymToKeycode.restype = ctypes.c_ubyte
    x11.XKeysymToKeycode.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
    x11.XFlush.argtypes = [ctypes.c_void_p]
    x11.XDefaultRootWindow.restype = ctypes.c_ulong
    x11.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
    x11.XQueryTree.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.POINTER(ctypes.c_ulong), ctypes.POINTER(ctypes.c_ulong),
                               ctypes.POINTER(ctypes.POINTER(ctypes.c_ulong)), ctypes.POINTER(ctypes.c_uint)]
    x11.XFetchName.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.POINTER(ctypes.c_char_p)]
    x11.XSetInputFocus.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_ulong]
    x11.XGetWindowAttributes.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_void_p]
    xt.XTestFakeKeyEvent.argtypes = [ctypes.c_void_p, ctypes.c_uint, ctypes.c_int, ctypes.c_ulong]
    return x11, xt


class XWindowAttributes(ctypes.Structure):
    _fields_ = [("x", ctypes.c_int), ("y", ctypes.c_int), ("width", ctypes.c_int), ("height", ctypes.c_int),
                ("border_width", ctypes.c_int), ("depth", ctypes.c_int), ("visual", ctypes.c_void_p), ("root", ctypes.c_ulong),
                ("class_", ctypes.c_int), ("bit_gravity", ctypes.c_int), ("win_gravity", ctypes.c_int), ("backing_store", ctypes.c_int),
                ("backing_planes", ctypes.c_ulong), ("backing_pixel", ctypes.c_ulong), ("save_under", ctypes.c_int),
                ("colormap", ctypes.c_ulong), ("map_installed", ctypes.c_int), ("map_state", ctypes.c_int),
                ("all_event_masks", ctypes.c_long), ("your_event_mask", ctypes.c_long), ("do_not_propagate_mask", ctypes.c_long),
                ("override_redirect", ctypes.c_int), ("screen", ctypes.c_void_p)]


IS_VIEWABLE = 2


def focus_window(x11, d, title):
    def walk(w):
        name = ctypes.c_char_p()
        if x11.XFetchName(d, w, ctypes.byref(name)) and name.value == title:
            a = XWindowAttributes()
            if x11.XGetWindowAttributes(d, w, ctypes.byref(a)) and a.map_state == IS_VIEWABLE:
                return w
        root, parent = ctypes.c_ulong(), ctypes.c_ulong()
        kids = ctypes.POINTER(ctypes.c_ulong)()
        n = ctypes.c_uint()
        if not x11.XQueryTree(d, w, ctypes.byref(root), ctypes.byref(parent), ctypes.byref(kids), ctypes.byref(n)):
            return 0
        for i in range(n.value):
            f = walk(kids[i])
            if f:
                return f
        return 0

    w = walk(x11.XDefaultRootWindow(d))
    if w:
        x11.XSetInputFocus(d, w, 1, 0)
        x11.XFlush(d)
    return w


def journal_window(s, display, data_dir, presses=40):
    x11, xt = xtest()
    d = x11.XOpenDisplay(display.encode())
    if not d or not focus_window(x11, d, b"Halm"):
        return None
    s.script("const e = document.querySelector('.ProseMirror.doc-body'); e.focus(); const r = document.createRange(); "
             "r.selectNodeContents(e.lastElementChild || e); r.collapse(false); const sel = getSelection(); sel.removeAllRanges(); sel.addRange(r);")
    folder = os.path.join(data_dir, "intent-journal")
    ws = s.script("return window.__halmTest.workspaceState().ws")
    out = []
    keys = "qwertyuiopasdfghjklzxcvbnm"
    for i in range(presses):
        ch = keys[i % len(keys)]
        # The editor keeps a paragraph per text node: the key lands at the end of the last one.
        need = s.script("const e = document.querySelector('.ProseMirror.doc-body'); return (e.lastElementChild || e).textContent") + ch
        code = x11.XKeysymToKeycode(d, x11.XStringToKeysym(ch.encode()))
        t0 = time.perf_counter()
        xt.XTestFakeKeyEvent(d, code, 1, 0)
        xt.XTestFakeKeyEvent(d, code, 0, 0)
        x11.XFlush(d)
        found = None
        while time.perf_counter() - t0 < 5:
            for name in os.listdir(folder) if os.path.isdir(folder) else []:
                if ws in name:
                    try:
                        text = open(os.path.join(folder, name), encoding="utf-8", errors="replace").read()
                    except OSError:
                        continue
                    if json.dumps(need)[1:-1] in text:
                        found = time.perf_counter() - t0
            if found is not None:
                break
        if found is None:
            return None
        out.append(found * 1000)
        time.sleep(0.15)
    return out


def main():
    work = tempfile.mkdtemp(prefix="halm-bench-page-save.")
    procs = []
    try:
        win = Window(work, build)
        procs = win.procs
        disp, port = win.display, win.port
        s = win.session
        small = s.script("return window.__halmTest.workspaceState().ws")
        small_page = [i for i in s.script("return window.__halmTest.workspaceState().items") if i != "p-home"][0]
        s.hook("saveDoc")
        big = s.hook("newWorkspace", "Thousand")
        ids = s.hook("addPages", 999, "A page of the big workspace")
        big_page = ids[0]
        r = s.hook("saveDoc")
        assert r.get("status") == "saved", r
        count = len(s.script("return window.__halmTest.workspaceState().items"))
        assert count == 1001, count
        sides = {"small": (small, small_page), "big": (big, big_page)}
        ratio = {"save": [], "switch": [], "open": []}
        took = {k: {"small": [], "big": []} for k in ratio}

        def paired(measure, kind):
            for r in range(rounds + 1):
                order = ["small", "big"] if r % 2 == 0 else ["big", "small"]
                got = {side: measure(side) for side in order}
                if r == 0:
                    continue  # warm-up
                for side, v in got.items():
                    took[kind][side].append(v)
                ratio[kind].append(got["big"] / got["small"])

        def switch_and_save(side):
            ws, page = sides[side]
            if s.script("return window.__halmTest.workspaceState().ws") == ws:
                s.run(SWITCH, [sides["big" if side == "small" else "small"][0]])
            t = s.run(SWITCH, [ws])
            assert isinstance(t, (int, float)), t
            took["switch"][side].append(t)
            s.hook("navigateTo", page)
            times = s.run(SAVE_EDITS, [page, EDITS, side])
            assert isinstance(times, list), times
            # The page's clock counts whole milliseconds; the mean of a round
            # keeps what its median would round away.
            return statistics.mean(times)

        paired(switch_and_save, "save")
        for side in ("small", "big"):
            took["switch"][side] = took["switch"][side][1:]
        ratio["switch"] = [b / a for a, b in zip(took["switch"]["small"], took["switch"]["big"])]

        # The journal window, in the small workspace's document page.
        s.run(SWITCH, [small])
        s.hook("navigateTo", small_page)
        s.wait("return !!document.querySelector('.ProseMirror.doc-body')", True)
        window = journal_window(s, disp, os.path.join(work, "data", "app.halm.editor"))

        def start_on(side):
            nonlocal s
            ws = sides[side][0]
            if s.script("return window.__halmTest.workspaceState().ws") != ws:
                s.run(SWITCH, [ws])
            s.end()
            t0 = time.perf_counter()
            s = Session(f"http://127.0.0.1:{port}", os.path.join(build, "bin", "halm"))
            win.session = s
            for _ in range(3000):
                got = s.script(OPENED)
                if got:
                    took["program start to open"][side].append((time.perf_counter() - t0) * 1000)
                    assert got[3] == ws, got
                    took["mount step"][side].append(got[1] - got[0])
                    took["replay and draw"][side].append(got[2] - got[1])
                    return got[2]
                time.sleep(0.01)
            raise RuntimeError("the workspace did not open")

        for part in ("mount step", "replay and draw", "program start to open"):
            took[part] = {"small": [], "big": []}
        paired(start_on, "open")
        s.end()
        for part in ("mount step", "replay and draw", "program start to open"):
            for side in ("small", "big"):
                took[part][side] = took[part][side][1:]  # the warm-up round
            ratio[part] = [b / max(a, 1) for a, b in zip(took[part]["small"], took[part]["big"])]

        def q(xs, f):
            xs = sorted(xs)
            return xs[min(len(xs) - 1, int(f * len(xs)))]

        what = {
            "save": f"an edit's save (mean of {EDITS} edits per round)",
            "open": "opening at start (page start to the workspace mounted, replayed and drawn)",
            "switch": "switching to the workspace in a running window (rail and canvas drawn)",
            "mount step": "  of the opening: the mount itself (stored rows to pages set)",
            "replay and draw": "  of the opening: replay and drawing, from the pages set to open",
            "program start to open": "  the same starts timed from the driver's request to the workspace open (program start-up included)",
        }
        for kind in ("save", "open", "mount step", "replay and draw", "program start to open", "switch"):
            m = {side: statistics.median(took[kind][side]) for side in ("small", "big")}
            rs = ratio[kind]
            print(f"{what[kind]}: 2 pages {m['small']:.1f} ms, 1,001 pages {m['big']:.1f} ms; "
                  f"ratio {statistics.median(rs):.2f}x the median of {len(rs)} paired rounds (quartiles {q(rs, .25):.2f}x to {q(rs, .75):.2f}x)")
        if window:
            print(f"key press to its crash-journal line: median {statistics.median(window):.1f} ms, "
                  f"90th percentile {q(window, .9):.1f} ms, max {max(window):.1f} ms over {len(window)} presses")
        else:
            print("key press to its crash-journal line: not measured (no window to focus or no line seen)")
    finally:
        for p in reversed(procs):
            p.terminate()
            try:
                p.wait(10)
            except subprocess.TimeoutExpired:
                p.kill()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
