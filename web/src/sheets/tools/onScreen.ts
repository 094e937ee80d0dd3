// The tools that act on the sheet on screen. Writes pass the binding checks
// (the run's page, the page it read, the fence it read at) and, over cells
// that hold data, the overwrite gate; every answer is a JSON text.

import { dispatchDomAction, type Outcome } from "../../core/actionBus";
import { activeCanvas, type ActiveCanvas } from "../../canvas/active";
import { useWorkspaceStore } from "../../store/workspaceStore";
import { PLAN_OPEN_NEXT, planOpenError, sheetReadOf } from "../../canvas/tools";
import { areaLogger } from "../../core/diagnostics/areaLogger";
import { colToIndex, FUNCTION_NAMES, knownNames, listFunctions, parseRef, rangeRect, formatRef, rawText, defineFunction, type Workbook } from "../../workbook";
import { activeSheet, getEvaluated, getFence, getTabs, shownAt, workbookOf, type SheetFence } from "./adapter";
import { footprint, preImageHash, sheetStaging, writeNeedsAsking, type SheetStaging, type StagedAct } from "./gate";

export interface SheetToolEnv {
  active(): ActiveCanvas | null;
  dispatch(name: string, detail: unknown): Outcome;
  sleep(ms: number): Promise<void>;
  now(): number;
  theme(): "light" | "dark";
}

let env: SheetToolEnv = {
  active: activeCanvas,
  dispatch: dispatchDomAction,
  sleep: (ms) => new Promise((r) => setTimeout(r, ms)),
  now: () => Date.now(),
  theme: () => (typeof document !== "undefined" && document.documentElement.dataset.theme === "dark" ? "dark" : "light"),
};
export function setSheetToolEnv(patch: Partial<SheetToolEnv>): SheetToolEnv {
  const before = env;
  env = { ...env, ...patch };
  return before;
}

export interface SheetRuntime {
  runId?: string;
  binding?: { pageId?: string | null; title?: string | null } | null;
  gate?: unknown;
}

const json = (v: unknown) => JSON.stringify(v);
const NO_CANVAS = json({ error: "no active canvas" });

// The page and fence each run last read the sheet at.
const reads = new Map<string, { pageId: string; fence: SheetFence }>();

function sheetOnScreen(): ActiveCanvas | null {
  const a = env.active();
  return a && a.kind === "sheet" ? a : null;
}

function noteRead(rt: SheetRuntime, a: ActiveCanvas): void {
  if (rt.runId) reads.set(rt.runId, { pageId: a.pageId, fence: getFence(a.handle) });
}
export const forgetSheetRead = (runId: string) => reads.delete(runId);

function lastRead(rt: SheetRuntime): { pageId: string; fence?: SheetFence } | undefined {
  if (!rt.runId) return undefined;
  const own = reads.get(rt.runId);
  if (own) return own;
  const generic = sheetReadOf(rt.runId);
  return generic ? { pageId: generic.pageId, fence: generic.fence as SheetFence | undefined } : undefined;
}

/** A `sheet` argument naming another tab than the active one is refused before anything else. */
export function inactiveTabRefusal(a: ActiveCanvas, input: Record<string, unknown>): string | null {
  const want = input.sheet;
  if (want === undefined || want === null || want === "") return null;
  const { names, active } = getTabs(a.handle);
  let i: number;
  if (typeof want === "number") i = Number.isInteger(want) && want >= 0 && want < names.length ? want : -1;
  else i = names.findIndex((n) => n.toLowerCase() === String(want).trim().toLowerCase());
  if (i < 0) return json({ error: `not done — there is no sheet “${String(want)}”. This spreadsheet has: ${names.join(", ")}.`, activeSheet: names[active], sheets: names });
  if (i === active) return null;
  return json({
    error: `not done — this tool acts on the ACTIVE sheet, which is “${names[active]}”, not “${names[i]}”.`,
    next: `Call agent_tools_canvas_context_sheet_switch_tab_headed with name "${names[i]}" first, re-read that sheet, then repeat this call without a sheet argument.`,
    activeSheet: names[active],
    sheets: names,
  });
}

