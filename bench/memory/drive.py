#!/usr/bin/env python3
"""Memory of an empty profile after start-up, in paired rounds.

Each round starts halm on a new, empty profile (through WebKitWebDriver, as
the other window benches do) and waits until the shell is usable (the test
bridge answers and the workspace is mounted), then lets it settle; the bare
WebKitGTK window of the start-up bench is started on the same display with
the same kind of profile and settles as long after its page has loaded. Then
the memory of each process tree is read from /proc: the program itself, its
web process, its network process and any other child. Both RSS and PSS
(shared pages split between the processes that map them) are summed; RSS is
the headline, as other programs on a shared machine change how PSS splits
the shared libraries between them, and PSS is printed after it. Medians, quartiles and
the ratio against the bare window per process and in total.

usage: drive.py <build folder> <bare_view> <work folder> <rounds> <settle seconds>
"""
import os
import shutil
import statistics
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "lib"))
from halm_window import Window, in_turns  # noqa: E402

KINDS = ["program", "web process", "network process", "other"]


def comm_of(pid):
    try:
        with open(f"/proc/{pid}/comm") as f:
            return f.read().strip()
    except OSError:
        return ""


def parent_of(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            stat = f.read()
        return int(stat[stat.rindex(")") + 2:].split()[1])
    except (OSError, ValueError):
        return 0


def kind_of(pid, root):
    if pid == root:
        return "program"
    comm = comm_of(pid)
    if comm.startswith("WebKitWebProces"):
        return "web process"
    if comm.startswith("WebKitNetworkPr"):
        return "network process"
    return "other"


def tree(root):
    """The process and every descendant, by parent ids read from /proc."""
    parent = {int(d): parent_of(int(d)) for d in os.listdir("/proc") if d.isdigit()}
    out, todo = [], [root]
    while todo:
        p = todo.pop()
        out.append(p)
        todo += [c for c, pp in parent.items() if pp == p]
    return out


def memory(root):
    """KiB of PSS and RSS per kind of process in the tree under `root`."""
    pss = dict.fromkeys(KINDS, 0)
    rss = dict.fromkeys(KINDS, 0)
    for pid in tree(root):
        try:
            with open(f"/proc/{pid}/smaps_rollup") as f:
                rows = dict(line.split(":", 1) for line in f if ":" in line and not line.startswith(" "))
        except OSError:
            continue
        k = kind_of(pid, root)
        pss[k] += int(rows.get("Pss", "0 kB").split()[0])
        rss[k] += int(rows.get("Rss", "0 kB").split()[0])
    return pss, rss


def bare_env(work, display):
    env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": work, "XDG_DATA_HOME": work + "/data",
           "XDG_STATE_HOME": work + "/state", "XDG_CONFIG_HOME": work + "/config", "XDG_CACHE_HOME": work + "/cache",
           "XDG_RUNTIME_DIR": work + "/run", "DISPLAY": display, "DBUS_SESSION_BUS_ADDRESS": "disabled:",
           "NO_AT_BRIDGE": "1", "GTK_A11Y": "none"}
    os.makedirs(work + "/run", mode=0o700, exist_ok=True)
    return env


def main():
    build, bare, work, rounds, settle = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4]), float(sys.argv[5])
    page = os.path.join(work, "page.html")
    with open(page, "w") as f:
        f.write("<!doctype html><title>bare</title><p>A local page.</p>\n")
    took = {"halm": [], "bare": []}

    for r in range(rounds):
        here = os.path.join(work, f"round{r}")
        w = Window(os.path.join(here, "halm"), build)
        try:
            driver = w.procs[1].pid
            root = next(p for p in tree(driver) if parent_of(p) == driver and comm_of(p) == "halm")

            def ours():
                time.sleep(settle)
                return memory(root)

            def base():
                env = bare_env(os.path.join(here, "bare"), w.display)
                p = subprocess.Popen([bare, page, "stay"], env=env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
                try:
                    p.stdout.readline()  # the page has loaded
                    time.sleep(settle)
                    return memory(p.pid)
                finally:
                    p.kill()
                    p.wait()

            b, h = in_turns(r, base, ours)
            took["halm"].append(h)
            took["bare"].append(b)
        finally:
            w.close()
            shutil.rmtree(here, ignore_errors=True)

    def spread(xs):
        q = statistics.quantiles(xs, n=4) if len(xs) > 1 else [xs[0]] * 3
        return statistics.median(xs), q[0], q[2]

    mib = lambda kib: kib / 1024.0
    for i, what in ((1, "RSS"), (0, "PSS")):
        print(f"{what} after start-up, settled {settle:.0f} s, {rounds} paired rounds (MiB: median, quartiles; ratio of the medians, quartiles of the rounds' ratios):")
        for k in KINDS + ["total"]:
            val = lambda m: sum(m[i].values()) if k == "total" else m[i][k]
            hs = [val(m) for m in took["halm"]]
            bs = [val(m) for m in took["bare"]]
            if not any(hs) and not any(bs):
                continue
            hm, hq1, hq3 = spread(hs)
            bm, bq1, bq3 = spread(bs)
            ratios = [h / b for h, b in zip(hs, bs) if b]
            rs = f"{hm / bm:.2f}x (rounds {spread(ratios)[1]:.2f}–{spread(ratios)[2]:.2f}x)" if bm and ratios else "n/a"
            print(f"  {k:16s} halm {mib(hm):7.1f} ({mib(hq1):.1f}–{mib(hq3):.1f})   bare {mib(bm):7.1f} ({mib(bq1):.1f}–{mib(bq3):.1f})   {rs}")
    print("goal: the total RSS at most 1.2x the bare window's")


if __name__ == "__main__":
    main()
