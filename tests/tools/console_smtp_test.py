#!/usr/bin/env python3
"""smtp_send through the console against aiosmtpd peers in four set-ups. The whole table runs in a
network namespace of its own (unshare -rn), so the peers can take ports 465 and 587 whoever runs it
and whatever else runs beside it. Received messages are read back with Python's email package."""
import base64
import email
import email.policy
import json
import os
import re
import socket
import subprocess
import sys
import tempfile
import threading

from console_lib import Profile, Table, call, main_of
from mail_peers import SmtpPeer, make_certs

INSIDE = "HALM_MAIL_NETNS_TABLE"
OFFLINE = "offline: sending is disabled in Offline mode — switch to Online (the mode pill) to send."
MESSAGE_ID = re.compile(r"<[0-9a-f]{32}@example\.com>")
BLOB = bytes(range(256)) * 12
LONG_LINE = "x" * 2000
PLAIN_BODY = f"first line\n.starts with a dot\n{LONG_LINE}\nlast line"


def alternative(n):
    return {"featureId": "email.send.mime.alternative", "action": "dropped",
            "detail": f"html-xor-plain: the {n}-byte text/plain alternative was discarded — the message ships HTML "
                      "only, never multipart/alternative"}


def b64(data):
    return base64.b64encode(data).decode()


def receipt(*loss):
    """The receipt names the message by its Message-ID and lists what it could not carry."""
    def check(answer):
        if "ok" not in answer:
            return False
        r = json.loads(answer["ok"])
        return list(r) == ["messageId", "loss"] and bool(MESSAGE_ID.fullmatch(r["messageId"] or "")) \
            and r["loss"] == list(loss)
    return check


def received(peer):
    """Messages the peer accepted, by subject: (envelope recipients, parsed message)."""
    out = {}
    for e in peer.events():
        if e["ev"] == "data":
            msg = email.message_from_bytes(base64.b64decode(e["content"]), policy=email.policy.default)
            out[str(msg["Subject"])] = (e["rcpts"], msg)
    return out


class InjectingPeer:
    """A scripted server no real one would be: its STARTTLS answer carries a second reply in the same
    write, which a client reading it after the handshake would take as sent over TLS."""

    def __init__(self, port):
        self.lines = []
        self.sock = socket.create_server(("127.0.0.1", port))
        threading.Thread(target=self._serve, daemon=True).start()

    def _serve(self):
        conn, _ = self.sock.accept()
        with conn, conn.makefile("rb") as f:
            conn.sendall(b"220 inject ESMTP\r\n")
            for raw in f:
                line = raw.decode(errors="replace").rstrip("\r\n")
                self.lines.append(line.split(" ")[0].upper())
                if line.upper().startswith("EHLO"):
                    conn.sendall(b"250-inject\r\n250-AUTH PLAIN\r\n250 STARTTLS\r\n")
                elif line.upper() == "STARTTLS":
                    conn.sendall(b"220 go ahead\r\n250-injected\r\n250 AUTH PLAIN\r\n")
                else:
                    conn.sendall(b"502 no\r\n")

    def stop(self):
        self.sock.close()


def inside(console):
    t = Table("smtp")
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    with tempfile.TemporaryDirectory() as tmp:
        certs = make_certs(os.path.join(tmp, "tls"))
        peers = {}
        try:
            for mode, port in (("starttls", 2525), ("implicit", 465), ("plain", 587), ("noauth", 2526)):
                peers[mode] = SmtpPeer(tmp, certs, mode, port)
            peers["inject"] = InjectingPeer(2527)
            with Profile(console, extra_env={"SSL_CERT_FILE": certs["ca"]}) as p:
                rows = table_rows()
                t.run_rows(p, rows)
            check_received(t, peers)
        finally:
            for peer in peers.values():
                peer.stop()
    return t.finish()


def send(subject, port=2525, **kw):
    args = dict(host="localhost", port=port, user="ann", **{"pass": "secret"}, **{"from": "Ann <ann@example.com>"},
                to="bob@example.com", cc="", subject=subject, bodyHtml="", bodyText="", inReplyTo="", xHalmAgent="")
    args.update(kw)
    return call("smtp_send", **args)