const log = areaLogger("sheet-tools");

/** A write that did not go out is logged with why, so a run's refusals can be read back. */
function refuse(verdict: "off-binding" | "cross-surface" | "plan-open", what: string, rt: SheetRuntime, a: ActiveCanvas, answer: string): { refused: string } {
  log.info(`refuse ${what} verdict=${verdict} run=${rt.runId ?? "-"} page=${a.pageId}`);
  return { refused: answer };
}

/** Binding steps 1, 2 and 4: the fence the write carries, or the refusal. */
function bindingCheck(rt: SheetRuntime, a: ActiveCanvas, what: string, joinsStaging = false): { fence: SheetFence } | { refused: string } {
  const bound = rt.binding?.pageId;
  if (bound && bound !== a.pageId) {
    const label = rt.binding?.title || bound;
    return refuse(
      "off-binding",
      what,
      rt,
      a,
      json({
        error: `Refused: this belongs on “${label}”, which is not the page on screen. I did not write into the page that happens to be open. Use the by-reference tool with doc="${bound}" to write to it directly, or open “${label}” first.`,
      }),
    );
  }
  const read = lastRead(rt);
  if (read && read.pageId !== a.pageId)
    return refuse(
      "cross-surface",
      what,
      rt,
      a,
      json({ error: "Refused: the sheet you read is no longer open — you switched to a different sheet/pack since preparing this write. Re-read the current sheet and retry." }),
    );
  const open = rt.runId ? sheetStaging().openFor(rt.runId, a.pageId) : null;
  if (open && !joinsStaging) return refuse("plan-open", what, rt, a, json({ error: planOpenError(what, open.label), next: PLAN_OPEN_NEXT }));
  return { fence: read?.fence ?? getFence(a.handle) };
}

/** A page-event outcome as the tool's answer. */
function answerOf(out: Outcome, event: string, ok: Record<string, unknown>): string {
  switch (out.kind) {
    case "acted":
      return json({ ...ok, ...(out.receipt && typeof out.receipt === "object" ? (out.receipt as object) : {}) });
    case "tell":
      return json({ ...ok, note: out.msg });
    case "ask":
      return json({ error: `needs user input first: ${out.msg}` });
    case "error":
      return json({ error: out.msg });
    case "noop":
      return json({ error: out.reason });
    case "unhandled":
      return json({ error: `nothing on screen handles ${event} — the target canvas is not open; navigate there first` });
  }
}

function afterWrite(rt: SheetRuntime, a: ActiveCanvas, out: Outcome): void {
  if (out.kind === "acted") noteRead(rt, a);
}

const isA1 = (s: string) => /^[A-Z]+[1-9]\d*$/.test(s);
const asText = (v: unknown): string => (v === null || v === undefined ? "" : typeof v === "string" ? v : String(v));

/** Data as rows of texts: a flat list is one column. */
function rowsOf(data: unknown): string[][] | null {
  if (!Array.isArray(data) || data.length === 0) return null;
  return data.map((row) => (Array.isArray(row) ? row.map(asText) : [asText(row)]));
}

// ---------------------------------------------------------------- reads

