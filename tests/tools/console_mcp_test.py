#!/usr/bin/env python3
"""The MCP bridge through the console: the loopback endpoint spoken to with http.client, a page
driver that answers "mcp:tools-call" events with mcp_bridge_result, the bridge's lifecycle and
files, and the canvas snapshot commands."""
import http.client
import json
import os
import re
import shutil
import socket
import stat
import subprocess
import sys
import threading
import time

from console_lib import LiveConsole, Profile, Table, call, free_port, main_of

UNAUTHORIZED = "unauthorized: bearer token required (Settings \u2192 External MCP \u2192 Render views)"
TOOLS = ["morphview_discover", "morphview_render", "morphview_show_data", "render_html", "morphview_list",
         "morphview_close", "morphview_raise"]
HTML_CAP = 5 * 1024 * 1024
BODY_LIMIT = 6 * 1024 * 1024


def tool_error(text):
    return {"content": [{"text": text, "type": "text"}], "isError": True}


class Endpoint:
    def __init__(self, port, token):
        self.port, self.token = port, token

    def post(self, body, host="default", auth="default", timeout=60):
        """POSTs to /mcp; host/auth None leave the header out. Answers (status, JSON or raw bytes)."""
        host = f"127.0.0.1:{self.port}" if host == "default" else host
        auth = f"Bearer {self.token}" if auth == "default" else auth
        data = body if isinstance(body, (bytes, str)) else json.dumps(body)
        if isinstance(data, str):
            data = data.encode()
        c = http.client.HTTPConnection("127.0.0.1", self.port, timeout=timeout)
        try:
            c.putrequest("POST", "/mcp", skip_host=True, skip_accept_encoding=True)
            if host is not None:
                c.putheader("Host", host)
            if auth is not None:
                c.putheader("Authorization", auth)
            c.putheader("Content-Type", "application/json")
            c.putheader("Content-Length", str(len(data)))
            c.endheaders(data)
            r = c.getresponse()
            raw = r.read()
        finally:
            c.close()
        try:
            return r.status, json.loads(raw)
        except ValueError:
            return r.status, raw

    def rpc(self, method, params=None, id_=1, **kw):
        msg = {"jsonrpc": "2.0", "id": id_, "method": method}
        if params is not None:
            msg["params"] = params
        return self.post(msg, **kw)

    def get(self, path, method="GET"):
        c = http.client.HTTPConnection("127.0.0.1", self.port, timeout=30)
        try:
            c.request(method, path)
            r = c.getresponse()
            return r.status, r.read()
        finally:
            c.close()


class Driver:
    """Plays the page: answers every tools-call event with mcp_bridge_result."""

    def __init__(self, live, answer=None):
        self.live = live
        self.answer = answer or (lambda p: {"content": [{"type": "text", "text": "page:" + p["name"]}]})
        self.payloads, self.acks = [], []
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _run(self):
        import queue
        while not self._stop.is_set():
            try:
                ev = self.live.events.get(timeout=0.2)
            except queue.Empty:
                continue
            p = ev["payload"]
            self.payloads.append(p)
            self.acks.append(self.live.call("mcp_bridge_result", callId=p["callId"], result=self.answer(p))["ok"])

    def stop(self):
        self._stop.set()
        self._thread.join(10)


def start_bridge(live, t, label):
    a = live.call("mcp_bridge_start")
    t.check(f"{label}: start", a.get("ok", {}).get("running"), True)
    return a


def token_of(p):
    with open(os.path.join(p.data_dir, "mcp-render-bridge", "token")) as f:
        return f.read().strip()


