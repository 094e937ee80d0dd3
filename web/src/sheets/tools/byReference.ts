// The tools that rewrite any sheet page by reference, open or not: the
// stored workbook is changed through the page model and committed for the
// run, and an open editor is told to reload.

import { dispatchDomAction } from "../../core/actionBus";
import { addPack, commitPack, navigateTo, useWorkspaceStore } from "../../store/workspaceStore";
import { HOME_ID, type Page } from "../../store/schema";
import { activeCanvas } from "../../canvas/active";
import {
  applyStructuralEdit,
  cellMap,
  colToIndex,
  evaluateSheet,
  formatRef,
  normalizeWorkbook,
  parseRef,
  rangeRect,
  writeCell,
  type Sheet,
  type Workbook,
  isErrorString,
} from "../../workbook";
import { getTabs } from "./adapter";
import { sheetStaging } from "./gate";
import { registryOf } from "../scripts";

const json = (v: unknown) => JSON.stringify(v);

export interface ByRefRuntime {
  runId?: string;
}

export interface ByRefEnv {
  pages(): Page[];
  currentPageId(): string | null;
  commit(pageId: string, content: Workbook, runId?: string): boolean;
  create(title: string, content: Workbook, runId?: string): string | null;
  open(pageId: string): void;
  sleep(ms: number): Promise<void>;
}

let env: ByRefEnv = {
  pages: () => {
    const s = useWorkspaceStore.getState();
    return s.items.map((id) => s.packs[id]).filter((p): p is Page => !!p);
  },
  currentPageId: () => useWorkspaceStore.getState().currentPackId,
  commit: (pageId, content, runId) => {
    const v = commitPack(pageId, content, "agent-sheet", { runId });
    return v === "landed" || v === "noop";
  },
  create: (title, content, runId) => {
    const id = addPack("sheet", runId, undefined, title);
    if (!useWorkspaceStore.getState().packs[id]) return null;
    const v = commitPack(id, content, "agent-sheet", { parent: "none", created: true, runId });
    return v === "landed" || v === "noop" ? id : null;
  },
  open: navigateTo,
  sleep: (ms) => new Promise((r) => setTimeout(r, ms)),
};
export function setByRefEnv(patch: Partial<ByRefEnv>): ByRefEnv {
  const before = env;
  env = { ...env, ...patch };
  return before;
}

/** The page a `doc` reference names: an id, an exact title, "first", "last" or "current". */
export function resolvePage(ref: unknown): Page | string {
  const pages = env.pages().filter((p) => p.id !== HOME_ID);
  const r = typeof ref === "string" ? ref.trim() : "";
  if (!r || r.toLowerCase() === "current") {
    const id = env.currentPageId();
    return pages.find((p) => p.id === id) ?? "(no page is open)";
  }
  const sheets = pages.filter((p) => p.canvasType === "sheet");
  if (r.toLowerCase() === "first") return sheets[0] ?? "(no spreadsheet in this workspace)";
  if (r.toLowerCase() === "last") return sheets[sheets.length - 1] ?? "(no spreadsheet in this workspace)";
  const byId = pages.find((p) => p.id === r);
  if (byId) return byId;
  const byTitle = pages.filter((p) => p.title.trim().toLowerCase() === r.toLowerCase());
  if (byTitle.length === 1) return byTitle[0]!;
  return byTitle.length ? `(${byTitle.length} pages are titled "${r}" — pass the page id)` : `(no page "${r}")`;
}

export function tabOf(wb: Workbook, want: unknown): number | string {
  if (want === undefined || want === null || want === "") return wb.active;
  if (typeof want === "number") return Number.isInteger(want) && want >= 0 && want < wb.sheets.length ? want : `(no tab "${want}")`;
  const i = wb.sheets.findIndex((s) => s.name.toLowerCase() === String(want).trim().toLowerCase());
  return i >= 0 ? i : `(no tab "${String(want)}")`;
}