export function getRange(input: Record<string, unknown>, rt: SheetRuntime = {}): string {
  const a = sheetOnScreen();
  if (!a) return NO_CANVAS;
  const refused = inactiveTabRefusal(a, input);
  if (refused) return refused;
  const range = String(input.range ?? "").trim().toUpperCase();
  const mode = input.mode === "formulas" ? "formulas" : "values";
  noteRead(rt, a);
  const sheet = activeSheet(workbookOf(a.handle));
  if (isA1(range)) {
    const c = sheet.cells[range];
    const content = c ? (mode === "formulas" && c.formula ? c.formula : c.formula ? (getEvaluated(a.handle)[range] ?? "") : c.value) : "";
    return json({ range, mode, content });
  }
  const rect = /^[A-Z]+\d+:[A-Z]+\d+$/.test(range) ? rangeRect(range) : null;
  if (!rect) return json({ error: `invalid range "${String(input.range ?? "")}" (expected like A1:C10)` });
  const rows = rect.r1 - rect.r0 + 1;
  const cols = rect.c1 - rect.c0 + 1;
  if (rows * cols > 5000) return json({ error: `range too large (${rows}×${cols}=${rows * cols} cells, max 5000)` });
  const shown = getEvaluated(a.handle);
  const values: (string | number)[][] = [];
  for (let r = rect.r0; r <= rect.r1; r++) {
    const line: (string | number)[] = [];
    for (let c = rect.c0; c <= rect.c1; c++) {
      const ref = formatRef(c, r);
      const cell = sheet.cells[ref];
      const v = !cell ? "" : mode === "formulas" && cell.formula ? cell.formula : cell.formula ? (shown[ref] ?? "") : cell.value;
      line.push(v !== "" && /^-?(?:\d+\.?\d*|\.\d+)(?:[eE][+-]?\d+)?$/.test(v) ? Number(v) : v);
    }
    values.push(line);
  }
  return json({ range, mode, rows, cols, values });
}

export function getFormula(input: Record<string, unknown>, rt: SheetRuntime = {}): string {
  const a = sheetOnScreen();
  if (!a) return NO_CANVAS;
  const refused = inactiveTabRefusal(a, input);
  if (refused) return refused;
  const cell = String(input.cell ?? "").trim().toUpperCase();
  if (!isA1(cell)) return json({ error: `invalid cell "${String(input.cell ?? "")}" (expected like B7)` });
  noteRead(rt, a);
  const c = activeSheet(workbookOf(a.handle)).cells[cell];
  return json({ cell, formula: c?.formula ?? "", value: shownAt(a.handle, cell) });
}

export function listSheetFunctions(): string {
  const a = sheetOnScreen();
  const wb: Workbook | null = a ? workbookOf(a.handle) : null;
  const maps = { definedNames: wb?.definedNames, functions: wb?.functions };
  return json({ builtins: FUNCTION_NAMES, custom: listFunctions(maps), known: knownNames(maps) });
}

// ---------------------------------------------------------------- writes

export const SET_DATA = "agent_tools_canvas_context_sheet_set_data_both";

