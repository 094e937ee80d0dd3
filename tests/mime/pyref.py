"""Reads every .eml file of a folder with Python's email package and prints,
one JSON line per file (sorted by name), the leaf parts and what the mail
reader's body and attachment rules make of that tree."""
import base64
import email
import email.policy
import json
import os
import sys


def leaves(msg, out):
    if msg.get_content_type() == "message/rfc822" or not msg.is_multipart():
        out.append(msg)
        return
    for sub in msg.get_payload():
        leaves(sub, out)


def body_text(part, raw):
    cs = (part.get_param("charset") or "").strip().lower()
    if cs and cs not in ("ascii", "us-ascii"):
        return raw.decode(cs, "replace")
    if all(b < 0x80 for b in raw):
        return raw.decode("ascii")
    try:
        return raw.decode("utf-8")
    except UnicodeDecodeError:
        return raw.decode("cp1252")


def survey(data):
    msg = email.message_from_bytes(data, policy=email.policy.default)
    parts = []
    leaves(msg, parts)
    out = {"leaves": [], "bodyText": "", "bodyHtml": "", "attachments": []}
    for p in parts:
        raw = p.get_payload(decode=True) or b""
        ctype = p.get_content_type()
        out["leaves"].append({"type": ctype, "b64": base64.b64encode(raw).decode()})
        if ctype == "text/plain":
            out["bodyText"] = body_text(p, raw)
        elif ctype == "text/html":
            out["bodyHtml"] = body_text(p, raw)
        name = p.get_filename()
        attachment = (p.get_content_disposition() or "inline") == "attachment"
        if not attachment and name is None and ctype.startswith("text/"):
            continue
        if p["Content-ID"] is not None and not attachment and name is None:
            continue
        out["attachments"].append({
            "filename": name if name is not None else "attachment." + ctype.rsplit("/", 1)[-1],
            "type": ctype, "size": len(raw), "b64": base64.b64encode(raw).decode()})
    return out


folder = sys.argv[1]
for name in sorted(os.listdir(folder)):
    if name.endswith(".eml"):
        with open(os.path.join(folder, name), "rb") as f:
            print(json.dumps({"name": name, **survey(f.read())}))
