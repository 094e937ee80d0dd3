// The page's answers to the core's bridge calls, the start/stop chain and the
// canvas snapshots, against a scripted shell.
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { installFakeShell, settle, type FakeShell } from "../test/fakeShell";
import { registerDataServer } from "../morphview";
import { _resetMorphviewForTests } from "../morphview/registry.test-support";
import { useWorkspaceStore } from "../store/workspaceStore";
import { DISABLED_TEXT, handleToolsCallEvent, installRenderBridge, renderViewCsp, setBridgeViewHost, useCanvasMcpSwitch, useRenderBridgeSwitch } from "./bridge";
import { _resetBridgeForTests, bridgeChain } from "./bridge.test-support";
import { installSnapshotWriter, SNAPSHOT_DEBOUNCE_MS } from "./snapshots";

let shell: FakeShell;
let open: string[];
const results = () => shell.calls.filter((c) => c.cmd === "mcp_bridge_result").map((c) => c.args as { callId: number; result: { content: Array<{ text: string }>; isError: boolean } });
const lastText = () => results().at(-1)!.result.content[0].text;

beforeEach(() => {
  _resetBridgeForTests();
  _resetMorphviewForTests();
  open = [];
  shell = installFakeShell({
    mcp_bridge_result: () => true,
    mcp_bridge_start: () => ({ running: true, port: 9878, tokenPath: null, clientCount: 0, clients: [] }),
    mcp_bridge_stop: () => ({ running: false, port: 9878, tokenPath: null, clientCount: 0, clients: [] }),
    mcp_bridge_status: () => ({ running: true, port: 9878, tokenPath: null, clientCount: 0, clients: [] }),
    mcp_bridge_token: () => "tok",
    mcpapp_open_html: (a) => void open.push(String(a.label)),
    mcpapp_close: (a) => void (open = open.filter((l) => l !== a.label)),
    mcpapp_list: () => open,
    list_popouts: () => ["popout-a"],
    canvas_snapshot_write: () => null,
    canvas_snapshot_delete: () => null,
    canvas_snapshot_list: () => [{ page_id: "p1", size: 1, mtime: 1 }, { page_id: "p2", size: 1, mtime: 1 }],
  });
  vi.spyOn(console, "warn").mockImplementation(() => {});
});
afterEach(() => {
  shell.remove();
  vi.useRealTimers();
  vi.restoreAllMocks();
});

