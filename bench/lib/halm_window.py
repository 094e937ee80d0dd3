"""The real halm window for benchmarks: a private X server, WebKitWebDriver and
halm in test mode on a fresh profile, driven through the test bridge."""
import json
import os
import socket
import subprocess
import time
import urllib.request


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    p = s.getsockname()[1]
    s.close()
    return p


def wd(method, url, body=None):
    data = json.dumps(body if body is not None else {}).encode() if method == "POST" else None
    req = urllib.request.Request(url, data=data, method=method, headers={"Content-Type": "application/json"})
    with urllib.request.urlopen(req, timeout=300) as r:
        return json.loads(r.read())["value"]


class Session:
    def __init__(self, base, binary):
        caps = {"capabilities": {"alwaysMatch": {"webkitgtk:browserOptions": {"binary": binary, "args": ["--automation"]}}}}
        for _ in range(200):
            try:
                self.id = wd("POST", base + "/session", caps)["sessionId"]
                break
            except Exception:
                time.sleep(0.1)
        self.url = base + "/session/" + self.id
        wd("POST", self.url + "/timeouts", {"script": 600000})

    def script(self, body, args=()):
        return wd("POST", self.url + "/execute/sync", {"script": body, "args": list(args)})

    def run(self, body, args=()):
        """An async page script: `done` answers."""
        src = "const done = arguments[arguments.length - 1]; const args = Array.from(arguments).slice(0, -1);\n" + body
        return wd("POST", self.url + "/execute/async", {"script": src, "args": list(args)})

    def hook(self, name, *args):
        return self.run("Promise.resolve().then(() => window.__halmTest[args[0]](...args[1])).then(done, (e) => done({err: String(e)}));", [name, list(args)])

    def wait(self, body, want, tries=600):
        for _ in range(tries):
            try:
                if self.script(body) == want:
                    return True
            except Exception:
                pass
            time.sleep(0.1)
        return False

    def end(self):
        try:
            wd("DELETE", self.url)
        except Exception:
            pass


def in_turns(i, bare, ours):
    """Both sides of round i, each going first in every other round so that
    neither always pays for the garbage the other left behind: (bare, ours)."""
    if i % 2:
        o = ours()
        return bare(), o
    b = bare()
    return b, ours()


class Window:
    """One halm on its own X display and profile under `work`; `procs` are
    ended by `close` (or by the caller)."""

    def __init__(self, work, build, size="1600x1000", extra_env=None):
        self.work = work
        self.build = build
        self.procs = []
        self.display = None
        for n in range(140, 240):
            if not os.path.exists(f"/tmp/.X11-unix/X{n}") and not os.path.exists(f"/tmp/.X{n}-lock"):
                self.display = f":{n}"
                break
        self.procs.append(subprocess.Popen(["Xvfb", self.display, "-screen", "0", f"{size}x24", "-nolisten", "tcp"], stderr=subprocess.DEVNULL))
        time.sleep(0.5)
        env = {k: os.environ[k] for k in ("PATH", "LANG", "TMPDIR") if k in os.environ}
        env.update(HOME=work, XDG_DATA_HOME=work + "/data", XDG_STATE_HOME=work + "/state", XDG_CACHE_HOME=work + "/cache",
                   XDG_CONFIG_HOME=work + "/config", XDG_RUNTIME_DIR=work + "/run", NO_AT_BRIDGE="1", GTK_A11Y="none",
                   DBUS_SESSION_BUS_ADDRESS="disabled:", DISPLAY=self.display, HALM_TEST_MODE="1", HALM_TEST_OUTPUT_DIR=work + "/out")
        env.update(extra_env or {})
        os.makedirs(work + "/run", mode=0o700, exist_ok=True)
        os.makedirs(work + "/out", exist_ok=True)
        self.port = free_port()
        self.procs.append(subprocess.Popen(["WebKitWebDriver", f"--port={self.port}"], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
        self.session = self.start()

    def start(self):
        """A new program start (the previous session must have ended)."""
        s = Session(f"http://127.0.0.1:{self.port}", os.path.join(self.build, "bin", "halm"))
        assert s.wait("return typeof window.__halmTest", "object"), "the test bridge did not come up"
        assert s.wait("return !!window.__halmTest.workspaceState().loadedDocId", True)
        self.session = s
        return s

    def close(self):
        self.session.end()
        for p in reversed(self.procs):
            p.terminate()
            try:
                p.wait(10)
            except subprocess.TimeoutExpired:
                p.kill()