export async function setData(input: Record<string, unknown>, rt: SheetRuntime = {}): Promise<string> {
  const a = sheetOnScreen();
  if (!a) return NO_CANVAS;
  const refused = inactiveTabRefusal(a, input);
  if (refused) return refused;
  const start = (typeof input.start === "string" && input.start.trim() ? input.start : "A1").trim().toUpperCase();
  if (!isA1(start)) return json({ error: 'start must be A1-notation, e.g. "A1"' });
  const data = rowsOf(input.data);
  if (!data) return json({ error: "data must be a non-empty array (1D for a column, or 2D rows)" });
  const check = bindingCheck(rt, a, "halm:sheet-write", true);
  if ("refused" in check) return check.refused;
  const fp = footprint(start, data, (ref) => shownAt(a.handle, ref));
  const write = (fence: SheetFence) => env.dispatch("halm:sheet-write", { start, data, baseSeq: fence.seq, tab: fence.tab });
  const okPayload = { ok: true, wrote: `${fp.rows}×${fp.cols} cells starting at ${start}` };
  const staging = sheetStaging();
  const planOpen = rt.runId ? staging.openFor(rt.runId, a.pageId) : null;
  if (writeNeedsAsking(fp.occupied) || planOpen) {
    if (staging.autoMode() && !planOpen) {
      const out = write(check.fence);
      afterWrite(rt, a, out);
      return answerOf(out, "halm:sheet-write", { ...okPayload, gate: "auto mode is on — the user opted out of confirmations" });
    }
    if (staging.autonomous(rt) && !planOpen)
      return json({
        error: `Refused: ${fp.range} already has data and this run has no one to ask. Nothing was written. Put the new table on a NEW sheet (create one, then write to it), or say explicitly which cells to replace.`,
      });
    const sheet = activeSheet(workbookOf(a.handle));
    const rawAt = (ref: string) => rawText(sheet.cells[ref]);
    const stored = fp.refs.filter((r) => rawAt(r) !== "").length;
    const removes = fp.refs.filter((r, i) => {
      const p = parseRef(start)!;
      const q = parseRef(r)!;
      void i;
      return rawAt(r) !== "" && (data[q.row - p.row]?.[q.col - p.col] ?? "") === "";
    }).length;
    const fence = check.fence;
    const act: StagedAct = {
      ...actOn(rt, a, fence, fp.range),
      kind: "sheet.set_data",
      tool: SET_DATA,
      preImage: { hash: preImageHash(fp.refs, rawAt), summary: stored ? `${stored} cell(s) in ${fp.range}` : `nothing in ${fp.range}` },
      args: { start, data, rows: fp.rows, cols: fp.cols },
      removes,
      range: fp.range,
      occupied: fp.occupied,
      apply: (at) => {
        const out = write({ ...fence, seq: at.seq, tab: at.tab });
        afterWrite(rt, a, out);
        return out.kind === "acted" ? getFence(a.handle).seq : null;
      },
    };
    return stagedAnswer(fp.range, rt.runId ? staging.stage(act) : { failed: true });
  }
  const out = write(check.fence);
  afterWrite(rt, a, out);
  return answerOf(out, "halm:sheet-write", { ...okPayload, ...(fp.occupied === 0 ? { gate: `no occupied cells in ${fp.range} — recoverable write` } : {}) });
}

/** What every act staged on the sheet on screen carries: who staged it, on which page, tab and revision. */
function actOn(rt: SheetRuntime, a: ActiveCanvas, fence: SheetFence, range: string): Pick<StagedAct, "runId" | "stagedAt" | "binding" | "detail" | "sheetIndex" | "fence"> {
  // The question names the page as the user knows it, never by its id.
  const label = rt.binding?.pageId === a.pageId && rt.binding?.title ? rt.binding.title : useWorkspaceStore.getState().packs[a.pageId]?.title?.trim() || "this sheet";
  return { runId: rt.runId ?? "", stagedAt: env.now(), binding: { pageId: a.pageId, label }, detail: `${range} on “${label}”`, sheetIndex: workbookOf(a.handle).active, fence };
}

/** What a write the gate staged (or could not stage) answers. */
function stagedAnswer(range: string, staged: ReturnType<SheetStaging["stage"]>): string {
  if ("staged" in staged)
    return json({
      staged: `not written yet — ${range} already holds data, so this write is act ${staged.staged} of a change the user is being asked to confirm on screen`,
      next: "Continue issuing the writes this change needs with the same tool; they join the same question. Do not clear, create another sheet or repeat this write.",
      while_this_is_open: "Every other write to this sheet is refused until the user answers.",
      read_after_stage: "Reads return the sheet as it is now, before the staged writes.",
      when_done: "End the turn with one short line saying the change awaits the user's confirmation.",
    });
  if ("closed" in staged)
    return json({ error: `not written — ${range} was part of a change the user was asked about, and that question is no longer open, so this run can no longer add to it`, next: "STOP. Tell the user in one line what was not written." });
  return json({ error: `not written — ${range} already holds data and this run can no longer ask the user about it`, next: "STOP. Tell the user in one line what was not written." });
}

