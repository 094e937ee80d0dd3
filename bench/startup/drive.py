"""Paired start-up rounds: halm from exec to a usable shell against a bare
WebKitGTK window showing a local page, both under one private X server.

halm counts as usable when the page has opened its store and mounted the
workspace: the mount's crash-journal replay line ("REPLAYED ws=") in the host
log, stamped by the core as it arrives. The profile is made by a first start
that is not counted, so every round opens an existing workspace. The medians
of halm's phases on the way (host-log lines it writes anyway) show where the
time goes.

Which part is the engine's: each round also loads, in the bare window, halm's
own index.html with its style sheets and fonts but no script, and the same
page with its start-up chunk (which runs without a core, so it stops at its
first call); both report the page's navigation timing. Navigation start from
exec is the process, the window and the web process starting; from there to
the load event is the engine's work on the page's bytes. halm's page writes
its own clock since navigation start in its first host-log line, so the same
split is printed for halm.

usage: drive.py <halm> <bare_view> <work folder> <rounds>
"""
import datetime
import json
import os
import re
import signal
import statistics
import subprocess
import sys
import time

MARKER = "REPLAYED ws="

# Host-log lines that mark halm's phases on the way, in order: the first line
# (the program has been linked and main runs), the main loop running with the
# stores open, the page loaded, the page's script running, the store open.
PHASES = [
    ("main runs", "[halm:startup] watchdog armed"),
    ("main loop", "[halm:mainthread] probe started"),
    ("page loaded", "main window ready via page-load"),
    ("script runs", "[halm:boot] bridge installed"),
    ("store open", "packStore OPEN"),
]


def free_display():
    for n in range(90, 200):
        if not os.path.exists("/tmp/.X11-unix/X%d" % n) and not os.path.exists("/tmp/.X%d-lock" % n):
            return ":%d" % n
    raise SystemExit("no free X display")


# Where main's own time goes before the main loop (durations, not marks).
MAIN = re.compile(r"\[halm:startup\] main: (\d+) ms to the profile lock, app context (\d+) ms, shell (\d+) ms, main window (\d+) ms; (\d+) ms in all")
MAIN_PARTS = ["to the profile lock", "app context", "shell", "main window", "in all"]

# The page's start-up steps, each one's own (synchronous) work.
STEPS = re.compile(r"\[halm:startup\] page steps: (\d+) ms in all(?:; (.*))?$")

# The page's first line: its own clock, and how long after navigation start.
NAV = re.compile(r"bridge installed @ (\S+) \((\d+) ms after navigation start\)")


def iso_ms(text):
    t = datetime.datetime.strptime(text[:23], "%Y-%m-%dT%H:%M:%S.%f").replace(tzinfo=datetime.timezone.utc)
    return t.timestamp() * 1000.0


def stamp_ms(line):
    # "2026-12-18T09:10:35.204Z pid=… …"
    t = datetime.datetime.strptime(line[:23], "%Y-%m-%dT%H:%M:%S.%f").replace(tzinfo=datetime.timezone.utc)
    return t.timestamp() * 1000.0