def test_http_matrix(console, t):
    port = free_port()
    with Profile(console, {"HALM_TEST_MODE": "1", "HALM_TEST_MCP_PORT": str(port)}) as p, LiveConsole(p) as live:
        start_bridge(live, t, "matrix")
        ep = Endpoint(port, token_of(p))
        forbidden = {"jsonrpc": "2.0", "id": None, "error": {"code": -32001, "message": "forbidden: unexpected Host header"}}
        unauth = {"jsonrpc": "2.0", "id": None, "error": {"code": -32001, "message": UNAUTHORIZED}}
        ping = {"jsonrpc": "2.0", "id": 1, "method": "ping"}
        pong = (200, {"jsonrpc": "2.0", "id": 1, "result": {}})
        for label, host in [("capitals", "LOCALHOST"), ("port 80", "127.0.0.1:80"), ("ipv6", "[::1]"),
                            ("ipv6 with port", f"[::1]:{port}"), ("missing", None), ("other port", "localhost:1")]:
            t.check(f"host {label}", ep.post(ping, host=host), (403, forbidden))
        t.check("wrong host without token is 403, not 401", ep.post(ping, host="evil.example", auth=None), (403, forbidden))
        for host in ["127.0.0.1", "localhost", f"127.0.0.1:{port}", f"localhost:{port}"]:
            t.check(f"host {host} passes", ep.post(ping, host=host), pong)

        tok = ep.token
        for label, auth, want in [
            ("lower-case scheme", f"bearer {tok}", pong), ("capital scheme", f"BEARER {tok}", pong),
            ("extra blanks", f"Bearer  {tok} ", pong), ("scheme alone", "Bearer", (401, unauth)),
            ("scheme and blank", "Bearer ", (401, unauth)), ("basic", f"Basic {tok}", (401, unauth)),
            ("missing", None, (401, unauth)), ("wrong token", "Bearer " + "0" * 64, (401, unauth)),
            ("token with a byte above ASCII", f"Bearer {tok}\xe9", (401, unauth)),
        ]:
            t.check(f"token: {label}", ep.post(ping, auth=auth), want)
        t.check("a header with a control character is a bad request", ep.post(ping, auth=f"Bearer {tok}\x01")[0], 400)
        new = live.call("mcp_bridge_regenerate_token")["ok"]
        t.check("regenerated token is 64 hex", bool(re.fullmatch(r"[0-9a-f]{64}", new)) and new != tok, True)
        t.check("old token refused after regeneration", ep.post(ping), (401, unauth))
        ep.token = new
        t.check("new token accepted", ep.post(ping), pong)
        t.check("token command shows the new token", live.call("mcp_bridge_token"), {"ok": new})

        # A body over the limit is refused before anything looks at it: no client activity.
        ep.rpc("initialize", {"clientInfo": {"name": "matrix-client"}})
        time.sleep(1.1)
        status, _ = ep.post(b"x" * (BODY_LIMIT + 1))
        t.check("6 MiB + 1 body", status, 413)
        seen = live.call("mcp_bridge_status")["ok"]["clients"]
        t.check("413 records no client activity", [c["lastSeenSecs"] >= 1 for c in seen], [True])
        t.check("bad JSON still counts as activity", ep.post(b"{")[0], 400)
        t.check("activity refreshed", [c["lastSeenSecs"] for c in live.call("mcp_bridge_status")["ok"]["clients"]], [0])
        status, _ = ep.post(b" " * BODY_LIMIT)
        t.check("exactly 6 MiB reaches the handler", status, 400)

        # Routes.
        status, body = ep.get("/health")
        t.check("health", (status, json.loads(body)), (200, {"app": "halm-render", "ok": True, "pid": live.proc.pid}))
        t.check("health with a query", ep.get("/health?x=1")[0], 200)
        t.check("unknown path", ep.get("/nope")[0], 404)
        t.check("GET /mcp", ep.get("/mcp")[0], 405)
        t.check("POST /health", ep.get("/health", "POST")[0], 405)

        # Message forms.
        t.check("batch", ep.post([ping]), (400, {"jsonrpc": "2.0", "id": None, "error": {
            "code": -32600, "message": "batch requests are not supported"}}))
        status, body = ep.post(b"{")
        t.check("parse error", (status, body["id"], body["error"]["code"], body["error"]["message"].startswith("parse error: ")),
                (400, None, -32700, True))
        t.check("invalid request: no method", ep.post({"jsonrpc": "2.0", "id": 3}), (400, {"jsonrpc": "2.0", "id": None, "error": {
            "code": -32600, "message": "invalid request: missing field `method`"}}))
        t.check("invalid request: not an object", ep.post(b"5")[1]["error"]["code"], -32600)
        t.check("invalid request: jsonrpc a number", ep.post({"jsonrpc": 2, "id": 1, "method": "ping"})[0], 400)
        t.check("notification", ep.post({"jsonrpc": "2.0", "method": "notifications/initialized"}), (202, b""))
        t.check("ping without jsonrpc", ep.post({"id": 1, "method": "ping"}), pong)
        for label, id_ in [("null", None), ("string", "a-1"), ("object", {"k": [1, 2]}), ("float", 1.5)]:
            t.check(f"id {label} echoed", ep.post({"jsonrpc": "2.0", "id": id_, "method": "ping"}),
                    (200, {"jsonrpc": "2.0", "id": id_, "result": {}}))
        t.check("unknown method", ep.rpc("resources/list", id_=9), (200, {"jsonrpc": "2.0", "id": 9, "error": {
            "code": -32601, "message": "method 'resources/list' is not implemented"}}))

        for label, version, want in [("missing", None, "2025-06-18"), ("older", "2024-11-05", "2025-06-18"),
                                     ("2025-03-26", "2025-03-26", "2025-03-26"), ("2025-06-18", "2025-06-18", "2025-06-18"),
                                     ("not a string", 5, "2025-06-18")]:
            params = {"clientInfo": {"name": "v"}}
            if version is not None:
                params["protocolVersion"] = version
            _, body = ep.rpc("initialize", params)
            t.check(f"initialize version {label}", body["result"]["protocolVersion"], want)
        _, body = ep.rpc("initialize", {})
        t.check("initialize result", body["result"], {
            "capabilities": {"tools": {"listChanged": False}},
            "instructions": "Halm render bridge. These tools display native views inside the Halm app running on this machine "
                            "\u2014 they return short status strings, never user data. Call morphview_discover first to learn "
                            "what Halm can render, use morphview_render to pop a view from Halm's own data sources, or "
                            "morphview_show_data to visualise data you already have.",
            "protocolVersion": "2025-06-18", "serverInfo": {"name": "halm-render", "version": "0.10.0"}})
        _, body = ep.rpc("tools/list")
        t.check("tools/list names", [x["name"] for x in body["result"]["tools"]], TOOLS)

        unknown = "unknown tool ''; available tools: " + ", ".join(TOOLS)
        t.check("tools/call without params", ep.rpc("tools/call", id_=4), (200, {"jsonrpc": "2.0", "id": 4, "result": tool_error(unknown)}))
        t.check("tools/call params not an object", ep.rpc("tools/call", [1], id_=4)[1]["result"], tool_error(unknown))
        t.check("unknown tool", ep.rpc("tools/call", {"name": "rm"})[1]["result"]["content"][0]["text"],
                "unknown tool 'rm'; available tools: " + ", ".join(TOOLS))

        # The page answers what passes the gate.
        driver = Driver(live)
        try:
            form = "the 'form' tool (write hand) is not available over the external MCP bridge"
            t.check("form refused", ep.rpc("tools/call", {"name": "morphview_render", "arguments": {"tool": "form"}})[1]["result"],
                    tool_error(form))
            t.check("Form forwarded", ep.rpc("tools/call", {"name": "morphview_render", "arguments": {"tool": "Form"}})[1]["result"],
                    {"content": [{"text": "page:morphview_render", "type": "text"}]})
            big = "x" * HTML_CAP
            t.check("html of exactly 5 MiB forwarded",
                    ep.rpc("tools/call", {"name": "render_html", "arguments": {"html": big, "title": "t"}})[1]["result"]["content"][0]["text"],
                    "page:render_html")
            _, body = ep.rpc("tools/call", {"name": "render_html", "arguments": {"html": big + "y", "title": "t"}})
            t.check("html one byte over the cap", json.loads(body["result"]["content"][0]["text"]),
                    {"actualSize": HTML_CAP + 1, "cap": HTML_CAP, "error": "payload_too_large",
                     "hint": "minify (strip whitespace, subset data, drop unused libraries) and retry"})
            t.check("payload_too_large text is compact and ordered", body["result"]["content"][0]["text"],
                    '{"actualSize":5242881,"cap":5242880,"error":"payload_too_large",'
                    '"hint":"minify (strip whitespace, subset data, drop unused libraries) and retry"}')
            t.check("payload refusal is an error result", body["result"]["isError"], True)
        finally:
            driver.stop()
        t.check("page saw only the forwarded calls", [p["name"] for p in driver.payloads], ["morphview_render", "render_html"])

    # The tool calls of one process share a 10-second window of 10.
    port = free_port()
    with Profile(console, {"HALM_TEST_MODE": "1", "HALM_TEST_MCP_PORT": str(port)}) as p, LiveConsole(p) as live:
        start_bridge(live, t, "rate")
        ep = Endpoint(port, token_of(p))
        driver = Driver(live)
        try:
            got = [ep.rpc("tools/call", {"name": "morphview_list"}, id_=i)[0] for i in range(10)]
            t.check("ten calls accepted", got, [200] * 10)
            t.check("the 11th call in 10 s", ep.rpc("tools/call", {"name": "morphview_list"}, id_=11),
                    (429, {"jsonrpc": "2.0", "id": 11, "error": {"code": -32005,
                     "message": "rate limit exceeded: at most 10 tool calls per 10 seconds"}}))
            t.check("refusals of the gate do not count", ep.rpc("tools/call", {"name": "nope"})[0], 200)
            t.check("tools/list is not limited", ep.rpc("tools/list")[0], 200)
        finally:
            driver.stop()

        # Another account's programs get no answer at all.
        if os.geteuid() == 0 and shutil.which("setpriv"):
            probe = ("import socket,sys\n"
                     "s=socket.create_connection(('127.0.0.1',%d),timeout=20)\n"
                     "s.sendall(b'GET /health HTTP/1.1\\r\\nHost: 127.0.0.1\\r\\n\\r\\n')\n"
                     "d=s.recv(100)\n"
                     "sys.stdout.write(repr(d))\n") % port
            r = subprocess.run(["setpriv", "--reuid", "nobody", "--regid", "nogroup", "--clear-groups", sys.executable, "-c", probe],
                               capture_output=True, text=True, timeout=60)
            t.check(f"a client of another account gets no answer (stderr {r.stderr[-300:]!r})",
                    (r.returncode, r.stdout in ("b''",) or "Connection reset" in r.stderr), (r.returncode, True))
            t.check("own account still served", ep.get("/health")[0], 200)
        live.call("mcp_bridge_stop")


