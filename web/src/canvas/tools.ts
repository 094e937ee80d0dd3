// The generic canvas tools: how an agent reads, looks at, steps back and
// clears whichever canvas is on screen. Each tool is a plain function over an
// environment (the canvas on screen, the page events, the capture), so the
// tool registry can list them through `canvasToolTable` and tests can drive
// them on fake handles.

import { dispatchDomAction, type Outcome } from "../core/actionBus";
import { activeCanvas, type ActiveCanvas } from "./active";
import type { CanvasHandle } from "./registry";
import { VISION_MAX_AREA, VISION_MAX_WIDTH, type Capture } from "./vision";

// ---- adapters: what the agent reads of a canvas

export interface CanvasOverview {
  kind: string;
  summary: string;
  detail: unknown;
}
export interface SearchMatch {
  anchor: string;
  snippet: string;
}
export interface CanvasAdapter {
  getOverview(): CanvasOverview;
  getSelection(): unknown;
  search(query: string): SearchMatch[];
  readAt(anchor: string): string;
  readAll(): string;
}

const adapters = new Map<string, (handle: CanvasHandle, pageId: string) => CanvasAdapter>();

/** A kind's agent adapter over its handle (doc, sheet, slides, photos). */
export function registerCanvasAdapter(kind: string, make: (handle: CanvasHandle, pageId: string) => CanvasAdapter): void {
  adapters.set(kind, make);
}

/** Kinds without their own adapter are read as text, one anchor per paragraph. */
export function textAdapter(kind: string, handle: CanvasHandle): CanvasAdapter {
  const paragraphs = () => handle.getText().split(/\n{2,}|\n/);
  return {
    getOverview: () => {
      const text = handle.getText();
      return { kind, summary: `${kind} of ${text.length} characters`, detail: { paragraphs: paragraphs().filter((p) => p.trim()).length } };
    },
    getSelection: () => (handle.hasSelection() ? handle.getSelection() : null),
    search: (query) => {
      const q = query.toLowerCase();
      const out: SearchMatch[] = [];
      paragraphs().forEach((p, i) => {
        const at = p.toLowerCase().indexOf(q);
        if (at >= 0) out.push({ anchor: `p:${i}`, snippet: p.slice(Math.max(0, at - 40), at + q.length + 40) });
      });
      return out;
    },
    readAt: (anchor) => {
      const m = /^p:(\d+)$/.exec(anchor);
      return m ? (paragraphs()[Number(m[1])] ?? "") : "";
    },
    readAll: () => handle.getText(),
  };
}

export function adapterOf(a: ActiveCanvas): CanvasAdapter {
  const make = adapters.get(a.kind);
  return make ? make(a.handle, a.pageId) : textAdapter(a.kind, a.handle);
}

// ---- the environment the tools run in

export interface CanvasToolEnv {
  active(): ActiveCanvas | null;
  dispatch(name: string, detail: unknown, opts?: { broadcast?: boolean }): Outcome;
  /** A picture of the canvas on screen no larger than the given size, or a refusal. */
  capture(a: ActiveCanvas, scope: "full" | "view", max: { width: number; area: number }): Promise<Capture | { refused: string }>;
  /** The names of MCP tools that print, slice and send to a printer. */
  printerTools(): string[];
  /**
   * The overwrite gate a clear of the sheet on screen passes first: the
   * tool's answer when the clear must not go out now (declined, or staged as
   * a question to the user), or null to go on.
   */
  sheetClearGate?(a: ActiveCanvas, runtime: ToolRuntime): Record<string, unknown> | null;
  /** A change this run staged on the page on screen that still awaits the user's yes/no. */
  planOpen?(runId: string): { label: string } | null;
}

export interface ToolRuntime {
  runId?: string;
  modelSeesImages?: boolean;
}

let env: CanvasToolEnv = {
  active: activeCanvas,
  dispatch: dispatchDomAction,
  capture: (a, scope) => import("./capture").then((m) => m.captureCanvas(a, scope)),
  printerTools: () => [],
};

/** Replaces parts of the environment (the capture and the printer lookup are filled where they live). */
export function setCanvasToolEnv(patch: Partial<CanvasToolEnv>): CanvasToolEnv {
  const before = env;
  env = { ...env, ...patch };
  return before;
}

