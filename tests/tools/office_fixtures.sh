#!/bin/bash
# Writes report.pdf (pdf-lib), plan.docx (pandoc) and budget.xlsx (openpyxl)
# into the folder $1: office files from producers other than this program.
set -euo pipefail
dir="$1"
mkdir -p "$dir"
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