def test_page_driver(console, t):
    port = free_port()
    with Profile(console, {"HALM_TEST_MODE": "1", "HALM_TEST_MCP_PORT": str(port)}) as p, LiveConsole(p) as live:
        start_bridge(live, t, "driver")
        ep = Endpoint(port, token_of(p))
        driver = Driver(live, answer=lambda pl: {"content": [{"type": "text", "text": json.dumps(pl["args"])}]})
        try:
            _, first = ep.rpc("tools/call", {"name": "morphview_list"}, id_="a")
            t.check("answer becomes the result", first, {"jsonrpc": "2.0", "id": "a", "result": {
                "content": [{"text": "{}", "type": "text"}]}})
            ep.rpc("tools/call", {"name": "morphview_close", "arguments": "just text"})
            ep.rpc("initialize", {"clientInfo": {"name": "  Claude Desktop  "}})
            ep.rpc("tools/call", {"name": "morphview_raise", "arguments": {"viewId": "v1"}})
            ep.rpc("initialize", {"clientInfo": {"name": "   "}})
            ep.rpc("tools/call", {"name": "morphview_list", "arguments": None})
            live.call("mcp_bridge_stop")
            start_bridge(live, t, "driver restart")
            ep.rpc("tools/call", {"name": "morphview_discover", "arguments": {}})
        finally:
            driver.stop()
        t.check("payloads", driver.payloads, [
            {"args": {}, "callId": 1, "client": None, "name": "morphview_list"},
            {"args": "just text", "callId": 2, "client": None, "name": "morphview_close"},
            {"args": {"viewId": "v1"}, "callId": 3, "client": "Claude Desktop", "name": "morphview_raise"},
            {"args": None, "callId": 4, "client": "Claude Desktop", "name": "morphview_list"},
            {"args": {}, "callId": 5, "client": "Claude Desktop", "name": "morphview_discover"}])
        t.check("every answer reached a waiting call", driver.acks, [True] * 5)
        t.check("a second answer is refused", live.call("mcp_bridge_result", callId=5, result=1), {"ok": False})
        t.check("an id never issued", live.call("mcp_bridge_result", callId=99, result=1), {"ok": False})
        t.check("callId must be unsigned", live.call("mcp_bridge_result", callId=-1, result=1).get("err", "")
                .startswith("invalid args `callId` for command `mcp_bridge_result`"), True)

        # Stop answers every waiting call at once.
        results = []
        threads = [threading.Thread(target=lambda i=i: results.append(
            ep.rpc("tools/call", {"name": "morphview_list"}, id_=i))) for i in (1, 2)]
        for th in threads:
            th.start()
        ids = sorted(live.next_event()["payload"]["callId"] for _ in threads)
        began = time.monotonic()
        t.check("stop while two calls wait", live.call("mcp_bridge_stop")["ok"]["running"], False)
        for th in threads:
            th.join(20)
        t.check("both answered at once", (len(results), time.monotonic() - began < 15), (2, True))
        t.check("both got bridge disabled", sorted((r[0], r[1]["id"], json.dumps(r[1]["result"])) for r in results),
                [(200, i, json.dumps(tool_error("bridge disabled"))) for i in (1, 2)])
        t.check("late answers refused", [live.call("mcp_bridge_result", callId=i, result=1)["ok"] for i in ids], [False, False])
        t.check("bridge down refuses connections", _connect_refused(port), True)


