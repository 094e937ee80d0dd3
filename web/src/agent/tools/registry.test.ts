import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { acted, fail, noop, onDomAction } from "../../core/actionBus";
import { installBuiltinToolTables } from "./builtins";
import { allToolDefs, assertCanvasToolsMatch, lookupTool, registerCanvasRuntimeTools, registerToolTable, resetToolRegistry, setMcpActionSource, toolDefsForContext } from "./registry";
import { dispatchSurfaceOp } from "./surfaceOps";
import type { ToolEntry } from "./types";

const entry = (name: string, extra: Partial<ToolEntry["def"]> = {}, answer = name): ToolEntry => ({
  def: { name, description: answer, inputSchema: { type: "object", properties: {} }, ...extra },
  dispatch: async () => answer,
});

beforeEach(() => resetToolRegistry());

describe("the registry", () => {
  it("rebuilds the union on every lookup: later tables win, then MCP actions, then mounted canvases", async () => {
    let extra: ToolEntry[] = [];
    registerToolTable("a", () => [entry("t_one", {}, "from a"), entry("t_two", {}, "from a")]);
    registerToolTable("b", () => [entry("t_two", {}, "from b"), ...extra]);
    expect(lookupTool("t_two")?.def.description).toBe("from b");
    expect(lookupTool("t_three")).toBeUndefined();
    extra = [entry("t_three")];
    expect(lookupTool("t_three")).toBeDefined();
    const off = registerCanvasRuntimeTools("sheet", () => [entry("t_one", {}, "from the canvas")]);
    expect(lookupTool("t_one")?.def.description).toBe("from the canvas");
    off();
    expect(lookupTool("t_one")?.def.description).toBe("from a");
    setMcpActionSource(() => [{ server: "s", tool: "t.x", trusted: false, call: async () => "" }]);
    expect(lookupTool("s__t__x")?.consent).toEqual({ kind: "card" });
  });

  it("keeps a failing table from taking the others down", () => {
    registerToolTable("broken", () => {
      throw new Error("boom");
    });
    registerToolTable("fine", () => [entry("t_ok")]);
    expect(lookupTool("t_ok")).toBeDefined();
  });

  it("offers neither the write door, CAD tools off the CAD canvas, nor other canvases' context tools", () => {
    registerToolTable("x", () =>
      [
        "agent_tools_doc_write",
        "agent_tools_cad_slice_both",
        "agent_tools_canvas_context_sheet_get_range_both",
        "agent_tools_canvas_context_doc_get_outline_both",
        "agent_tools_canvas_context_canvas_undo_both",
        "agent_tools_canvas_context_canvas_clear_both",
        "agent_tools_doc_read_full_document_both",
      ].map((n) => entry(n)),
    );
    const names = (kind: string | null) => allToolDefs({ activeKind: kind }).map((d) => d.name);
    expect(names("sheet")).toEqual([
      "agent_tools_canvas_context_sheet_get_range_both",
      "agent_tools_canvas_context_canvas_undo_both",
      "agent_tools_canvas_context_canvas_clear_both",
      "agent_tools_doc_read_full_document_both",
    ]);
    // A document is never cleared: the clear tool is not offered there.
    expect(names("doc")).toEqual(["agent_tools_canvas_context_doc_get_outline_both", "agent_tools_canvas_context_canvas_undo_both", "agent_tools_doc_read_full_document_both"]);
    expect(names("cad")).toContain("agent_tools_cad_slice_both");
    expect(names(null)).toEqual(["agent_tools_canvas_context_canvas_undo_both", "agent_tools_canvas_context_canvas_clear_both", "agent_tools_doc_read_full_document_both"]);
  });

  it("narrows a context's declarations by lane, tier, provider stand-ins and grants", () => {
    registerToolTable("x", () => [
      entry("agent_tools_email_send_email_now_headless"),
      entry("agent_tools_output_ask_user"),
      entry("agent_tools_web_search_both", { mode: "both" }),
      entry("t_sys_both", { mode: "both", tier: "system" }),
      entry("agent_tools_output_notify_both"),
    ]);
    const names = (ctx: "interactive" | "autonomous", sys: boolean, o = {}) => toolDefsForContext(ctx, sys, { activeKind: null, ...o }).map((d) => d.name);
    expect(names("autonomous", false)).toEqual(["agent_tools_email_send_email_now_headless", "agent_tools_web_search_both", "agent_tools_output_notify_both"]);
    expect(names("interactive", true)).toEqual(["agent_tools_output_ask_user", "agent_tools_web_search_both", "t_sys_both", "agent_tools_output_notify_both"]);
    expect(names("interactive", false, { suppressed: new Set(["agent_tools_web_search_both"]), toolGrants: ["agent_tools_output_notify_both", "agent_tools_web_search_both"] })).toEqual([
      "agent_tools_output_notify_both",
    ]);
  });

  it("refuses a turn whose canvas has context tools none of which reached it", () => {
    registerToolTable("x", () => [entry("agent_tools_canvas_context_sheet_get_range_both")]);
    expect(assertCanvasToolsMatch("sheet", ["agent_tools_canvas_context_sheet_get_range_both"])).toBe(null);
    expect(assertCanvasToolsMatch("doc", [])).toBe(null);
    expect(assertCanvasToolsMatch("sheet", ["canvas_vision"], "sheets")).toBe(
      'agent/app tool mismatch: the "sheet" canvas has _canvas_context_sheet_* tools registered, but NONE reached the agent toolset (active-canvas provider = "sheets"). Refusing to run the agent — it would only talk. This should never happen.',
    );
  });

  it("registers the canvas tools, the web-search tools and the local daemon's model tools", () => {
    installBuiltinToolTables();
    for (const n of [
      "canvas_vision",
      "agent_tools_canvas_context_canvas_undo_both",
      "agent_tools_web_search_both",
      "agent_tools_websearch_backends_both",
      "agent_tools_websearch_backend_set_headed",
      "agent_tools_zanu_local_model_status",
      "agent_tools_zanu_local_model_use",
    ])
      expect(lookupTool(n), n).toBeDefined();
  });
});

describe("surface operations through the action bus", () => {
  let offs: (() => void)[] = [];
  afterEach(() => offs.forEach((o) => o()));
  it.each([
    [() => acted("Added 2 rows."), "Added 2 rows."],
    [() => fail("no such tab"), "(t_tool: no such tab)"],
    [() => noop("already empty"), "(t_tool: nothing changed — already empty)"],
  ])("turns the handler's outcome into the result", (outcome, text) => {
    offs = [onDomAction("halm:sheet-op", () => outcome())];
    expect(dispatchSurfaceOp("t_tool", "halm:sheet-op", { op: "x" })).toBe(text);
  });

  it("refuses when no canvas took the event", () => {
    expect(dispatchSurfaceOp("t_tool", "halm:slides-op", {})).toBe("(t_tool: no canvas on screen took this — open the page it is meant for first)");
  });
});