/** Cells of every tab that show an error, as "TAB!REF TEXT". */
export function formulaErrorSummary(wb: Workbook): string | null {
  const hits: string[] = [];
  for (const s of wb.sheets) {
    const shown = evaluateSheet(cellMap(s), { registry: registryOf(wb) });
    const refs = Object.keys(s.cells)
      .filter((ref) => s.cells[ref]!.formula && isErrorString(shown[ref] ?? ""))
      .sort((a, b) => {
        const pa = parseRef(a)!;
        const pb = parseRef(b)!;
        return pa.row - pb.row || pa.col - pb.col;
      });
    for (const ref of refs) hits.push(`${s.name}!${ref} ${shown[ref]}`);
  }
  if (!hits.length) return null;
  return `${hits.length} cell(s) evaluate to errors: ${hits.slice(0, 3).join(", ")}${hits.length > 3 ? ` and ${hits.length - 3} more` : ""} — fix the formula(s) or the references they point at`;
}

interface Target {
  page: Page;
  wb: Workbook;
  tab: number;
}

function target(input: Record<string, unknown>, rt: ByRefRuntime, op: string): Target | string {
  const page = resolvePage(input.doc);
  if (typeof page === "string") return page;
  if (page.canvasType !== "sheet") return "(target page is not a spreadsheet)";
  if (rt.runId) {
    const open = sheetStaging().openFor(rt.runId, page.id);
    if (open)
      return `(REFUSED: the ${op} of “${open.label}” was NOT applied — a change to “${open.label}” is already staged and is on screen awaiting the user’s yes/no, so nothing else from this turn may move that sheet until they answer. Anything else must WAIT: END YOUR TURN with one short line saying the change is waiting to be confirmed.)`;
  }
  const wb = normalizeWorkbook(page.content);
  const tab = tabOf(wb, input.sheet);
  if (typeof tab === "string") return tab;
  return { page, wb, tab };
}

function land(t: Target, sheet: Sheet, rt: ByRefRuntime, answer: Record<string, unknown>): string {
  const sheets = t.wb.sheets.slice();
  sheets[t.tab] = sheet;
  const next: Workbook = { ...t.wb, sheets };
  if (!env.commit(t.page.id, next, rt.runId)) return `(the write to “${t.page.title}” could not be saved — nothing changed)`;
  dispatchDomAction("halm:page-content-external", { pageId: t.page.id }, { broadcast: true });
  const summary = formulaErrorSummary(next);
  return json({ ok: true, ...answer, page: t.page.id, ...(summary ? { formulas: summary } : {}) });
}

const grow = (n: number | undefined, fallback: number) => (typeof n === "number" && n > 0 ? n : fallback);

export function setCells(input: Record<string, unknown>, rt: ByRefRuntime = {}): string {
  const t = target(input, rt, "set_cells");
  if (typeof t === "string") return t;
  const start = (typeof input.start === "string" && input.start.trim() ? input.start : "A1").trim().toUpperCase();
  const p = parseRef(start);
  if (!p || !/^[A-Z]+[1-9]\d*$/.test(start)) return '(start must be A1-notation, e.g. "B2")';
  const data = input.data;
  if (!Array.isArray(data) || !data.length || !data.every(Array.isArray)) return "(data must be a non-empty 2D array of rows)";
  // The sheet on screen is gated like an on-screen write.
  const a = activeCanvas();
  if (a && a.kind === "sheet" && a.pageId === t.page.id && !sheetStaging().autoMode()) {
    const sheet0 = t.wb.sheets[t.tab]!;
    const shown = evaluateSheet(cellMap(sheet0), { registry: registryOf(t.wb) });
    let occupied = 0;
    (data as unknown[][]).forEach((row, r) =>
      row.forEach((_, c) => {
        const ref = formatRef(p.col + c, p.row + r);
        if ((sheet0.cells[ref]?.formula ? shown[ref] : sheet0.cells[ref]?.value)?.trim()) occupied++;
      }),
    );
    if (occupied && getTabs(a.handle).active === t.tab)
      return `(REFUSED: ${occupied} cell(s) from ${start} already hold data on the sheet on screen — write there with agent_tools_canvas_context_sheet_set_data_both so the user is asked first)`;
  }
  const sheet = t.wb.sheets[t.tab]!;
  let cells = sheet.cells;
  let widest = 0;
  (data as unknown[][]).forEach((row, r) => {
    widest = Math.max(widest, row.length);
    row.forEach((v, c) => {
      if (v === null || v === undefined || v === "") return;
      cells = writeCell(cells, formatRef(p.col + c, p.row + r), typeof v === "string" ? v : String(v));
    });
  });
  const rows = Math.max(grow(sheet.rows, 50), p.row + data.length + 2);
  const cols = Math.max(grow(sheet.cols, 26), p.col + widest + 2);
  return land(t, { ...sheet, cells, rows, cols }, rt, { wrote: `${data.length} row(s) from ${start} on tab "${sheet.name}"` });
}

