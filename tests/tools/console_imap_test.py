#!/usr/bin/env python3
"""The IMAP commands through the console against a private Dovecot (imaps on 127.0.0.1), with the
mailboxes seeded and checked through doveadm."""
import base64
import json
import os
import tempfile

from console_lib import LiveConsole, Profile, Table, call, main_of
from mail_peers import Dovecot, make_certs

USER, PASSWORD = "alice", "secret"
OFFLINE = "offline: inbox sync is disabled in Offline mode — switch to Online (the mode pill) to fetch mail."
SNIPPET_LOSS = {"action": "degraded", "featureId": "email.read.snippet.decoded",
                "detail": "a single-part body's snippet is a raw peek: its quoted-printable/base64 text arrives "
                          "encoded (a multipart body's snippet is its first text part, decoded)"}
DATE_LOSS = {"action": "degraded", "featureId": "email.read.headers.date",
             "detail": "lastDate is the raw Date header text of each row, not a parsed timestamp"}


def message(n, subject, body="", extra=""):
    return (f"From: Sender {n} <s{n}@example.com>\r\nTo: alice@example.com\r\nSubject: {subject}\r\n"
            f"Date: Mon, 01 Jan 2024 10:{n // 60:02}:{n % 60:02} +0000\r\nMessage-ID: <m{n}@example.com>\r\n"
            f"{extra}\r\n{body or f'body of {n}'}\r\n").encode()


RICH = (b"From: =?utf-8?q?J=C3=B6rg?= <j@example.de>\r\nTo: alice@example.com, Bob <bob@example.com>\r\n"
        b"Cc: carl@example.com\r\nSubject: =?utf-8?q?R=C3=A9sum=C3=A9?= attached\r\n"
        b"Date: Tue, 02 Jan 2024 09:00:00 +0100\r\nMessage-ID: <rich@example.de>\r\n"
        b"MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"b1\"\r\n\r\n"
        b"--b1\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nSee the file.\r\n"
        b"--b1\r\nContent-Type: application/pdf; name=\"cv.pdf\"\r\nContent-Transfer-Encoding: base64\r\n\r\n"
        + base64.b64encode(b"%PDF-1.4 tiny") + b"\r\n--b1--\r\n")


def parsed(answer):
    """The JSON document inside a text answer."""
    if "ok" not in answer or not isinstance(answer["ok"], str):
        return answer
    return json.loads(answer["ok"])


