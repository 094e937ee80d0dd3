#!/bin/bash
# Writes a message with a PDF (pdf-lib), a docx (pandoc) and an xlsx
# (openpyxl) attached, each from a producer other than this program, to $1;
# with $2, a second message there carrying a PDF with no text layer (drawn
# shapes standing for a scan) and a docx and an xlsx whose zip headers claim
# 1,000 bytes for a part that inflates to 120 MB.
set -euo pipefail
out="$1"
hostile="${2:-}"
dir="$(mktemp -d)"
trap 'rm -rf "$dir"' EXIT
src="$(cd "$(dirname "$0")/../.." && pwd)"
# write_message OUT FROM SUBJECT DATE MESSAGE-ID BODY FILE...: a message to
# ann@example.com with those files of $dir attached.
write_message() {
  /usr/bin/python3 - "$dir" "$@" <<'PY'
import os, sys
from email.message import EmailMessage
d, out, sender, subject, date, mid, body, *files = sys.argv[1:]
types = {"pdf": "pdf", "docx": "vnd.openxmlformats-officedocument.wordprocessingml.document", "xlsx": "vnd.openxmlformats-officedocument.spreadsheetml.sheet"}
m = EmailMessage()
m["From"], m["To"], m["Subject"], m["Date"], m["Message-ID"] = sender, "ann@example.com", subject, date, mid
m.set_content(body)
for name in files:
    with open(os.path.join(d, name), "rb") as f:
        m.add_attachment(f.read(), maintype="application", subtype=types[name.rsplit(".", 1)[1]], filename=name)
with open(out, "wb") as f:
    f.write(bytes(m))
PY
}
bash "$src/tests/tools/office_fixtures.sh" "$dir"
write_message "$out" "Carol <carol@example.com>" "Quarterly pack" "Tue, 02 Jan 2024 09:00:00 +0000" "<pack@example.com>" "The quarterly files are attached." report.pdf plan.docx budget.xlsx
[ -n "$hostile" ] || exit 0
(cd "$src/web" && node --input-type=module -e '
import { PDFDocument, rgb } from "pdf-lib";
import { writeFileSync } from "node:fs";
const doc = await PDFDocument.create();
for (const c of [rgb(0.1, 0.3, 0.8), rgb(0.8, 0.2, 0.1)]) {
  const p = doc.addPage([400, 300]);
  p.drawRectangle({ x: 40, y: 40, width: 320, height: 220, color: c });
}
writeFileSync(process.argv[1], await doc.save());
' "$dir/scan.pdf")
/usr/bin/python3 - "$dir" <<'PY'
import os, struct, sys, zipfile
d = sys.argv[1]
big = b"<" + b"\0" * (120 * 1024 * 1024)
def lying_zip(path, parts, bomb):
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as z:
        for name, data in parts:
            z.writestr(name, data)
        z.writestr(bomb, big)
    raw = bytearray(open(path, "rb").read())
    name = bomb.encode()
    # The local header and the central directory both claim 1,000 bytes.
    at = raw.find(b"PK\x03\x04")
    while at >= 0:
        if raw[at + 30:at + 30 + len(name)] == name:
            struct.pack_into("<I", raw, at + 22, 1000)
        at = raw.find(b"PK\x03\x04", at + 4)
    at = raw.find(b"PK\x01\x02")
    while at >= 0:
        if raw[at + 46:at + 46 + len(name)] == name:
            struct.pack_into("<I", raw, at + 24, 1000)
        at = raw.find(b"PK\x01\x02", at + 4)
    open(path, "wb").write(bytes(raw))
ct = '<?xml version="1.0"?><Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types"><Default Extension="xml" ContentType="application/xml"/></Types>'
lying_zip(os.path.join(d, "bomb.docx"), [("[Content_Types].xml", ct), ("_rels/.rels", '<?xml version="1.0"?><Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships"><Relationship Id="r1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument" Target="word/document.xml"/></Relationships>')], "word/document.xml")
lying_zip(os.path.join(d, "bomb.xlsx"), [("[Content_Types].xml", ct), ("_rels/.rels", '<?xml version="1.0"?><Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships"><Relationship Id="r1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument" Target="xl/workbook.xml"/></Relationships>'),
    ("xl/workbook.xml", '<?xml version="1.0"?><workbook xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main" xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships"><sheets><sheet name="S" sheetId="1" r:id="rId1"/></sheets></workbook>'),
    ("xl/_rels/workbook.xml.rels", '<?xml version="1.0"?><Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships"><Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/worksheet" Target="worksheets/sheet1.xml"/></Relationships>')], "xl/worksheets/sheet1.xml")
PY
write_message "$hostile" "Mallory <mallory@example.com>" "Scans and more" "Wed, 03 Jan 2024 09:00:00 +0000" "<scans@example.com>" "A scan and two files." scan.pdf bomb.docx bomb.xlsx
