// The sheet editor's state without its view: the workbook with its active
// tab, the selection and the cell being edited, the revision counter, the
// page's undo history, and every change the keyboard, the menus and the page
// events make. A change computes the next sheet record from the current one;
// the workbook is saved once after the current task however many changes it
// held.

import {
  cellMap,
  editableText,
  emptySheet,
  evaluateSheet,
  formatRef,
  indexToCol,
  normalizeWorkbook,
  parseRef,
  rangeRect,
  rawText,
  rippleFormula,
  shiftFormula,
  shiftLayout,
  shownCell,
  writeCell,
  type Cell,
  type Sheet,
  type Workbook,
} from "../../workbook";
import { historyOf, pushUndo, resetHistory, stepBack, stepForward } from "../../canvas/undoCache";
import { mergeAt } from "./geometry";
import { cleanTabName, fillFromSeeds, hasHeaderRow, MAX_COL, MAX_ROW, nextSheetName, parseDelimited, sortOrder, SORT_MERGES_REFUSAL } from "./ops";
import type { Pos } from "./nav";
import { registryOf } from "../scripts";

export const NEW_ROWS = 200;
export const NEW_COLS = 26;
export const REPORT_CAP = 50;

// The revision of each page's sheet, kept beyond one mount of its editor.
const seqs = new Map<string, number>();
export const seqOf = (pageId: string) => seqs.get(pageId) ?? 0;

export interface Rect {
  r0: number;
  c0: number;
  r1: number;
  c1: number;
}

export interface WriteReport {
  errors: { ref: string; error: string; formula?: string }[];
  formulaResults: { ref: string; formula: string; value: string }[];
  errorsTruncated?: number;
  formulaResultsTruncated?: number;
}

export type SelectionPayload = { kind: "grid"; rows: string[][]; rect: string; tsv: string } | { kind: "text"; text: string } | { kind: "none" };

const ref = (r: number, c: number) => formatRef(c, r);
const posOf = (a1: string): Pos | null => {
  const p = parseRef(a1);
  return p && p.col >= 0 ? { r: p.row, c: p.col } : null;
};
const sameCells = (a: Record<string, Cell>, b: Record<string, Cell>) => a === b || JSON.stringify(a) === JSON.stringify(b);

/** A range text as a rectangle (a bare column "B" is the whole column). */
export function parseRange(text: string, rows: number): Rect | null {
  const t = text.trim().toUpperCase();
  if (/^[A-Z]+$/.test(t)) {
    const c = parseRef(`${t}1`)!.col;
    return { r0: 0, c0: c, r1: rows - 1, c1: c };
  }
  const r = rangeRect(t);
  if (!r || r.c0 < 0 || r.c1 >= MAX_COL || r.r1 >= MAX_ROW) return null;
  return r;
}

export class SheetModel {
  wb: Workbook;
  anchor: Pos = { r: 0, c: 0 };
  focus: Pos = { r: 0, c: 0 };
  entryCol: number | null = null;
  editing: { r: number; c: number; draft: string; original: string } | null = null;
  filters = new Map<number, Set<string>>();
  highlights = new Map<string, { score: number; why?: string }>();
  clip: { text: string; top: Pos; cells: (Cell | undefined)[][] } | null = null;
  /** The workbook this editor saved last (outside content equal to it is its own echo). */
  lastSaved: unknown = null;
  private savePending = false;
  private evalCache: { cells: Record<string, Cell>; shown: Record<string, string> } | null = null;
  private listeners = new Set<() => void>();

  constructor(
    readonly pageId: string,
    content: unknown,
    private readonly save: (wb: Workbook) => void,
  ) {
    this.wb = normalizeWorkbook(content);
    this.lastSaved = content;
    if (!seqs.has(pageId)) seqs.set(pageId, 0);
  }

  // ---- reading

  get sheet(): Sheet {
    return this.wb.sheets[this.wb.active]!;
  }
  get seq(): number {
    return seqOf(this.pageId);
  }
  fence() {
    return { seq: this.seq, tab: this.wb.active, surfaceId: this.pageId };
  }

  subscribe(f: () => void): () => void {
    this.listeners.add(f);
    return () => this.listeners.delete(f);
  }
  /** Script results settled: cells that showed "…" are evaluated again. */
  scriptsSettled(): void {
    this.evalCache = null;
    this.notify();
  }
  notify(): void {
    this.listeners.forEach((f) => f());
  }

