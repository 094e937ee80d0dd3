"""The reference figure: the same corpus read with Python's email package,
bodies decoded and attachments transfer-decoded.
usage: py_reference.py <folder>"""
import email
import email.policy
import os
import sys

folder = sys.argv[1]
with open(os.path.join(folder, "list.txt")) as lst:
    names = [l.strip() for l in lst if l.strip()]
count = 0
for name in names:
    with open(os.path.join(folder, name), "rb") as f:
        msg = email.message_from_bytes(f.read(), policy=email.policy.default)
    for part in msg.walk():
        if part.is_multipart():
            continue
        payload = part.get_payload(decode=True)
        if part.get_content_maintype() == "text" and payload is not None:
            payload.decode(part.get_content_charset() or "ascii", "replace")
    msg.get_all("to")
    count += 1
print(count, "messages")
