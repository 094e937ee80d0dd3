// Legacy 97–2003 workbooks (.xls, a compound file). SheetJS reads their cell
// grid; it has published advisories (prototype pollution, a slow pattern), so
// it is only ever loaded inside the importer's engine call, which the budget
// can stop and which hands back plain data. Nothing of SheetJS's objects is
// trusted beyond that: cell keys must read as references, sheets are taken in
// their listed order, and the workbook is rebuilt from scalars.

import type { WorkBook, WorkSheet, CellObject } from "xlsx";
import { cleanLayout } from "../../workbook/workbook";
import { formatRef, parseRef, rangeRect } from "../../workbook/formula/refs";
import type { Cell, CellFormat, Merge, Sheet } from "../../workbook/types";
import { pushLoss, type LossEntry } from "../../doc/export/book";
import { WorkbookImportError, XlsxTooLargeError } from "./container";
import { MAX_IMPORT_COLS, MAX_IMPORT_ROWS, newSheetScan, numericCell, pushCellCounts, settleFormulas, type XlsxImport } from "./cellScan";

const FILE_CAP = 100 * 1024 * 1024;
export const XLS_UNREADABLE = "not a workbook: the .xls file could not be read — the file is truncated or corrupt";
const n = (v: number): string => v.toLocaleString("en-US");

export async function importLegacyXls(bytes: Uint8Array): Promise<XlsxImport> {
  if (bytes.length > FILE_CAP) throw new XlsxTooLargeError("the .xls file", bytes.length);
  const { read } = await import("xlsx");
  let wb: WorkBook;
  try {
    // Raw serials (no date conversion), the number-format codes kept, rows past the scan bound not read.
    wb = read(bytes, { type: "array", cellNF: true, cellDates: false, cellStyles: false, sheetRows: MAX_IMPORT_ROWS });
  } catch {
    throw new WorkbookImportError(XLS_UNREADABLE);
  }
  const loss: LossEntry[] = [];
  const date1904 = wb.Workbook?.WBProps?.date1904 === true;
  const names = (wb.Workbook?.Names ?? []).map((d) => String(d?.Name ?? "")).filter((nm) => nm && !nm.startsWith("_xlnm.") && !nm.startsWith("_"));
  if (names.length) pushLoss(loss, { featureId: "xlsx.import.workbook.defined-names", action: "dropped", detail: `${n(names.length)} defined name(s) (${names.join(", ")}) — formulas referring to them will not resolve` });

  const sheetNames = Array.isArray(wb.SheetNames) ? wb.SheetNames.map(String) : [];
  const sheets: Sheet[] = [];
  const evaluated: (Record<string, string> | null)[] = [];
  let formulaCells = 0;
  let formulasAsValues = 0;
  sheetNames.forEach((name, i) => {
    const ws = Object.prototype.hasOwnProperty.call(wb.Sheets, name) ? wb.Sheets[name] : undefined;
    const read = ws ? readLegacySheet(ws, name, date1904, loss) : null;
    const sheet: Sheet = read?.sheet ?? { name, rows: 50, cols: 12, cells: {} };
    const hidden = wb.Workbook?.Sheets?.[i]?.Hidden;
    if (hidden === 1) sheet.visibility = "hidden";
    else if (hidden === 2) sheet.visibility = "veryHidden";
    sheets.push(sheet);
    evaluated.push(read ? read.evaluated : {});
    formulaCells += read?.live ?? 0;
    formulasAsValues += read?.asValues ?? 0;
  });
  if (sheets.length === 0) {
    sheets.push({ name: "Sheet1", rows: 50, cols: 12, cells: {} });
    evaluated.push({});
  }
  let active = 0;
  if (sheets[active]!.visibility) {
    const firstVisible = sheets.findIndex((sh) => !sh.visibility);
    active = firstVisible >= 0 ? firstVisible : 0;
  }
  return { doc: { sheets, active }, loss, formulaCells, formulasAsValues, evaluated };
}