describe("answering forwarded calls", () => {
  it("answers only a numeric callId, and every tool is refused while the switch is off", async () => {
    await handleToolsCallEvent({ callId: "7", name: "morphview_list", args: {} });
    await handleToolsCallEvent({ name: "morphview_list" });
    expect(results()).toEqual([]);
    await handleToolsCallEvent({ callId: 1, name: "render_html", args: { title: "t", html: "<p>x</p>" } });
    expect(results()[0]).toEqual({ callId: 1, result: { content: [{ type: "text", text: DISABLED_TEXT }], isError: true } });
  });

  it.each([
    [{ name: "render_html", args: { html: "<p/>" } }, 'title is required — it becomes the window title and activity chip. Add a non-empty "title" string.'],
    [{ name: "render_html", args: { title: "T" } }, 'html is required — pass the full self-contained HTML document as the "html" string.'],
    [{ name: "morphview_close", args: {} }, "morphview_close needs a viewId (from morphview_list or a render result)."],
    [{ name: "morphview_raise", args: [] }, "morphview_raise needs a viewId (from morphview_list or a render result)."],
    [{ name: "morphview_show_data", args: { render: "pie" } }, 'morphview_show_data needs render: "chart" | "table" | "list" | "markdown".'],
    [{ name: "morphview_render", args: { server: "x", tool: "form" } }, "write surfaces ('form') are not available over the external MCP bridge — read views only."],
    [{ name: "drop_tables", args: {} }, "unknown tool 'drop_tables' — available: morphview_discover, morphview_render, morphview_show_data."],
  ])("refuses %j", async (call, text) => {
    useRenderBridgeSwitch.setState({ enabled: true });
    await handleToolsCallEvent({ callId: 2, ...call });
    expect(results()[0].result).toEqual({ content: [{ type: "text", text }], isError: true });
  });

  it("renders HTML only in isolated windows, replaces a client's own view, and lists views with pop-outs", async () => {
    useRenderBridgeSwitch.setState({ enabled: true });
    await handleToolsCallEvent({ callId: 3, name: "render_html", args: { title: "Chart", html: "<p>1</p>" }, client: " claude " });
    const first = JSON.parse(lastText());
    expect(first).toEqual({ viewId: "mcpapp-_view-1", placement: "window", title: "Chart" });
    const opened = shell.calls.find((c) => c.cmd === "mcpapp_open_html")!.args;
    expect(opened.csp).toBe(renderViewCsp());
    expect(String(opened.csp)).toContain("connect-src 'none'");
    await handleToolsCallEvent({ callId: 4, name: "render_html", args: { title: "Chart 2", html: "<p>2</p>", view: "mcpapp-_view-1" }, client: "claude" });
    expect(JSON.parse(lastText())).toEqual({ viewId: "mcpapp-_view-1", placement: "window", title: "Chart 2" });
    expect(shell.calls.filter((c) => c.cmd === "mcpapp_close")).toHaveLength(1);
    await handleToolsCallEvent({ callId: 5, name: "render_html", args: { title: "X", html: "<p/>", view: "mcpapp-_view-1" }, client: "cursor" });
    expect(JSON.parse(lastText()).note).toBe("view does not refer to a window this client opened — opened a fresh window instead.");
    open = open.filter((l) => l !== "mcpapp-_view-1");
    await handleToolsCallEvent({ callId: 6, name: "render_html", args: { title: "Y", html: "<p/>", view: "mcpapp-_view-1" }, client: "claude" });
    expect(JSON.parse(lastText()).note).toBe("the targeted window is no longer open (the user closed it) — opened a fresh window instead.");
    await handleToolsCallEvent({ callId: 7, name: "morphview_list", args: {} });
    expect(lastText()).toBe("Open Halm views (3):\n- popout-a\n- mcpapp-_view-2\n- mcpapp-_view-3");
    expect(shell.calls.some((c) => c.cmd === "pop_overlay")).toBe(false);
  });

  it("shows data through the view host and lists the data servers for discovery", async () => {
    useRenderBridgeSwitch.setState({ enabled: true });
    const shown: unknown[] = [];
    setBridgeViewHost({ showView: async (q, title, agent) => (shown.push({ q, title, agent }), "popout-v1") });
    await handleToolsCallEvent({ callId: 8, name: "morphview_show_data", args: { title: "Sales", render: "chart", rows: [{ m: "Jan", v: 3 }, 5], chartType: "donut" } });
    expect(lastText()).toBe('Showing "Sales" (chart, 1 row(s)) in Halm view popout-v1.');
    expect(shown[0]).toMatchObject({ q: { render: "chart", inlineRows: [{ m: "Jan", v: 3 }] }, agent: { id: "external-mcp", context: "external" } });
    expect((shown[0] as { q: object }).q).not.toHaveProperty("chartType");
    registerDataServer({ id: "docs", label: "Docs", tools: [{ id: "docs.list", description: "d", defaultRender: "list", run: () => ({ rows: [{ a: 1 }] }) }] });
    registerDataServer({ id: "secret", label: "S", interactiveOnly: true, tools: [] });
    await handleToolsCallEvent({ callId: 9, name: "morphview_discover", args: {} });
    expect(JSON.parse(lastText())).toEqual([{ id: "docs", label: "Docs", tools: [{ id: "docs.list", description: "d", defaultRender: "list" }], hasForm: false }]);
    await handleToolsCallEvent({ callId: 10, name: "morphview_render", args: { server: "docs", tool: "docs.list" } });
    expect(lastText()).toBe("Rendered Docs · docs.list (1 row(s)) in Halm view popout-v1.");
  });
});

describe("the start/stop chain", () => {
  it("keeps stop then start in order when the switch flips fast", async () => {
    useRenderBridgeSwitch.setState({ enabled: true });
    installRenderBridge();
    useRenderBridgeSwitch.setState({ enabled: false });
    useRenderBridgeSwitch.setState({ enabled: true });
    await settle();
    await bridgeChain();
    expect(shell.calls.map((c) => c.cmd).filter((c) => c === "mcp_bridge_start" || c === "mcp_bridge_stop")).toEqual(["mcp_bridge_start", "mcp_bridge_stop", "mcp_bridge_start"]);
  });
});

describe("canvas snapshots", () => {
  it("writes one snapshot 1.5 s after three quick edits, and deletes them all when switched off", async () => {
    vi.useFakeTimers();
    useCanvasMcpSwitch.setState({ enabled: true });
    const stop = installSnapshotWriter();
    await vi.advanceTimersByTimeAsync(SNAPSHOT_DEBOUNCE_MS + 10);
    shell.calls.length = 0;
    const edit = (text: string) => {
      const s = useWorkspaceStore.getState();
      const page = s.packs["p-doc"]!;
      useWorkspaceStore.setState({ packs: { ...s.packs, "p-doc": { ...page, content: { text } } } });
    };
    edit("a");
    await vi.advanceTimersByTimeAsync(300);
    edit("ab");
    await vi.advanceTimersByTimeAsync(300);
    edit("abc");
    await vi.advanceTimersByTimeAsync(SNAPSHOT_DEBOUNCE_MS - 1);
    expect(shell.calls.filter((c) => c.cmd === "canvas_snapshot_write")).toHaveLength(0);
    await vi.advanceTimersByTimeAsync(1);
    const writes = shell.calls.filter((c) => c.cmd === "canvas_snapshot_write");
    expect(writes).toHaveLength(1);
    expect(JSON.parse(String(writes[0].args.json))).toMatchObject({ pageId: "p-doc", canvasType: "doc", content: { text: "abc" } });
    useCanvasMcpSwitch.setState({ enabled: false });
    await vi.advanceTimersByTimeAsync(10);
    expect(shell.calls.filter((c) => c.cmd === "canvas_snapshot_delete").map((c) => c.args.pageId)).toEqual(["p1", "p2"]);
    stop();
  });
});
