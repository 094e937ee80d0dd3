"""Shared runner for the console's end-to-end tables: a fresh profile per table, one console per table."""
import json
import os
import subprocess
import sys
import tempfile

APP_DIR = "halm-console-test"


class Profile:
    """A temporary HOME with its own data, state and cache folders; removed on exit."""

    def __init__(self, console, extra_env=None):
        self.console = console
        self._tmp = tempfile.TemporaryDirectory()
        self.home = self._tmp.name
        env = {k: v for k, v in os.environ.items() if not k.startswith(("XDG_", "HALM_", "GIT_"))}
        env.update(HOME=self.home, XDG_DATA_HOME=os.path.join(self.home, "data"),
                   XDG_STATE_HOME=os.path.join(self.home, "state"),
                   XDG_CACHE_HOME=os.path.join(self.home, "cache"), HALM_APP_DIR=APP_DIR)
        env.update(extra_env or {})
        self.env = env
        self.data_dir = os.path.join(self.home, "data", APP_DIR)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self._tmp.cleanup()

    def run(self, calls):
        """Runs the calls through one console; returns (exit code, answer lines, event and channel lines, stderr)."""
        p = subprocess.run([self.console], input="".join(json.dumps(c) + "\n" for c in calls),
                           capture_output=True, text=True, env=self.env, timeout=300)
        answers, events = [], []
        for line in p.stdout.splitlines():
            v = json.loads(line)
            (events if "event" in v or "channel" in v else answers).append(v)
        return p.returncode, answers, events, p.stderr


def read(path):
    """The file's bytes, or the system's reason in angle brackets when it cannot be read."""
    try:
        with open(path, "rb") as f:
            return f.read()
    except OSError as e:
        return f"<{e.strerror}>"


def call(cmd, **args):
    return {"cmd": cmd, "args": args}


def args_err(cmd, key, detail):
    """The argument wrapper's refusal of one key, as the console answers it."""
    return {"err": f"invalid args `{key}` for command `{cmd}`: {detail}"}


def missing(cmd, key):
    """The refusal of a required key that was not sent."""
    return args_err(cmd, key, f"command {cmd} missing required key {key}")


def sqlite_rows(path, sql):
    """Rows through the sqlite3 CLI (a peer, not our code), as lists of text fields."""
    p = subprocess.run(["sqlite3", "-readonly", "-separator", "\x1f", path, sql], capture_output=True, text=True)
    if p.returncode != 0:
        return f"sqlite3 failed: {p.stderr.strip()}"
    return [line.split("\x1f") for line in p.stdout.splitlines()]


class Table:
    """Runs (label, call, want) rows; want is the exact answer line or a predicate of it.

    Rows listed in expected_failures are module faults already reported: they are run and
    shown, but count as failures only if they unexpectedly pass (so the list stays honest).
    """

    def __init__(self, name):
        self.name = name
        self.passed = 0
        self.failed = []
        self.xfail_seen = []

    def check(self, label, got, want, xfail=None):
        ok = want(got) if callable(want) else got == want
        if xfail is not None:
            if ok:
                self.failed.append(f"{label}: listed as a known fault ({xfail}) but now passes; take it off the list")
            else:
                self.xfail_seen.append(f"{label}: {xfail}; got {got!r}")
            return
        if ok:
            self.passed += 1
        else:
            self.failed.append(f"{label}: got {got!r}, want {'a matching answer' if callable(want) else repr(want)}")

    def run_rows(self, profile, rows, expected_failures=None):
        """Runs the rows through one console and checks each answer; returns the answers."""
        expected_failures = expected_failures or {}
        code, answers, events, err = profile.run([c for _, c, _ in rows])
        self.check(f"{self.name}: console exit code (stderr {err[-400:]!r})", code, 0)
        if len(answers) != len(rows):
            self.failed.append(f"{self.name}: {len(rows)} calls gave {len(answers)} answers: {answers!r} {err[-400:]!r}")
            return answers, events
        for (label, _, want), got in zip(rows, answers):
            self.check(f"{self.name}: {label}", got, want, expected_failures.get(label))
        return answers, events

    def finish(self):
        for f in self.failed:
            print("FAIL", f)
        for x in self.xfail_seen:
            print("EXPECTED FAILURE", x)
        print(f"{self.passed} passed, {len(self.failed)} failed")
        return 1 if self.failed else 0


