// A workbook read a window at a time for the agent's reading tools: at most
// 200 rows of one sheet within a character budget, as a Markdown table, or as
// HTML when merges would lose their spans in Markdown.

import { cellMap, evaluateSheet, formatValue, indexToCol, renderFormatCode, isCodeFormat, type Cell, type Sheet, type Workbook } from "../../workbook";
import type { LossEntry } from "../../doc/export/book";
import { readWorkbookBytes } from "./read";
import type { XlsxImport } from "./cellScan";
import { cellKey, parseCellKey } from "./cellKey";

const n = (v: number) => v.toLocaleString("en-US");
export const colLetter = (i: number) => indexToCol(i);

/** Rows and columns covering every cell with a value or formula, and every merge. */
export function usedRange(sheet: Sheet): { rows: number; cols: number } {
  const { rows, cols } = survey(sheet);
  return { rows, cols };
}

// The used range and the formula count in one pass over a sheet's cells.
function survey(sheet: Sheet): { rows: number; cols: number; formulas: number } {
  let rows = 0;
  let cols = 0;
  let formulas = 0;
  for (const ref in sheet.cells) {
    const c = sheet.cells[ref]!;
    if (c.formula) formulas++;
    else if (c.value === "") continue;
    if (!parseCellKey(ref)) continue;
    if (cellKey.row >= rows) rows = cellKey.row + 1;
    if (cellKey.col >= cols) cols = cellKey.col + 1;
  }
  for (const m of sheet.merges ?? []) {
    rows = Math.max(rows, m.r + m.rows);
    cols = Math.max(cols, m.c + m.cols);
  }
  return { rows, cols, formulas };
}

export type WindowAnswer =
  | { ok: true; body: string; receipt: { shape: "xlsx"; window: string; total: string; next?: string; notes: string[] } }
  | { ok: false; code: "parse-failed" | "bad-window"; message: string };