function readLegacySheet(ws: WorkSheet, name: string, date1904: boolean, loss: LossEntry[]): { sheet: Sheet; live: number; asValues: number; evaluated: Record<string, string> | null } {
  const { cells, counts, formulaRefs, unsupported } = newSheetScan();
  let lastRow = -1;
  let lastCol = -1;
  let beyond = false;
  for (const key of Object.keys(ws)) {
    if (key.startsWith("!")) continue;
    const pos = parseRef(key);
    if (!pos) continue;
    if (pos.row >= MAX_IMPORT_ROWS || pos.col >= MAX_IMPORT_COLS) {
      beyond = true;
      continue;
    }
    const c = ws[key] as CellObject;
    const ref = formatRef(pos.col, pos.row);
    const formula = typeof c.f === "string" && c.f ? c.f : undefined;
    let value = "";
    let format: CellFormat | undefined;
    switch (c.t) {
      case "b":
        value = c.v ? "TRUE" : "FALSE";
        if (!formula) counts.bools++;
        break;
      case "e":
        value = typeof c.w === "string" ? c.w : "#N/A";
        if (!formula) counts.errors++;
        break;
      case "n":
        if (typeof c.v === "number") ({ value, format } = numericCell(String(c.v), typeof c.z === "string" ? c.z : undefined, date1904, counts));
        break;
      default:
        value = c.v === undefined || c.v === null ? "" : String(c.v);
    }
    const cell: Cell = { value };
    if (formula) {
      cell.formula = `=${formula}`;
      formulaRefs.push(ref);
    }
    if (format) cell.format = format;
    if (value !== "" || cell.formula) {
      cells[ref] = cell;
      lastRow = Math.max(lastRow, pos.row);
      lastCol = Math.max(lastCol, pos.col);
    }
  }
  const { live, evaluated } = settleFormulas(name, cells, formulaRefs, unsupported, lastRow, lastCol, loss);

  const merges: Merge[] = [];
  for (const m of Array.isArray(ws["!merges"]) ? ws["!merges"] : []) {
    const r0 = m?.s?.r, c0 = m?.s?.c, r1 = m?.e?.r, c1 = m?.e?.c;
    if (![r0, c0, r1, c1].every((x) => Number.isInteger(x) && x >= 0) || r0 >= MAX_IMPORT_ROWS || c0 >= MAX_IMPORT_COLS) continue;
    merges.push({ r: r0, c: c0, rows: Math.min(r1, MAX_IMPORT_ROWS - 1) - r0 + 1, cols: Math.min(c1, MAX_IMPORT_COLS - 1) - c0 + 1 });
  }
  const hiddenRows = (Array.isArray(ws["!rows"]) ? ws["!rows"] : []).flatMap((r, i) => (r?.hidden && i < MAX_IMPORT_ROWS ? [i] : []));
  const hiddenCols = (Array.isArray(ws["!cols"]) ? ws["!cols"] : []).flatMap((c, i) => (c?.hidden && i < MAX_IMPORT_COLS ? [i] : []));

  pushCellCounts(name, counts, loss);
  // With a row bound SheetJS keeps the sheet's whole range as "!fullref".
  const full = typeof ws["!fullref"] === "string" ? ws["!fullref"] : typeof ws["!ref"] === "string" ? ws["!ref"] : undefined;
  const fullRect = full ? rangeRect(full) : null;
  if (beyond || (fullRect && (fullRect.r1 >= MAX_IMPORT_ROWS || fullRect.c1 >= MAX_IMPORT_COLS)))
    pushLoss(loss, { featureId: "xlsx.import.robustness.oversized-range", action: "dropped", detail: `${name}: used range ${full ?? "beyond the bound"} exceeds the 10000×512 scan bound — cells past it were not read` });

  const rows = Math.max(50, lastRow + 5);
  const cols = Math.max(12, lastCol + 2);
  const layout = cleanLayout({ merges, hiddenRows, hiddenCols }, rows, cols);
  return { sheet: { name, rows, cols, cells, ...layout } as Sheet, live, asValues: unsupported.length, evaluated };
}
