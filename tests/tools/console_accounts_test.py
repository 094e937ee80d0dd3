"""Accounts and sign-in through the console: credentials on a real Secret Service
(gnome-keyring in its own D-Bus session, secret-tool as the independent reader),
and the OAuth loopback listener driven line by line with curl and a fake identity provider.

Runs one part, named by HALM_ACCOUNTS_CONSOLE_PART: "credentials" or "oauth".
"""
import http.server
import json
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse

from console_lib import Table, main_of

ME = os.path.abspath(__file__)
SERVICE = "app.halm.editor"


def clean_env(home, extra=None):
    env = {k: v for k, v in os.environ.items() if not k.startswith(("XDG_", "HALM_", "GIT_"))}
    env.pop("DISPLAY", None)  # no prompter can start, so none can hang
    env.update(HOME=home, XDG_DATA_HOME=os.path.join(home, "data"), XDG_STATE_HOME=os.path.join(home, "state"),
               XDG_CACHE_HOME=os.path.join(home, "cache"), XDG_RUNTIME_DIR=os.path.join(home, "run"))
    os.makedirs(env["XDG_RUNTIME_DIR"], mode=0o700, exist_ok=True)
    env.update(extra or {})
    return env


def run_console(console, env, calls):
    p = subprocess.run([console], input="".join(json.dumps(c) + "\n" for c in calls), capture_output=True,
                       text=True, env=env, timeout=240)
    return [json.loads(line) for line in p.stdout.splitlines() if '"event"' not in line], p.stderr


def call(cmd, **args):
    return {"cmd": cmd, "args": args}


def ok(value=None):
    return {"ok": {"status": "ok", "value": value}}


def failed_kind(kind):
    return lambda got: got.get("ok", {}).get("status") == "failed" and got["ok"].get("kind") == kind


# ---------------------------------------------------------------- credentials

def secret_tool(env, *args, stdin=None):
    return subprocess.run(["secret-tool", *args], input=stdin, capture_output=True, text=True, env=env, timeout=60)


def items_of(env, account, service=SERVICE):
    out = secret_tool(env, "search", "--all", "service", service, "account", account)
    return sum(1 for line in (out.stdout + out.stderr).splitlines() if line.startswith("[/"))


def item_places(env, account, service=SERVICE):
    """The collection of each item stored under the attributes (asked over D-Bus: secret-tool
    names items without their collection), and the items' labels as secret-tool shows them."""
    r = subprocess.run(["gdbus", "call", "--session", "--dest", "org.freedesktop.secrets", "--object-path",
                        "/org/freedesktop/secrets", "--method", "org.freedesktop.Secret.Service.SearchItems",
                        json.dumps({"service": service, "account": account}).replace('"', "'")],
                       capture_output=True, text=True, env=env, timeout=60)
    collections = [path.rsplit("/", 1)[0] for path in re.findall(r"'(/org/freedesktop/secrets/[^']+)'", r.stdout)]
    out = secret_tool(env, "search", "--all", "service", service, "account", account)
    labels = [line[len("label = "):] for line in (out.stdout + out.stderr).splitlines() if line.startswith("label = ")]
    return collections, labels


def default_collection(env):
    r = subprocess.run(["gdbus", "call", "--session", "--dest", "org.freedesktop.secrets", "--object-path",
                        "/org/freedesktop/secrets", "--method", "org.freedesktop.Secret.Service.ReadAlias", "default"],
                       capture_output=True, text=True, env=env, timeout=60)
    return r.stdout.split("'")[1] if "'" in r.stdout else r.stdout + r.stderr