export function clearRangeByRef(input: Record<string, unknown>, rt: ByRefRuntime = {}): string {
  const t = target(input, rt, "clear_range");
  if (typeof t === "string") return t;
  const range = String(input.range ?? "").trim().toUpperCase();
  const rect = /^[A-Z]+[1-9]\d*(?::[A-Z]+[1-9]\d*)?$/.test(range) ? rangeRect(range) : null;
  if (!rect) return '(range must be A1 notation, e.g. "B2:D10" or "B2")';
  const sheet = t.wb.sheets[t.tab]!;
  const cells = { ...sheet.cells };
  let n = 0;
  const area = (rect.r1 - rect.r0 + 1) * (rect.c1 - rect.c0 + 1);
  // Walk whichever is smaller: the range or the stored cells.
  if (area <= Object.keys(cells).length) {
    for (let r = rect.r0; r <= rect.r1; r++)
      for (let c = rect.c0; c <= rect.c1; c++) {
        const ref = formatRef(c, r);
        if (cells[ref]) {
          delete cells[ref];
          n++;
        }
      }
  } else
    for (const ref of Object.keys(cells)) {
      const q = parseRef(ref);
      if (q && q.row >= rect.r0 && q.row <= rect.r1 && q.col >= rect.c0 && q.col <= rect.c1) {
        delete cells[ref];
        n++;
      }
    }
  return land(t, { ...sheet, cells }, rt, { cleared: `${n} cell(s) in ${range} on tab "${sheet.name}"` });
}

function structural(input: Record<string, unknown>, rt: ByRefRuntime, op: "insert" | "delete", axis: "row" | "col"): string {
  const tool = `${op}_${axis === "row" ? "rows" : "cols"}`;
  const t = target(input, rt, tool);
  if (typeof t === "string") return t;
  const sheet = t.wb.sheets[t.tab]!;
  const rawAt = String(input.at ?? "").trim();
  let at: number;
  if (axis === "row") {
    const digits = /\d+/.exec(rawAt)?.[0];
    at = digits ? Number(digits) - 1 : -1;
    if (at < 0) return "(at must be a 1-based row number, e.g. 3)";
  } else {
    const letters = /^[A-Za-z]+/.exec(rawAt)?.[0];
    at = letters ? colToIndex(letters) : -1;
    if (at < 0) return '(at must be a column letter, e.g. "B")';
  }
  const count = Math.max(1, Math.trunc(Number(input.count) || 1));
  const size = axis === "row" ? grow(sheet.rows, 50) : grow(sheet.cols, 26);
  const base: Sheet = { ...sheet, rows: grow(sheet.rows, 50), cols: grow(sheet.cols, 26) };
  let note: string | undefined;
  if (op === "insert" && at > size) {
    const asked = at;
    at = size;
    note =
      axis === "row"
        ? `row ${asked + 1} is past the end of this sheet, so the rows were added at row ${at + 1} instead`
        : `column ${formatRef(asked, 0).replace(/\d+$/, "")} is past the end of this sheet, so the columns were added at ${formatRef(at, 0).replace(/\d+$/, "")} instead`;
  }
  const next = applyStructuralEdit(base, { op, axis, at, count });
  const place = axis === "row" ? `row ${at + 1}` : formatRef(at, 0).replace(/\d+$/, "");
  const what =
    op === "insert"
      ? { inserted: `${count} blank ${axis === "row" ? "row(s)" : "column(s)"} at ${place} on tab "${sheet.name}"` }
      : { deleted: `${count} ${axis === "row" ? "row(s)" : "column(s)"} at ${place} on tab "${sheet.name}"` };
  return land(t, op === "delete" ? { ...next, rows: Math.max(1, next.rows), cols: Math.max(1, next.cols) } : next, rt, { ...what, ...(note ? { note } : {}) });
}