def table_rows():
    att = lambda name, mime, data: {"filename": name, "mimeType": mime, "contentBase64": b64(data)}
    calendar = att("invite.ics", " TEXT/Calendar; method=REQUEST", b"BEGIN:VCALENDAR\r\nEND:VCALENDAR\r\n")
    calendar_loss = [{"featureId": "email.send.calendar.invite", "action": "degraded",
                      "detail": "attachment 'invite.ics' is text/calendar but is sent as an opaque attachment — the send "
                                "path has no calendar (RFC 5546) seat, so recipients' clients will not offer the invite"},
                     {"featureId": "email.send.attachments.content-type", "action": "degraded",
                      "detail": "attachment 'invite.ics': declared MIME type ' TEXT/Calendar; method=REQUEST' is "
                                "unparseable and was coerced to application/octet-stream"}]
    return [
        ("html only", send("c1", bodyHtml="<p>one</p>"), receipt()),
        ("html and plain: html alone", send("c2", bodyHtml="<p>two</p>", bodyText="é"), receipt(alternative(2))),
        ("no body at all", send("c3"), receipt()),
        ("html with an attachment", send("c4", bodyHtml="<p>four</p>", attachments=[att("blob.bin", "application/octet-stream", BLOB)]),
         receipt()),
        ("html, plain and attachments", send("c5", bodyHtml="<p>five</p>", bodyText="plain",
                                             attachments=[calendar, ["a.txt", "text/plain", b64(b"A")]]),
         receipt(alternative(5), *calendar_loss)),
        ("plain with an attachment", send("c6", bodyText=PLAIN_BODY, attachments=[att("Résumé.pdf", "application/pdf", b"%PDF")]),
         receipt()),
        ("Bcc only in the envelope", send("bcc", bodyText="hi", cc="Carl <carl@example.com>", bcc="hidden@example.com",
                                          inReplyTo="<m0@example.com>", references=" <m0@example.com> ",
                                          xHalmAgent=" agent-7 "),
         receipt()),
        ("587 without STARTTLS sends nothing in clear", send("plain", port=587, bodyText="secret words"),
         {"err": "SMTP send: the server does not offer STARTTLS; nothing was sent"}),
        ("465 is TLS from the first byte", send("implicit", port=465, bodyText="over TLS"), receipt()),
        ("a server without AUTH receives nothing", send("noauth", port=2526, bodyText="x"),
         {"err": "SMTP send: the server offers no authentication; nothing was sent"}),
        ("bytes ahead of the TLS handshake end the session", send("inject", port=2527, bodyText="x"),
         {"err": "SMTP send: server sent data ahead of the TLS handshake"}),
        ("XOAUTH2 with the token", send("oauth", authType="xoauth2", accessToken="tok-123", bodyText="x"), receipt()),
        ("XOAUTH2 refused: its challenge fails the send", send("oauth-bad", authType="xoauth2", accessToken="nope"),
         {"err": "SMTP send: authentication failed: the server answered the token with a challenge"}),
        ("wrong password", send("badpass", **{"pass": "nope"}),
         lambda a: a.get("err", "").startswith("SMTP send: authentication failed: 535")),
        ("a bare word is no mailbox", send("bad-to", to="bob@example.com, bob"),
         {"err": "Invalid to 'bob': Missing domain or user"}),
        ("no recipient at all", send("no-rcpt", to=" , "),
         {"err": "Build message: missing destination address, invalid envelope"}),
        ("an attachment of two strings", send("two", attachments=[["a", "b"]]),
         {"err": "invalid args `attachments` for command `smtp_send`: invalid length 2, expected struct "
                 "EmailAttachmentIn with 3 elements"}),
        ("base64 with a line break", send("b64", attachments=[att("a", "text/plain", b"x")
                                                              | {"contentBase64": "QUFB\nQUFB"}]),
         lambda a: a.get("err", "").startswith("attachment 'a' base64 decode: ")),
        ("offline posture", call("set_network_mode", mode="offline"), {"ok": None}),
        ("offline: nothing is sent", send("offline", bodyText="x"), {"err": OFFLINE}),
        ("online again", call("set_network_mode", mode="llm-local"), {"ok": None}),
        ("LlmLocal still sends", send("llm-local", bodyText="x"), receipt()),
        ("the login test takes the credentials a send would", call("smtp_test_login", host="localhost", port=2525, user="ann",
                                                                    **{"pass": "secret"}), {"ok": "ok"}),
        ("the login test names a refused password", call("smtp_test_login", host="localhost", port=2525, user="ann",
                                                          **{"pass": "nope"}),
         lambda a: a.get("err", "").startswith("SMTP: authentication failed: 535")),
        ("the login test refuses a server without STARTTLS", call("smtp_test_login", host="localhost", port=587, user="ann",
                                                                   **{"pass": "secret"}),
         {"err": "SMTP: the server does not offer STARTTLS; nothing was sent"}),
    ]