export const NO_ACTIVE_CANVAS = { error: "no active canvas" } as const;

// ---- the hold while a staged change awaits the user

export const PLAN_OPEN_NEXT =
  "More writes with agent_tools_canvas_context_sheet_set_data_both still JOIN the staged change and land with it. Anything else must WAIT: END YOUR TURN with one short line saying the change is waiting to be confirmed. Do NOT retry this call, do NOT cancel or clear the question to get around it, and do NOT create another sheet. Issue it again after the user has answered, if it is still needed.";

export const planOpenError = (what: string, label: string) =>
  `${what} was NOT applied — a change to “${label}” is already staged and is on screen awaiting the user’s yes/no, so nothing else from this turn may move that sheet until they answer`;

/**
 * While this run has a change on screen awaiting the user's yes/no, nothing
 * else it sends may move that page: the answer that holds `what` back, or
 * null when nothing is open.
 */
export function planHold(runtime: ToolRuntime, what: string): { error: string; next: string } | null {
  const open = runtime.runId && env.planOpen ? env.planOpen(runtime.runId) : null;
  return open ? { error: planOpenError(what, open.label), next: PLAN_OPEN_NEXT } : null;
}

// The page and fence a run last read a sheet at, so a later write can be checked against them.
const sheetReads = new Map<string, { pageId: string; fence: unknown }>();
export const sheetReadOf = (runId: string) => sheetReads.get(runId);
/** A finished run's read is dropped with it. */
export const forgetCanvasRead = (runId: string) => void sheetReads.delete(runId);

function forRead(runtime: ToolRuntime): ActiveCanvas | null {
  const a = env.active();
  if (a && a.kind === "sheet" && runtime.runId) {
    const fence = typeof a.handle.getFence === "function" ? (a.handle.getFence as () => unknown)() : undefined;
    sheetReads.set(runtime.runId, { pageId: a.pageId, fence });
  }
  return a;
}

// ---- the reads

export function canvasGetOverview(runtime: ToolRuntime = {}): CanvasOverview | typeof NO_ACTIVE_CANVAS {
  const a = forRead(runtime);
  return a ? adapterOf(a).getOverview() : NO_ACTIVE_CANVAS;
}

export function canvasGetSelection(runtime: ToolRuntime = {}): unknown {
  const a = forRead(runtime);
  return a ? (adapterOf(a).getSelection() ?? null) : NO_ACTIVE_CANVAS;
}

export const SEARCH_LIMIT = 20;
export function canvasSearch(input: { query?: string }, runtime: ToolRuntime = {}): { matches: SearchMatch[] } | typeof NO_ACTIVE_CANVAS {
  const a = forRead(runtime);
  if (!a) return NO_ACTIVE_CANVAS;
  const q = String(input?.query ?? "");
  if (!q.trim()) return { matches: [] };
  return { matches: adapterOf(a).search(q).slice(0, SEARCH_LIMIT) };
}

export function canvasReadAt(input: { anchor?: string }, runtime: ToolRuntime = {}): { anchor: string; content: string } | typeof NO_ACTIVE_CANVAS {
  const a = forRead(runtime);
  if (!a) return NO_ACTIVE_CANVAS;
  const anchor = String(input?.anchor ?? "");
  return { anchor, content: adapterOf(a).readAt(anchor) ?? "" };
}

export const READ_ALL_LIMIT = 50000;
export const READ_ALL_NOTE = "truncated at 50000 chars; use canvas_search or agent_tools_canvas_context_doc_get_section_both for targeted reads";

export function canvasReadAll(runtime: ToolRuntime = {}): { content: string; length: number; truncated?: true; note?: string } | typeof NO_ACTIVE_CANVAS {
  const a = forRead(runtime);
  if (!a) return NO_ACTIVE_CANVAS;
  const text = adapterOf(a).readAll();
  if (text.length <= READ_ALL_LIMIT) return { content: text, length: text.length };
  // Cut on a character boundary: never half of a surrogate pair.
  let end = READ_ALL_LIMIT;
  const code = text.charCodeAt(end - 1);
  if (code >= 0xd800 && code <= 0xdbff) end -= 1;
  return { content: text.slice(0, end), length: text.length, truncated: true, note: READ_ALL_NOTE };
}