  /** Reference → evaluated text of the active tab, kept while its cells are the same object. */
  evaluated(sheet: Sheet = this.sheet): Record<string, string> {
    if (this.evalCache?.cells === sheet.cells) return this.evalCache.shown;
    const shown = evaluateSheet(cellMap(sheet), { registry: registryOf(this.wb) });
    if (sheet === this.sheet) this.evalCache = { cells: sheet.cells, shown };
    return shown;
  }

  cell(r: number, c: number): Cell | undefined {
    return this.sheet.cells[ref(r, c)];
  }

  shown(r: number, c: number, sheet: Sheet = this.sheet) {
    const a1 = ref(r, c);
    return shownCell(this.evaluated(sheet)[a1] ?? "", sheet.cells[a1], sheet.condRules, c, r);
  }
  shownText(r: number, c: number): string {
    return this.shown(r, c).text;
  }

  selection(): Rect {
    return {
      r0: Math.min(this.anchor.r, this.focus.r),
      r1: Math.max(this.anchor.r, this.focus.r),
      c0: Math.min(this.anchor.c, this.focus.c),
      c1: Math.max(this.anchor.c, this.focus.c),
    };
  }

  rectText(rect: Rect): string {
    const lines: string[] = [];
    for (let r = rect.r0; r <= rect.r1; r++) {
      const row: string[] = [];
      for (let c = rect.c0; c <= rect.c1; c++) row.push(this.shownText(r, c));
      lines.push(row.join("\t"));
    }
    return lines.join("\n");
  }

  /** The active sheet's shown values, one tab-separated line per row with any value. */
  text(): string {
    const s = this.sheet;
    const rows = new Set<number>();
    for (const a1 of Object.keys(s.cells)) {
      const p = posOf(a1);
      if (p) rows.add(p.r);
    }
    const lines: string[] = [];
    for (const r of [...rows].sort((a, b) => a - b)) {
      const vals = Array.from({ length: s.cols }, (_, c) => this.shownText(r, c));
      if (vals.some((v) => v !== "")) lines.push(vals.join("\t"));
    }
    return lines.join("\n");
  }

  payload(): SelectionPayload {
    const rect = this.selection();
    if (rect.r0 !== rect.r1 || rect.c0 !== rect.c1) {
      const rows: string[][] = [];
      for (let r = rect.r0; r <= rect.r1; r++) rows.push(Array.from({ length: rect.c1 - rect.c0 + 1 }, (_, i) => this.shownText(r, rect.c0 + i)));
      return { kind: "grid", rows, rect: `${ref(rect.r0, rect.c0)}:${ref(rect.r1, rect.c1)}`, tsv: rows.map((r) => r.join("\t")).join("\n") };
    }
    const t = this.shownText(rect.r0, rect.c0);
    return t ? { kind: "text", text: t } : { kind: "none" };
  }

  columnContext(at: string, max = 12): { col: string; header?: string; values: string[] } | null {
    const p = posOf(at.toUpperCase()) ?? posOf(`${at.toUpperCase()}1`);
    if (!p) return null;
    const head = this.shownText(0, p.c);
    const header = head !== "" && !/^[-+]?(\d+(\.\d*)?|\.\d+)$/.test(head.trim()) ? head : undefined;
    const values: string[] = [];
    for (let r = header === undefined ? 0 : 1; r < this.sheet.rows && values.length < max; r++) {
      const v = this.shownText(r, p.c);
      if (v !== "") values.push(v);
    }
    return { col: indexToCol(p.c), ...(header !== undefined ? { header } : {}), values };
  }

  /** The bounding rectangle of the stored cells, or null when there are none. */
  dataRect(sheet: Sheet = this.sheet): Rect | null {
    let out: Rect | null = null;
    for (const a1 of Object.keys(sheet.cells)) {
      const p = posOf(a1);
      if (!p) continue;
      out = out ? { r0: Math.min(out.r0, p.r), c0: Math.min(out.c0, p.c), r1: Math.max(out.r1, p.r), c1: Math.max(out.c1, p.c) } : { r0: p.r, c0: p.c, r1: p.r, c1: p.c };
    }
    return out;
  }