/** The rectangle of the active tab that holds every cell showing a value, and how many do. */
function occupiedRect(a: ActiveCanvas): { range: string; occupied: number; refs: string[] } {
  const sheet = activeSheet(workbookOf(a.handle));
  const refs = Object.keys(sheet.cells).filter((ref) => shownAt(a.handle, ref).trim() !== "");
  if (!refs.length) return { range: `A1:${formatRef(Math.max(0, sheet.cols - 1), Math.max(0, sheet.rows - 1))}`, occupied: 0, refs };
  let r0 = Infinity, c0 = Infinity, r1 = -1, c1 = -1;
  for (const ref of refs) {
    const p = parseRef(ref)!;
    r0 = Math.min(r0, p.row);
    c0 = Math.min(c0, p.col);
    r1 = Math.max(r1, p.row);
    c1 = Math.max(c1, p.col);
  }
  const start = formatRef(c0, r0);
  const end = formatRef(c1, r1);
  return { range: start === end ? start : `${start}:${end}`, occupied: refs.length, refs };
}

export const CLEARED_SHEET = "sheet (undo to restore)";

/**
 * The overwrite gate of a whole-sheet clear: null lets the clear go out (with
 * the gate's note), anything else is the tool's answer — declined, or staged
 * as a question whose yes sends the clear against the fence read now.
 */
function clearGate(a: ActiveCanvas, rt: SheetRuntime): { go: { fence: SheetFence; note: string } } | { answer: string } {
  const check = bindingCheck(rt, a, "halm:sheet-op (clear)");
  if ("refused" in check) return { answer: check.refused };
  const area = occupiedRect(a);
  if (area.occupied === 0) return { go: { fence: check.fence, note: `no occupied cells in ${area.range} — recoverable write` } };
  const staging = sheetStaging();
  if (staging.autoMode()) return { go: { fence: check.fence, note: "auto mode is on — the user opted out of confirmations" } };
  if (staging.autonomous(rt))
    return {
      answer: json({
        error: `Refused: ${area.range} already has data and this run has no one to ask. Nothing was written. Put the new table on a NEW sheet (create one, then write to it), or say explicitly which cells to replace.`,
      }),
    };
  const sheet = activeSheet(workbookOf(a.handle));
  const rawAt = (ref: string) => rawText(sheet.cells[ref]);
  const act: StagedAct = {
    ...actOn(rt, a, check.fence, area.range),
    kind: "sheet.clear",
    tool: SHEET_CLEAR,
    preImage: { hash: preImageHash(area.refs, rawAt), summary: `${area.occupied} cell(s) in ${area.range}` },
    args: { start: area.range.split(":")[0]!, data: [], rows: 0, cols: 0 },
    removes: area.occupied,
    range: area.range,
    occupied: area.occupied,
    apply: (at) => {
      const out = env.dispatch("halm:sheet-op", { op: "clear", baseSeq: at.seq, tab: at.tab });
      afterWrite(rt, a, out);
      return out.kind === "acted" ? getFence(a.handle).seq : null;
    },
  };
  return { answer: stagedAnswer(area.range, rt.runId ? staging.stage(act) : { failed: true }) };
}

export const SHEET_CLEAR = "agent_tools_canvas_context_sheet_clear_both";

/** Empties the active tab of the sheet on screen, asking first when it holds data. */
export function clearSheet(input: Record<string, unknown>, rt: SheetRuntime = {}): string {
  const a = sheetOnScreen();
  if (!a) return NO_CANVAS;
  const refused = inactiveTabRefusal(a, input);
  if (refused) return refused;
  const gate = clearGate(a, rt);
  if ("answer" in gate) return gate.answer;
  const out = env.dispatch("halm:sheet-op", { op: "clear", baseSeq: gate.go.fence.seq, tab: gate.go.fence.tab });
  afterWrite(rt, a, out);
  return answerOf(out, "halm:sheet-op", { ok: true, cleared: CLEARED_SHEET, gate: gate.go.note });
}

