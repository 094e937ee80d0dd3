// The workbook value: reading it back into shape (run on every read of a
// page's content), shifting layout records with structural edits, the
// cell-write rule, and the plain-text projections search and agents use.

import { parseTypedDate, typedDateWithCode } from "./formatCode";
import { formatRef, indexToCol, parseRef } from "./formula/refs";
import { rippleFormula } from "./formula/rewrite";
import { isPlainObject, readRunStyle, readStyle } from "./styleReader";
import {
  DEFAULT_COLS,
  DEFAULT_ROWS,
  type Cell,
  type CellFormat,
  type CondOp,
  type CondRule,
  type Merge,
  type ScriptFunction,
  type Sheet,
  type StructuralEdit,
  type TextRun,
  type Workbook,
} from "./types";

export function emptySheet(name = "Sheet1", rows = DEFAULT_ROWS, cols = DEFAULT_COLS): Sheet {
  return { name, rows, cols, cells: {} };
}

export function emptyWorkbook(): Workbook {
  return { sheets: [emptySheet()], active: 0 };
}

const isWhole = (n: unknown): n is number => typeof n === "number" && Number.isInteger(n);
const sizeOf = (n: unknown, fallback: number): number => (isWhole(n) && n >= 1 ? n : fallback);

/**
 * Reads any stored content into a workbook: the tab list (or the older
 * single-sheet form), clamped `active`, kept custom-function maps, and each
 * sheet's cells and layout records cleaned against its size.
 */
export function normalizeWorkbook(content: unknown): Workbook {
  let sheets: Sheet[] = [];
  let active = 0;
  const src = isPlainObject(content) ? content : {};
  if (Array.isArray(src.sheets) && src.sheets.length > 0) {
    src.sheets.forEach((entry: unknown) => {
      if (isPlainObject(entry) && isPlainObject(entry.cells)) sheets.push(normalizeSheet(entry, `Sheet${sheets.length + 1}`));
    });
    if (sheets.length > 0) {
      const a = typeof src.active === "number" && Number.isFinite(src.active) ? Math.trunc(src.active) : 0;
      active = Math.min(Math.max(a, 0), sheets.length - 1);
    }
  }
  if (sheets.length === 0 && isPlainObject(src.cells)) {
    sheets = [normalizeSheet({ ...src, name: "Sheet1" }, "Sheet1")];
  }
  if (sheets.length === 0) sheets = [emptySheet()];
  const wb: Workbook = { sheets, active };
  const names = readDefinedNames(src.definedNames);
  if (names) wb.definedNames = names;
  const functions = readFunctions(src.functions);
  if (functions) wb.functions = functions;
  return wb;
}

function readDefinedNames(value: unknown): Record<string, string> | null {
  if (!isPlainObject(value)) return null;
  const out: Record<string, string> = {};
  for (const [k, v] of Object.entries(value)) if (typeof v === "string") out[k.toUpperCase()] = v;
  return Object.keys(out).length > 0 ? out : null;
}

function readFunctions(value: unknown): Record<string, ScriptFunction> | null {
  if (!isPlainObject(value)) return null;
  const out: Record<string, ScriptFunction> = {};
  for (const [k, v] of Object.entries(value)) {
    if (!isPlainObject(v) || typeof v.body !== "string" || !Array.isArray(v.params) || !v.params.every((p) => typeof p === "string")) continue;
    const name = k.toUpperCase();
    const fn: ScriptFunction = { name, params: [...(v.params as string[])], body: v.body };
    if (typeof v.description === "string") fn.description = v.description;
    out[name] = fn;
  }
  return Object.keys(out).length > 0 ? out : null;
}

function normalizeSheet(src: Record<string, unknown>, fallbackName: string): Sheet {
  const name = typeof src.name === "string" && src.name !== "" ? src.name : fallbackName;
  const rows = sizeOf(src.rows, DEFAULT_ROWS);
  const cols = sizeOf(src.cols, DEFAULT_COLS);
  const sheet: Sheet = { name, rows, cols, cells: readCells(src.cells as Record<string, unknown>) };
  if (src.visibility === "hidden" || src.visibility === "veryHidden") sheet.visibility = src.visibility;
  const rules = readCondRules(src.condRules);
  if (rules.length > 0) sheet.condRules = rules;
  Object.assign(sheet, cleanLayout(src, rows, cols));
  return sheet;
}