def in_session(case, console):
    """Runs inside dbus-run-session: a fresh keyring beside the console, stopped by its pid."""
    t = Table(f"credentials/{case}")
    home = tempfile.mkdtemp(prefix="halm-keyring-")
    env = clean_env(home)
    env["DBUS_SESSION_BUS_ADDRESS"] = os.environ["DBUS_SESSION_BUS_ADDRESS"]
    keyring = subprocess.Popen(["gnome-keyring-daemon", "--unlock", "--components=secrets", "--foreground"],
                               stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=env)
    keyring.stdin.write(b"keyring-password")
    keyring.stdin.close()
    try:
        for _ in range(200):
            r = subprocess.run(["gdbus", "call", "--session", "--dest", "org.freedesktop.DBus", "--object-path",
                                "/org/freedesktop/DBus", "--method", "org.freedesktop.DBus.NameHasOwner",
                                "org.freedesktop.secrets"], capture_output=True, text=True, env=env)
            if "true" in r.stdout:
                break
            time.sleep(0.05)
        CASES[case](t, console, env, home)
    finally:
        keyring.kill()
        keyring.wait()
        shutil.rmtree(home, ignore_errors=True)
    return t.finish()


def case_round_trips(t, console, env, home):
    secret = "s3cr3t-\u00e9-\"quoted\"-TOKEN-8a1f"
    rows = [
        ("probe", call("credential_probe"), ok()),
        ("get before put", call("credential_get", accountKey="gmail:me@example.org"), ok()),
        ("put", call("credential_put", accountKey="gmail:me@example.org", secret=secret), ok()),
        ("put again replaces", call("credential_put", accountKey="gmail:me@example.org", secret=secret), ok()),
        ("get", call("credential_get", accountKey="gmail:me@example.org"), ok(secret)),
        ("key with colons", call("credential_put", accountKey="imap:a:b:c", secret="x"), ok()),
        ("get key with colons", call("credential_get", accountKey="imap:a:b:c"), ok("x")),
        ("a key sharing a prefix is another entry", call("credential_get", accountKey="imap:a:b"), ok()),
        ("key starting with a colon", call("credential_put", accountKey=":odd", secret="y"), ok()),
        ("delete never written", call("credential_delete", accountKey="nobody"), ok()),
        ("put without secret", call("credential_put", accountKey="gmail:x"),
         lambda g: "err" in g and "secret" in g["err"]),
    ]
    t.run_rows_env = None
    answers, err = run_console(console, env, [c for _, c, _ in rows])
    for (label, _, want), got in zip(rows, answers):
        t.check(label, got, want)
    t.check("answer count", len(answers), len(rows))

    # The desktop's own tool sees what the console wrote, once.
    t.check("secret-tool lookup reads the put", secret_tool(env, "lookup", "service", SERVICE, "account",
                                                             "gmail:me@example.org").stdout, secret)
    t.check("exactly one item", items_of(env, "gmail:me@example.org"), 1)
    t.check("in the default collection, labelled key.service", item_places(env, "gmail:me@example.org"),
            ([default_collection(env)], ["gmail:me@example.org.app.halm.editor"]))
    # ...and the console reads what the tool wrote.
    secret_tool(env, "store", "--label=by hand", "service", SERVICE, "account", "hand:made", stdin="from-the-tool")
    answers, _ = run_console(console, env, [call("credential_get", accountKey="hand:made"),
                                            call("credential_put", accountKey="hand:made", secret="replaced"),
                                            call("credential_delete", accountKey="gmail:me@example.org"),
                                            call("credential_get", accountKey="gmail:me@example.org")])
    t.check("get reads secret-tool's item", answers[0], ok("from-the-tool"))
    t.check("put over secret-tool's item", answers[1], ok())
    t.check("still one item after replacing the tool's", items_of(env, "hand:made"), 1)
    t.check("delete", answers[2], ok())
    t.check("get after delete", answers[3], ok())
    t.check("nothing left after delete", items_of(env, "gmail:me@example.org"), 0)

    # The exact log lines: the provider only, with the arrow.
    log = open(os.path.join(home, "state", SERVICE, "logs", "halm.log"), encoding="utf-8").read()
    for line in ["[halm:credential] probe provider=- \u2192 ok", "[halm:credential] get provider=gmail \u2192 ok",
                 "[halm:credential] put provider=gmail \u2192 ok", "[halm:credential] put provider=imap \u2192 ok",
                 "[halm:credential] put provider= \u2192 ok", "[halm:credential] delete provider=nobody \u2192 ok"]:
        t.check(f"log line {line!r}", line in log, True)
    t.check("put without secret logs nothing", log.count("put provider=gmail"), 2)
    # Neither the secret nor the rest of an account key is anywhere in our files.
    leaks = []
    for root, _, files in os.walk(home):
        for name in files:
            path = os.path.join(root, name)
            try:
                data = open(path, "rb").read()
            except OSError:
                continue
            if os.sep + "keyrings" + os.sep in path:
                continue  # the keyring's own (encrypted) file
            for needle in (secret.encode(), b"TOKEN-8a1f", b"me@example.org", b"from-the-tool"):
                if needle in data:
                    leaks.append(f"{needle!r} in {path}")
    t.check("no secret or account key in the log or the data folder", leaks, [])


