"""Writes a corpus of generated mail files of mixed structure and a list file.
usage: gen_corpus.py <folder> <count>"""
import base64
import os
import random
import sys

folder, count = sys.argv[1], int(sys.argv[2])
rnd = random.Random(20260901)
words = ("meeting report budget cafe\u0301 status review draft invoice schedule note quarterly "
         "update follow-up attached please thanks regards").split()


def text(n):
    return " ".join(rnd.choice(words) for _ in range(n))


def wrap(s, width=76):
    return "\r\n".join(s[i:i + width] for i in range(0, len(s), width))


def headers(extra=""):
    h = (f"From: Sender {rnd.randint(1, 999)} <s{rnd.randint(1, 99)}@example.com>\r\n"
         f"To: r{rnd.randint(1, 99)}@example.com, \"Doe, Jane\" <jane@example.org>\r\n"
         f"Subject: =?utf-8?q?{text(3).replace(' ', '_')}?=\r\n"
         f"Date: Mon, {rnd.randint(1, 28)} Sep 2026 10:{rnd.randint(10, 59)}:00 -0700\r\n"
         f"Message-ID: <{rnd.getrandbits(48):x}@example.com>\r\nMIME-Version: 1.0\r\n")
    if rnd.random() < 0.3:
        h += "Cc: team: a@example.com, b@example.com;\r\n"
    return h + extra


def plain():
    return headers("Content-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: 8bit\r\n") + \
        "\r\n" + "\r\n".join(text(12) for _ in range(rnd.randint(3, 40))) + "\r\n"


def alternative():
    body = "\r\n".join(text(12) for _ in range(rnd.randint(5, 30)))
    qp = body.encode().hex()  # a cheap stand-in: every byte as =XX keeps it quoted-printable
    qp = "".join("=" + qp[i:i + 2].upper() for i in range(0, min(len(qp), 1200), 2))
    return headers('Content-Type: multipart/alternative; boundary="alt"\r\n') + "\r\n--alt\r\n" + \
        "Content-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\n" + \
        wrap(qp, 75).replace("\r\n", "=\r\n") + "\r\n--alt\r\nContent-Type: text/html; charset=utf-8\r\n\r\n" + \
        "<html><body><p>" + body.replace("\r\n", "</p><p>") + "</p><img src=\"cid:logo\"></body></html>\r\n--alt--\r\n"


def with_attachments():
    parts = ["Content-Type: text/plain\r\n\r\n" + text(30)]
    for _ in range(rnd.randint(1, 3)):
        blob = rnd.randbytes(rnd.choice([2000, 20000, 120000]))
        parts.append(f'Content-Type: application/pdf; name="doc{rnd.randint(1, 99)}.pdf"\r\n'
                     'Content-Disposition: attachment\r\nContent-Transfer-Encoding: base64\r\n\r\n' +
                     wrap(base64.b64encode(blob).decode()))
    if rnd.random() < 0.3:
        parts.append("Content-Type: text/calendar; method=REQUEST\r\n\r\nBEGIN:VCALENDAR\r\nEND:VCALENDAR")
    return headers('Content-Type: multipart/mixed; boundary="mix"\r\n') + "\r\n" + \
        "".join("--mix\r\n" + p + "\r\n" for p in parts) + "--mix--\r\n"


def related_nested():
    img = wrap(base64.b64encode(rnd.randbytes(8000)).decode())
    inner = ('Content-Type: multipart/related; boundary="rel"\r\n\r\n--rel\r\n'
             'Content-Type: text/html; charset=iso-8859-1\r\n\r\n<p>caf\xe9 <img src="cid:i1"></p>\r\n--rel\r\n'
             'Content-Type: image/png\r\nContent-ID: <i1>\r\nContent-Transfer-Encoding: base64\r\n\r\n' + img +
             '\r\n--rel--')
    fwd = ("Content-Type: message/rfc822\r\n\r\nFrom: x@example.com\r\nSubject: fwd\r\n\r\n" + text(20))
    return headers('Content-Type: multipart/mixed; boundary="top"\r\n') + "\r\n--top\r\n" + inner + \
        "\r\n--top\r\n" + fwd + "\r\n--top--\r\n"


kinds = [plain, plain, alternative, with_attachments, related_nested]
os.makedirs(folder, exist_ok=True)
with open(os.path.join(folder, "list.txt"), "w") as lst:
    for i in range(count):
        name = f"m{i:05d}.eml"
        msg = rnd.choice(kinds)()
        with open(os.path.join(folder, name), "wb") as f:
            f.write(msg.encode("latin-1", "ignore") if "iso-8859-1" in msg else msg.encode("utf-8"))
        lst.write(name + "\n")
