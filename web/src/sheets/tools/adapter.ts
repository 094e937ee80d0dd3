// The open sheet as the agent reads it: tabs, the fence, shown values of the
// active tab (cached while nothing moves), and the five reads of the canvas
// context.

import type { CanvasAdapter, SearchMatch } from "../../canvas/tools";
import type { CanvasHandle } from "../../canvas/registry";
import { cellMap, evaluateSheet, normalizeWorkbook, parseRef, PENDING_DISPLAY, registryVersion, type Sheet, type Workbook } from "../../workbook";
import { registryOf, settleLimitMs, sheetScripts, SETTLE_ROUNDS } from "../scripts";

export interface SheetFence {
  seq: number;
  tab: number;
}

export const workbookOf = (h: CanvasHandle): Workbook => {
  const raw = h.getJson() as Workbook;
  return raw && Array.isArray(raw.sheets) ? raw : normalizeWorkbook(raw);
};
export const activeSheet = (wb: Workbook): Sheet => wb.sheets[wb.active] ?? wb.sheets[0]!;

export function getFence(h: CanvasHandle): SheetFence {
  const f = typeof h.getFence === "function" ? (h.getFence as () => { seq?: unknown; tab?: unknown })() : undefined;
  const wb = workbookOf(h);
  return { seq: typeof f?.seq === "number" ? f.seq : 0, tab: typeof f?.tab === "number" ? f.tab : wb.active };
}

export function getTabs(h: CanvasHandle): { names: string[]; active: number } {
  const wb = workbookOf(h);
  return { names: wb.sheets.map((s) => s.name), active: wb.active };
}

const cache = new WeakMap<object, { version: number; values: Record<string, string> }>();

/**
 * Reference → shown text of the active tab, with the workbook's LAMBDA names
 * and script functions in effect as the grid has them (a script result the
 * page's runtime already holds is answered from it), cached per cell map and
 * function registry while no result is pending.
 */
export function getEvaluated(h: CanvasHandle): Record<string, string> {
  const wb = workbookOf(h);
  const sheet = activeSheet(wb);
  const version = registryVersion({ definedNames: wb.definedNames, functions: wb.functions });
  const hit = cache.get(sheet.cells);
  if (hit && hit.version === version) return hit.values;
  const values = evaluateSheet(cellMap(sheet), { registry: registryOf(wb) });
  if (!Object.values(values).includes(PENDING_DISPLAY)) cache.set(sheet.cells, { version, values });
  return values;
}

/**
 * The shown values once the script results this tab asks for have come back,
 * so a tool that reads values never hands the model a "…" the grid is about
 * to replace.
 */
export async function settledEvaluated(h: CanvasHandle): Promise<Record<string, string>> {
  let values = getEvaluated(h);
  const wb = workbookOf(h);
  if (!wb.functions || !Object.keys(wb.functions).length) return values;
  const formulas = Object.values(activeSheet(wb).cells).filter((c) => !!c.formula).length;
  for (let round = 0; round < SETTLE_ROUNDS && Object.values(values).includes(PENDING_DISPLAY); round++) {
    await sheetScripts().whenSettled(settleLimitMs(formulas));
    values = getEvaluated(h);
  }
  return values;
}

/** The shown text of one cell: its evaluation for a formula, else its value. */
export function shownAt(h: CanvasHandle, ref: string): string {
  const cell = activeSheet(workbookOf(h)).cells[ref];
  if (!cell) return "";
  return cell.formula ? (getEvaluated(h)[ref] ?? "") : cell.value;
}

function cellText(h: CanvasHandle, ref: string): string {
  const cell = activeSheet(workbookOf(h)).cells[ref];
  if (!cell) return "";
  return cell.formula ? `${cell.formula} → ${getEvaluated(h)[ref] ?? ""}` : cell.value;
}

export function sheetOverview(h: CanvasHandle) {
  const s = activeSheet(workbookOf(h));
  const cells = Object.values(s.cells).filter((c) => c.value !== "" || c.formula);
  const formulas = cells.filter((c) => c.formula).length;
  const n = cells.length;
  const summary = n === 0 ? `empty sheet (${s.rows}×${s.cols})` : `${n} non-empty ${n === 1 ? "cell" : "cells"} in a ${s.rows}×${s.cols} grid${formulas ? `, ${formulas} with formulas` : ""}`;
  return { kind: "sheet", summary, detail: { rows: s.rows, cols: s.cols, cellCount: n, formulaCount: formulas } };
}

export function sheetCanvasAdapter(h: CanvasHandle): CanvasAdapter {
  return {
    getOverview: () => sheetOverview(h),
    getSelection: () => (h.hasSelection() ? { kind: "sheet-range", text: Array.from(String(h.getSelection() ?? "")).slice(0, 500).join("") } : null),
    search: (query) => {
      const q = query.toLowerCase();
      const s = activeSheet(workbookOf(h));
      const shown = getEvaluated(h);
      const out: Array<SearchMatch & { location: string }> = [];
      const refs = Object.keys(s.cells).sort((a, b) => {
        const pa = parseRef(a)!;
        const pb = parseRef(b)!;
        return pa.row - pb.row || pa.col - pb.col;
      });
      for (const ref of refs) {
        if (out.length >= 20) break;
        const c = s.cells[ref]!;
        const value = c.formula ? (shown[ref] ?? "") : c.value;
        if (!q || !(value.toLowerCase().includes(q) || (c.formula ?? "").toLowerCase().includes(q))) continue;
        out.push({ anchor: `cell:${ref}`, snippet: c.formula ? `${c.formula} → ${value}` : value, location: ref });
      }
      return out;
    },
    readAt: (anchor) => {
      const m = /^cell:([A-Za-z]+\d+)$/.exec(anchor.trim());
      return m ? cellText(h, m[1]!.toUpperCase()) : "";
    },
    readAll: () => h.getText(),
  };
}
