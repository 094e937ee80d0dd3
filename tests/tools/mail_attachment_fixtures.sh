#!/bin/bash
# Writes a message with a PDF (pdf-lib), a docx (pandoc) and an xlsx
# (openpyxl) attached, each from a producer other than this program, to $1.
set -euo pipefail
out="$1"
dir="$(mktemp -d)"
trap 'rm -rf "$dir"' EXIT
src="$(cd "$(dirname "$0")/../.." && pwd)"
(cd "$src/web" && node --input-type=module -e '
import { PDFDocument, StandardFonts } from "pdf-lib";
import { writeFileSync } from "node:fs";
const doc = await PDFDocument.create();
const font = await doc.embedFont(StandardFonts.Helvetica);
for (const t of ["Revenue rose to 42 units in October.", "Costs fell to 17 units."]) {
  const p = doc.addPage([400, 300]);
  p.drawText(t, { x: 30, y: 250, size: 14, font });
}
writeFileSync(process.argv[1], await doc.save());
' "$dir/report.pdf")
printf '# Plan\n\n- first step\n- second step\n\n| Item | Cost |\n|---|---|\n| Tents | 120 |\n' | pandoc -f markdown -t docx -o "$dir/plan.docx"
/usr/bin/python3 - "$dir/budget.xlsx" <<'PY'
import sys, openpyxl
wb = openpyxl.Workbook()
ws = wb.active
ws.title = "Budget"
ws.append(["Item", "Cost"])
ws.append(["Tents", 120])
ws.append(["Food", 80])
ws["B4"] = "=SUM(B2:B3)"
ws.merge_cells("A6:B6")
ws["A6"] = "Merged note"
wb.create_sheet("Second").append(["x"])
wb.create_sheet("Third").append(["y"])
wb.save(sys.argv[1])
PY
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