/**
 * The gate the generic canvas clear passes on a sheet: null when the clear
 * may go out, else the answer that stands for it (declined or staged).
 */
export function canvasClearGate(a: ActiveCanvas, rt: SheetRuntime): Record<string, unknown> | null {
  const gate = clearGate(a, rt);
  return "answer" in gate ? (JSON.parse(gate.answer) as Record<string, unknown>) : null;
}

const INTENTS: Record<string, { light: [string, string]; dark: [string, string] }> = {
  band: { light: ["#f4f6fb", "#111827"], dark: ["#181d29", "#e5e7eb"] },
  header: { light: ["#e6ebf7", "#0f172a"], dark: ["#222a3a", "#f8fafc"] },
  good: { light: ["#dcfce7", "#14532d"], dark: ["#13301f", "#86efac"] },
  bad: { light: ["#fee2e2", "#7f1d1d"], dark: ["#3a1a1d", "#fca5a5"] },
  warn: { light: ["#fef3c7", "#78350f"], dark: ["#3a2f14", "#fcd34d"] },
  info: { light: ["#dbeafe", "#1e3a8a"], dark: ["#16273f", "#93c5fd"] },
  muted: { light: ["#eef1f6", "#475569"], dark: ["#1b2029", "#94a3b8"] },
};

const notAColour = (v: string) => `not a colour: ${v} — use a hex like "#e5484d" or an intent (band, header, good, bad, warn, info, muted, none)`;

/** The style and format a set_format call asks for, or the refusal. */
export function formatIntent(input: Record<string, unknown>, theme: "light" | "dark"): { style: Record<string, unknown>; format?: unknown } | { error: string } {
  const style: Record<string, unknown> = {};
  if (typeof input.bold === "boolean") style.bold = input.bold;
  if (typeof input.italic === "boolean") style.italic = input.italic;
  if (input.align === "left" || input.align === "center" || input.align === "right") style.align = input.align;
  const textColor = typeof input.textColor === "string" ? input.textColor.trim() : "";
  if (textColor) {
    if (!readColorSafe(textColor)) return { error: notAColour(textColor) };
    style.color = textColor;
  }
  const fill = typeof input.fillColor === "string" ? input.fillColor.trim() : "";
  if (fill) {
    const intent = fill.toLowerCase();
    if (intent === "none") style.bg = "";
    else if (INTENTS[intent]) {
      const [bg, fg] = INTENTS[intent]![theme];
      style.bg = bg;
      if (!textColor) style.color = fg;
    } else if (readColorSafe(fill)) style.bg = fill;
    else return { error: notAColour(fill) };
  }
  let format: unknown;
  const nf = typeof input.numberFormat === "string" ? input.numberFormat.trim().toLowerCase() : "";
  const dec = typeof input.decimals === "number" && Number.isFinite(input.decimals) ? Math.max(0, Math.min(20, Math.trunc(input.decimals))) : undefined;
  if (nf === "currency") format = { kind: "currency", decimals: dec ?? 2, ...(typeof input.currency === "string" && ["$", "₹", "€", "£"].includes(input.currency) ? { currency: input.currency } : {}) };
  else if (nf === "percent") format = { kind: "percent", decimals: dec ?? 0 };
  else if (nf === "number") format = { kind: "number", decimals: dec ?? 0 };
  else if (nf === "plain" || nf === "none") format = null;
  if (!Object.keys(style).length && format === undefined) return { error: "nothing to format — set at least one of bold, italic, textColor, fillColor, align, or numberFormat" };
  return format === undefined ? { style } : { style, format };
}

import { readColor } from "../../workbook";
import { testSeams } from "../../core/testSeams";
const readColorSafe = (v: string) => readColor(v) !== null;