def case_profiles(t, console, env, home):
    dev = dict(env, HALM_APP_DIR="halm-accounts-dev")
    answers, _ = run_console(console, env, [call("credential_put", accountKey="k", secret="default-secret")])
    t.check("put under the default profile", answers, [ok()])
    answers, _ = run_console(console, dev, [call("credential_get", accountKey="k"),
                                            call("credential_put", accountKey="k", secret="dev-secret"),
                                            call("credential_get", accountKey="k")])
    t.check("the .dev profile sees nothing of the default's", answers, [ok(), ok(), ok("dev-secret")])
    answers, _ = run_console(console, env, [call("credential_get", accountKey="k")])
    t.check("the default profile keeps its own", answers, [ok("default-secret")])
    t.check("the .dev item has its own service",
            secret_tool(env, "lookup", "service", SERVICE + ".dev", "account", "k").stdout, "dev-secret")


def case_locked(t, console, env, home):
    answers, _ = run_console(console, env, [call("credential_put", accountKey="gmail:a", secret="v")])
    t.check("put while unlocked", answers, [ok()])
    r = subprocess.run(["gdbus", "call", "--session", "--dest", "org.freedesktop.secrets", "--object-path",
                        "/org/freedesktop/secrets", "--method", "org.freedesktop.Secret.Service.Lock",
                        "['/org/freedesktop/secrets/aliases/default']"], capture_output=True, text=True, env=env)
    t.check("collection locked", r.returncode, 0)
    answers, _ = run_console(console, env, [call("credential_get", accountKey="gmail:a"),
                                            call("credential_put", accountKey="gmail:b", secret="w"),
                                            call("credential_delete", accountKey="gmail:a")])
    t.check("get answers locked, never ok with null", answers[0], failed_kind("locked"))
    t.check("put answers locked", answers[1], failed_kind("locked"))
    t.check("delete answers locked", answers[2], failed_kind("locked"))
    log = open(os.path.join(home, "state", SERVICE, "logs", "halm.log"), encoding="utf-8").read()
    t.check("logged as FAILED Locked", "[halm:credential] get provider=gmail \u2192 FAILED Locked: " in log, True)


CASES = {"round_trips": case_round_trips, "profiles": case_profiles, "locked": case_locked}


def no_store_cases(t, console):
    home = tempfile.mkdtemp(prefix="halm-nobus-")
    try:
        env = clean_env(home)
        env.pop("DBUS_SESSION_BUS_ADDRESS", None)
        answers, _ = run_console(console, env, [call("credential_probe"), call("credential_get", accountKey="k")])
        t.check("no bus: probe", answers[0], failed_kind("no_store"))
        t.check("no bus: get", answers[1], failed_kind("no_store"))
        # A bus of our own that knows no services at all.
        conf = os.path.join(home, "bus.conf")
        with open(conf, "w") as f:
            f.write('<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN" '
                    '"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">\n'
                    f'<busconfig><type>session</type><listen>unix:dir={home}</listen>'
                    '<policy context="default"><allow send_destination="*" eavesdrop="true"/>'
                    '<allow eavesdrop="true"/><allow own="*"/></policy></busconfig>\n')
        bus = subprocess.Popen(["dbus-daemon", "--config-file=" + conf, "--nofork", "--print-address=1"],
                               stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True, env=env)
        try:
            address = bus.stdout.readline().strip()
            answers, _ = run_console(console, dict(env, DBUS_SESSION_BUS_ADDRESS=address),
                                     [call("credential_probe"), call("credential_put", accountKey="k", secret="s")])
            t.check("bus without the service: probe", answers[0], failed_kind("no_store"))
            t.check("bus without the service: put", answers[1], failed_kind("no_store"))
        finally:
            bus.kill()
            bus.wait()
    finally:
        shutil.rmtree(home, ignore_errors=True)