export const insertRows = (i: Record<string, unknown>, rt?: ByRefRuntime) => structural(i, rt ?? {}, "insert", "row");
export const insertCols = (i: Record<string, unknown>, rt?: ByRefRuntime) => structural(i, rt ?? {}, "insert", "col");
export const deleteRowsByRef = (i: Record<string, unknown>, rt?: ByRefRuntime) => structural(i, rt ?? {}, "delete", "row");
export const deleteColsByRef = (i: Record<string, unknown>, rt?: ByRefRuntime) => structural(i, rt ?? {}, "delete", "col");

export async function createSheet(input: Record<string, unknown>, rt: ByRefRuntime = {}): Promise<string> {
  const title = typeof input.title === "string" && input.title.trim() ? input.title.trim() : "Untitled Spreadsheet";
  const tabs: { name?: unknown; data?: unknown }[] = Array.isArray(input.sheets) ? (input.sheets as { name?: unknown; data?: unknown }[]) : Array.isArray(input.data) ? [{ data: input.data }] : [];
  if (!tabs.length) return "(create_sheet: provide `sheets` [{name, data}] or `data` (2D array of rows))";
  const a = activeCanvas();
  if (a && a.kind === "sheet") {
    const open = getTabs(a.handle).names;
    const clash = tabs.map((t) => (typeof t.name === "string" ? t.name.trim() : "")).find((n) => n && open.some((o) => o.toLowerCase() === n.toLowerCase()));
    if (clash)
      return json({
        error: `not created — a sheet named “${clash}” already exists in the spreadsheet that is open, so a new document is almost certainly not what was asked for.`,
        next: `Switch to “${clash}” with agent_tools_canvas_context_sheet_switch_tab_headed and read it; do not clear it without asking; or call again with another tab name.`,
        openSheets: open,
      });
  }
  const sheets: Sheet[] = tabs.map((t, i) => {
    const data = Array.isArray(t.data) ? (t.data as unknown[]).map((r) => (Array.isArray(r) ? r : [r])) : [];
    let cells: Sheet["cells"] = {};
    let widest = 0;
    data.forEach((row, r) => {
      widest = Math.max(widest, row.length);
      row.forEach((v, c) => {
        if (v === null || v === undefined || v === "") return;
        cells = writeCell(cells, formatRef(c, r), typeof v === "string" ? v : String(v));
      });
    });
    const name = typeof t.name === "string" && t.name.trim() ? t.name.trim() : `Sheet${i + 1}`;
    return { name, rows: Math.max(50, data.length + 5), cols: Math.max(26, widest + 2), cells };
  });
  const wb: Workbook = { sheets, active: 0 };
  const id = env.create(title, wb, rt.runId);
  if (!id) return `(create_sheet: the page could not be created — nothing was written)`;
  env.open(id);
  await env.sleep(140);
  return `Created spreadsheet "${title}" (${id}) with ${sheets.length} tab(s): ${sheets.map((s) => s.name).join(", ")}. Export with agent_tools_doc_export_both(format="xlsx").`;
}