function readCells(src: Record<string, unknown>): Record<string, Cell> {
  const cells: Record<string, Cell> = {};
  for (const [key, raw] of Object.entries(src)) {
    const pos = parseRef(key);
    if (!pos || !isPlainObject(raw)) continue;
    const cell = readCell(raw);
    if (cell) cells[formatRef(pos.col, pos.row)] = cell;
  }
  return cells;
}

function readCell(raw: Record<string, unknown>): Cell | null {
  const value = typeof raw.value === "string" ? raw.value : typeof raw.value === "number" && Number.isFinite(raw.value) ? String(raw.value) : "";
  const cell: Cell = { value };
  if (typeof raw.formula === "string" && raw.formula.startsWith("=")) cell.formula = raw.formula;
  const format = readFormat(raw.format);
  if (format) cell.format = format;
  const style = readStyle(raw.style);
  if (style) cell.style = style;
  if (Array.isArray(raw.runs) && !cell.formula) {
    const runs: TextRun[] = [];
    for (const r of raw.runs) {
      if (!isPlainObject(r) || typeof r.text !== "string") continue;
      const run: TextRun = { text: r.text };
      const rs = readRunStyle(r.style);
      if (rs) run.style = rs;
      runs.push(run);
    }
    if (runs.length > 0) cell.runs = runs;
  }
  if (isPlainObject(raw.link) && typeof raw.link.href === "string" && raw.link.href !== "") {
    cell.link = { href: raw.link.href };
    if (typeof raw.link.tip === "string") cell.link.tip = raw.link.tip;
  }
  const stored = cell.value !== "" || cell.formula !== undefined || cell.format || cell.style || cell.runs || cell.link;
  return stored ? cell : null;
}

const CURRENCIES = new Set(["$", "₹", "€", "£"]);

function readFormat(raw: unknown): CellFormat | null {
  if (!isPlainObject(raw)) return null;
  const decimals = isWhole(raw.decimals) && raw.decimals >= 0 && raw.decimals <= 20 ? raw.decimals : undefined;
  const withDecimals = <T extends object>(f: T): T => (decimals === undefined ? f : { ...f, decimals });
  switch (raw.kind) {
    case "number":
      return withDecimals({ kind: "number" as const });
    case "percent":
      return withDecimals({ kind: "percent" as const });
    case "currency": {
      const f: CellFormat = withDecimals({ kind: "currency" as const });
      if (typeof raw.currency === "string" && CURRENCIES.has(raw.currency)) f.currency = raw.currency as "$";
      return f;
    }
    case "date":
    case "code":
      return typeof raw.code === "string" ? { kind: raw.kind, code: raw.code } : null;
    default:
      return null;
  }
}

const COND_OPS = new Set<CondOp>(["gt", "gte", "lt", "lte", "eq", "neq", "contains"]);

function readCondRules(raw: unknown): CondRule[] {
  if (!Array.isArray(raw)) return [];
  const out: CondRule[] = [];
  for (const r of raw) {
    if (!isPlainObject(r) || typeof r.range !== "string" || !COND_OPS.has(r.op as CondOp)) continue;
    const operand = typeof r.operand === "string" ? r.operand : typeof r.operand === "number" ? String(r.operand) : null;
    if (operand === null) continue;
    out.push({
      id: typeof r.id === "string" ? r.id : `cr-${out.length + 1}`,
      range: r.range,
      op: r.op as CondOp,
      operand,
      style: readStyle(r.style) ?? {},
    });
  }
  return out;
}

type Layout = Pick<Sheet, "merges" | "frozen" | "hiddenRows" | "hiddenCols" | "rowHeights" | "colWidths">;