def is_int(v):
    return isinstance(v, int) and not isinstance(v, bool)


def main_of(fn):
    if len(sys.argv) != 2:
        print("usage: script <halm-console>")
        sys.exit(2)
    sys.exit(fn(sys.argv[1]))


def masked(value, keys):
    """The value with the named keys' integers (times the console sets itself) replaced by "<t>", at any depth."""
    if isinstance(value, dict):
        return {k: ("<t>" if k in keys and isinstance(v, int) and not isinstance(v, bool) else masked(v, keys))
                for k, v in value.items()}
    if isinstance(value, list):
        return [masked(v, keys) for v in value]
    return value


def eq_masked(want, keys):
    """Predicate: the answer equals want once the named time keys are masked."""
    return lambda a: masked(a, keys) == want


class LiveConsole:
    """One console kept running while the test talks to it line by line.

    Calls may come from several threads: each written line queues a waiter, and answer
    lines (which the console writes in input order) settle the waiters in that order.
    Event lines go to `events`. Use as a context manager; close() ends the input.
    """

    def __init__(self, profile, extra_env=None):
        import collections
        import queue
        import threading
        env = dict(profile.env)
        env.update(extra_env or {})
        self.proc = subprocess.Popen([profile.console], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, text=True, env=env, bufsize=1)
        self.events = queue.Queue()
        self._waiters = collections.deque()
        self._lock = threading.Lock()
        self._queue = queue
        self.stderr_lines = []
        threading.Thread(target=self._read_out, daemon=True).start()
        threading.Thread(target=self._read_err, daemon=True).start()

    def _read_out(self):
        for line in self.proc.stdout:
            v = json.loads(line)
            if "event" in v or "channel" in v:
                self.events.put(v)
                continue
            with self._lock:
                w = self._waiters.popleft()
            w.put(v)

    def _read_err(self):
        for line in self.proc.stderr:
            self.stderr_lines.append(line)

    def call(self, cmd, timeout=120, **args):
        w = self._queue.Queue(1)
        with self._lock:
            self._waiters.append(w)
            self.proc.stdin.write(json.dumps({"cmd": cmd, "args": args}) + "\n")
            self.proc.stdin.flush()
        return w.get(timeout=timeout)

    def next_event(self, timeout=30):
        return self.events.get(timeout=timeout)

    def until(self, cmd, pred, limit=60.0, **args):
        """Calls until the answer satisfies pred (bounded); answers the last answer."""
        import time
        end = time.monotonic() + limit
        while True:
            a = self.call(cmd, **args)
            if pred(a) or time.monotonic() > end:
                return a
            time.sleep(0.1)

    def close(self):
        if self.proc.stdin and not self.proc.stdin.closed:
            self.proc.stdin.close()
        try:
            return self.proc.wait(timeout=60)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            return self.proc.wait()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def free_port():
    """A loopback port nobody listens on right now."""
    import socket
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def clip_text_model(profile):
    """Puts the small CLIP text-tower fixture into the profile's model cache; answers the text vectors
    it was built to give, by text."""
    here = os.path.dirname(os.path.abspath(__file__))
    model_dir = os.path.join(profile.home, ".cache", "halm", "onnx", "clip-vit-b32-text")
    subprocess.run(["/usr/bin/python3", os.path.join(here, "..", "photos", "clip_text_fixture.py"), model_dir],
                   check=True)
    expected = json.load(open(os.path.join(model_dir, "expected.json")))
    return dict(zip(expected["texts"], expected["embeds"]))


def write_photo_vectors(profile, vectors):
    """Writes {photo id: vector} into the profile's photo_vec through the sqlite3 CLI with vec0; answers its
    exit code."""
    vec0 = os.path.join(os.path.dirname(os.path.abspath(profile.console)), "vec0")
    sql = "".join(f"INSERT INTO photo_vec(rowid, embedding) VALUES ({i}, '{json.dumps(v)}');"
                  for i, v in vectors.items())
    return subprocess.run(["sqlite3", "-cmd", f".load {vec0}", os.path.join(profile.data_dir, "photos.sqlite3"), sql],
                          capture_output=True, text=True).returncode