def check_received(t, peers):
    got = received(peers["starttls"])
    t.check("accepted subjects", sorted(got), sorted(["c1", "c2", "c3", "c4", "c5", "c6", "bcc", "oauth", "llm-local"]))
    for subject, (rcpts, msg) in got.items():
        t.check(f"{subject}: no Bcc header", msg["Bcc"], None)
        t.check(f"{subject}: a Message-ID header on the sender's domain", bool(MESSAGE_ID.fullmatch(str(msg["Message-ID"]))), True)
        t.check(f"{subject}: a Date header", msg["Date"] is not None, True)
        t.check(f"{subject}: From", str(msg["From"]), "Ann <ann@example.com>")

    def body(subject, kind):
        return got[subject][1].get_body(preferencelist=(kind,))

    if set(got) >= {"c1", "c2", "c3", "c4", "c5", "c6", "bcc"}:
        text = lambda part: part.get_content().replace("\r\n", "\n").rstrip("\n")
        t.check("c1 single html part", (got["c1"][1].get_content_type(), text(got["c1"][1])), ("text/html", "<p>one</p>"))
        t.check("c1 charset", got["c1"][1].get_content_charset(), "utf-8")
        t.check("c2 html alone", (got["c2"][1].get_content_type(), text(got["c2"][1])), ("text/html", "<p>two</p>"))
        t.check("c3 empty plain body", (got["c3"][1].get_content_type(), text(got["c3"][1])), ("text/plain", ""))
        c4 = got["c4"][1]
        atts = list(c4.iter_attachments())
        t.check("c4 multipart/mixed, html first", (c4.get_content_type(), text(body("c4", "html"))),
                ("multipart/mixed", "<p>four</p>"))
        t.check("c4 attachment bytes", [(a.get_filename(), a.get_content_type(), a.get_content() == BLOB) for a in atts],
                [("blob.bin", "application/octet-stream", True)])
        c5 = list(got["c5"][1].iter_attachments())
        t.check("c5 attachments", [(a.get_filename(), a.get_content_type()) for a in c5],
                [("invite.ics", "application/octet-stream"), ("a.txt", "text/plain")])
        t.check("c5 calendar bytes", c5[0].get_content(), b"BEGIN:VCALENDAR\r\nEND:VCALENDAR\r\n")
        plain = text(body("c6", "plain"))
        t.check("c6 dot line and 2000-character line intact", plain.split("\n")[:4],
                ["first line", ".starts with a dot", LONG_LINE, "last line"])
        c6 = list(got["c6"][1].iter_attachments())
        t.check("c6 attachment name", [(a.get_filename(), a.get_content()) for a in c6], [("Résumé.pdf", b"%PDF")])
        rcpts, bcc = got["bcc"]
        t.check("Bcc: in the envelope", rcpts, ["bob@example.com", "carl@example.com", "hidden@example.com"])
        t.check("Bcc: headers", (str(bcc["To"]), str(bcc["Cc"]), bcc["In-Reply-To"], bcc["References"],
                                 bcc["X-Halm-Agent"]),
                ("bob@example.com", "Carl <carl@example.com>", "<m0@example.com>", "<m0@example.com>", "agent-7"))
        t.check("Bcc: not anywhere in the message", "hidden@" in bcc.as_string(), False)

    auths = [(e["mech"], e["user"], e["ok"]) for e in peers["starttls"].events() if e["ev"] == "auth"]
    t.check("PLAIN is chosen before LOGIN (the server lists LOGIN first)",
            sorted(set(m for m, _, ok in auths if ok)), ["PLAIN", "XOAUTH2"])
    # The wrong password of a send and of the login test.
    t.check("refused logins", sorted((m, ok) for m, _, ok in auths if not ok), [("PLAIN", False), ("PLAIN", False), ("XOAUTH2", False)])
    t.check("mail only after TLS and authentication",
            all(e["tls"] and e["authed"] for e in peers["starttls"].events() if e["ev"] == "mail"), True)
    # One session of a send, one of the login test: neither goes past the greeting's EHLO.
    t.check("587 without STARTTLS: only the greeting's EHLO", peers["plain"].events(), [{"ev": "ehlo", "tls": False}] * 2)
    t.check("465: TLS, PLAIN, one message",
            [(e["ev"], e.get("mech"), e.get("tls")) for e in peers["implicit"].events()],
            [("ehlo", None, True), ("auth", "PLAIN", None), ("mail", None, True), ("data", None, None)])
    t.check("no AUTH: nothing after EHLO", [e["ev"] for e in peers["noauth"].events()], ["ehlo", "ehlo"])
    t.check("injected reply: nothing after STARTTLS", peers["inject"].lines, ["EHLO", "STARTTLS"])


def main(console):
    if os.environ.get(INSIDE) == "1":
        return inside(console)
    env = dict(os.environ, **{INSIDE: "1"})
    r = subprocess.run(["unshare", "-rn", sys.executable, os.path.abspath(__file__), console], env=env)
    return r.returncode


if __name__ == "__main__":
    main_of(main)