/** The layout records of a sheet-like value, cleaned against a grid size; empty records are left out. */
export function cleanLayout(src: Record<string, unknown>, rows: number, cols: number): Layout {
  const out: Layout = {};
  if (Array.isArray(src.merges)) {
    const kept: Merge[] = [];
    for (const m of src.merges) {
      if (!isPlainObject(m) || !isWhole(m.r) || !isWhole(m.c) || m.r < 0 || m.c < 0) continue;
      if (!isWhole(m.rows) || !isWhole(m.cols)) continue;
      const merge = { r: m.r, c: m.c, rows: Math.min(m.rows, rows - m.r), cols: Math.min(m.cols, cols - m.c) };
      if (merge.rows < 1 || merge.cols < 1 || (merge.rows === 1 && merge.cols === 1)) continue;
      if (kept.some((k) => overlaps(k, merge))) continue;
      kept.push(merge);
    }
    if (kept.length > 0) out.merges = kept;
  }
  if (isPlainObject(src.frozen)) {
    const fr = clampWhole(src.frozen.rows, rows - 1);
    const fc = clampWhole(src.frozen.cols, cols - 1);
    if (fr > 0 || fc > 0) out.frozen = { rows: fr, cols: fc };
  }
  const hr = cleanIndexes(src.hiddenRows, rows);
  if (hr.length > 0) out.hiddenRows = hr;
  const hc = cleanIndexes(src.hiddenCols, cols);
  if (hc.length > 0) out.hiddenCols = hc;
  const rh = cleanSizes(src.rowHeights, rows);
  if (rh) out.rowHeights = rh;
  const cw = cleanSizes(src.colWidths, cols);
  if (cw) out.colWidths = cw;
  return out;
}

function clampWhole(n: unknown, max: number): number {
  return isWhole(n) ? Math.min(Math.max(n, 0), Math.max(max, 0)) : 0;
}

function overlaps(a: Merge, b: Merge): boolean {
  return a.r < b.r + b.rows && b.r < a.r + a.rows && a.c < b.c + b.cols && b.c < a.c + a.cols;
}

function cleanIndexes(raw: unknown, size: number): number[] {
  if (!Array.isArray(raw)) return [];
  const set = new Set<number>();
  for (const n of raw) if (isWhole(n) && n >= 0 && n < size) set.add(n);
  return [...set].sort((a, b) => a - b);
}

function cleanSizes(raw: unknown, size: number): Record<string, number> | null {
  if (!isPlainObject(raw)) return null;
  const out: Record<string, number> = {};
  for (const [k, v] of Object.entries(raw)) {
    if (!/^(0|[1-9]\d*)$/.test(k) || Number(k) >= size) continue;
    if (typeof v !== "number" || !Number.isFinite(v) || v <= 0) continue;
    out[k] = v;
  }
  return Object.keys(out).length > 0 ? out : null;
}

// ---------------------------------------------------------------- layout shift

/** Where an index goes under an edit; null when it is deleted. */
export function shiftIndex(index: number, edit: StructuralEdit): number | null {
  const n = edit.count ?? 1;
  if (edit.op === "insert") return index >= edit.at ? index + n : index;
  if (index < edit.at) return index;
  if (index < edit.at + n) return null;
  return index - n;
}

function shiftSpan(start: number, span: number, edit: StructuralEdit): [number, number] {
  const n = edit.count ?? 1;
  const end = start + span; // exclusive
  if (edit.op === "insert") {
    if (edit.at <= start) return [start + n, span];
    if (edit.at < end) return [start, span + n];
    return [start, span];
  }
  const band0 = edit.at;
  const band1 = edit.at + n;
  const keptBefore = Math.max(0, Math.min(end, band0) - start);
  const keptAfter = Math.max(0, end - Math.max(start, band1));
  const newStart = start < band0 ? start : Math.max(band0, start - n);
  return [newStart, keptBefore + keptAfter];
}

