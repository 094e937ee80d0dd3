#!/usr/bin/python3
"""The mail peers for an end-to-end test: a test CA, a private Dovecot (imaps on 127.0.0.1), the
aiosmtpd peer (STARTTLS, AUTH required) and an https image host on 127.0.0.1 (a remote picture a
message can point at; it writes each path asked for to its log). Prints one JSON line with their
ports, the CA and the server certificate, Dovecot's configuration (for doveadm) and the logs, then
runs until its standard input closes.

  mail_peers_runner.py --dir FOLDER --user NAME:PASSWORD [--user ...]
  mail_peers_runner.py --parse SMTP_LOG    the messages the SMTP peer got, parsed by Python's email
"""
import argparse
import base64
import http.server
import json
import os
import ssl
import sys
import threading

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from mail_peers import Dovecot, SmtpPeer, free_port, make_certs  # noqa: E402


def parse(log):
    import base64
    import email
    import hashlib
    from email import policy
    out = []
    with open(log, encoding="utf-8") as f:
        for line in f:
            ev = json.loads(line)
            if ev.get("ev") != "data":
                continue
            m = email.message_from_bytes(base64.b64decode(ev["content"]), policy=policy.default)
            atts = [{"filename": p.get_filename(), "type": p.get_content_type(),
                     "sha256": hashlib.sha256(p.get_payload(decode=True)).hexdigest(),
                     "b64": base64.b64encode(p.get_payload(decode=True)).decode()}
                    for p in m.iter_attachments()]
            body = m.get_body(preferencelist=("plain",))
            html = m.get_body(preferencelist=("html",))
            alt = [p for p in m.walk() if p.get_content_type() == "multipart/alternative"]
            out.append({"rcpts": ev["rcpts"], "headers": {k: str(v) for k, v in m.items()},
                        "text": body.get_content() if body else "", "html": html.get_content() if html else "",
                        "alternative": [p.get_content_type() for p in alt[0].iter_parts()] if alt else [],
                        "attachments": atts})
    print(json.dumps(out))


# A 1x1 PNG.
PIXEL = base64.b64decode("iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8DwHwAFBQIAX8jx0gAAAABJRU5ErkJggg==")


def image_host(certs, log):
    """Serves the pixel over https for any path and logs the path; answers the server."""
    class Handler(http.server.BaseHTTPRequestHandler):
        def do_GET(self):
            with open(log, "a", encoding="utf-8") as f:
                f.write(self.path + "\n")
            self.send_response(200)
            self.send_header("Content-Type", "image/png")
            self.send_header("Content-Length", str(len(PIXEL)))
            self.end_headers()
            self.wfile.write(PIXEL)

        def log_message(self, *args):
            pass

    srv = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(certs["cert"], certs["key"])
    srv.socket = ctx.wrap_socket(srv.socket, server_side=True)
    open(log, "w").close()
    threading.Thread(target=srv.serve_forever, daemon=True).start()
    return srv


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--dir")
    ap.add_argument("--user", action="append", default=[])
    ap.add_argument("--parse")
    a = ap.parse_args()
    if a.parse:
        return parse(a.parse)
    users = dict(u.split(":", 1) for u in a.user)
    certs = make_certs(os.path.join(a.dir, "tls"))
    with Dovecot(certs, users) as dv:
        smtp = SmtpPeer(a.dir, certs, "starttls", free_port())
        images = image_host(certs, os.path.join(a.dir, "images.log"))
        try:
            print(json.dumps({"imap": dv.port, "smtp": smtp.port, "ca": certs["ca"], "cert": certs["cert"], "doveconf": dv.conf,
                              "doveLog": os.path.join(dv.folder, "dovecot.log"), "smtpLog": smtp.log,
                              "images": images.server_address[1], "imageLog": os.path.join(a.dir, "images.log")}), flush=True)
            sys.stdin.read()
        finally:
            images.shutdown()
            smtp.stop()


if __name__ == "__main__":
    main()
