#!/usr/bin/env python3
"""A scripted HTTP(S) server on a loopback port, for tests of HTTP clients.

    loopback_http_server.py --script SCRIPT.json --log REQUESTS.jsonl [--cert CERT.pem --key KEY.pem] [--host H]

Binds port 0 on the host (127.0.0.1 by default), prints "PORT <n>" on standard output once it listens,
and serves until it is killed. Each request is appended to the log as one JSON line
{"method", "path", "headers" (lower-case names; the last value of a repeated one), "body"} before it
is answered, and "header_list", every header as [lower-case name, value] in the order sent.

The script is {"responses": [...], "default": {...}}. A request takes the first entry that still has
uses left ("times", default 1; -1 for ever), whose "match" text (optional) occurs in its path or
body, and whose "match_header" (optional, {name: value}) equals its headers; with none left it takes
"default" (200 with an empty body unless given). An entry gives "status", "headers" (an object, or a
list of [name, value] pairs for repeated names; values are sent as Latin-1 bytes), "body" (text) or
"body_b64" (bytes), and "delay_ms" (a pause before answering). Instead of a body, "chunks" streams
the answer with chunked transfer coding: each chunk is {"data" or "data_b64", "delay_ms"}, sent and
flushed in turn; "abort": true then drops the connection without the closing chunk.
The log also holds "body_b64", the request body's exact bytes, and for a multipart/form-data body
(a Content-Type of that kind among the request's) "form": its parts as read by Python's own MIME parser, [{name, filename, content_type, data_b64}].
Hosts with a ":" are IPv6 addresses ("::1").

Also importable: serve(script, log_path, cert=None, key=None, host="127.0.0.1") answers the server
and its port; run it with serve_forever() on a thread of the caller's.
"""
import argparse
import base64
import email.parser
import email.policy
import json
import socket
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

    def take(self, path, body, headers=None):
        headers = headers or {}
        with self.lock:
            for e in self.entries:
                if e["times"] == 0:
                    continue
                m = e.get("match")
                if m is not None and m not in path and m not in body:
                    continue
                mh = e.get("match_header")
                if mh is not None and any(headers.get(k.lower()) != v for k, v in mh.items()):
                    continue
                if e["times"] > 0:
                    e["times"] -= 1
                return e
            return self.default

    def record(self, entry):
        with self.lock:
            with open(self.log_path, "a", encoding="utf-8") as f:
                f.write(json.dumps(entry) + "\n")


def _form_parts(content_type, raw):
    msg = email.parser.BytesParser(policy=email.policy.HTTP).parsebytes(
        b"Content-Type: " + content_type.encode("latin-1") + b"\r\n\r\n" + raw)
    parts = []
    for p in msg.iter_parts():
        parts.append({"name": p.get_param("name", header="content-disposition"),
                      "filename": p.get_param("filename", header="content-disposition"),
                      "content_type": p.get("Content-Type"),
                      "data_b64": base64.b64encode(p.get_payload(decode=True) or b"").decode("ascii")})
    return parts


def _handler(state):
    class Handler(BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def _serve(self):
            if self.headers.get("Transfer-Encoding", "").lower() == "chunked":
                raw = self._read_chunked()
            else:
                n = int(self.headers.get("Content-Length") or 0)
                raw = self.rfile.read(n) if n else b""
            body = raw.decode("utf-8", "replace")
            headers = {k.lower(): v for k, v in self.headers.items()}
            entry = {"method": self.command, "path": self.path, "headers": headers, "body": body,
                     "body_b64": base64.b64encode(raw).decode("ascii"),
                     "header_list": [[k.lower(), v] for k, v in self.headers.items()]}
            form_type = next((v for v in self.headers.get_all("Content-Type", [])
                              if v.startswith("multipart/form-data")), None)
            if form_type:
                entry["form"] = _form_parts(form_type, raw)
            state.record(entry)
            e = state.take(self.path, body, headers)
            if e.get("delay_ms"):
                time.sleep(e["delay_ms"] / 1000.0)
            hdrs = e.get("headers", {})
            pairs = list(hdrs.items()) if isinstance(hdrs, dict) else [tuple(p) for p in hdrs]
            try:
                self.send_response(e.get("status", 200))
                for k, v in pairs:
                    self.send_header(k, v)
                if "chunks" in e:
                    self.send_header("Transfer-Encoding", "chunked")
                    self.end_headers()
                    self.wfile.flush()
                    for c in e["chunks"]:
                        if c.get("delay_ms"):
                            time.sleep(c["delay_ms"] / 1000.0)
                        data = base64.b64decode(c["data_b64"]) if "data_b64" in c else c.get("data", "").encode("utf-8")
                        if data:
                            self.wfile.write(b"%x\r\n%s\r\n" % (len(data), data))
                            self.wfile.flush()
                    if e.get("abort"):
                        self.close_connection = True
                        self.connection.shutdown(socket.SHUT_RDWR)
                        return
                    self.wfile.write(b"0\r\n\r\n")
                    self.wfile.flush()
                    return
                out = base64.b64decode(e["body_b64"]) if "body_b64" in e else e.get("body", "").encode("utf-8")
                self.send_header("Content-Length", str(len(out)))
                self.end_headers()
                if self.command != "HEAD":
                    self.wfile.write(out)
            except OSError:
                pass  # the client gave up (a time-out under test)

        def _read_chunked(self):
            out = b""
            while True:
                size = int(self.rfile.readline().split(b";")[0].strip() or b"0", 16)
                if size == 0:
                    self.rfile.readline()
                    return out
                out += self.rfile.read(size)
                self.rfile.readline()

        do_GET = do_POST = do_PUT = do_DELETE = do_HEAD = do_PATCH = _serve

        def log_message(self, *args):
            pass

    return Handler


class _Server(ThreadingHTTPServer):
    daemon_threads = True


class _Server6(_Server):
    address_family = socket.AF_INET6

    def handle_error(self, request, client_address):
        pass  # refused handshakes and dropped clients are part of the tests


def serve(script, log_path, cert=None, key=None, host="127.0.0.1"):
    state = _State(script, log_path)
    srv = (_Server6 if ":" in host else _Server)((host, 0), _handler(state))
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