/** The layout records of a sheet after rows or columns are inserted or deleted at `at`. */
export function shiftLayout(sheet: Sheet, edit: StructuralEdit): Sheet {
  const isRow = edit.axis === "row";
  const out: Sheet = { ...sheet };
  delete out.merges;
  delete out.frozen;
  delete out.hiddenRows;
  delete out.hiddenCols;
  delete out.rowHeights;
  delete out.colWidths;
  const merges: Merge[] = [];
  for (const m of sheet.merges ?? []) {
    const [start, span] = isRow ? shiftSpan(m.r, m.rows, edit) : shiftSpan(m.c, m.cols, edit);
    const merge = isRow ? { ...m, r: start, rows: span } : { ...m, c: start, cols: span };
    if (merge.rows < 1 || merge.cols < 1 || (merge.rows === 1 && merge.cols === 1)) continue;
    merges.push(merge);
  }
  if (merges.length > 0) out.merges = merges;
  if (sheet.frozen) {
    const n = edit.count ?? 1;
    let { rows, cols } = sheet.frozen;
    const count = isRow ? rows : cols;
    let next = count;
    if (edit.at < count) next = edit.op === "insert" ? count + n : Math.max(0, count - Math.min(n, count - edit.at));
    if (isRow) rows = next;
    else cols = next;
    if (rows > 0 || cols > 0) out.frozen = { rows, cols };
  }
  const shiftList = (list: number[] | undefined) => (list ?? []).map((i) => shiftIndex(i, edit)).filter((i): i is number => i !== null);
  const shiftMap = (map: Record<string, number> | undefined) => {
    const next: Record<string, number> = {};
    for (const [k, v] of Object.entries(map ?? {})) {
      const i = shiftIndex(Number(k), edit);
      if (i !== null) next[String(i)] = v;
    }
    return next;
  };
  const hidden = shiftList(isRow ? sheet.hiddenRows : sheet.hiddenCols);
  const sizes = shiftMap(isRow ? sheet.rowHeights : sheet.colWidths);
  const otherHidden = isRow ? sheet.hiddenCols : sheet.hiddenRows;
  const otherSizes = isRow ? sheet.colWidths : sheet.rowHeights;
  if (isRow) {
    if (hidden.length > 0) out.hiddenRows = hidden;
    if (otherHidden?.length) out.hiddenCols = otherHidden;
    if (Object.keys(sizes).length > 0) out.rowHeights = sizes;
    if (otherSizes && Object.keys(otherSizes).length > 0) out.colWidths = otherSizes;
  } else {
    if (hidden.length > 0) out.hiddenCols = hidden;
    if (otherHidden?.length) out.hiddenRows = otherHidden;
    if (Object.keys(sizes).length > 0) out.colWidths = sizes;
    if (otherSizes && Object.keys(otherSizes).length > 0) out.rowHeights = otherSizes;
  }
  return out;
}

/**
 * Inserts or deletes rows or columns: cells move (those of deleted rows or
 * columns are dropped), every formula is rewritten, the layout records shift
 * and the grid grows or shrinks (never below 1).
 */
export function applyStructuralEdit(sheet: Sheet, edit: StructuralEdit): Sheet {
  const n = edit.count ?? 1;
  const isRow = edit.axis === "row";
  const cells: Record<string, Cell> = {};
  for (const [ref, cell] of Object.entries(sheet.cells)) {
    const pos = parseRef(ref);
    if (!pos) continue;
    const moved = shiftIndex(isRow ? pos.row : pos.col, edit);
    if (moved === null) continue;
    const next = cell.formula ? { ...cell, formula: rippleFormula(cell.formula, edit) } : cell;
    cells[isRow ? formatRef(pos.col, moved) : formatRef(moved, pos.row)] = next;
  }
  const out = shiftLayout({ ...sheet, cells }, edit);
  const grow = edit.op === "insert" ? n : -n;
  if (isRow) out.rows = Math.max(1, sheet.rows + grow);
  else out.cols = Math.max(1, sheet.cols + grow);
  return out;
}

// ---------------------------------------------------------------- cell write

/**
 * Writes raw text into a cell: empty text deletes it; "=" makes a formula;
 * into a date-formatted cell a typed date becomes its serial. The format,
 * style and link stay; rich-text runs belong to the old text and go.
 */
