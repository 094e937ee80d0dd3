#!/usr/bin/env python3
"""The browser canvas's two costs, in paired rounds.

1. A loopback server on 127.0.0.2 (the one loopback address the fetch may use in
   test mode) serves a 5 MB HTML page. Each round halm-console answers
   browser_fetch_url of it, timed from the request line written to the answer
   line read; curl fetches the same address, timed twice: by its own clock
   (time_total: the transfer alone) and as a program whose body comes to this
   process through a pipe, as the console's answer does. The medians of the
   per-round ratios against each are reported.
2. In the real window: the reader's path on a generated 1 MB article (the
   extraction with its thresholds, then the cleaning and the sealed frame
   until it reports its height) against bare Readability on it (parse and
   extract), DOMPurify on the article and that in a plain srcdoc frame until
   its first layout, taking turns at going first. Median of the per-round
   ratios with quartiles, and where each side's time goes.

usage: reader.py <build folder> [rounds]
"""
import http.server
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(here, "..", "lib"))
from halm_window import Window, in_turns  # noqa: E402

build = os.path.abspath(sys.argv[1])
rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 7
PAGE_BYTES = 5_000_000


def make_page():
    para = ("<p>Tides rise and fall because the moon and the sun pull on the oceans; "
            "<a href='/more'>more</a> and <em>more</em>.</p>\n")
    body = para * (PAGE_BYTES // len(para))
    page = f"<!doctype html><html><head><meta charset=utf-8><title>Big</title></head><body>{body}</body></html>"
    return page.encode()[:PAGE_BYTES]


class Site(http.server.ThreadingHTTPServer):
    daemon_threads = True


def serve(page):
    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def do_GET(self):
            self.send_response(200)
            self.send_header("Content-Type", "text/html; charset=utf-8")
            self.send_header("Content-Length", str(len(page)))
            self.end_headers()
            self.wfile.write(page)

        def log_message(self, *a):
            pass

    srv = Site(("127.0.0.2", 0), Handler)
    threading.Thread(target=srv.serve_forever, daemon=True).start()
    return srv


class Console:
    def __init__(self, env):
        self.p = subprocess.Popen([os.path.join(build, "bin", "halm-console")], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                  stderr=subprocess.DEVNULL, env=env)

    def timed(self, cmd, **args):
        """(milliseconds from the request to the answer line, the answer)."""
        line = (json.dumps({"cmd": cmd, "args": args}) + "\n").encode()
        t0 = time.perf_counter()
        self.p.stdin.write(line)
        self.p.stdin.flush()
        while True:
            raw = self.p.stdout.readline()
            if b'"event"' in raw[:40] or b'"channel"' in raw[:40]:
                continue
            ms = (time.perf_counter() - t0) * 1000
            return ms, json.loads(raw)

    def close(self):
        self.p.stdin.close()
        self.p.wait(30)


def curl_ms(url):
    """curl's own clock for the transfer (its process start and output left out)."""
    r = subprocess.run(["curl", "-s", "-o", "/dev/null", "-w", "%{time_total} %{size_download}", url],
                       capture_output=True, text=True, check=True)
    secs, size = r.stdout.split()
    assert int(size) == PAGE_BYTES, r.stdout
    return float(secs) * 1000


def curl_piped_ms(url):
    """curl as a program: started, the body written to a pipe this process reads, ended."""
    t0 = time.perf_counter()
    r = subprocess.run(["curl", "-s", url], capture_output=True, check=True)
    ms = (time.perf_counter() - t0) * 1000
    assert len(r.stdout) == PAGE_BYTES
    return ms


def fetch_round_trip(work):
    page = make_page()
    srv = serve(page)
    url = f"http://127.0.0.2:{srv.server_address[1]}/big"
    env = {k: v for k, v in os.environ.items() if not k.startswith(("XDG_", "HALM_"))}
    home = os.path.join(work, "console")
    env.update(HOME=home, XDG_DATA_HOME=home + "/data", XDG_STATE_HOME=home + "/state", XDG_CACHE_HOME=home + "/cache",
               HALM_APP_DIR="halm-bench", HALM_TEST_MODE="1")
    con = Console(env)
    try:
        ratios, piped_ratios, ours, theirs, piped = [], [], [], [], []
        for i in range(rounds + 1):
            tc, a = con.timed("browser_fetch_url", url=url)
            assert "ok" in a, str(a)[:300]
            got = a["ok"] if isinstance(a["ok"], dict) else json.loads(a["ok"])
            assert len(got["body"]) == PAGE_BYTES and not got["truncated"], (len(got["body"]), got["truncated"])
            tu = curl_ms(url)
            tp = curl_piped_ms(url)
            if i == 0:
                continue  # the first round warms both ends
            ours.append(tc)
            theirs.append(tu)
            piped.append(tp)
            ratios.append(tc / tu)
            piped_ratios.append(tc / tp)
        print(f"browser_fetch_url of {PAGE_BYTES / 1e6:.0f} MB: halm-console median {statistics.median(ours):.1f} ms; "
              f"curl's own transfer time median {statistics.median(theirs):.1f} ms, median ratio {statistics.median(ratios):.2f}x; "
              f"curl run with its body piped to this process median {statistics.median(piped):.1f} ms, median ratio "
              f"{statistics.median(piped_ratios):.2f}x (goal at most 1.5x)")
    finally:
        con.close()
        srv.shutdown()


def quartiles(v, form="%.1f"):
    q = statistics.quantiles(v, n=4) if len(v) > 1 else [v[0], v[0], v[0]]
    return "(quartiles " + form % q[0] + " to " + form % q[2] + ")"


def reader_in_window(work):
    win = Window(os.path.join(work, "win"), build)
    try:
        s = win.session
        size = s.hook("browserBenchMakeArticle", 1)
        assert isinstance(size, int), size
        ratios, bare, ours, parts, bare_parts = [], [], [], [], []
        for i in range(rounds + 1):
            b, o = in_turns(i, lambda: s.hook("browserBenchBareReader"), lambda: s.hook("browserBenchReader"))
            assert isinstance(b, dict) and isinstance(o, dict) and "ms" in o, (b, o)
            if i == 0:
                continue
            bare.append(b["ms"])
            bare_parts.append(b)
            ours.append(o["ms"])
            parts.append(o)
            ratios.append(o["ms"] / b["ms"])
        part = {k: statistics.median(p[k] for p in parts) for k in ("extractMs", "cleanMs", "handOverMs", "loadMs")}
        base = {k: statistics.median(p[k] for p in bare_parts) for k in ("extractMs", "sanitizeMs", "layoutMs")}
        print(f"reader on a {size / 1e6:.1f} MB article: extraction + cleaning + sealed frame median {statistics.median(ours):.1f} ms "
              f"{quartiles(ours)}; bare Readability + DOMPurify + a plain srcdoc frame's first layout median "
              f"{statistics.median(bare):.1f} ms {quartiles(bare)}; median ratio {statistics.median(ratios):.2f}x "
              f"{quartiles(ratios, '%.2fx')} (goal at most 1.2x)")
        print(f"  where the reader's time goes (medians): extraction {part['extractMs']:.1f} ms, cleaning and the frame's "
              f"document {part['cleanMs']:.1f} ms, hand-over to the core {part['handOverMs']:.1f} ms, the frame's parse and "
              f"layout until its first height {part['loadMs']:.1f} ms")
        print(f"  the baseline's (medians): Readability {base['extractMs']:.1f} ms, DOMPurify {base['sanitizeMs']:.1f} ms, the plain "
              f"frame's first layout {base['layoutMs']:.1f} ms")
    finally:
        win.close()


def main():
    work = tempfile.mkdtemp(prefix="halm-bench-browser.")
    try:
        fetch_round_trip(work)
        reader_in_window(work)
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