export function setFormat(input: Record<string, unknown>, rt: SheetRuntime = {}): string {
  const a = sheetOnScreen();
  if (!a) return NO_CANVAS;
  const refused = inactiveTabRefusal(a, input);
  if (refused) return refused;
  const list = (Array.isArray(input.ranges) ? input.ranges : typeof input.range === "string" ? input.range.split(",") : [])
    .filter((x): x is string => typeof x === "string")
    .map((x) => x.trim().toUpperCase())
    .filter(Boolean);
  if (!list.length) return json({ error: 'range (or ranges) is required — A1 notation, e.g. "A1", "A1:G1" or ["A1:G1", "A3:G3"]' });
  const bad = list.filter((r) => !/^[A-Z]+[1-9]\d*(?::[A-Z]+[1-9]\d*)?$/.test(r));
  if (bad.length) return json({ error: `not A1 notation: ${bad.join(", ")} — use a cell like "A1" or a rectangle like "A1:G1"` });
  const want = formatIntent(input, env.theme());
  if ("error" in want) return json({ error: want.error });
  const check = bindingCheck(rt, a, "halm:sheet-format-range");
  if ("refused" in check) return check.refused;
  const style = { ...want.style };
  const detail: Record<string, unknown> = { ranges: list };
  // An empty background clears the fill: the editor's reader drops an empty colour.
  if (style.bg === "") delete style.bg;
  if (Object.keys(style).length) detail.style = style;
  if ("format" in want) detail.format = want.format;
  if (!detail.style && !("format" in detail) && want.style.bg === "") detail.style = { bg: "transparent" };
  const out = env.dispatch("halm:sheet-format-range", detail);
  afterWrite(rt, a, out);
  return answerOf(out, "halm:sheet-format-range", { ok: true, formatted: list.join(", ") });
}

export async function switchTab(input: Record<string, unknown>, rt: SheetRuntime = {}): Promise<string> {
  const a0 = env.active();
  if (!a0) return NO_CANVAS;
  const name = typeof input.name === "string" ? input.name.trim() : typeof input.name === "number" ? String(input.name) : "";
  if (!name) return json({ error: "name is required — the sheet tab to switch to" });
  if (a0.kind !== "sheet") return json({ error: "not a spreadsheet — no sheet tabs to switch between" });
  const { names, active } = getTabs(a0.handle);
  let i = names.findIndex((n) => n.toLowerCase() === name.toLowerCase());
  if (i < 0 && /^\d+$/.test(name) && Number(name) >= 1 && Number(name) <= names.length) i = Number(name) - 1;
  if (i < 0)
    return json({ error: `not done — there is no sheet “${name}”.`, next: `This spreadsheet has: ${names.join(", ")}. Switch to one of those, or say the sheet does not exist.`, activeSheet: names[active], sheets: names });
  const check = bindingCheck(rt, a0, "halm:sheet-tab-op (switch)");
  if ("refused" in check) return check.refused;
  env.dispatch("halm:sheet-tab-op", { kind: "switch", name: names[i] });
  for (let k = 0; k < 40; k++) {
    const a = sheetOnScreen();
    if (a && getTabs(a.handle).active === i) {
      if (rt.runId) reads.delete(rt.runId);
      return json({ ok: true, activeSheet: names[i], next: `Now on “${names[i]}”. READ it before writing — anything you read before this switch was a different sheet.` });
    }
    await env.sleep(12);
  }
  const now = sheetOnScreen();
  return json({ error: `switch did not take — still on “${now ? getTabs(now.handle).names[getTabs(now.handle).active] : names[active]}”.`, next: "Do not write. Report that the sheet could not be switched." });
}

function fencedOp(input: Record<string, unknown>, rt: SheetRuntime, op: string, detail: Record<string, unknown>, ok: Record<string, unknown>): string {
  const a = sheetOnScreen();
  if (!a) return NO_CANVAS;
  const refused = inactiveTabRefusal(a, input);
  if (refused) return refused;
  const check = bindingCheck(rt, a, `halm:sheet-op (${op})`);
  if ("refused" in check) return check.refused;
  const out = env.dispatch("halm:sheet-op", { op, ...detail, baseSeq: check.fence.seq, tab: check.fence.tab });
  afterWrite(rt, a, out);
  return answerOf(out, "halm:sheet-op", ok);
}

