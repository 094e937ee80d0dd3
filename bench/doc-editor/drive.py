#!/usr/bin/env python3
"""Keystroke to paint in a 300-page document, in the real window.

One program on its own X display and fresh profile opens a document of about
300 pages. Real key presses (WebDriver key actions, which WebKit delivers as
native key events) are typed in the middle of it; each is timed in the page
from the key event to the next animation frame. Three runs share the window:
the document editor with pagination on, the same with pagination off, and a
bare prosemirror-view editor with a basic schema showing the same text over
the page. Runs alternate round by round; medians are reported with the ratios
against the bare editor.

usage: drive.py <build folder> [rounds] [keys per round]
"""
import os
import shutil
import statistics
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "lib"))
from halm_window import Window, wd  # noqa: E402

build = os.path.abspath(sys.argv[1])
rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 7
keys = int(sys.argv[3]) if len(sys.argv) > 3 else 40
PARAGRAPHS = 5200  # some 17 paragraphs of 3 lines per Letter page on screen: about 300 pages

TEXT = "The survey continued along the ridge where the wind had cut the snow into long grooves, and every few steps the line of markers had to be checked again against the map before the next leg could begin. "

ARM = """
window.__keyTimes = [];
if (!window.__keyTimer) {
  window.__keyTimer = true;
  window.addEventListener("keydown", () => {
    const t0 = performance.now();
    requestAnimationFrame(() => window.__keyTimes.push(performance.now() - t0));
  }, true);
}
return true;
"""


def type_keys(w, n):
    s = w.session
    s.script(ARM)
    actions = []
    for _ in range(n):
        actions += [{"type": "keyDown", "value": "x"}, {"type": "keyUp", "value": "x"}, {"type": "pause", "duration": 60}]
    wd("POST", s.url + "/actions", {"actions": [{"type": "key", "id": "kb", "actions": actions}]})
    s.wait("return window.__keyTimes.length", n, tries=100)
    return list(s.script("return window.__keyTimes"))


def main():
    work = tempfile.mkdtemp(prefix="halm-bench-doc-editor.")
    w = None
    try:
        w = Window(os.path.join(work, "w"), build)
        s = w.session
        s.wait("return !!document.querySelector('.ProseMirror.doc-body, .home-canvas .card[data-page-id]')", True)
        s.script("const c = document.querySelector('.home-canvas .card[data-page-id]'); if (c) c.click(); return true;")
        assert s.wait("return !!document.querySelector('.ProseMirror.doc-body')", True)
        page = s.script("return window.__halmTest.workspaceState().currentPackId")
        paragraphs = [f"{i}. {TEXT}" for i in range(PARAGRAPHS)]
        doc = {"type": "doc", "content": [{"type": "paragraph", "content": [{"type": "text", "text": t}]} for t in paragraphs]}
        r = s.hook("docHandleCall", page, "setContent", doc)
        assert not (isinstance(r, dict) and r.get("error")), r
        assert s.wait("return document.querySelectorAll('.ProseMirror.doc-body p').length", PARAGRAPHS, tries=600)
        mid = s.script("""
          const body = document.querySelector('.ProseMirror.doc-body');
          const p = body.querySelectorAll('p')[arguments[0]];
          body.focus(); const r = document.createRange(); r.setStart(p.firstChild, 10); r.collapse(true);
          const sel = window.getSelection(); sel.removeAllRanges(); sel.addRange(r); p.scrollIntoView();
          return true;""", [PARAGRAPHS // 2])
        assert mid
        s.wait(f"return document.querySelectorAll('.doc-page-break-line').length > 100", True, tries=300)
        pages = s.hook("docHandleCall", page, "getPageCount")
        print(f"document: {PARAGRAPHS} paragraphs, {pages} pages on screen", flush=True)
        cursor = sum(len(t) + 2 for t in paragraphs[: PARAGRAPHS // 2]) + 11

        def run(kind):
            if kind == "bare":
                s.hook("docBenchBare", paragraphs, cursor)
            else:
                s.hook("docBenchBare", None)
                s.hook("docPagination", kind == "paged")
                s.script("const b = document.querySelector('.ProseMirror.doc-body'); b.focus(); return true;")
            return type_keys(w, keys)

        took = {"paged": [], "unpaged": [], "bare": []}
        for rnd in range(rounds + 1):
            order = ["paged", "unpaged", "bare"] if rnd % 2 == 0 else ["bare", "unpaged", "paged"]
            for kind in order:
                t = run(kind)
                if rnd > 0:
                    took[kind].extend(t)
        s.hook("docBenchBare", None)
        m = {k: statistics.median(v) for k, v in took.items()}
        q = {k: statistics.quantiles(v, n=4) for k, v in took.items()}
        iqr = lambda k: f"quartiles {q[k][0]:.2f}–{q[k][2]:.2f}"
        # The ratio's spread: each round's median against the bare editor's in the same round.
        per_round = {k: [statistics.median(took[k][i * keys:(i + 1) * keys]) for i in range(rounds)] for k in took}
        ratios = sorted(u / max(b, 0.01) for u, b in zip(per_round["unpaged"], per_round["bare"]))
        rq = statistics.quantiles(ratios, n=4) if len(ratios) > 1 else [ratios[0]] * 3
        print(f"keystroke to next frame, median of {len(took['bare'])} keys each: "
              f"bare prosemirror-view {m['bare']:.2f} ms ({iqr('bare')}), document editor without pagination {m['unpaged']:.2f} ms ({iqr('unpaged')}; "
              f"{m['unpaged'] / max(m['bare'], 0.01):.2f}x the bare editor, round ratios' quartiles {rq[0]:.2f}–{rq[2]:.2f}x; goal at most 1.5x), "
              f"with pagination {m['paged']:.2f} ms ({iqr('paged')}; +{(m['paged'] / max(m['unpaged'], 0.01) - 1) * 100:.0f}%; goal at most +20%)")
    finally:
        if w:
            w.close()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