const shown = (v: string, cell: Cell | undefined) => (cell?.format && isCodeFormat(cell.format) ? (renderFormatCode(v, cell.format.code)?.text ?? v) : formatValue(v, cell?.format));
const escHtml = (s: string) => s.replace(/&/g, "&amp;").replace(/</g, "&lt;").replace(/>/g, "&gt;").replace(/"/g, "&quot;");
const escMd = (s: string) => s.replace(/\|/g, "\\|").replace(/\r?\n|\r/g, " ");

/**
 * One window of a workbook already read; `evaluated` holds, per sheet, what
 * evaluating its cells gives its formula cells, where the reader already knows.
 */
export function sheetWindow(
  wb: Workbook,
  loss: LossEntry[],
  opts: { ident: string; sheet?: number; from_row?: unknown; budget?: number },
  evaluated?: readonly (Readonly<Record<string, string>> | null)[],
): WindowAnswer {
  const list = wb.sheets.map((s, i) => `${i + 1}: "${s.name}"`).join(", ");
  const k = opts.sheet ?? 1;
  const sheet = wb.sheets[k - 1];
  if (!Number.isInteger(k) || !sheet)
    return { ok: false, code: "bad-window", message: `${opts.ident} has ${n(wb.sheets.length)} sheet(s) (${list}); sheet ${k} does not exist. Pass sheet as the sheet number.` };
  const from = typeof opts.from_row === "number" && Number.isInteger(opts.from_row) && opts.from_row > 0 ? opts.from_row : 1;
  const budget = opts.budget ?? 24_000;
  const used = survey(sheet);
  if (used.rows > 0 && from > used.rows)
    return { ok: false, code: "bad-window", message: `sheet "${sheet.name}" of ${opts.ident} has ${n(used.rows)} rows; from_row ${n(from)} is past the end.` };
  const values = evaluated?.[k - 1] ?? evaluateSheet(cellMap(sheet));
  const cols = Math.max(1, used.cols);
  const last = Math.min(used.rows, from + 199);
  const text = (ref: string): string => {
    const c = sheet.cells[ref];
    if (!c) return "";
    if (c.formula) {
      const v = shown(values[ref] ?? "", c);
      return v === "" ? c.formula : `${v} (${c.formula})`;
    }
    return shown(c.value, c);
  };
  const r0 = from - 1;
  const r1 = last - 1;
  const merges = (sheet.merges ?? []).filter((m) => m.r <= r1 && m.r + m.rows - 1 >= r0);
  const html = merges.length > 0;
  const letters = Array.from({ length: cols }, (_, c) => colLetter(c));
  let head: string;
  let foot: string;
  const rowText: string[] = [];
  if (html) {
    const covered = new Set<string>();
    const spans = new Map<string, { rows: number; cols: number }>();
    for (const m of merges) {
      spans.set(`${m.r},${m.c}`, { rows: m.rows, cols: m.cols });
      for (let r = m.r; r < m.r + m.rows; r++) for (let c = m.c; c < m.c + m.cols; c++) if (r !== m.r || c !== m.c) covered.add(`${r},${c}`);
    }
    head = `<table>\n<tr><th></th>${letters.map((l) => `<th>${l}</th>`).join("")}</tr>`;
    foot = "</table>";
    for (let r = r0; r <= r1; r++) {
      let cells = "";
      for (let c = 0; c < cols; c++) {
        if (covered.has(`${r},${c}`)) continue;
        const s = spans.get(`${r},${c}`);
        const attrs = s ? `${s.cols > 1 ? ` colspan="${s.cols}"` : ""}${s.rows > 1 ? ` rowspan="${s.rows}"` : ""}` : "";
        cells += `<td${attrs}>${escHtml(text(`${letters[c] ?? colLetter(c)}${r + 1}`))}</td>`;
      }
      rowText.push(`<tr><th>${r + 1}</th>${cells}</tr>`);
    }
  } else {
    head = `| | ${letters.join(" | ")} |\n| --- | ${letters.map(() => "---").join(" | ")} |`;
    foot = "";
    for (let r = r0; r <= r1; r++) rowText.push(`| ${r + 1} | ${letters.map((l) => escMd(text(`${l}${r + 1}`))).join(" | ")} |`);
  }
  // Rows are taken while the whole stays within the budget.
  const room = budget - head.length - foot.length - 2;
  const taken: string[] = [];
  let used2 = 0;
  for (const row of rowText) {
    const cost = row.length + (taken.length ? 2 : 0);
    if (used2 + cost > room) break;
    taken.push(row);
    used2 += cost;
  }
  let cutNote = "";
  if (taken.length === 0 && rowText.length) {
    taken.push(rowText[0]!.slice(0, Math.max(0, room)));
    cutNote = `\n[cut at ${n(budget)} chars — this unit alone exceeds one window]`;
  }
  const shownRows = taken.length;
  const endRow = r0 + Math.max(shownRows, 1);
  const body = `${head}\n${taken.join("\n")}${foot ? `\n${foot}` : ""}${cutNote}`;
  const lastRowShown = shownRows ? r0 + shownRows : from;
  let next: string | undefined;
  if (used.rows > 0 && lastRowShown < used.rows) next = `from_row=${lastRowShown + 1}`;
  else if (k < wb.sheets.length) next = `sheet=${k + 1} ("${wb.sheets[k]!.name}")`;
  const notes = ["via native xlsx importer; cells carry A1 addresses; a formula cell shows value (=formula)"];
  if (html) notes.push("merged cells — rendered as an HTML table so spans survive");
  const ids = [...new Set(loss.map((l) => l.featureId))];
  if (ids.length) notes.push(`not carried (${ids.length}): ${ids.slice(0, 6).join(", ")}${ids.length > 6 ? ", …" : ""}`);
  return {
    ok: true,
    body,
    receipt: {
      shape: "xlsx",
      window: `sheet ${k} of ${n(wb.sheets.length)} "${sheet.name}" · rows ${n(from)}–${n(Math.max(from, endRow))} of ${n(used.rows)} · cols A–${colLetter(cols - 1)}`,
      total: `${n(used.rows)} rows × ${n(used.cols)} cols · ${n(used.formulas)} formula cell(s) on this sheet · sheets: ${list}`,
      ...(next ? { next } : {}),
      notes,
    },
  };
}

/** Reads the workbook bytes and answers one window. */
export async function renderWorkbook(bytes: Uint8Array, opts: { fileName: string; ident: string; sheet?: number; from_row?: unknown; budget?: number }): Promise<WindowAnswer> {
  let wb: Workbook;
  let loss: LossEntry[];
  let evaluated: XlsxImport["evaluated"];
  try {
    const r = await readWorkbookBytes(bytes, opts.fileName);
    wb = r.doc;
    loss = r.loss;
    evaluated = r.evaluated;
  } catch (e) {
    return { ok: false, code: "parse-failed", message: `${opts.ident} could not be parsed as a workbook — ${e instanceof Error ? e.message : String(e)}` };
  }
  return sheetWindow(wb, loss, opts, evaluated);
}