export function clearRange(input: Record<string, unknown>, rt: SheetRuntime = {}): string {
  const range = String(input.range ?? "").trim().toUpperCase();
  if (!/^[A-Z]+[1-9]\d*(?::[A-Z]+[1-9]\d*)?$/.test(range)) return sheetOnScreen() ? json({ error: "range must be A1 or A1:B10" }) : NO_CANVAS;
  return fencedOp(input, rt, "clear-range", { range }, { ok: true, cleared: range });
}

export function deleteRows(input: Record<string, unknown>, rt: SheetRuntime = {}): string {
  const at = Number(input.at);
  if (!Number.isInteger(at) || at < 1) return sheetOnScreen() ? json({ error: "at must be a 1-based row number" }) : NO_CANVAS;
  const count = Number.isInteger(Number(input.count)) && Number(input.count) >= 1 ? Number(input.count) : 1;
  return fencedOp(input, rt, "delete-rows", { at, count }, { ok: true, deleted: `${count} row(s) at ${at}` });
}

export function deleteCols(input: Record<string, unknown>, rt: SheetRuntime = {}): string {
  const at = String(input.at ?? "").trim().toUpperCase();
  if (colToIndex(at) < 0) return sheetOnScreen() ? json({ error: 'at must be a column letter, e.g. "B"' }) : NO_CANVAS;
  const count = Number.isInteger(Number(input.count)) && Number(input.count) >= 1 ? Number(input.count) : 1;
  return fencedOp(input, rt, "delete-cols", { at, count }, { ok: true, deleted: `${count} col(s) at ${at}` });
}

export function highlightCells(input: Record<string, unknown>): string {
  const a = sheetOnScreen();
  if (!a) return NO_CANVAS;
  const refs = (Array.isArray(input.refs) ? input.refs : []).map((r) => String(r).trim().toUpperCase()).filter((r) => parseRef(r));
  const out = env.dispatch("halm:sheet-highlight", { refs });
  return answerOf(out, "halm:sheet-highlight", { ok: true, highlighted: refs.length });
}

export function defineFunctionTool(input: Record<string, unknown>, rt: SheetRuntime = {}): string {
  const a = sheetOnScreen();
  if (!a) return NO_CANVAS;
  const name = typeof input.name === "string" ? input.name.trim() : "";
  if (!name) return json({ error: "name is required" });
  if (input.op !== "delete" && (input.kind ?? "lambda") === "lambda" && !(typeof input.lambda === "string" && input.lambda.trim()))
    return json({ error: 'a lambda definition is required, e.g. "=LAMBDA(x, x*2)"' });
  const wb = workbookOf(a.handle);
  const trial = defineFunction({ definedNames: wb.definedNames, functions: wb.functions }, input);
  if (trial.outcome === "error") return json({ error: trial.message });
  const check = bindingCheck(rt, a, "halm:sheet-define-function");
  if ("refused" in check) return check.refused;
  const out = env.dispatch("halm:sheet-define-function", input);
  const ok = input.op === "delete" ? { ok: true, deleted: name } : { ok: true, defined: name, kind: input.kind ?? "lambda", signature: trial.receipt.signature };
  return answerOf(out, "halm:sheet-define-function", ok);
}

function _resetSheetReadsForTests(): void {
  reads.clear();
}

// What tests may reset or replace here; they take it from ./onScreen.test-support.
declare global {
  interface HalmTestSeams {
    "sheets/tools/onScreen": { _resetSheetReadsForTests: typeof _resetSheetReadsForTests };
  }
}
testSeams("sheets/tools/onScreen", { _resetSheetReadsForTests });
