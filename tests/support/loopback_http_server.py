#!/usr/bin/env python3
"""A scripted HTTP(S) server on a loopback port, for tests of HTTP clients.

    loopback_http_server.py --script SCRIPT.json --log REQUESTS.jsonl [--cert CERT.pem --key KEY.pem] [--host H]

Binds port 0 on the host (127.0.0.1 by default), prints "PORT <n>" on standard output once it listens,
and serves until it is killed. Each request is appended to the log as one JSON line
{"method", "path", "headers" (lower-case names), "body"} before it is answered.

The script is {"responses": [...], "default": {...}}. A request takes the first entry that still has
uses left ("times", default 1; -1 for ever) and whose "match" text (optional) occurs in its path or
body; with none left it takes "default" (200 with an empty body unless given). An entry gives
"status", "headers" (object), "body" (text) and "delay_ms" (a pause before answering).

Also importable: serve(script, log_path, cert=None, key=None, host="127.0.0.1") answers the server
and its port; run it with serve_forever() on a thread of the caller's.
"""
import argparse
import json
import ssl
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer


class _State:
    def __init__(self, script, log_path):
        self.lock = threading.Lock()
        self.entries = [dict(e) for e in script.get("responses", [])]
        for e in self.entries:
            e.setdefault("times", 1)
        self.default = script.get("default", {"status": 200})
        self.log_path = log_path

    def take(self, path, body):
        with self.lock:
            for e in self.entries:
                if e["times"] == 0:
                    continue
                m = e.get("match")
                if m is not None and m not in path and m not in body:
                    continue
                if e["times"] > 0:
                    e["times"] -= 1
                return e
            return self.default

    def record(self, entry):
        with self.lock:
            with open(self.log_path, "a", encoding="utf-8") as f:
                f.write(json.dumps(entry) + "\n")


def _handler(state):
    class Handler(BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def _serve(self):
            n = int(self.headers.get("Content-Length") or 0)
            raw = self.rfile.read(n) if n else b""
            body = raw.decode("utf-8", "replace")
            state.record({"method": self.command, "path": self.path,
                          "headers": {k.lower(): v for k, v in self.headers.items()}, "body": body})
            e = state.take(self.path, body)
            if e.get("delay_ms"):
                time.sleep(e["delay_ms"] / 1000.0)
            out = e.get("body", "").encode("utf-8")
            try:
                self.send_response(e.get("status", 200))
                for k, v in e.get("headers", {}).items():
                    self.send_header(k, v)
                self.send_header("Content-Length", str(len(out)))
                self.end_headers()
                if self.command != "HEAD":
                    self.wfile.write(out)
            except OSError:
                pass  # the client gave up (a time-out under test)

        do_GET = do_POST = do_PUT = do_DELETE = do_HEAD = do_PATCH = _serve

        def log_message(self, *args):
            pass

    return Handler


class _Server(ThreadingHTTPServer):
    daemon_threads = True

    def handle_error(self, request, client_address):
        pass  # refused handshakes and dropped clients are part of the tests


def serve(script, log_path, cert=None, key=None, host="127.0.0.1"):
    state = _State(script, log_path)
    srv = _Server((host, 0), _handler(state))
    if cert:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(cert, key)
        srv.socket = ctx.wrap_socket(srv.socket, server_side=True)
    return srv, srv.server_address[1]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--script", required=True)
    ap.add_argument("--log", required=True)
    ap.add_argument("--cert")
    ap.add_argument("--key")
    ap.add_argument("--host", default="127.0.0.1")
    a = ap.parse_args()
    with open(a.script, encoding="utf-8") as f:
        script = json.load(f)
    srv, port = serve(script, a.log, a.cert, a.key, a.host)
    print(f"PORT {port}", flush=True)
    srv.serve_forever()


if __name__ == "__main__":
    sys.exit(main())