  // ---- changing

  private scheduleSave(): void {
    if (this.savePending) return;
    this.savePending = true;
    queueMicrotask(() => {
      this.savePending = false;
      this.lastSaved = this.wb;
      this.save(this.wb);
    });
  }

  private replaceActive(next: Sheet): void {
    const sheets = this.wb.sheets.slice();
    sheets[this.wb.active] = next;
    this.wb = { ...this.wb, sheets };
  }

  /**
   * Makes `next` the active sheet: the revision rises when the cells changed,
   * the previous record goes on the undo stack (unless `history` is off, as
   * for the grid growing while scrolling), and the workbook is saved.
   */
  apply(next: Sheet, opts: { history?: boolean } = {}): void {
    const prev = this.sheet;
    if (next === prev) return;
    // A replaced cell map is a new revision (comparing the maps' contents would cost a whole pass).
    if (prev.cells !== next.cells) seqs.set(this.pageId, this.seq + 1);
    if (opts.history !== false) {
      const h = historyOf<Sheet>(this.pageId);
      if (h.undo[h.undo.length - 1] !== prev) pushUndo(this.pageId, prev);
      else h.redo.length = 0;
    }
    this.replaceActive(next);
    this.scheduleSave();
    this.notify();
  }

  /**
   * Replaces the workbook's custom functions (an absent map stays out of the
   * saved value). The cells did not change, so the revision and the undo
   * history stay as they are, but every formula is evaluated afresh.
   */
  setCustomFunctions(maps: { definedNames?: Record<string, string>; functions?: Workbook["functions"] }): void {
    const next: Workbook = { ...this.wb };
    delete next.definedNames;
    delete next.functions;
    if (maps.definedNames) next.definedNames = maps.definedNames;
    if (maps.functions) next.functions = maps.functions;
    this.wb = next;
    this.evalCache = null;
    this.scheduleSave();
    this.notify();
  }

  private stepHistory(op: "undo" | "redo"): boolean {
    const cur = this.sheet;
    const to = op === "undo" ? stepBack<Sheet>(this.pageId, cur) : stepForward<Sheet>(this.pageId, cur);
    if (!to) return false;
    this.editing = null;
    seqs.set(this.pageId, this.seq + 1);
    this.replaceActive(to);
    this.clampSelection();
    this.scheduleSave();
    this.notify();
    return true;
  }
  undo = () => this.stepHistory("undo");
  redo = () => this.stepHistory("redo");
  canUndo = () => historyOf<Sheet>(this.pageId).undo.length > 0;
  canRedo = () => historyOf<Sheet>(this.pageId).redo.length > 0;

  private clampSelection(): void {
    const clamp = (p: Pos) => ({ r: Math.min(p.r, this.sheet.rows - 1), c: Math.min(p.c, this.sheet.cols - 1) });
    this.anchor = clamp(this.anchor);
    this.focus = clamp(this.focus);
  }

  /**
   * New content for the page. From outside (`external`) on the same tab the
   * previous sheet becomes an undo step; a change of tab or a non-external
   * replacement starts the history afresh. The revision rises when cells differ.
   */
  setContent(content: unknown, opts: { external?: boolean } = {}): void {
    const next = normalizeWorkbook(content);
    const prev = this.sheet;
    const prevActive = this.wb.active;
    const nextSheet = next.sheets[next.active]!;
    if (!sameCells(prev.cells, nextSheet.cells)) seqs.set(this.pageId, this.seq + 1);
    if (opts.external && next.active === prevActive) {
      if (JSON.stringify(prev) !== JSON.stringify(nextSheet)) pushUndo(this.pageId, prev);
    } else {
      resetHistory(this.pageId);
      this.editing = null;
    }
    this.wb = next;
    this.lastSaved = content;
    this.clampSelection();
    this.notify();
  }

  // ---- cells

  /** The top-left cell of a merged area, else the cell itself. */
  target(r: number, c: number): Pos {
    const m = mergeAt(this.sheet.merges, r, c);
    return m ? { r: m.r, c: m.c } : { r, c };
  }

  private grownTo(sheet: Sheet, r: number, c: number): Sheet {
    if (r < sheet.rows && c < sheet.cols) return sheet;
    return { ...sheet, rows: Math.max(sheet.rows, r + 1), cols: Math.max(sheet.cols, c + 1) };
  }