// ---- looking

export const NO_VISION_MODEL =
  "The current Intelligent model cannot read images, so looking is not possible — switch to a vision-capable model in Settings → AI Models, or use the canvas reading tools instead.";

export type MediaResult = { message: string; blocks: { type: "image"; mime: "image/png"; data: string }[] };

export async function canvasVision(input: { scope?: string; focus?: string }, runtime: ToolRuntime = {}): Promise<MediaResult | { message: string }> {
  const a = forRead(runtime);
  if (!a) return { message: NO_ACTIVE_CANVAS.error };
  if (!runtime.modelSeesImages) return { message: NO_VISION_MODEL };
  const scope = input?.scope === undefined || input.scope === "" ? "full" : input.scope;
  if (scope !== "full" && scope !== "view") return { message: `scope "${scope}" is not available — use "full" or "view"` };
  const shot = await env.capture(a, scope, { width: VISION_MAX_WIDTH, area: VISION_MAX_AREA });
  if ("refused" in shot) return { message: `Cannot look at the ${a.kind} canvas: ${shot.refused}` };
  const data = shot.dataUrl.replace(/^data:image\/png;base64,/, "");
  const kb = Math.max(1, Math.round((data.length * 3) / 4 / 1024));
  const focus = input?.focus ? ` You asked to focus on: ${String(input.focus).slice(0, 500)}` : "";
  return { message: `Screenshot attached (${kb} KB) — ${shot.coverage}${focus}`, blocks: [{ type: "image", mime: "image/png", data }] };
}

// ---- undo, redo, clear

function outcomeWords(o: Outcome): string {
  switch (o.kind) {
    case "acted":
      return o.note ?? "done";
    case "noop":
      return o.reason;
    case "error":
      return o.msg;
    case "tell":
    case "ask":
      return o.msg;
    default:
      return "no canvas answered";
  }
}

export function canvasStep(op: "undo" | "redo", runtime: ToolRuntime = {}): { ok: boolean; did: string } | { error: string; next: string } {
  const held = planHold(runtime, `halm:canvas-op (${op})`);
  if (held) return held;
  const o = env.dispatch("halm:canvas-op", { op }, { broadcast: true });
  return { ok: o.kind === "acted", did: outcomeWords(o) };
}

export const CLEAR_DOC_REFUSAL =
  "clearing a document is refused — it would leave the document EMPTY while you generate the replacement, and a failure in that window loses the content. Use agent_tools_doc_edit_document_both instead: pass new_string alone (omit old_string and edits) and the whole document becomes new_string in ONE atomic call. Send that call when the replacement text is ready — there is no separate emptying step, the new content must arrive WITH the replacement.";
export const NOTHING_CLEARABLE = "no clearable canvas (doc/sheet/slides) is open on screen";

export function canvasClear(runtime: ToolRuntime = {}): Record<string, unknown> {
  const a = env.active();
  if (a?.kind === "doc") return { ok: false, error: CLEAR_DOC_REFUSAL };
  const held = planHold(runtime, "halm:doc-op (clear)");
  if (held) return held;
  if (a?.kind === "sheet" && env.sheetClearGate) {
    const answer = env.sheetClearGate(a, runtime);
    if (answer) return answer;
  }
  let first: string | null = null;
  for (const ev of ["halm:doc-op", "halm:sheet-op", "halm:slides-op"]) {
    const o = env.dispatch(ev, { op: "clear" }, { broadcast: true });
    if (o.kind === "acted") return { ok: true, cleared: "active canvas (undo to restore)" };
    if (first === null && (o.kind === "error" || o.kind === "noop")) first = outcomeWords(o);
  }
  return { ok: false, error: first ?? NOTHING_CLEARABLE };
}

// ---- the file browser's view

const VIEW_FIELDS = ["sort_by", "sort_dir", "group", "color", "space", "search"] as const;
export const VIEW_NOTE = "View updated (only takes effect while the Files section is open).";