def wait_for(probe, want, limit=20):
    """probe() once it equals want, or its last value after `limit` seconds (output of other threads)."""
    end = time.monotonic() + limit
    got = probe()
    while got != want and time.monotonic() < end:
        time.sleep(0.05)
        got = probe()
    return got


def _connect_refused(port):
    try:
        socket.create_connection(("127.0.0.1", port), timeout=5).close()
        return False
    except ConnectionRefusedError:
        return True


def test_lifecycle(console, t):
    port = free_port()
    with Profile(console, {"HALM_TEST_MODE": "1", "HALM_TEST_MCP_PORT": str(port)}) as p:
        bdir = os.path.join(p.data_dir, "mcp-render-bridge")
        with LiveConsole(p) as live:
            t.check("token before any start", live.call("mcp_bridge_token"), {"ok": None})
            t.check("token command creates only the folder", sorted(os.listdir(bdir)), [])
            t.check("folder mode", stat.S_IMODE(os.stat(bdir).st_mode), 0o700)
            st = live.call("mcp_bridge_status")["ok"]
            t.check("status before start", st, {"running": False, "port": port, "tokenPath": os.path.join(bdir, "token"),
                                                "clientCount": 0, "clients": [], "lastError": None,
                                                "lastErrorKind": None, "lastErrorAt": None})
            first = live.call("mcp_bridge_start")["ok"]
            t.check("start answers without last-error members", sorted(first), ["clientCount", "clients", "port", "running", "tokenPath"])
            tok = token_of(p)
            t.check("token form", bool(re.fullmatch(r"[0-9a-f]{64}", tok)), True)
            t.check("token file mode", stat.S_IMODE(os.stat(os.path.join(bdir, "token")).st_mode), 0o600)
            with open(os.path.join(bdir, "bridge.json")) as f:
                t.check("bridge.json", f.read(), '{"port":%d}\n' % port)
            # A second start binds nothing and does not read the token again.
            with open(os.path.join(bdir, "token"), "w") as f:
                f.write("edited-by-hand")
            t.check("second start", live.call("mcp_bridge_start")["ok"]["running"], True)
            ep = Endpoint(port, tok)
            t.check("the first token still serves", ep.rpc("ping")[0], 200)
            t.check("token command shows the edited file", live.call("mcp_bridge_token"), {"ok": "edited-by-hand"})
            # 33 clients: the one seen longest ago goes.
            for i in range(33):
                ep.rpc("initialize", {"clientInfo": {"name": f"client-{i:02d}"}})
            names = sorted(c["name"] for c in live.call("mcp_bridge_status")["ok"]["clients"])
            t.check("33rd client evicts the oldest", names, [f"client-{i:02d}" for i in range(1, 33)])
            t.check("stop", live.call("mcp_bridge_stop")["ok"], {"running": False, "port": port, "clientCount": 0,
                                                               "clients": [], "tokenPath": os.path.join(bdir, "token")})
            t.check("stop a stopped bridge", live.call("mcp_bridge_stop")["ok"]["running"], False)
            t.check("listening logged once", wait_for(lambda: sum("listening on 127.0.0.1" in l for l in live.stderr_lines), 1), 1)

            # A port held by somebody else.
            holder = socket.socket()
            # The bridge's own closed connections may leave the port in TIME_WAIT; that must not
            # stop the holder from taking it (an active listener still refuses the bridge).
            holder.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            holder.bind(("127.0.0.1", port))
            holder.listen()
            conflict = (f"Halm's MCP port {port} is held by another instance \u2014 quit the other Halm "
                        f"(or whatever is bound to 127.0.0.1:{port}) and retry.")
            t.check("port conflict", live.call("mcp_bridge_start"), {"err": conflict})
            st = live.call("mcp_bridge_status")["ok"]
            t.check("status records the conflict", (st["running"], st["lastError"], st["lastErrorKind"],
                                                    isinstance(st["lastErrorAt"], int) and st["lastErrorAt"] > 1.7e12),
                    (False, conflict, "port-conflict", True))
            holder.close()

            # Token files that must not be trusted are replaced at start.
            for label, prepare, want_same in [
                ("blank line", lambda f: open(f, "w").write("\n"), False),
                ("word with blanks", lambda f: (open(f, "w").write("  word \n"), os.chmod(f, 0o600)), True),
                ("readable by the group", lambda f: (open(f, "w").write("groupie"), os.chmod(f, 0o640)), False),
                ("a link", lambda f: os.symlink(os.path.join(p.home, "elsewhere"), f), False),
            ]:
                live.call("mcp_bridge_stop")
                tf = os.path.join(bdir, "token")
                if os.path.lexists(tf):
                    os.unlink(tf)
                with open(os.path.join(p.home, "elsewhere"), "w") as f:
                    f.write("secret-elsewhere")
                prepare(tf)
                a = live.call("mcp_bridge_start")
                t.check(f"token {label}: start", a.get("ok", {}).get("running"), True)
                st_ = os.lstat(tf)
                now = token_of(p)
                if want_same:
                    t.check(f"token {label}: kept trimmed", now, "word")
                    t.check(f"token {label}: serves", Endpoint(port, "word").rpc("ping")[0], 200)
                else:
                    t.check(f"token {label}: replaced", (bool(re.fullmatch(r"[0-9a-f]{64}", now)), stat.S_ISREG(st_.st_mode),
                                                         stat.S_IMODE(st_.st_mode)), (True, True, 0o600))
                    t.check(f"token {label}: new token serves", Endpoint(port, now).rpc("ping")[0], 200)
            with open(os.path.join(p.home, "elsewhere")) as f:
                t.check("a linked token's target is untouched", f.read(), "secret-elsewhere")
            st = live.call("mcp_bridge_status")["ok"]
            t.check("a later start clears the last error", (st["lastError"], st["lastErrorKind"], st["lastErrorAt"]), (None, None, None))
            live.call("mcp_bridge_stop")
        os.chmod(bdir, 0o755)
        with LiveConsole(p) as live:
            live.call("mcp_bridge_token")
            t.check("folder narrowed to 0700", stat.S_IMODE(os.stat(bdir).st_mode), 0o700)