def main(console):
    t = Table("imap")
    with tempfile.TemporaryDirectory() as tmp:
        certs = make_certs(os.path.join(tmp, "tls"))
        with Dovecot(certs, {USER: PASSWORD}) as dv, \
                Profile(console, extra_env={"SSL_CERT_FILE": certs["ca"]}) as p:
            for name in ("Big", "Thread", "Parent/Child"):
                dv.create(USER, name)
            for n in range(1, 121):
                dv.save(USER, "Big", message(n, f"Message {n}"))
            for n in range(1, 31):
                dv.save(USER, "Thread", message(n, ("Re: " if n % 2 else "Fwd: ") + "Budget review"))
                if n in (3, 17):
                    dv.save(USER, "Thread", message(100 + n, "Lunch on Friday"))
            dv.save(USER, "INBOX", RICH)
            dv.save(USER, "INBOX", message(2, "Plain one", "line one\r\n.dotted\r\nline three"))
            thread_uids = dv.uids(USER, "Thread")
            budget_uids = [u for i, u in enumerate(thread_uids) if i not in (3, 18)]  # the two lunches
            big_uids = dv.uids(USER, "Big")
            big_uv = dv.uid_validity(USER, "Big")
            empty_page = lambda total, uv: {"ok": json.dumps({"threads": [], "total": total, "uidValidity": uv},
                                                               separators=(",", ":"))}

            conn = dict(host="localhost", port=dv.port, user=USER, **{"pass": PASSWORD})
            oauth = dict(conn, authType="xoauth2", accessToken=PASSWORD)
            bad_oauth = dict(conn, authType="xoauth2", accessToken="wrong")
            imap = lambda cmd, c=conn, **kw: call(cmd, **c, **kw)

            def page(first, last, total, extra_check=None):
                def pred(a):
                    d = parsed(a)
                    if not isinstance(d, dict) or list(d) != ["loss", "threads", "total", "uidValidity"]:
                        return False
                    ids = [int(r["id"]) for r in d["threads"]]
                    want = list(range(first, last - 1, -1))
                    return (ids == [big_uids[i - 1] for i in want] and d["total"] == total
                            and d["uidValidity"] == big_uv
                            and d["loss"] == [SNIPPET_LOSS, DATE_LOSS]
                            and all(r["messageCount"] == 1 and r["labels"] == [] and r["unread"] for r in d["threads"])
                            and (extra_check is None or extra_check(d)))
                return pred

            first_row = lambda d: (d["threads"][0]["subject"] == "Message 120"
                                   and d["threads"][0]["participants"] == ['"Sender 120" <s120@example.com>']
                                   and d["threads"][0]["snippet"] == "body of 120 "
                                   and d["threads"][0]["lastDate"] == "Mon, 01 Jan 2024 10:02:00 +0000")

            def thread_of(expected_uids):
                def pred(a):
                    d = parsed(a)
                    if not isinstance(d, list) or len(d) != len(expected_uids):
                        return False
                    return ([int(m["id"]) for m in d] == expected_uids
                            and all(m["loss"][0]["featureId"] == "email.read.thread.assembly" for m in d)
                            and all(m["subject"].endswith("Budget review") for m in d))
                return pred

            rich_uid = dv.uids(USER, "INBOX")[0]
            plain_uid = dv.uids(USER, "INBOX")[1]

            def rich_message(a):
                d = parsed(a)
                return (isinstance(d, dict) and d["id"] == str(rich_uid) and d["messageId"] == "<rich@example.de>"
                        and d["uidValidity"] == dv.uid_validity(USER, "INBOX")
                        and d["from"] == "Jörg <j@example.de>" and d["subject"] == "Résumé attached"
                        and d["to"] == ["alice@example.com", "Bob <bob@example.com>"] and d["cc"] == ["carl@example.com"]
                        and d["date"] == "Tue, 02 Jan 2024 09:00:00 +0100" and d["bodyText"] == "See the file."
                        and d["attachments"] == [{"filename": "cv.pdf", "mimeType": "application/pdf", "size": 13,
                                                  "contentB64": base64.b64encode(b"%PDF-1.4 tiny").decode()}])

            def folders(a):
                d = parsed(a)
                if not isinstance(d, list):
                    return False
                names = [f["name"] for f in d]
                return ({"INBOX", "Big", "Thread", "Parent/Child"} <= set(names) and "Parent" not in names
                        and all(list(f) == ["attributes", "delimiter", "name"] and f["delimiter"] == "/" for f in d)
                        and all("NoSelect" not in "".join(f["attributes"]) for f in d))

            def search(total, ids):
                def pred(a):
                    d = parsed(a)
                    return (isinstance(d, dict) and d.get("total") == total
                            and [int(r["id"]) for r in d["threads"]] == ids)
                return pred

            seven = sorted((big_uids[n - 1] for n in range(1, 121) if str(n).startswith("7")), reverse=True)
            rows = [
                ("login test", imap("imap_test_login"), {"ok": "ok"}),
                ("login test, XOAUTH2 with the token", imap("imap_test_login", oauth), {"ok": "ok"}),
                ("login test, wrong password", imap("imap_test_login", dict(conn, **{"pass": "nope"})),
                 {"err": "login: server answered NO: [AUTHENTICATIONFAILED] Authentication failed."}),
                ("login test, XOAUTH2 refused after its second challenge", imap("imap_test_login", bad_oauth),
                 {"err": "XOAUTH2: server answered NO: [AUTHENTICATIONFAILED] Authentication failed."}),
                ("pooled command, wrong password", imap("imap_list_folders", dict(conn, **{"pass": "nope"})),
                 {"err": "IMAP login: server answered NO: [AUTHENTICATIONFAILED] Authentication failed."}),
                ("first page of 120", imap("imap_fetch", folder="Big", offset=0, count=50), page(120, 71, 120, first_row)),
                ("second page", imap("imap_fetch", folder="Big", offset=50, count=50), page(70, 21, 120)),
                ("last, shorter page", imap("imap_fetch", folder="Big", offset=100, count=50), page(20, 1, 120)),
                ("a page past the end", imap("imap_fetch", folder="Big", offset=120, count=50), empty_page(120, big_uv)),
                ("a page of no messages", imap("imap_fetch", folder="Big", offset=0, count=0), empty_page(120, big_uv)),
                ("subject search", imap("imap_search", folder="Big", query="subject: Message 7", count=100),
                 search(len(seven), seven)),
                ("search page past the matches", imap("imap_search", folder="Big", query="subject: Message 7", offset=99),
                 empty_page(len(seven), big_uv)),
                ("raw search", imap("imap_search", folder="Big", query="  OR SUBJECT \"Message 120\" SUBJECT \"Message 1\"\r\n",
                                    raw=True, count=2), search(32, [big_uids[119], big_uids[118]])),
                ("no match", imap("imap_search", folder="Big", query="from: nobody-at-all"), empty_page(0, big_uv)),
                ("thread of 30 gives the 25 lowest UIDs", imap("imap_get_thread", folder="Thread",
                                                              uid=str(budget_uids[-1])),
                 thread_of(sorted(budget_uids)[:25])),
                ("one message, envelope and body", imap("imap_get_message", folder="INBOX", uid=str(rich_uid)),
                 rich_message),
                ("no such message", imap("imap_get_message", folder="INBOX", uid="9999"),
                 {"err": "Message not found"}),
                ("mark read", imap("imap_mark_read", folder="INBOX", uid=str(plain_uid)), {"ok": "ok"}),
                ("mark read refuses a UID range", imap("imap_mark_read", folder="INBOX", uid="1:*"),
                 {"err": "IMAP store: invalid UID (one message number expected)"}),
                ("folders", imap("imap_list_folders"), folders),
                ("a folder that does not exist", imap("imap_get_message", folder="Nope", uid="1"),
                 lambda a: a.get("err", "").startswith("IMAP select: server answered NO: Mailbox doesn't exist: Nope")),
                ("offline posture", call("set_network_mode", mode="offline"), {"ok": None}),
                ("offline: no fetch", imap("imap_fetch", folder="Big", offset=0, count=1), {"err": OFFLINE}),
                ("offline: the login test still connects", imap("imap_test_login"), {"ok": "ok"}),
                ("back online", call("set_network_mode", mode="online"), {"ok": None}),
                ("online again: the pooled session serves", imap("imap_fetch", folder="Big", offset=119, count=5),
                 page(1, 1, 120)),
            ]
            t.run_rows(p, rows)
            # \Seen as doveadm reads it: set by mark-read, untouched by reading a whole message.
            t.check("mark read set \\Seen", "\\Seen" in dv.flags(USER, "INBOX", plain_uid), True)
            t.check("reading a message left \\Seen alone", "\\Seen" in dv.flags(USER, "INBOX", rich_uid), False)
            t.check("listing left \\Seen alone", "\\Seen" in dv.flags(USER, "Big", big_uids[119]), False)
            uid_validity_rows(t, p, dv, conn)
    return t.finish()