def credentials(console):
    t = Table("credentials")
    for case in CASES:
        r = subprocess.run(["dbus-run-session", "--", sys.executable, ME, "--in-session", case, console],
                           capture_output=True, text=True, timeout=600)
        sys.stdout.write(r.stdout)
        t.check(f"{case} (stderr {r.stderr[-600:]!r})", r.returncode, 0)
    no_store_cases(t, console)
    return t.finish()


# ---------------------------------------------------------------- OAuth

class IdentityProvider(http.server.BaseHTTPRequestHandler):
    """/authorize answers 302 to redirect_uri with a code (or the asked error) and the state."""

    def do_GET(self):
        u = urllib.parse.urlparse(self.path)
        q = dict(urllib.parse.parse_qsl(u.query))
        if u.path != "/authorize" or "redirect_uri" not in q:
            self.send_response(404)
            self.end_headers()
            return
        back = {"error": q["error"], "error_description": "User denied access"} if "error" in q else {"code": "c0de-42"}
        back["state"] = q.get("state", "")
        target = q["redirect_uri"] + ("?" + urllib.parse.urlencode(back) if q.get("query") != "none" else "")
        self.send_response(302)
        self.send_header("Location", target)
        self.send_header("Content-Length", "0")
        self.end_headers()

    def log_message(self, *args):
        pass


class Console:
    def __init__(self, console, env):
        self.p = subprocess.Popen([console], stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                  text=True, env=env)

    def send(self, cmd, **args):
        self.p.stdin.write(json.dumps(call(cmd, **args)) + "\n")
        self.p.stdin.flush()

    def answer(self):
        while True:
            line = self.p.stdout.readline()
            if not line:
                return {"err": "console ended"}
            v = json.loads(line)
            if "event" not in v:
                return v

    def ask(self, cmd, **args):
        self.send(cmd, **args)
        return self.answer()

    def close(self):
        self.p.stdin.close()
        self.p.wait(timeout=60)


def browser(idp_port, port, state, extra="", path="/callback", method=None):
    """curl as the browser: to the provider, following its redirect; answers 'status size'."""
    redirect = f"http://127.0.0.1:{port}{path}"
    url = f"http://127.0.0.1:{idp_port}/authorize?redirect_uri={urllib.parse.quote(redirect)}&state={state}{extra}"
    args = ["curl", "-sS", "-L", "-o", "/dev/null", "-w", "%{http_code} %{size_download}", "--max-time", "30", url]
    r = subprocess.run(args, capture_output=True, text=True, timeout=60)
    return r.stdout


def direct(port, path, method="GET"):
    r = subprocess.run(["curl", "-sS", "-X", method, "-o", "/dev/null", "-w", "%{http_code}", "--max-time", "30",
                        f"http://127.0.0.1:{port}{path}"], capture_output=True, text=True, timeout=60)
    return r.stdout