def run_halm(halm, env, log, marker=MARKER, linger=0.0, phases=None):
    start = time.time() * 1000.0
    seen = os.path.getsize(log) if os.path.exists(log) else 0
    p = subprocess.Popen([halm], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)
    try:
        deadline = time.time() + 60
        while time.time() < deadline:
            if os.path.exists(log):
                with open(log, "r", errors="replace") as f:
                    f.seek(seen)
                    lines = f.read().splitlines()
                for line in lines:
                    if marker in line:
                        if phases is not None:
                            for name, text in PHASES:
                                hit = next((l for l in lines if text in l), None)
                                if hit:
                                    phases.setdefault(name, []).append(stamp_ms(hit) - start)
                            main_line = next((MAIN.search(l) for l in lines if MAIN.search(l)), None)
                            if main_line:
                                for name, v in zip(MAIN_PARTS, main_line.groups()):
                                    phases.setdefault(name, []).append(float(v))
                            steps = next((STEPS.search(l) for l in lines if STEPS.search(l)), None)
                            if steps:
                                phases.setdefault("page steps", []).append(float(steps.group(1)))
                                for part in (steps.group(2) or "").split(", "):
                                    m = re.match(r"(.+) (\d+) ms$", part)
                                    if m:
                                        phases.setdefault("step: " + m.group(1), []).append(float(m.group(2)))
                            nav = next((NAV.search(l) for l in lines if NAV.search(l)), None)
                            if nav:
                                page_clock = iso_ms(nav.group(1))
                                phases.setdefault("navigation start", []).append(page_clock - float(nav.group(2)) - start)
                                phases.setdefault("script runs (page clock)", []).append(page_clock - start)
                        time.sleep(linger)
                        return stamp_ms(line) - start
            if p.poll() is not None:
                raise SystemExit("halm ended before its workspace was shown (exit %s); see %s" % (p.returncode, log))
            time.sleep(0.005)
        raise SystemExit("halm showed no workspace within 60 s; see " + log)
    finally:
        try:
            os.killpg(p.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        p.wait()


def startup_chunk(dist):
    """The JavaScript the page fetches before its script runs: the entry
    chunk and the chunks index.html preloads beside it, in bytes."""
    with open(os.path.join(dist, "index.html")) as f:
        html = f.read()
    entry = re.findall(r'<script[^>]*type="module"[^>]*src="/([^"]+\.js)"', html)
    preloads = re.findall(r'<link[^>]*rel="modulepreload"[^>]*href="/([^"]+\.js)"', html)
    size = lambda names: sum(os.path.getsize(os.path.join(dist, n)) for n in names)
    return size(entry), size(entry + preloads), len(preloads)


def run_bare(bare, page, env, marks=None):
    start = time.time() * 1000.0
    args = [bare, page] + (["--timing"] if marks is not None else [])
    out = subprocess.run(args, env=env, capture_output=True, text=True, timeout=60, check=True).stdout.split("\n")
    if marks is not None:
        t = json.loads(out[1])
        for name, key in (("navigation start", "origin"), ("response end", "responseEnd"), ("DOM interactive", "domInteractive"),
                          ("DOM content loaded", "domContentLoaded"), ("first paint", "firstPaint"), ("load event", "load")):
            if t.get(key):
                marks.setdefault(name, []).append(t[key] - start)
    return float(out[0]) - start


def probe_pages(dist, work):
    """halm's index.html as a file page beside its assets, without its script
    and with it; absolute /assets/ addresses made relative (the style sheets
    too, which name the fonts)."""
    probe = os.path.join(work, "probe")
    assets = os.path.join(probe, "assets")
    os.makedirs(assets)
    for name in os.listdir(os.path.join(dist, "assets")):
        src = os.path.join(dist, "assets", name)
        if name.endswith(".css"):
            with open(src) as f:
                css = f.read().replace("url(/assets/", "url(./")
            with open(os.path.join(assets, name), "w") as f:
                f.write(css)
        else:
            os.symlink(src, os.path.join(assets, name))
    with open(os.path.join(dist, "index.html")) as f:
        html = f.read().replace('"/assets/', '"assets/')
    pages = {}
    for kind, text in (("no script", re.sub(r'<script type="module"[^>]*></script>', "", html)), ("its script", html)):
        pages[kind] = os.path.join(probe, "index-%s.html" % kind.replace(" ", "-"))
        with open(pages[kind], "w") as f:
            f.write(text)
    return pages


def quartiles(v):
    s = sorted(v)
    q = lambda f: s[min(len(s) - 1, int(f * len(s)))]
    return "(quartiles %.0f–%.0f)" % (q(0.25), q(0.75))


def main():
    halm, bare, work, rounds = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
    display = free_display()
    xvfb = subprocess.Popen(["Xvfb", display, "-screen", "0", "1920x1080x24", "-nolisten", "tcp"],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        time.sleep(0.5)
        home = os.path.join(work, "home")
        env = {
            "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
            "HOME": home,
            "XDG_DATA_HOME": os.path.join(home, "data"),
            "XDG_STATE_HOME": os.path.join(home, "state"),
            "XDG_CONFIG_HOME": os.path.join(home, "config"),
            "XDG_CACHE_HOME": os.path.join(home, "cache"),
            "XDG_RUNTIME_DIR": os.path.join(work, "run"),
            "DISPLAY": display,
            # No session bus and no accessibility bus: either would be started
            # for the window and outlive the benchmark.
            "DBUS_SESSION_BUS_ADDRESS": "disabled:",
            "NO_AT_BRIDGE": "1",
            "GTK_A11Y": "none",
        }
        for d in ("data", "state", "config", "cache"):
            os.makedirs(os.path.join(home, d), exist_ok=True)
        os.makedirs(env["XDG_RUNTIME_DIR"], mode=0o700, exist_ok=True)
        log = os.path.join(home, "state", "app.halm.editor", "logs", "halm.log")
        page = os.path.join(work, "page.html")
        with open(page, "w") as f:
            f.write("<!doctype html><title>bare</title><p>A local page.</p>\n")

        dist = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(halm))), "web-dist")
        probes = probe_pages(dist, work) if os.path.exists(os.path.join(dist, "index.html")) else {}
        # The first start makes the profile and saves its new workspace.
        run_halm(halm, env, log, marker="saveDoc COMPLETED", linger=2.0)
        run_bare(bare, page, env)  # warms the same caches for the baseline
        for p in probes.values():
            run_bare(bare, p, env, {})
        rows = []
        phases = {}
        bare_marks = {}
        probe_marks = {k: {} for k in probes}
        probe_loaded = {k: [] for k in probes}
        for r in range(rounds):
            # The side that goes first alternates: each round's ratio is taken on its own.
            if r % 2 == 0:
                h = run_halm(halm, env, log, phases=phases)
                b = run_bare(bare, page, env, bare_marks)
            else:
                b = run_bare(bare, page, env, bare_marks)
                h = run_halm(halm, env, log, phases=phases)
            rows.append((h, b))
            for k, p in probes.items():
                probe_loaded[k].append(run_bare(bare, p, env, probe_marks[k]))
    finally:
        xvfb.terminate()
        xvfb.wait()

    if probes:
        entry, eager, n = startup_chunk(dist)
        print("start-up chunk: %.2f MB (%d bytes); with the %d chunks it preloads %.2f MB"
              % (entry / 1e6, entry, n, eager / 1e6))
    hs = [h for h, _ in rows]
    bs = [b for _, b in rows]
    ratios = sorted(h / b for h, b in rows)
    q = lambda f: ratios[min(len(ratios) - 1, int(f * len(ratios)))]
    print("halm to a usable shell: median %.0f ms (min %.0f, max %.0f)" % (statistics.median(hs), min(hs), max(hs)))
    print("bare WebKitGTK window with a local page: median %.0f ms (min %.0f, max %.0f)"
          % (statistics.median(bs), min(bs), max(bs)))
    order = ["main runs", "main loop", "navigation start", "page loaded", "script runs (page clock)", "script runs", "store open"]
    print("halm's phases from exec (medians): " + ", ".join(
        "%s %.0f ms" % (name, statistics.median(phases[name])) for name in order if phases.get(name)))
    if phases.get("in all"):
        print("halm's main before its main loop (medians, ms): " + ", ".join(
            "%s %.0f %s" % (n, statistics.median(phases[n]), quartiles(phases[n])) for n in MAIN_PARTS))
    if phases.get("page steps"):
        named = sorted((k for k in phases if k.startswith("step: ")), key=lambda k: -statistics.median(phases[k]))
        print("the page's start-up steps (medians, ms): %.0f in all; " % statistics.median(phases["page steps"]) + ", ".join(
            "%s %.0f" % (k[6:], statistics.median(phases[k])) for k in named))
    print("  (\"script runs\" is the core's stamp of the page's first line; the page clock's is before it)")
    marks = lambda m: ", ".join("%s %.0f ms %s" % (k, statistics.median(v), quartiles(v)) for k, v in m.items())
    print("bare window, its one-line page, from exec (medians): " + marks(bare_marks))
    for k in probes:
        print("bare window, halm's index.html with %s: loaded %.0f ms %s; %s"
              % (k, statistics.median(probe_loaded[k]), quartiles(probe_loaded[k]), marks(probe_marks[k])))
    if phases.get("navigation start") and bare_marks.get("navigation start"):
        hn, bn = statistics.median(phases["navigation start"]), statistics.median(bare_marks["navigation start"])
        print("split: exec to navigation start halm %.0f ms, bare %.0f ms; navigation start to a usable shell halm %.0f ms, "
              "to the bare page's load %.0f ms" % (hn, bn, statistics.median(hs) - hn, statistics.median(bs) - bn))
    print("ratio (halm / bare): %.2fx the median of %d paired rounds (quartiles %.2fx to %.2fx); %.2fx of the medians"
          % (statistics.median(ratios), len(rows), q(0.25), q(0.75), statistics.median(hs) / statistics.median(bs)))


if __name__ == "__main__":
    main()
