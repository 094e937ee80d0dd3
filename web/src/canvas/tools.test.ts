import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { acted, fail, noop, type Outcome } from "../core/actionBus";
import type { ActiveCanvas } from "./active";
import type { CanvasHandle } from "./registry";
import {
  CAD_TOOLS,
  cadTool,
  canvasClear,
  canvasGetOverview,
  canvasReadAll,
  canvasSearch,
  canvasStep,
  PLAN_OPEN_NEXT,
  canvasToolTable,
  canvasVision,
  CLEAR_DOC_REFUSAL,
  fileSetView,
  NO_CAD_CANVAS,
  NO_PRINTER,
  NO_VISION_MODEL,
  NOTHING_CLEARABLE,
  READ_ALL_NOTE,
  registerCanvasTools,
  setCanvasToolEnv,
  sheetReadOf,
  toolsForCanvas,
  type CanvasToolEnv,
} from "./tools";
import { visionSize } from "./vision";

function fakeHandle(text: string, extra: Partial<CanvasHandle> = {}): CanvasHandle {
  return { getText: () => text, getJson: () => ({ text }), getSelection: () => null, hasSelection: () => false, setContent: () => undefined, ...extra };
}

let sent: { name: string; detail: unknown }[] = [];
let answers: Record<string, Outcome> = {};
let restore: CanvasToolEnv;
const on = (a: ActiveCanvas | null) => setCanvasToolEnv({ active: () => a });

beforeEach(() => {
  sent = [];
  answers = {};
  restore = setCanvasToolEnv({
    active: () => null,
    dispatch: (name, detail) => {
      sent.push({ name, detail });
      return answers[name] ?? { kind: "unhandled" };
    },
  });
});
afterEach(() => void setCanvasToolEnv(restore));

describe("canvas reads", () => {
  it("answer no active canvas when none is on screen", () => {
    expect(canvasGetOverview()).toEqual({ error: "no active canvas" });
    expect(canvasReadAll()).toEqual({ error: "no active canvas" });
  });

  it("cuts a 60,000-character read at 50,000 with the note", () => {
    on({ kind: "doc", pageId: "p", handle: fakeHandle("a".repeat(60000)) });
    const r = canvasReadAll() as { content: string; length: number; truncated: boolean; note: string };
    expect(r.content.length).toBe(50000);
    expect(r.truncated).toBe(true);
    expect(r.length).toBe(60000);
    expect(r.note).toBe(READ_ALL_NOTE);
    expect(canvasReadAll()).not.toHaveProperty("error");
  });

  it("searches at most 20 anchors and an empty query finds nothing", () => {
    on({ kind: "doc", pageId: "p", handle: fakeHandle(Array.from({ length: 30 }, (_, i) => `line ${i} apple`).join("\n")) });
    expect((canvasSearch({ query: "apple" }) as { matches: unknown[] }).matches.length).toBe(20);
    expect(canvasSearch({ query: "  " })).toEqual({ matches: [] });
  });

  it("a read on a sheet records the page and fence for the run", () => {
    on({ kind: "sheet", pageId: "s1", handle: fakeHandle("x", { getFence: () => ({ revision: 4, tab: "Sheet1" }) }) });
    canvasGetOverview({ runId: "run-1" });
    expect(sheetReadOf("run-1")).toEqual({ pageId: "s1", fence: { revision: 4, tab: "Sheet1" } });
  });
});

describe("canvas_vision", () => {
  it.each([
    [1536, 400, 768, 200],
    [600, 3000, 479, 2397],
    [500, 300, 500, 300],
  ])("%i×%i scales to %i×%i", (w, h, sw, sh) => {
    const s = visionSize(w, h);
    expect(s).toEqual({ width: sw, height: sh });
    expect(s.width).toBeLessThanOrEqual(768);
    expect(s.width * s.height).toBeLessThanOrEqual(1150000);
  });

  it("refuses a model without images, an unknown scope and an uncapturable canvas", async () => {
    on({ kind: "sheet", pageId: "s", handle: fakeHandle("") });
    expect(await canvasVision({}, { modelSeesImages: false })).toEqual({ message: NO_VISION_MODEL });
    expect((await canvasVision({ scope: "page" }, { modelSeesImages: true })).message).toMatch(/not available/);
    expect((await canvasVision({}, { modelSeesImages: true })).message).toMatch(/^Cannot look at the sheet canvas/);
  });

  it("attaches the picture with its size and the focus", async () => {
    on({ kind: "sheet", pageId: "s", handle: fakeHandle("") });
    setCanvasToolEnv({ capture: async () => ({ dataUrl: "data:image/png;base64," + "A".repeat(4096), width: 10, height: 10, coverage: "the whole sheet." }) });
    const r = (await canvasVision({ focus: "row 3" }, { modelSeesImages: true })) as { message: string; blocks: unknown[] };
    expect(r.message).toBe("Screenshot attached (3 KB) — the whole sheet. You asked to focus on: row 3");
    expect(r.blocks).toHaveLength(1);
  });
});