  /** Writes raw text into cells (blank text deletes the cell) on one sheet record. */
  private writeAll(sheet: Sheet, writes: [Pos, string][]): Sheet {
    let cells = sheet.cells;
    let out = sheet;
    for (const [p, raw] of writes) {
      const t = this.target(p.r, p.c);
      out = this.grownTo(out, t.r, t.c);
      cells = writeCell(cells, ref(t.r, t.c), raw);
    }
    return { ...out, cells };
  }

  setCell(r: number, c: number, raw: string): void {
    const t = this.target(r, c);
    if (rawText(this.cell(t.r, t.c)) === raw) return;
    this.apply(this.writeAll(this.sheet, [[t, raw]]));
  }

  beginEdit(draft?: string): boolean {
    const t = this.target(this.focus.r, this.focus.c);
    const original = editableText(this.cell(t.r, t.c));
    this.editing = { r: t.r, c: t.c, draft: draft ?? original, original };
    this.notify();
    return true;
  }

  /** Ends the edit in progress by writing its draft; nothing happens when the text is unchanged. */
  commitEdit(): boolean {
    const e = this.editing;
    if (!e) return false;
    this.editing = null;
    if (e.draft !== e.original) this.setCell(e.r, e.c, e.draft);
    else this.notify();
    return true;
  }
  cancelEdit(): void {
    this.editing = null;
    this.notify();
  }

  /** Writes a block from a start cell; blank texts are skipped (the cell stays). */
  insertData(start: string, rows: readonly (readonly unknown[])[]): boolean {
    const p = posOf(start.toUpperCase());
    if (!p) return false;
    const writes: [Pos, string][] = [];
    rows.forEach((row, i) =>
      row.forEach((v, j) => {
        const t = v === null || v === undefined ? "" : String(v);
        if (t.trim() !== "") writes.push([{ r: p.r + i, c: p.c + j }, t]);
      }),
    );
    if (writes.length) this.apply(this.writeAll(this.sheet, writes));
    return true;
  }

  /** One cell, format and style kept; trimmed empty text deletes it. */
  setCellValueAt(at: string, text: string): boolean {
    const p = posOf(at.toUpperCase());
    if (!p) return false;
    this.setCell(p.r, p.c, text.trim() === "" ? "" : text);
    return true;
  }

  /** The sheet-write of an agent: every value trimmed, blank deletes; answers the write report. */
  writeBlock(start: Pos, data: readonly (readonly unknown[])[]): { report: WriteReport; rows: number } {
    const before = this.evaluated();
    const writes: [Pos, string][] = [];
    data.forEach((row, i) =>
      (Array.isArray(row) ? row : [row]).forEach((v, j) => {
        writes.push([{ r: start.r + i, c: start.c + j }, v === null || v === undefined ? "" : String(v).trim()]);
      }),
    );
    const seqBefore = this.seq;
    this.apply(this.writeAll(this.sheet, writes));
    if (this.seq === seqBefore) seqs.set(this.pageId, seqBefore + 1);
    const written = writes.map(([p]) => ref(this.target(p.r, p.c).r, this.target(p.r, p.c).c));
    return { report: this.report(before, written, (a1) => a1), rows: data.length };
  }

  /**
   * What a write did: for each written cell its error or its formula's value,
   * then every other cell that shows an error now and did not before (`oldRef`
   * maps a cell to where it stood before, for deletes). 50 per list.
   */
  report(before: Record<string, string>, written: string[], oldRef: (a1: string) => string | null): WriteReport {
    const after = this.evaluated();
    const errors: WriteReport["errors"] = [];
    const formulaResults: WriteReport["formulaResults"] = [];
    const seen = new Set<string>();
    for (const a1 of written) {
      if (seen.has(a1)) continue;
      seen.add(a1);
      const v = after[a1] ?? "";
      const f = this.sheet.cells[a1]?.formula;
      if (v.startsWith("#")) errors.push({ ref: a1, error: v, ...(f ? { formula: f } : {}) });
      else if (f) formulaResults.push({ ref: a1, formula: f, value: v });
    }
    for (const [a1, v] of Object.entries(after)) {
      if (seen.has(a1) || !v.startsWith("#")) continue;
      const was = oldRef(a1);
      if (was !== null && (before[was] ?? "").startsWith("#")) continue;
      const f = this.sheet.cells[a1]?.formula;
      errors.push({ ref: a1, error: v, ...(f ? { formula: f } : {}) });
    }
    const out: WriteReport = { errors: errors.slice(0, REPORT_CAP), formulaResults: formulaResults.slice(0, REPORT_CAP) };
    if (errors.length > REPORT_CAP) out.errorsTruncated = errors.length - REPORT_CAP;
    if (formulaResults.length > REPORT_CAP) out.formulaResultsTruncated = formulaResults.length - REPORT_CAP;
    return out;
  }

