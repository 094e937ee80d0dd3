#!/usr/bin/env python3
"""Mail through the real window, in paired rounds.

1. A private Dovecot holds 10,000 messages in INBOX. Each round the window goes
   Home, then opens Mail, timed in the page from the request to the first frame
   after page 1's answer is on screen (50 rows, not loading); against it a bare
   IMAP client (Python's imaplib) selects INBOX and fetches the same page of
   50 with the same items on the same Dovecot (both keep their IMAP session
   between rounds). The median of the per-round ratios is reported, and
   imap_fetch through halm-console beside them for reference.
2. In the same window: a generated 5 MB newsletter through our path
   (sanitiser rules, the frame's document, the sealed frame until it reports
   its height) against bare DOMPurify.sanitize of it with its output in a
   plain srcdoc frame of the same size until that frame's first layout.
   Median of the per-round ratios with quartiles, where the framing time goes
   (sanitising, the hand-over, the frame's own load), and bare DOMPurify
   alone for reference.

usage: inbox.py <build folder> [rounds]
"""
import imaplib
import json
import os
import pwd
import shutil
import ssl
import statistics
import subprocess
import sys
import tempfile
import time

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(here, "..", "lib"))
sys.path.insert(0, os.path.join(here, "..", "..", "tests", "tools"))
from halm_window import Window, in_turns  # noqa: E402
from mail_peers import Dovecot, make_certs  # noqa: E402

build = os.path.abspath(sys.argv[1])
rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 7
USER, PASSWORD, COUNT = "bench@example.com", "bench-pass", 10_000

OPEN_INBOX = """
(async () => {
  window.__halmTest.openSurface("home");
  await new Promise((res) => requestAnimationFrame(() => setTimeout(res, 50)));
  const t0 = performance.now();
  window.__halmTest.openSurface("email");
  let sawLoading = false;
  for (;;) {
    if (performance.now() - t0 > 120000) return { err: "page 1 never showed", state: window.__halmTest.mailState(), rows: document.querySelectorAll(".mail-threads li").length, text: (document.querySelector(".mail-canvas, .mail-empty") || {}).textContent };
    await new Promise((res) => requestAnimationFrame(res));
    const s = window.__halmTest.mailState();
    if (s.loading) sawLoading = true;
    if (sawLoading && !s.loading && document.querySelectorAll(".mail-threads li").length === 50) break;
  }
  await new Promise((res) => requestAnimationFrame(() => setTimeout(res, 0)));
  return performance.now() - t0;
})().then(done, (e) => done({ err: String(e) }));
"""


def seed_maildir(dv):
    """10,000 messages written straight into the user's Maildir (Dovecot indexes them on first open)."""
    home = os.path.join(dv.folder, "home", USER, "Maildir")
    for sub in ("cur", "new", "tmp"):
        os.makedirs(os.path.join(home, sub), exist_ok=True)
    for n in range(1, COUNT + 1):
        body = (f"From: Sender {n % 97} <s{n % 97}@example.com>\r\nTo: {USER}\r\nSubject: Message {n}\r\n"
                f"Date: Mon, 01 Jan 2024 10:00:00 +0000\r\nMessage-ID: <m{n}@example.com>\r\n\r\n"
                f"Body of message {n}. " * 3 + "\r\n")
        with open(os.path.join(home, "new", f"{1700000000 + n}.M{n}P1.bench"), "w") as f:
            f.write(body)
    for root, dirs, files in os.walk(os.path.join(dv.folder, "home")):
        for p in dirs + files:
            os.chown(os.path.join(root, p), dv.uid, dv.gid)
    os.chown(os.path.join(dv.folder, "home", USER), dv.uid, dv.gid)


class BareImap:
    """The page of threads the window shows, fetched by a bare client: SELECT,
    then the newest 50 messages with the items the core asks for."""

    ITEMS = "(UID FLAGS ENVELOPE BODY.PEEK[TEXT]<0.1024>)"

    def __init__(self, port, ca):
        self.c = imaplib.IMAP4_SSL("localhost", port, ssl_context=ssl.create_default_context(cafile=ca))
        self.c.login(USER, PASSWORD)

    def page(self):
        typ, data = self.c.select("INBOX", readonly=True)
        assert typ == "OK", data
        exists = int(data[0])
        typ, rows = self.c.fetch(f"{max(1, exists - 49)}:{exists}", self.ITEMS)
        assert typ == "OK", rows
        got = [r for r in rows if isinstance(r, tuple)]
        assert len(got) == 50, len(got)
        return got

    def close(self):
        try:
            self.c.logout()
        except (OSError, imaplib.IMAP4.error):
            pass  # the server may be gone already


class Console:
    def __init__(self, env):
        self.p = subprocess.Popen([os.path.join(build, "bin", "halm-console")], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                  stderr=subprocess.DEVNULL, text=True, env=env, bufsize=1)

    def call(self, cmd, **args):
        self.p.stdin.write(json.dumps({"cmd": cmd, "args": args}) + "\n")
        self.p.stdin.flush()
        while True:
            v = json.loads(self.p.stdout.readline())
            if "event" not in v and "channel" not in v:
                return v

    def close(self):
        self.p.stdin.close()
        self.p.wait(30)