def test_canvas(console, t):
    with Profile(console) as p:
        sdir = os.path.join(p.data_dir, "canvas-snapshots")
        long_ok, long_bad = "a" * 128, "a" * 129
        rows = [
            ("list of nothing", call("canvas_snapshot_list"), {"ok": []}),
            ("read a snapshot never written", call("canvas_snapshot_read", pageId="p1"), {"ok": ""}),
            ("128-byte id accepted", call("canvas_snapshot_write", pageId=long_ok, json='{"title":"long"}'), {"ok": None}),
            ("128-byte id reads back", call("canvas_snapshot_read", pageId=long_ok), {"ok": '{"title":"long"}'}),
            ("129-byte id", call("canvas_snapshot_write", pageId=long_bad, json="{}"), {"err": "page id too long"}),
            ("129 bytes of anything", call("canvas_snapshot_read", pageId="\u00e9" * 65), {"err": "page id too long"}),
            ("empty id", call("canvas_snapshot_read", pageId=""), {"err": "empty page id"}),
            ("blank in id", call("canvas_snapshot_read", pageId="a b"), {"err": "invalid char in page id:  "}),
            ("non-ASCII letter", call("canvas_snapshot_delete", pageId="caf\u00e9"), {"err": "invalid char in page id: \u00e9"}),
            ("dot dot", call("canvas_snapshot_write", pageId="..", json="{}"), {"err": "invalid char in page id: ."}),
            ("opening brace refused", call("canvas_snapshot_write", pageId="p2", json="{"), {"err": "snapshot json failed to parse"}),
            ("bare number accepted", call("canvas_snapshot_write", pageId="p2", json="42"), {"ok": None}),
            ("stored as sent", call("canvas_snapshot_read", pageId="p2"), {"ok": "42"}),
            ("text kept byte for byte", call("canvas_snapshot_write", pageId="p3", json=' { "b" : 1 , "a" : [ ] } '), {"ok": None}),
            ("read p3", call("canvas_snapshot_read", pageId="p3"), {"ok": ' { "b" : 1 , "a" : [ ] } '}),
            ("bad json keeps the old snapshot", call("canvas_snapshot_write", pageId="p3", json="nope"), {"err": "snapshot json failed to parse"}),
            ("old snapshot intact", call("canvas_snapshot_read", pageId="p3"), {"ok": ' { "b" : 1 , "a" : [ ] } '}),
            ("delete", call("canvas_snapshot_delete", pageId="p3"), {"ok": None}),
            ("deleted reads empty", call("canvas_snapshot_read", pageId="p3"), {"ok": ""}),
            ("delete missing", call("canvas_snapshot_delete", pageId="p3"), {"ok": None}),
            ("server path before install", call("canvas_mcp_server_path"), {"ok": None}),
            ("install server", call("canvas_mcp_install_server"), {"ok": os.path.join(p.data_dir, "mcp-servers/canvas/index.ts")}),
            ("server path after install", call("canvas_mcp_server_path"), {"ok": os.path.join(p.data_dir, "mcp-servers/canvas/index.ts")}),
            ("shim path before install", call("morphview_mcp_shim_path"), {"ok": None}),
            ("install shim", call("morphview_mcp_install_shim"), {"ok": os.path.join(p.data_dir, "mcp-servers/morphview/index.ts")}),
            ("shim path after install", call("morphview_mcp_shim_path"), {"ok": os.path.join(p.data_dir, "mcp-servers/morphview/index.ts")}),
        ]
        t.run_rows(p, rows)
        t.check("snapshot folder mode", stat.S_IMODE(os.stat(sdir).st_mode), 0o700)
        t.check("snapshot file mode", stat.S_IMODE(os.stat(os.path.join(sdir, "p2.json")).st_mode), 0o600)
        here = os.path.dirname(os.path.abspath(__file__))
        src = os.path.join(here, "..", "..", "src", "mcp", "scripts")
        for name, written in [("canvas", "mcp-servers/canvas/index.ts"), ("morphview", "mcp-servers/morphview/index.ts")]:
            with open(os.path.join(src, name, "index.ts"), "rb") as a, open(os.path.join(p.data_dir, written), "rb") as b:
                t.check(f"{name} script written byte for byte", a.read() == b.read(), True)

        # Listing: only <valid id>.json, newest first, equal times in directory order.
        for name in ["A.JSON", "b.json.bak", "c d.json", ".json", "e.f.json", "g.Json"]:
            with open(os.path.join(sdir, name), "w") as f:
                f.write("{}")
        stamps = {"old": 1_600_000_000, "tie1": 1_700_000_000, "tie2": 1_700_000_000, "tie3": 1_700_000_000, "new": 1_800_000_000}
        for pid in stamps:
            with open(os.path.join(sdir, pid + ".json"), "w") as f:
                f.write("{}")
        for name in os.listdir(sdir):
            stem = name[:-5] if name.endswith(".json") else None
            t_ = stamps.get(stem, 1_500_000_000)
            os.utime(os.path.join(sdir, name), (t_, t_))
        listing = [n[:-5] for n in os.listdir(sdir) if n.endswith(".json") and re.fullmatch(r"[A-Za-z0-9_-]{1,128}", n[:-5])]
        want = sorted(listing, key=lambda s: -stamps.get(s, 1_500_000_000))  # stable: directory order on ties
        _, answers, _, _ = p.run([call("canvas_snapshot_list")])
        got = answers[0]["ok"]
        t.check("list order and filter", [e["page_id"] for e in got], want)
        t.check("list entry", [e for e in got if e["page_id"] == "new"], [{"page_id": "new", "size": 2, "mtime": 1_800_000_000_000}])


def test_smoke_default_port(console, t):
    """The real port, under a CTest resource lock."""
    with Profile(console) as p, LiveConsole(p) as live:
        a = live.call("mcp_bridge_start")
        t.check("start on 9878", a.get("ok", {}).get("port"), 9878)
        ep = Endpoint(9878, token_of(p))
        t.check("ping on 9878", ep.rpc("ping", host="127.0.0.1:9878"), (200, {"jsonrpc": "2.0", "id": 1, "result": {}}))
        t.check("test port ignored without test mode", a.get("ok", {}).get("running"), True)
        with open(os.path.join(p.data_dir, "mcp-render-bridge", "bridge.json")) as f:
            t.check("bridge.json names 9878", f.read(), '{"port":9878}\n')
        live.call("mcp_bridge_stop")


def main(console):
    t = Table("mcp")
    which = os.environ.get("HALM_MCP_CONSOLE_PART", "all")
    parts = {"matrix": test_http_matrix, "driver": test_page_driver, "lifecycle": test_lifecycle,
             "canvas": test_canvas, "smoke": test_smoke_default_port}
    for name, fn in parts.items():
        if which == name or (which == "all" and name != "smoke"):
            fn(console, t)
    return t.finish()


if __name__ == "__main__":
    main_of(main)
