// The aim of a row or column delete: the sheet page, its tab and the span
// are frozen with a fingerprint of what the span holds (and the tab's size),
// and the approved delete runs only on that span as it was shown.

import { activeCanvas } from "../../canvas/active";
import { registerStagedDelete, type StagedResolver } from "../../agent/tools";
import type { StagedTarget } from "../../agent/tools/gate";
import { canonicalJson, hash53 } from "../../agent/tools/ledger";
import { colToIndex, formatRef, normalizeWorkbook, parseRef, type Sheet, type Workbook } from "../../workbook";
import { workbookOf } from "./adapter";
import { resolvePage, tabOf } from "./byReference";

type Axis = "row" | "col";

interface Span {
  at: number;
  count: number;
}

/** The span as the tool reads `at`: the by-reference tools take "3" or "row 3", the on-screen ones a number and bare letters. */
function spanOf(axis: Axis, input: Record<string, unknown>, strict: boolean): Span | null {
  const raw = String(input.at ?? "").trim();
  let at: number;
  if (axis === "row") {
    const n = strict ? Number(input.at) : Number(/\d+/.exec(raw)?.[0] ?? NaN);
    at = Number.isInteger(n) && n >= 1 ? n - 1 : -1;
  } else {
    const letters = (strict ? /^[A-Za-z]+$/ : /^[A-Za-z]+/).exec(raw)?.[0];
    at = letters ? colToIndex(letters.toUpperCase()) : -1;
  }
  if (at < 0) return null;
  const count = Number.isInteger(Number(input.count)) && Number(input.count) >= 1 ? Number(input.count) : strict ? 1 : Math.max(1, Math.trunc(Number(input.count) || 1));
  return { at, count };
}

const colName = (c: number) => formatRef(c, 0).replace(/\d+$/, "");
const spanText = (axis: Axis, s: Span) =>
  axis === "row"
    ? s.count === 1 ? `row ${s.at + 1}` : `rows ${s.at + 1}–${s.at + s.count}`
    : s.count === 1 ? `column ${colName(s.at)}` : `columns ${colName(s.at)}–${colName(s.at + s.count - 1)}`;

/** What the span holds, and the tab's size: a row moved in above it changes both. */
function imageOf(sheet: Sheet, axis: Axis, s: Span): string {
  const held: [string, unknown][] = [];
  for (const [ref, cell] of Object.entries(sheet.cells)) {
    const p = parseRef(ref);
    const k = p ? (axis === "row" ? p.row : p.col) : -1;
    if (k >= s.at && k < s.at + s.count) held.push([ref, cell]);
  }
  held.sort((a, b) => (a[0] < b[0] ? -1 : a[0] > b[0] ? 1 : 0));
  return hash53(canonicalJson({ rows: sheet.rows, cols: sheet.cols, held })).toString(36);
}

function frozen(axis: Axis, pageId: string, title: string, wb: Workbook, tab: number, s: Span): StagedTarget {
  const sheet = wb.sheets[tab]!;
  const tabs = wb.sheets.length > 1 ? ` of tab “${sheet.name}”` : "";
  return {
    site: "sheet span",
    target: { pageId, title, tab: sheet.name, axis, at: s.at, count: s.count },
    preImage: imageOf(sheet, axis, s),
    summary: `${spanText(axis, s)}${tabs} on “${title}”`,
  };
}

const CHANGED = (what: string) => `${what} changed while I was waiting for your answer, so nothing was deleted — ask again to delete it as it is now.`;

function recheckOn(staged: StagedTarget, wb: Workbook, axis: Axis): { tab: number } | { changed: string } {
  const t = staged.target;
  const tab = wb.sheets.findIndex((x) => x.name === t.tab);
  const s = { at: Number(t.at), count: Number(t.count) };
  const label = `${spanText(axis, s)} of “${String(t.title)}”`;
  if (tab < 0) return { changed: `the tab “${String(t.tab)}” of “${String(t.title)}” is no longer there, so nothing was deleted.` };
  if (imageOf(wb.sheets[tab]!, axis, s) !== staged.preImage) return { changed: CHANGED(label) };
  return { tab };
}