def assert_ok(answer):
    assert "ok" in answer, answer


def quartiles(v, form="%.1f"):
    q = statistics.quantiles(v, n=4) if len(v) > 1 else [v[0], v[0], v[0]]
    return "(quartiles " + form % q[0] + " to " + form % q[2] + ")"


def main():
    work = tempfile.mkdtemp(prefix="halm-bench-mail.")
    win = con = bare_client = None
    try:
        certs = make_certs(os.path.join(work, "tls"))
        with Dovecot(certs, {USER: PASSWORD}) as dv:
            seed_maildir(dv)
            conn = dict(host="localhost", port=dv.port, user=USER, **{"pass": PASSWORD})
            cenv = {k: v for k, v in os.environ.items() if not k.startswith(("XDG_", "HALM_"))}
            chome = os.path.join(work, "console")
            cenv.update(HOME=chome, XDG_DATA_HOME=chome + "/data", XDG_STATE_HOME=chome + "/state", XDG_CACHE_HOME=chome + "/cache",
                        HALM_APP_DIR="halm-bench", SSL_CERT_FILE=certs["ca"])
            con = Console(cenv)
            bare_client = BareImap(dv.port, certs["ca"])
            first = con.call("imap_fetch", **conn, folder="INBOX", offset=0, count=50)
            assert "ok" in first and json.loads(first["ok"])["total"] == COUNT, str(first)[:300]
            win = Window(os.path.join(work, "win"), build, extra_env={"SSL_CERT_FILE": certs["ca"]})
            s = win.session
            r = s.hook("mailAddAccount", {"imapHost": "localhost", "imapPort": dv.port, "imapUser": USER, "imapPass": PASSWORD,
                                           "smtpHost": "localhost"})
            assert not (isinstance(r, dict) and r.get("err")), r
            ratios, page, bare_page, console = [], [], [], []

            def timed(f):
                t0 = time.perf_counter()
                f()
                return (time.perf_counter() - t0) * 1000

            for i in range(rounds + 1):
                tc = timed(lambda: assert_ok(con.call("imap_fetch", **conn, folder="INBOX", offset=0, count=50)))
                tb, tw = in_turns(i, lambda: timed(bare_client.page), lambda: s.run(OPEN_INBOX))
                assert isinstance(tw, (int, float)), json.dumps(tw)[:2000]
                if i == 0:
                    continue  # the first open loads the canvas's code
                page.append(tw)
                bare_page.append(tb)
                console.append(tc)
                ratios.append(tw / tb)
            print(f"open INBOX of {COUNT}: window median {statistics.median(page):.1f} ms {quartiles(page)}, bare IMAP client's "
                  f"page median {statistics.median(bare_page):.1f} ms {quartiles(bare_page)}, median ratio "
                  f"{statistics.median(ratios):.2f}x {quartiles(ratios, '%.2fx')} (goal at most 1.5x); for reference "
                  f"imap_fetch through halm-console {statistics.median(console):.1f} ms")

            mb = s.hook("mailBenchMakeNewsletter", 5)
            sratios, bare, ours, rules, parts, alone, bare_parts = [], [], [], [], [], [], []
            for i in range(rounds + 1):
                b, o = in_turns(i, lambda: s.hook("mailBenchBareFrame"), lambda: s.hook("mailBenchFrame"))
                rules.append(s.hook("mailBenchOurSanitize"))
                p = s.hook("mailBenchFrameParts")
                d = s.hook("mailBenchBareSanitize")
                assert isinstance(b, dict) and isinstance(o, (int, float)) and isinstance(p, dict) and "load" in p, (b, o, p)
                if i == 0:
                    continue
                bare.append(b["ms"])
                bare_parts.append(b)
                alone.append(d)
                ours.append(o)
                parts.append(p)
                sratios.append(o / b["ms"])
            print(f"5 MB newsletter ({mb / 1e6:.1f} MB): sanitise + sealed frame median {statistics.median(ours):.1f} ms "
                  f"{quartiles(ours)}; bare DOMPurify + a plain srcdoc frame's first layout median {statistics.median(bare):.1f} ms "
                  f"{quartiles(bare)}; median ratio {statistics.median(sratios):.2f}x {quartiles(sratios, '%.2fx')} (goal at most 1.2x)")
            print(f"  the baseline's parts (medians): DOMPurify {statistics.median(x['sanitize'] for x in bare_parts):.1f} ms, the plain "
                  f"frame's first layout {statistics.median(x['layout'] for x in bare_parts):.1f} ms; for reference bare DOMPurify "
                  f"alone {statistics.median(alone):.1f} ms and our sanitiser alone {statistics.median(rules[1:]):.1f} ms")
            part = {k: statistics.median(p[k] for p in parts) for k in ("sanitize", "handOver", "load")}
            print(f"  where the framing goes (medians, a separate run each round): sanitising and the frame's document "
                  f"{part['sanitize']:.1f} ms, hand-over to the core {part['handOver']:.1f} ms, the frame's parse and layout "
                  f"until its first height {part['load']:.1f} ms")
    finally:
        if win:
            win.close()
        if con:
            con.close()
        if bare_client:
            bare_client.close()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