export function fileSetView(input: Record<string, unknown>): { ok: true; applied: Record<string, string>; note: string } | { ok: false; error: string } {
  const applied: Record<string, string> = {};
  for (const f of VIEW_FIELDS) {
    const v = input?.[f];
    if (typeof v === "string") applied[f] = v;
  }
  if (!Object.keys(applied).length) return { ok: false, error: "specify at least one of sort_by/sort_dir/group/color/space/search" };
  env.dispatch("halm:stacks-set-view", applied, { broadcast: true });
  return { ok: true, applied, note: VIEW_NOTE };
}

// ---- the CAD tool set: no canvas of this build provides the CAD handle

export const NO_CAD_CANVAS = "no active CAD canvas";
export const NO_PRINTER = "No printer connected. Add a printer MCP in Settings → Integrations.";
const CAD_SCENE = ["select", "transform", "generate", "edit_brep", "add", "boolean", "repair"] as const;
const CAD_PRINTER = ["printer_status", "slice", "send", "print"] as const;
export const CAD_TOOLS = [...CAD_SCENE, ...CAD_PRINTER].map((v) => `agent_tools_cad_${v}_both`);

export function cadTool(name: string): { ok: false; error: string } {
  const verb = name.replace(/^agent_tools_cad_/, "").replace(/_both$/, "");
  const printing = (CAD_PRINTER as readonly string[]).includes(verb);
  if (printing && !env.printerTools().some((t) => /(^|__|_)(print|slice|send)/.test(t))) return { ok: false, error: NO_PRINTER };
  return { ok: false, error: NO_CAD_CANVAS };
}

// ---- the table the tool registry gathers

export interface ToolDef {
  name: string;
  description: string;
  inputSchema: { type: "object"; properties: Record<string, { type: string; description?: string; enum?: string[]; items?: unknown }>; required?: string[] };
}
export interface ToolEntry {
  def: ToolDef;
  dispatch: (input: Record<string, unknown>, runtime: ToolRuntime) => Promise<string | MediaResult | { message: string }>;
}

const json = (v: unknown) => JSON.stringify(v);
const schema = (properties: ToolDef["inputSchema"]["properties"] = {}, required?: string[]): ToolDef["inputSchema"] => ({ type: "object", properties, ...(required ? { required } : {}) });
const entry = (name: string, description: string, s: ToolDef["inputSchema"], run: ToolEntry["dispatch"]): ToolEntry => ({ def: { name, description, inputSchema: s }, dispatch: run });

export const GENERIC_CANVAS_TOOLS = ["canvas_get_overview", "canvas_get_selection", "canvas_search", "canvas_read_at", "canvas_read_all", "canvas_vision"];
const UNDO = "agent_tools_canvas_context_canvas_undo_both";
const REDO = "agent_tools_canvas_context_canvas_redo_both";
const CLEAR = "agent_tools_canvas_context_canvas_clear_both";

const STR = { type: "string" };
// What each CAD tool takes, declared so a model calls them as a CAD canvas expects.
const CAD_SCHEMAS: Readonly<Record<string, ToolDef["inputSchema"]>> = {
  agent_tools_cad_select_both: schema({ query: { type: "string", description: "Describes the shape to select" } }, ["query"]),
  agent_tools_cad_transform_both: schema(
    {
      action: { type: "string", enum: ["rotate", "move"] },
      direction: { type: "string", enum: ["left", "right", "up", "down", "flip", "forward", "back"], description: "rotate: left, right, up, down, flip; move: left, right, up, down, forward, back" },
      amount: { type: "number", description: "Degrees for rotate (default 30; flip is 180), millimetres for move (default 5)" },
      query: { type: "string", description: "The shape to transform" },
    },
    ["action", "direction"],
  ),
  agent_tools_cad_generate_both: schema({ description: { type: "string", description: "What to model" } }, ["description"]),
  agent_tools_cad_edit_brep_both: schema({ instruction: STR, query: STR }, ["instruction"]),
  agent_tools_cad_add_both: schema(
    {
      shape: {
        type: "string",
        enum: ["box", "cylinder", "sphere", "cone", "pyramid", "prism", "wedge", "torus", "slab", "rounded-box", "tube", "extrude", "revolve"],
      },
      params: { type: "object", description: "Dimensions in millimetres" },
      position: { type: "array", items: { type: "number" }, description: "[x, y, z] in millimetres; Y is up and the plate is at y = 0" },
      op: { type: "string", enum: ["add", "cut"] },
      color: STR,
    },
    ["shape"],
  ),
  agent_tools_cad_boolean_both: schema({ op: { type: "string", enum: ["union", "difference", "intersection"] }, a: STR, b: STR }, ["op", "a", "b"]),
  agent_tools_cad_printer_status_both: schema(),
  agent_tools_cad_repair_both: schema(),
  agent_tools_cad_slice_both: schema({ params: { type: "object", description: "Slicer settings" } }),
  agent_tools_cad_send_both: schema({ handle: STR, printer: STR, printer_tool: STR }, ["handle"]),
  agent_tools_cad_print_both: schema({ params: { type: "object", description: "Slicer settings" }, printer_tool: STR }),
};