export function writeCell(cells: Record<string, Cell>, ref: string, raw: string): Record<string, Cell> {
  const next = { ...cells };
  const old = cells[ref];
  if (raw === "") {
    delete next[ref];
    return next;
  }
  const cell: Cell = { value: "" };
  let date: ReturnType<typeof typedDateWithCode>;
  if (old?.format) cell.format = old.format;
  if (old?.style) cell.style = old.style;
  if (old?.link) cell.link = old.link;
  if (raw.startsWith("=")) {
    cell.formula = raw;
    // A date moved by a number of days is a date, shown in that date's format.
    const dated = old?.format ? undefined : dateFormatOfDayShift(cells, raw);
    if (dated) cell.format = dated;
  } else if (old?.format?.kind === "date") {
    const serial = parseTypedDate(raw);
    cell.value = serial === null ? raw : String(serial);
  } else if (!old?.format && (date = typedDateWithCode(raw))) {
    // A date typed into a cell of no format is a date, shown as it was typed.
    cell.value = String(date.serial);
    cell.format = { kind: "date", code: date.code };
  } else cell.value = raw;
  next[ref] = cell;
  return next;
}

/** The date format of a formula that only adds days to (or takes them from) one date cell: "=C2+7", "=C2-1.5". */
function dateFormatOfDayShift(cells: Record<string, Cell>, formula: string): CellFormat | undefined {
  const m = /^=\s*\$?([A-Za-z]{1,3})\$?(\d+)(?:\s*[+-]\s*\d+(?:\.\d+)?)+\s*$/.exec(formula);
  const f = m ? cells[`${m[1]!.toUpperCase()}${m[2]}`]?.format : undefined;
  return f?.kind === "date" ? f : undefined;
}

/** The raw text the engine reads for a cell: its formula, else its value. */
export function rawText(cell: Cell | undefined): string {
  return cell ? (cell.formula ?? cell.value) : "";
}

/** The engine's cell map of a sheet (reference → raw text). */
export function cellMap(sheet: Sheet): Record<string, string> {
  const out: Record<string, string> = {};
  // for-in over the record: a big sheet's entries list would be built only to be thrown away.
  for (const ref in sheet.cells) out[ref] = rawText(sheet.cells[ref]!);
  return out;
}

// ---------------------------------------------------------------- projections

export interface SheetManifest {
  rows: number;
  cols: number;
  populatedCells: number;
  dataRange?: string;
  headers?: string[];
}

/** The active sheet's size, stored-cell count, data rectangle and header row, for an agent's context. */
export function buildManifest(wb: Workbook): SheetManifest {
  const sheet = wb.sheets[wb.active] ?? wb.sheets[0]!;
  const refs = Object.keys(sheet.cells);
  const m: SheetManifest = { rows: sheet.rows, cols: sheet.cols, populatedCells: refs.length };
  if (refs.length === 0) return m;
  let r0 = Infinity;
  let r1 = -1;
  let c0 = Infinity;
  let c1 = -1;
  for (const ref of refs) {
    const p = parseRef(ref);
    if (!p) continue;
    r0 = Math.min(r0, p.row);
    r1 = Math.max(r1, p.row);
    c0 = Math.min(c0, p.col);
    c1 = Math.max(c1, p.col);
  }
  if (r1 < 0) return m;
  m.dataRange = `${formatRef(c0, r0)}:${formatRef(c1, r1)}`;
  if (r0 === 0) {
    const headers: string[] = [];
    for (let c = c0; c <= c1; c++) headers.push(sheet.cells[`${indexToCol(c)}1`]?.value ?? "");
    if (headers.some((h) => h !== "")) m.headers = headers;
  }
  return m;
}

export function renderManifest(m: SheetManifest): string {
  const lines = ["# Active spreadsheet", `  dimensions:    ${m.rows} rows × ${m.cols} cols`, `  populatedCells: ${m.populatedCells}`];
  if (m.dataRange !== undefined) lines.push(`  dataRange:      ${m.dataRange}`);
  if (m.headers !== undefined) lines.push(`  headers:        ${JSON.stringify(m.headers)}`);
  return lines.join("\n");
}

/** A fresh conditional-rule id as the editor makes them. */
export function newCondRuleId(now: number = Date.now(), random: () => number = Math.random): string {
  let tail = "";
  for (let i = 0; i < 4; i++) tail += Math.floor(random() * 36).toString(36);
  return `cr-${now.toString(36)}-${tail}`;
}