  clearAll(): void {
    this.apply({ ...this.sheet, cells: {} });
  }

  clearRect(rect: Rect): void {
    const cells = { ...this.sheet.cells };
    for (const a1 of Object.keys(cells)) {
      const p = posOf(a1);
      if (p && p.r >= rect.r0 && p.r <= rect.r1 && p.c >= rect.c0 && p.c <= rect.c1) delete cells[a1];
    }
    this.apply({ ...this.sheet, cells });
  }

  // ---- structure

  /** One row or column inserted or deleted at a 0-based index: cells move, formulas ripple, layout shifts. */
  structural(op: "insert" | "delete", axis: "row" | "col", at: number): void {
    const s = this.sheet;
    const cells: Record<string, Cell> = {};
    for (const [a1, cell] of Object.entries(s.cells)) {
      const p = posOf(a1);
      if (!p) continue;
      let { r, c } = p;
      const idx = axis === "row" ? r : c;
      if (op === "delete" && idx === at) continue;
      const moved = op === "insert" ? (idx >= at ? idx + 1 : idx) : idx > at ? idx - 1 : idx;
      if (axis === "row") r = moved;
      else c = moved;
      const next: Cell = cell.formula ? { ...cell, formula: rippleFormula(cell.formula, { op, axis, at }) } : cell;
      cells[ref(r, c)] = next;
    }
    const laid = shiftLayout({ ...s, cells }, { op, axis, at });
    const size = op === "insert" ? 1 : -1;
    this.apply(axis === "row" ? { ...laid, rows: Math.max(1, s.rows + size) } : { ...laid, cols: Math.max(1, s.cols + size) });
  }

  /** Deletes `count` rows or columns at `at`, one after another, with the report of what broke. */
  deleteMany(axis: "row" | "col", at: number, count: number): WriteReport {
    const before = this.evaluated();
    for (let i = 0; i < count; i++) this.structural("delete", axis, at);
    const back = (a1: string): string | null => {
      const p = posOf(a1);
      if (!p) return null;
      const idx = axis === "row" ? p.r : p.c;
      const old = idx >= at ? idx + count : idx;
      return axis === "row" ? ref(old, p.c) : ref(p.r, old);
    };
    return this.report(before, [], back);
  }

  /** Adds rows without an undo step (the grid growing while scrolling or moving past the end). */
  growRows(rows: number, history = false): void {
    if (rows <= this.sheet.rows) return;
    this.apply({ ...this.sheet, rows }, { history });
  }

  setColWidth(c: number, width: number): void {
    const colWidths = { ...(this.sheet.colWidths ?? {}), [String(c)]: Math.max(32, Math.round(width)) };
    this.apply({ ...this.sheet, colWidths });
  }

  // ---- sort and fill

  sortBy(c: number, dir: "asc" | "desc"): string | null {
    const s = this.sheet;
    if (s.merges?.length) return SORT_MERGES_REFUSAL;
    const data = this.dataRect();
    if (!data) return null;
    const firstRow = Array.from({ length: data.c1 + 1 }, (_, k) => this.shownText(0, k));
    const start = hasHeaderRow(firstRow) ? 1 : 0;
    const last = data.r1;
    if (last <= start) return null;
    const rowsIdx = Array.from({ length: last - start + 1 }, (_, i) => start + i);
    const order = sortOrder(rowsIdx.map((r) => this.shownText(r, c)), dir);
    const cells: Record<string, Cell> = {};
    for (const [a1, cell] of Object.entries(s.cells)) {
      const p = posOf(a1);
      if (p && (p.r < start || p.r > last)) cells[a1] = cell;
    }
    order.forEach((from, i) => {
      const src = rowsIdx[from];
      const dst = start + i;
      for (const [a1, cell] of Object.entries(s.cells)) {
        const p = posOf(a1);
        if (!p || p.r !== src) continue;
        cells[ref(dst, p.c)] = cell.formula ? { ...cell, formula: shiftFormula(cell.formula, 0, dst - src) } : cell;
      }
    });
    this.apply({ ...s, cells });
    return null;
  }