/** The canvas tools as registry entries. */
export function canvasToolTable(): ToolEntry[] {
  const str = { type: "string" };
  const table: ToolEntry[] = [
    entry("canvas_get_overview", "What the canvas on screen is and holds.", schema(), async (_i, rt) => json(canvasGetOverview(rt))),
    entry("canvas_get_selection", "What the user selected on the canvas on screen.", schema(), async (_i, rt) => json(canvasGetSelection(rt))),
    entry("canvas_search", "Finds text on the canvas on screen (up to 20 anchors with snippets).", schema({ query: str }, ["query"]), async (i, rt) => json(canvasSearch(i as { query?: string }, rt))),
    entry("canvas_read_at", "Reads the content at an anchor from canvas_search.", schema({ anchor: str }, ["anchor"]), async (i, rt) => json(canvasReadAt(i as { anchor?: string }, rt))),
    entry("canvas_read_all", "Reads the whole canvas on screen (cut at 50,000 characters).", schema(), async (_i, rt) => json(canvasReadAll(rt))),
    entry(
      "canvas_vision",
      "Looks at the canvas on screen as a picture.",
      schema({ scope: { type: "string", enum: ["full", "view"] }, focus: str }),
      (i, rt) => canvasVision(i as { scope?: string; focus?: string }, rt),
    ),
    entry(UNDO, "Undoes the last change on the canvas on screen. Undoable.", schema(), async (_i, rt) => json(canvasStep("undo", rt))),
    entry(REDO, "Redoes the last undone change on the canvas on screen. Undoable.", schema(), async (_i, rt) => json(canvasStep("redo", rt))),
    entry(CLEAR, "Empties the sheet or deck on screen. Destructive. Undoable.", schema(), async (_i, rt) => json(canvasClear(rt))),
    entry(
      "agent_tools_file_set_view_both",
      "Sets the file browser's sort, group, colour, space or search.",
      schema({
        sort_by: { type: "string", enum: ["name", "date", "size"] },
        sort_dir: { type: "string", enum: ["asc", "desc"] },
        group: str,
        color: str,
        space: str,
        search: str,
      }),
      async (i) => json(fileSetView(i)),
    ),
  ];
  for (const name of CAD_TOOLS) table.push(entry(name, "Acts on the CAD canvas.", CAD_SCHEMAS[name] ?? schema(), async () => json(cadTool(name))));
  return table;
}

/** The tools offered while a canvas of this kind is on screen, out of the names the registry holds. */
export function toolsForCanvas(kind: string, names: readonly string[]): string[] {
  const own = `_canvas_context_${kind}_`;
  const base = [...GENERIC_CANVAS_TOOLS, UNDO, REDO, ...(kind === "doc" ? [] : [CLEAR])];
  return [...base, ...names.filter((n) => n.includes(own) && !base.includes(n))];
}

// The tool registry is built by the agent runtime; it calls this seam to gather the canvas table.
type TableSink = (surface: string, table: () => ToolEntry[]) => void;
export function registerCanvasTools(registerToolTable: TableSink): void {
  registerToolTable("canvas", canvasToolTable);
}
