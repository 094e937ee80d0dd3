#!/bin/bash
# Writes a message with a PDF (pdf-lib), a docx (pandoc) and an xlsx
# (openpyxl) attached, each from a producer other than this program, to $1.
set -euo pipefail
out="$1"
dir="$(mktemp -d)"
trap 'rm -rf "$dir"' EXIT
src="$(cd "$(dirname "$0")/../.." && pwd)"
bash "$src/tests/tools/office_fixtures.sh" "$dir"
/usr/bin/python3 - "$dir" "$out" <<'PY'
import sys, os
from email.message import EmailMessage
d, out = sys.argv[1], sys.argv[2]
m = EmailMessage()
m["From"] = "Carol <carol@example.com>"
m["To"] = "ann@example.com"
m["Subject"] = "Quarterly pack"
m["Date"] = "Tue, 02 Jan 2024 09:00:00 +0000"
m["Message-ID"] = "<pack@example.com>"
m.set_content("The quarterly files are attached.")
for name, mt, st in [("report.pdf", "application", "pdf"), ("plan.docx", "application", "vnd.openxmlformats-officedocument.wordprocessingml.document"), ("budget.xlsx", "application", "vnd.openxmlformats-officedocument.spreadsheetml.sheet")]:
    with open(os.path.join(d, name), "rb") as f:
        m.add_attachment(f.read(), maintype=mt, subtype=st, filename=name)
with open(out, "wb") as f:
    f.write(bytes(m))
PY