const refOf = (input: Record<string, unknown>) => (input.at === undefined ? "the rows or columns asked for" : `"${String(input.at)}"`);

/** The by-reference delete: any sheet page, named by `doc`. */
function byReference(axis: Axis): StagedResolver {
  return {
    site: "sheet span",
    refOf,
    async resolve(input) {
      const page = resolvePage(input.doc);
      if (typeof page === "string" || page.canvasType !== "sheet") return null;
      const wb = normalizeWorkbook(page.content);
      const tab = tabOf(wb, input.sheet);
      const s = spanOf(axis, input, false);
      if (typeof tab === "string" || !s) return null;
      return frozen(axis, page.id, page.title, wb, tab, s);
    },
    async recheck(staged, input) {
      const id = String(staged.target.pageId);
      const page = resolvePage(id);
      if (typeof page === "string" || page.id !== id) return { gone: String(staged.target.title ?? id) };
      const got = recheckOn(staged, normalizeWorkbook(page.content), axis);
      if ("changed" in got) return got;
      const s = { at: Number(staged.target.at), count: Number(staged.target.count) };
      const at = axis === "row" ? String(s.at + 1) : colName(s.at);
      return { input: { ...input, doc: id, sheet: got.tab, at, count: s.count } };
    },
  };
}

/** The on-screen delete acts on the active tab of the sheet on screen. */
function onScreen(axis: Axis): StagedResolver {
  const sheetOnScreen = () => {
    const a = activeCanvas();
    return a && a.kind === "sheet" ? a : null;
  };
  return {
    site: "sheet span",
    refOf,
    async resolve(input) {
      const a = sheetOnScreen();
      const s = spanOf(axis, input, true);
      if (!a || !s) return null;
      const wb = workbookOf(a.handle);
      const page = resolvePage(a.pageId);
      const title = typeof page === "string" ? "the sheet on screen" : page.title;
      return frozen(axis, a.pageId, title, wb, wb.active, s);
    },
    async recheck(staged, input) {
      const a = sheetOnScreen();
      const title = String(staged.target.title ?? "");
      if (!a || a.pageId !== staged.target.pageId) {
        const still = resolvePage(String(staged.target.pageId));
        if (typeof still === "string") return { gone: title };
        return { changed: `“${title}” is no longer the sheet on screen, so nothing was deleted — open it and ask again.` };
      }
      const wb = workbookOf(a.handle);
      const got = recheckOn(staged, wb, axis);
      if ("changed" in got) return got;
      if (got.tab !== wb.active) return { changed: `the tab “${String(staged.target.tab)}” is no longer the active one, so nothing was deleted — switch back and ask again.` };
      const s = { at: Number(staged.target.at), count: Number(staged.target.count) };
      const { sheet: _tab, ...rest } = input;
      return { input: { ...rest, at: axis === "row" ? s.at + 1 : colName(s.at), count: s.count } };
    },
  };
}

const sheetRowsDeleteResolver = byReference("row");
const sheetColsDeleteResolver = byReference("col");
const sheetRowsOnScreenDeleteResolver = onScreen("row");
const sheetColsOnScreenDeleteResolver = onScreen("col");

export function installSheetDeleteStaging(): void {
  registerStagedDelete("agent_tools_sheet_delete_rows_both", sheetRowsDeleteResolver);
  registerStagedDelete("agent_tools_sheet_delete_cols_both", sheetColsDeleteResolver);
  registerStagedDelete("agent_tools_canvas_context_sheet_delete_rows_both", sheetRowsOnScreenDeleteResolver);
  registerStagedDelete("agent_tools_canvas_context_sheet_delete_cols_both", sheetColsOnScreenDeleteResolver);
}