  /** Fills from the selection to a target rectangle reaching further down or right. */
  fill(sel: Rect, to: Pos): void {
    const dRows = to.r - sel.r1;
    const dCols = to.c - sel.c1;
    if (dRows <= 0 && dCols <= 0) return;
    const down = dCols > dRows ? false : true;
    const s = this.sheet;
    const writes = new Map<string, Cell | undefined>();
    if (down) {
      for (let c = sel.c0; c <= sel.c1; c++) {
        const seeds = Array.from({ length: sel.r1 - sel.r0 + 1 }, (_, i) => s.cells[ref(sel.r0 + i, c)]);
        fillFromSeeds(seeds, dRows, shiftFormula, "down").forEach((cell, i) => writes.set(ref(sel.r1 + 1 + i, c), cell as Cell | undefined));
      }
    } else {
      for (let r = sel.r0; r <= sel.r1; r++) {
        const seeds = Array.from({ length: sel.c1 - sel.c0 + 1 }, (_, i) => s.cells[ref(r, sel.c0 + i)]);
        fillFromSeeds(seeds, dCols, shiftFormula, "right").forEach((cell, i) => writes.set(ref(r, sel.c1 + 1 + i), cell as Cell | undefined));
      }
    }
    const cells = { ...s.cells };
    for (const [a1, cell] of writes) {
      if (cell) cells[a1] = cell;
      else delete cells[a1];
    }
    const far = down ? { r: sel.r1 + dRows, c: sel.c1 } : { r: sel.r1, c: sel.c1 + dCols };
    this.apply(this.grownTo({ ...s, cells }, far.r, far.c));
    this.anchor = { r: sel.r0, c: sel.c0 };
    this.focus = far;
  }

  /** Ctrl+D: the first selected row is the seed of the rows below it. */
  fillDown(): boolean {
    const sel = this.selection();
    if (sel.r1 - sel.r0 < 1) return false;
    const s = this.sheet;
    const cells = { ...s.cells };
    for (let c = sel.c0; c <= sel.c1; c++) {
      const seed = s.cells[ref(sel.r0, c)];
      fillFromSeeds([seed], sel.r1 - sel.r0, shiftFormula, "down").forEach((cell, i) => {
        const a1 = ref(sel.r0 + 1 + i, c);
        if (cell) cells[a1] = cell as Cell;
        else delete cells[a1];
      });
    }
    this.apply({ ...s, cells });
    return true;
  }

  // ---- clipboard

  copy(): string {
    const rect = this.selection();
    const text = this.rectText(rect);
    const cells: (Cell | undefined)[][] = [];
    for (let r = rect.r0; r <= rect.r1; r++) {
      const row: (Cell | undefined)[] = [];
      for (let c = rect.c0; c <= rect.c1; c++) row.push(this.sheet.cells[ref(r, c)]);
      cells.push(row);
    }
    this.clip = { text, top: { r: rect.r0, c: rect.c0 }, cells };
    return text;
  }

  /**
   * Pastes at the focus: the remembered cells when the clipboard holds the
   * text copied from this grid (formulas shifted, format and style kept),
   * else the text as values. Answers a refusal text, or null.
   */
  paste(text: string): string | null {
    const at = this.focus;
    const clip = this.clip;
    if (clip && text === clip.text) {
      const h = clip.cells.length;
      const w = clip.cells[0]?.length ?? 0;
      if (at.r + h > MAX_ROW || at.c + w > MAX_COL) return "Can't paste there — it would run past the sheet's last row or column.";
      const dr = at.r - clip.top.r;
      const dc = at.c - clip.top.c;
      const s = this.grownTo(this.sheet, at.r + h - 1, at.c + w - 1);
      const cells = { ...s.cells };
      clip.cells.forEach((row, i) =>
        row.forEach((cell, j) => {
          const a1 = ref(at.r + i, at.c + j);
          if (!cell || (cell.value === "" && !cell.formula && !cell.format && !cell.style)) delete cells[a1];
          else cells[a1] = cell.formula ? { ...cell, formula: shiftFormula(cell.formula, dc, dr) } : { ...cell };
        }),
      );
      this.apply({ ...s, cells });
      return null;
    }
    const rows = parseDelimited(text);
    const w = Math.max(...rows.map((r) => r.length));
    if (at.r + rows.length > MAX_ROW || at.c + w > MAX_COL) return "Can't paste there — it would run past the sheet's last row or column.";
    const writes: [Pos, string][] = [];
    rows.forEach((row, i) => row.forEach((v, j) => writes.push([{ r: at.r + i, c: at.c + j }, v])));
    this.apply(this.writeAll(this.sheet, writes));
    return null;
  }