def raw(port, data):
    """Sends bytes as they are and answers the status line that comes back before the close."""
    with socket.create_connection(("127.0.0.1", port)) as sock:
        sock.settimeout(30)
        sock.sendall(data)
        got = b""
        try:
            while b"\r\n" not in got:
                chunk = sock.recv(4096)
                if not chunk:
                    break
                got += chunk
        except ConnectionResetError:
            pass
    return got.split(b"\r\n")[0].decode()


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def oauth(console):
    t = Table("oauth")
    home = tempfile.mkdtemp(prefix="halm-oauth-")
    idp = http.server.ThreadingHTTPServer(("127.0.0.1", 0), IdentityProvider)
    threading.Thread(target=idp.serve_forever, daemon=True).start()
    ip = idp.server_address[1]
    c = Console(console, clean_env(home, {"HALM_APP_DIR": "halm-oauth-test"}))
    try:
        code_answer = lambda state: {"ok": {"code": "c0de-42", "state": state, "error": None, "error_description": None}}

        # Two free ports chosen by the system, both registered.
        a, b = c.ask("oauth_bind_listener")["ok"], c.ask("oauth_bind_listener", port=None)["ok"]
        t.check("two system ports differ", a != b and a > 0 and b > 0, True)
        t.check("cancel a registered port", c.ask("oauth_cancel", port=b), {"ok": True})
        t.check("cancel again", c.ask("oauth_cancel", port=b), {"ok": False})
        t.check("state is required", c.ask("oauth_await_code", port=a, timeoutSecs=30),
                {"err": "expectedState is required: the OAuth redirect cannot be checked without it"})
        t.check("an empty state is refused", c.ask("oauth_await_code", port=a, timeoutSecs=30, expectedState=""),
                {"err": "expectedState is required: the OAuth redirect cannot be checked without it"})

        # The happy path, the browser following the provider's redirect.
        c.send("oauth_await_code", port=a, timeoutSecs=60, expectedState="st-1")
        t.check("happy path: the authorized page", browser(ip, a, "st-1"), "200 489")
        t.check("happy path: the answer", c.answer(), code_answer("st-1"))
        t.check("second await on the port", c.ask("oauth_await_code", port=a, timeoutSecs=5, expectedState="x"),
                {"err": f"no OAuth listener registered on port {a} \u2014 was oauth_bind_listener() called?"})

        # Wrong state, error with a wrong state, POST, /Callback: 404, the wait goes on.
        p = c.ask("oauth_bind_listener")["ok"]
        c.send("oauth_await_code", port=p, timeoutSecs=120, expectedState="right")
        t.check("wrong state", browser(ip, p, "wrong"), "404 0")
        t.check("error with a wrong state", browser(ip, p, "wrong", "&error=access_denied"), "404 0")
        t.check("POST /callback", direct(p, "/callback?code=1&state=right", "POST"), "404")
        t.check("GET /Callback", direct(p, "/Callback?code=1&state=right"), "404")
        t.check("another path", direct(p, "/favicon.ico"), "404")
        # An idle connection is dropped after its 10 s, and the wait goes on.
        idle = socket.create_connection(("127.0.0.1", p))
        idle.settimeout(30)
        t.check("the idle connection is dropped", idle.recv(16), b"")
        idle.close()
        # Capped request input, even with the right state: 404, and the wait goes on.
        line = b"GET /callback?code=1&state=right&pad="
        t.check("a request line at its 8 KiB cap", raw(p, line + b"x" * (8192 - len(line))), "HTTP/1.1 404 Not Found")
        t.check("a 101st header line", raw(p, line + b"1 HTTP/1.1\r\n" + b"X-A: b\r\n" * 101),
                "HTTP/1.1 404 Not Found")
        t.check("headers over 64 KiB", raw(p, line + b"1 HTTP/1.1\r\n" + (b"X-A: " + b"b" * 993 + b"\r\n") * 66),
                "HTTP/1.1 404 Not Found")
        t.check("right state after all that, on /callback/", browser(ip, p, "right", path="/callback/"), "200 489")
        t.check("the right redirect's answer", c.answer(), code_answer("right"))

        # An error with the right state: the failure page, and the server's error.
        p = c.ask("oauth_bind_listener")["ok"]
        c.send("oauth_await_code", port=p, timeoutSecs=60, expectedState="s2")
        t.check("error with the right state: the failure page", browser(ip, p, "s2", "&error=access_denied"), "200 479")
        t.check("error answer", c.answer(), {"ok": {"code": None, "state": "s2", "error": "access_denied",
                                                    "error_description": "User denied access"}})
        # An error without any state (providers often leave it out when consent is refused): the
        # failure page, and the wait ends with the provider's error rather than running out.
        p = c.ask("oauth_bind_listener")["ok"]
        c.send("oauth_await_code", port=p, timeoutSecs=60, expectedState="s3")
        t.check("error without a state: the failure page", direct(p, "/callback?error=access_denied"), "200")
        t.check("error without a state: the answer", c.answer(),
                {"ok": {"code": None, "state": None, "error": "access_denied", "error_description": None}})
        # No query at all: the failure page, and the wait ends with the reading's own error.
        p = c.ask("oauth_bind_listener")["ok"]
        c.send("oauth_await_code", port=p, timeoutSecs=60, expectedState="s4")
        t.check("no query: the failure page", browser(ip, p, "s4", "&query=none"), "200 479")
        t.check("no query: the answer", c.answer(),
                {"ok": {"code": None, "state": None, "error": "missing_query", "error_description":
                        "callback URL had no ?code=... \u2014 OAuth server may not have completed the flow"}})

        # The largest timeoutSecs the page can send: the deadline must stay in the future, so the
        # redirect is still awaited and taken rather than answered with an instant time-out.
        p = c.ask("oauth_bind_listener")["ok"]
        c.send("oauth_await_code", port=p, timeoutSecs=2**64 - 1, expectedState="s-max")
        t.check("the largest timeoutSecs: the redirect is served", browser(ip, p, "s-max"), "200 489")
        t.check("the largest timeoutSecs: its answer", c.answer(), code_answer("s-max"))

        # timeoutSecs 0 waits the 5 s minimum.
        p = c.ask("oauth_bind_listener")["ok"]
        t.check("timeoutSecs 0", c.ask("oauth_await_code", port=p, timeoutSecs=0, expectedState="s"),
                {"err": f"timed out after 5s waiting for OAuth callback on 127.0.0.1:{p}"})

        # A port another program listens on.
        busy = socket.socket()
        busy.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        busy.bind(("127.0.0.1", 0))
        busy.listen(1)
        bp = busy.getsockname()[1]
        got = c.ask("oauth_bind_listener", port=bp)
        busy.close()
        t.check("busy explicit port", got, lambda g: g.get("err", "").startswith(
            f"couldn't bind 127.0.0.1:{bp} for the OAuth callback \u2014 the port is in use. Close whatever is using "
            "it and try signing in again. (Address already in use (os error 98)"))

        # An explicit port bound again right after a sign-in on it (its connection in TIME_WAIT).
        fp = free_port()
        t.check("explicit port", c.ask("oauth_bind_listener", port=fp), {"ok": fp})
        t.check("binding it twice replaces the first", c.ask("oauth_bind_listener", port=fp), {"ok": fp})
        c.send("oauth_await_code", port=fp, timeoutSecs=60, expectedState="s3")
        t.check("sign-in on the explicit port", browser(ip, fp, "s3"), "200 489")
        t.check("its answer", c.answer(), code_answer("s3"))
        t.check("immediate rebind", c.ask("oauth_bind_listener", port=fp), {"ok": fp})
        t.check("cancel the rebound port", c.ask("oauth_cancel", port=fp), {"ok": True})
    finally:
        c.close()
        idp.shutdown()
        shutil.rmtree(home, ignore_errors=True)
    return t.finish()


def main(console):
    part = os.environ.get("HALM_ACCOUNTS_CONSOLE_PART", "credentials")
    return {"credentials": credentials, "oauth": oauth}[part](console)


if __name__ == "__main__":
    if len(sys.argv) == 4 and sys.argv[1] == "--in-session":
        sys.exit(in_session(sys.argv[2], sys.argv[3]))
    main_of(main)
