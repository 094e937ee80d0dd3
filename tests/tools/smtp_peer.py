#!/usr/bin/python3
"""An SMTP submission peer for the mail tables, on aiosmtpd (Debian's python3-aiosmtpd, so it runs
under /usr/bin/python3). One of four set-ups:

  starttls  STARTTLS offered and required, AUTH required after it (PLAIN, LOGIN, XOAUTH2)
  implicit  TLS from the first byte (port 465), AUTH required
  plain     no STARTTLS at all: a client must not send anything that matters
  noauth    STARTTLS, but the EHLO answer lists no AUTH and unauthenticated mail is accepted

Every event goes to the log file as one JSON line; "ready" is printed once the port listens.
"""
import argparse
import base64
import json
import signal
import ssl
import sys
import threading

from aiosmtpd.controller import Controller
from aiosmtpd.smtp import AuthResult, LoginPassword

USERS = {"ann": "secret"}
TOKENS = {"ann": "tok-123"}


class Log:
    def __init__(self, path):
        self.path = path
        self.lock = threading.Lock()

    def write(self, **event):
        with self.lock, open(self.path, "a", encoding="utf-8") as f:
            f.write(json.dumps(event) + "\n")


class Handler:
    def __init__(self, log, drop_auth, implicit):
        self.log = log
        self.drop_auth = drop_auth
        self.implicit = implicit  # the whole connection is TLS; session.ssl stays empty then

    async def handle_EHLO(self, server, session, envelope, hostname, responses):
        session.host_name = hostname
        self.log.write(ev="ehlo", tls=self.implicit or bool(session.ssl))
        if self.drop_auth:
            responses = [r for r in responses if not r[4:].upper().startswith("AUTH")]
        return responses

    async def handle_MAIL(self, server, session, envelope, address, mail_options):
        self.log.write(ev="mail", sender=address, tls=self.implicit or bool(session.ssl),
                       authed=bool(session.authenticated))
        envelope.mail_from = address
        envelope.mail_options.extend(mail_options)
        return "250 OK"

    async def handle_RCPT(self, server, session, envelope, address, rcpt_options):
        envelope.rcpt_tos.append(address)
        return "250 OK"

    async def handle_DATA(self, server, session, envelope):
        self.log.write(ev="data", sender=envelope.mail_from, rcpts=envelope.rcpt_tos,
                       content=base64.b64encode(envelope.original_content or envelope.content).decode())
        return "250 Message accepted for delivery"

    async def auth_XOAUTH2(self, server, args):
        if len(args) < 2:
            return AuthResult(success=False, handled=False)
        try:
            raw = base64.b64decode(args[1], validate=True).decode()
        except Exception:
            return AuthResult(success=False, handled=False)
        fields = dict(p.split("=", 1) for p in raw.split("\x01") if "=" in p)
        user, token = fields.get("user", ""), fields.get("auth", "").removeprefix("Bearer ")
        ok = TOKENS.get(user) == token
        self.log.write(ev="auth", mech="XOAUTH2", user=user, secret=token, ok=ok)
        if ok:
            return AuthResult(success=True, auth_data=user)
        # The XOAUTH2 way of refusing: an error challenge first.
        await server.challenge_auth(base64.b64encode(b'{"status":"401"}').decode(), encode_to_b64=False)
        return AuthResult(success=False, handled=False)


def authenticator(log):
    def check(server, session, envelope, mechanism, auth_data):
        if isinstance(auth_data, LoginPassword):
            user, secret = auth_data.login.decode(), auth_data.password.decode()
            ok = USERS.get(user) == secret
            log.write(ev="auth", mech=mechanism, user=user, secret=secret, ok=ok)
            return AuthResult(success=ok, handled=False)
        return AuthResult(success=False, handled=False)
    return check


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--mode", required=True, choices=["starttls", "implicit", "plain", "noauth"])
    p.add_argument("--port", type=int, required=True)
    p.add_argument("--cert", required=True)
    p.add_argument("--key", required=True)
    p.add_argument("--log", required=True)
    a = p.parse_args()

    log = Log(a.log)
    ctx = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
    ctx.load_cert_chain(a.cert, a.key)
    handler = Handler(log, drop_auth=a.mode == "noauth", implicit=a.mode == "implicit")
    kwargs = dict(authenticator=authenticator(log), auth_require_tls=True)
    if a.mode == "starttls":
        kwargs.update(tls_context=ctx, require_starttls=True, auth_required=True)
    elif a.mode == "implicit":
        # The whole connection is TLS; aiosmtpd only counts STARTTLS as TLS for AUTH.
        kwargs.update(ssl_context=ctx, auth_required=True, auth_require_tls=False)
    elif a.mode == "plain":
        kwargs.update(auth_required=True, auth_require_tls=False)
    else:
        kwargs.update(tls_context=ctx, require_starttls=True, auth_required=False)
    controller = Controller(handler, hostname="127.0.0.1", port=a.port, ready_timeout=20, **kwargs)
    controller.start()
    print("ready", flush=True)
    stop = threading.Event()
    signal.signal(signal.SIGTERM, lambda *_: stop.set())
    signal.signal(signal.SIGINT, lambda *_: stop.set())
    stop.wait()
    controller.stop()
    return 0


if __name__ == "__main__":
    sys.exit(main())