  // ---- style and format

  /** Sets a style key on every selected cell, or removes it when `value` is undefined. */
  setStyle(rect: Rect, key: string, value: unknown): void {
    const cells = { ...this.sheet.cells };
    for (let r = rect.r0; r <= rect.r1; r++)
      for (let c = rect.c0; c <= rect.c1; c++) {
        const a1 = ref(r, c);
        const old = cells[a1] ?? { value: "" };
        const style: Record<string, unknown> = { ...(old.style ?? {}) };
        if (value === undefined || value === false || value === null || value === "") delete style[key];
        else style[key] = value;
        const next: Cell = { ...old };
        if (Object.values(style).some(Boolean)) next.style = style as Cell["style"];
        else delete next.style;
        if (next.value === "" && !next.formula && !next.style && !next.format && !next.link) delete cells[a1];
        else cells[a1] = next;
      }
    this.apply({ ...this.sheet, cells });
  }

  allHave(rect: Rect, key: string): boolean {
    for (let r = rect.r0; r <= rect.r1; r++)
      for (let c = rect.c0; c <= rect.c1; c++) {
        const st = this.sheet.cells[ref(r, c)]?.style as Record<string, unknown> | undefined;
        if (!st?.[key]) return false;
      }
    return true;
  }

  setFormat(rect: Rect, make: (cell: Cell | undefined) => Cell | undefined): void {
    const cells = { ...this.sheet.cells };
    for (let r = rect.r0; r <= rect.r1; r++)
      for (let c = rect.c0; c <= rect.c1; c++) {
        const a1 = ref(r, c);
        const next = make(cells[a1]);
        if (next) cells[a1] = next;
        else delete cells[a1];
      }
    this.apply({ ...this.sheet, cells });
  }

  // ---- tabs

  tabNames(): string[] {
    return this.wb.sheets.map((s) => s.name);
  }

  switchTab(i: number): void {
    if (i === this.wb.active || i < 0 || i >= this.wb.sheets.length) return;
    this.editing = null;
    resetHistory(this.pageId);
    this.wb = { ...this.wb, active: i };
    seqs.set(this.pageId, this.seq + 1);
    this.anchor = { r: 0, c: 0 };
    this.focus = { r: 0, c: 0 };
    this.filters.clear();
    this.scheduleSave();
    this.notify();
  }

  addTab(): string {
    const name = nextSheetName(this.tabNames());
    this.wb = { ...this.wb, sheets: [...this.wb.sheets, emptySheet(name, NEW_ROWS, NEW_COLS)] };
    this.switchTab(this.wb.sheets.length - 1);
    return name;
  }

  renameTab(i: number, raw: string): string | null {
    const name = cleanTabName(raw);
    if (!name || !this.wb.sheets[i]) return null;
    const sheets = this.wb.sheets.slice();
    sheets[i] = { ...sheets[i]!, name };
    this.wb = { ...this.wb, sheets };
    this.scheduleSave();
    this.notify();
    return name;
  }

  deleteTab(i: number): boolean {
    if (this.wb.sheets.length <= 1 || !this.wb.sheets[i]) return false;
    if (i === this.wb.active) this.switchTab(i === 0 ? 1 : i - 1);
    const active = this.wb.active > i ? this.wb.active - 1 : this.wb.active;
    this.wb = { ...this.wb, sheets: this.wb.sheets.filter((_, k) => k !== i), active };
    this.scheduleSave();
    this.notify();
    return true;
  }
}