describe("undo, redo and clear", () => {
  it("undo sends the canvas op and reports what happened", () => {
    answers["halm:canvas-op"] = noop("nothing left in the sheet undo stack");
    expect(canvasStep("undo")).toEqual({ ok: false, did: "nothing left in the sheet undo stack" });
    expect(sent).toEqual([{ name: "halm:canvas-op", detail: { op: "undo" } }]);
  });

  it.each<[string, string, Record<string, Outcome>, unknown]>([
    ["a document is refused", "doc", {}, { ok: false, error: CLEAR_DOC_REFUSAL }],
    ["a sheet that clears", "sheet", { "halm:sheet-op": acted("cleared") }, { ok: true, cleared: "active canvas (undo to restore)" }],
    ["a staged plan's refusal", "slides", { "halm:slides-op": fail("a staged plan is open") }, { ok: false, error: "a staged plan is open" }],
    ["nothing answering", "slides", {}, { ok: false, error: NOTHING_CLEARABLE }],
  ])("%s", (_, kind, ans, want) => {
    answers = ans;
    on({ kind, pageId: "p", handle: fakeHandle("") });
    expect(canvasClear()).toEqual(want);
  });

  it("a sheet passes the overwrite gate first", () => {
    answers["halm:sheet-op"] = acted("cleared");
    on({ kind: "sheet", pageId: "p", handle: fakeHandle("") });
    setCanvasToolEnv({ sheetClearGate: () => ({ staged: "not written yet" }) });
    expect(canvasClear()).toEqual({ staged: "not written yet" });
    expect(sent).toEqual([]);
  });

  it("holds undo, redo and clear of a run whose staged change awaits the user, and only that run's", () => {
    answers["halm:canvas-op"] = acted("undo");
    on({ kind: "sheet", pageId: "p", handle: fakeHandle("") });
    setCanvasToolEnv({ planOpen: (runId) => (runId === "r1" ? { label: "Budget" } : null) });
    expect(canvasStep("undo", { runId: "r1" })).toEqual({
      error: "halm:canvas-op (undo) was NOT applied — a change to “Budget” is already staged and is on screen awaiting the user’s yes/no, so nothing else from this turn may move that sheet until they answer",
      next: PLAN_OPEN_NEXT,
    });
    expect(canvasClear({ runId: "r1" })).toMatchObject({ error: expect.stringMatching(/^halm:doc-op \(clear\) was NOT applied/) });
    expect(sent).toEqual([]);
    expect(canvasStep("undo", { runId: "r2" })).toEqual({ ok: true, did: "undo" });
  });
});

describe("the file browser's view", () => {
  it("refuses an empty call and sends the known fields", () => {
    expect(fileSetView({})).toEqual({ ok: false, error: "specify at least one of sort_by/sort_dir/group/color/space/search" });
    expect(fileSetView({ color: "none", other: 1 })).toMatchObject({ ok: true, applied: { color: "none" } });
    expect(sent).toEqual([{ name: "halm:stacks-set-view", detail: { color: "none" } }]);
  });
});

describe("CAD and printer tools", () => {
  it("answer no CAD canvas, or no printer for the printer tools", () => {
    expect(CAD_TOOLS).toHaveLength(11);
    expect(cadTool("agent_tools_cad_add_both")).toEqual({ ok: false, error: NO_CAD_CANVAS });
    expect(cadTool("agent_tools_cad_print_both")).toEqual({ ok: false, error: NO_PRINTER });
    setCanvasToolEnv({ printerTools: () => ["bambu__print"] });
    expect(cadTool("agent_tools_cad_print_both")).toEqual({ ok: false, error: NO_CAD_CANVAS });
  });

  it.each([
    ["agent_tools_cad_select_both", ["query"]],
    ["agent_tools_cad_transform_both", ["action", "direction", "amount", "query"]],
    ["agent_tools_cad_generate_both", ["description"]],
    ["agent_tools_cad_edit_brep_both", ["instruction", "query"]],
    ["agent_tools_cad_add_both", ["shape", "params", "position", "op", "color"]],
    ["agent_tools_cad_boolean_both", ["op", "a", "b"]],
    ["agent_tools_cad_printer_status_both", []],
    ["agent_tools_cad_repair_both", []],
    ["agent_tools_cad_slice_both", ["params"]],
    ["agent_tools_cad_send_both", ["handle", "printer", "printer_tool"]],
    ["agent_tools_cad_print_both", ["params", "printer_tool"]],
  ])("%s declares its arguments", (name, args) => {
    const def = canvasToolTable().find((e) => e.def.name === name)!.def;
    expect(Object.keys(def.inputSchema.properties)).toEqual(args);
  });
});

describe("the tool table", () => {
  it("offers the clear tool except on documents, and the kind's own context tools", () => {
    const names = ["agent_tools_canvas_context_sheet_get_range_both", "agent_tools_canvas_context_doc_get_outline_both"];
    const sheet = toolsForCanvas("sheet", names);
    expect(sheet).toContain("agent_tools_canvas_context_canvas_clear_both");
    expect(sheet).toContain("agent_tools_canvas_context_sheet_get_range_both");
    expect(sheet).not.toContain("agent_tools_canvas_context_doc_get_outline_both");
    expect(toolsForCanvas("doc", names)).not.toContain("agent_tools_canvas_context_canvas_clear_both");
  });

  it("registers through the runtime's seam and dispatches as text", async () => {
    let got: { surface: string; table: () => ReturnType<typeof canvasToolTable> } | null = null;
    registerCanvasTools((surface, table) => (got = { surface, table }));
    expect(got!.surface).toBe("canvas");
    const read = got!.table().find((t) => t.def.name === "canvas_read_all")!;
    expect(JSON.parse((await read.dispatch({}, {})) as string)).toEqual({ error: "no active canvas" });
  });
});