def uid_validity_rows(t, profile, dv, conn):
    """UIDVALIDITY through one console (its pooled session keeps the folder selected): the same
    across listing, search and reading, and a new one once the folder is deleted and made again."""
    dv.create(USER, "Reset")
    dv.save(USER, "Reset", message(1, "Before reset"))
    with LiveConsole(profile) as live:
        imap = lambda cmd, **kw: live.call(cmd, **conn, **kw)
        before = dv.uid_validity(USER, "Reset")
        uid = str(dv.uids(USER, "Reset")[0])
        seen = [parsed(imap("imap_fetch", folder="Reset", offset=0, count=5)).get("uidValidity"),
                parsed(imap("imap_search", folder="Reset", query="subject: Before")).get("uidValidity"),
                parsed(imap("imap_get_message", folder="Reset", uid=uid)).get("uidValidity"),
                parsed(imap("imap_fetch", folder="Reset", offset=0, count=5)).get("uidValidity")]
        t.check("uidValidity: stable across fetch, search and read", seen, [before] * 4)
        dv.delete(USER, "Reset")
        dv.create(USER, "Reset")
        t.check("uidValidity: the empty folder made again answers its own",
                parsed(imap("imap_fetch", folder="Reset", offset=0, count=5)), {"threads": [], "total": 0,
                                                                               "uidValidity": dv.uid_validity(USER, "Reset")})
        dv.save(USER, "Reset", message(2, "After reset"))
        after = dv.uid_validity(USER, "Reset")
        t.check("uidValidity: changed after delete and create", after != before, True)
        got = parsed(imap("imap_get_message", folder="Reset", uid=str(dv.uids(USER, "Reset")[0])))
        t.check("uidValidity: a read after the reset", (got.get("uidValidity"), got.get("subject")), (after, "After reset"))
        got = parsed(imap("imap_search", folder="Reset", query="subject: After"))
        t.check("uidValidity: a search after the reset", got.get("uidValidity"), after)


if __name__ == "__main__":
    main_of(main)
