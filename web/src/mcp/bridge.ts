// The program as an MCP server, page side: the switches of the three
// external surfaces, the start/stop chain of the core's loopback bridge, the
// answers to the tool calls it forwards, and the restart readiness action.

import { listPopouts, closePopout, raisePopout } from "../commands/popouts";
import {
  mcpappClose,
  mcpappList,
  mcpappOpenHtml,
  mcpBridgeResult,
  mcpBridgeStart,
  mcpBridgeStop,
  onMcpToolsCall,
  type McpToolResult,
  type McpToolsCall,
} from "../commands/mcp";
import { errorText, isShell } from "../core/shell";
import { createPersistedStore } from "../core/storage/persisted";
import { KEYS } from "../core/storage/registry";
import { probeMcpBridge, recordBridgeStartFailure, registerSurfaceHandler, setBridgeEnabledSource } from "../connections";
import { listDataServers, runQuery, type MorphQuery, type MorphRender } from "../morphview";
import { egressAllowed } from "../net/posture";
import { testSeams } from "../core/testSeams";

export const useRenderBridgeSwitch = createPersistedStore<{ enabled: boolean }>({ name: KEYS.morphviewMcpExternal, version: 1, defaults: { enabled: false } });
export const useMemoryMcpSwitch = createPersistedStore<{ externalEnabled: boolean }>({ name: KEYS.memoryMcpExternal, version: 0, defaults: { externalEnabled: false } });
export const useCanvasMcpSwitch = createPersistedStore<{ enabled: boolean }>({ name: KEYS.canvasMcpExternal, version: 0, defaults: { enabled: false } });

export const renderBridgeOn = () => useRenderBridgeSwitch.getState().enabled;

// ---- the view host: pop-out windows are the shell's; it hands in how to open one

export interface BridgeViewHost {
  /** Opens a read-only view in a pop-out window; answers its window label. */
  showView(query: MorphQuery, title: string, agent: { id: string; context: string }): Promise<string>;
}

let viewHost: BridgeViewHost | null = null;
export function setBridgeViewHost(h: BridgeViewHost | null): void {
  viewHost = h;
}

// ---- the start/stop chain

let chain: Promise<void> = Promise.resolve();

function queue(on: boolean): Promise<void> {
  chain = chain.then(async () => {
    try {
      if (on) await mcpBridgeStart();
      else await mcpBridgeStop();
    } catch (e) {
      if (on) {
        console.warn("[halm:mcp-bridge] mcp_bridge_start failed:", errorText(e));
        recordBridgeStartFailure(errorText(e));
      } else console.warn("[halm:mcp-bridge] mcp_bridge_stop failed:", errorText(e));
    }
    await probeMcpBridge().catch(() => undefined);
  });
  return chain;
}

/** Starts the bridge again after the chain; the readiness surface's "restart-mcp-bridge". */
export const requestBridgeRestart = () => queue(true);

/** The tail of the chain (tests wait for it). */
const bridgeChain = () => chain;

let installed = false;

/** Once, in the main window: the forwarded calls answered, the switch followed. */
export function installRenderBridge(): void {
  if (installed) return;
  installed = true;
  setBridgeEnabledSource(() => renderBridgeOn());
  registerSurfaceHandler("restart-mcp-bridge", requestBridgeRestart);
  registerSurfaceHandler("open-mcp-settings", () => openMcpSettings());
  if (!isShell()) return;
  onMcpToolsCall((call) => void handleToolsCallEvent(call));
  if (renderBridgeOn()) void queue(true);
  useRenderBridgeSwitch.subscribe((s, prev) => {
    if (s.enabled !== prev.enabled) void queue(s.enabled);
  });
}

let openMcpSettings: () => void = () => {};
export function setMcpSettingsOpener(f: () => void): void {
  openMcpSettings = f;
}

// ---- answering forwarded calls

export const DISABLED_TEXT = "the Halm render bridge is disabled in Settings (External MCP → Render views).";
export const UNKNOWN_TOOL = (name: string) => `unknown tool '${name}' — available: morphview_discover, morphview_render, morphview_show_data.`;

const ok = (text: string): McpToolResult => ({ content: [{ type: "text", text }], isError: false });
const fail = (text: string): McpToolResult => ({ content: [{ type: "text", text }], isError: true });

const str = (v: unknown) => (typeof v === "string" ? v : "");

/** The policy of an external host's HTML window: nothing reaches out; https assets only while the posture allows the web. */
export function renderViewCsp(web = egressAllowed("web")): string {
  const h = web ? " https:" : "";
  return [
    "default-src 'none'",
    `script-src 'unsafe-inline'${h}`,
    `style-src 'unsafe-inline'${h}`,
    `img-src data: blob:${h}`,
    `font-src data:${h}`,
    "media-src data: blob:",
    "connect-src 'none'",
    "frame-src 'none'",
    "form-action 'none'",
    "base-uri 'none'",
  ].join("; ");
}

export const VIEW_PREFIX = "mcpapp-_view-";
let viewCounter = 0;
/** Per client: the render windows it opened. */
const clientViews = new Map<string, Set<string>>();
/** The document each render window shows (raising one opens its label again, which focuses it). */
const viewDocs = new Map<string, { html: string; title: string }>();

async function renderHtml(args: Record<string, unknown>, client: string): Promise<McpToolResult> {
  const title = str(args.title).trim();
  const html = str(args.html);
  if (!title) return fail('title is required — it becomes the window title and activity chip. Add a non-empty "title" string.');
  if (!html.trim()) return fail('html is required — pass the full self-contained HTML document as the "html" string.');
  const mine = clientViews.get(client) ?? new Set<string>();
  clientViews.set(client, mine);
  const view = str(args.view);
  let label = "";
  let note: string | undefined;
  if (view) {
    if (!mine.has(view)) note = "view does not refer to a window this client opened — opened a fresh window instead.";
    else if (!(await mcpappList()).includes(view)) {
      mine.delete(view);
      note = "the targeted window is no longer open (the user closed it) — opened a fresh window instead.";
    } else {
      // The window keeps its first document: replacing means closing it and opening it again.
      await mcpappClose(view);
      label = view;
    }
  }
  if (!label) label = `${VIEW_PREFIX}${++viewCounter}`;
  try {
    await mcpappOpenHtml({ label, title, html, csp: renderViewCsp(), width: 880, height: 640, focus: true });
  } catch (e) {
    return fail(JSON.stringify({ error: `could not open the artifact window: ${errorText(e)}` }));
  }
  mine.add(label);
  viewDocs.set(label, { html, title });
  const viewport = args.viewport && typeof args.viewport === "object" ? args.viewport : undefined;
  return ok(JSON.stringify({ viewId: label, placement: "window", title, ...(viewport ? { viewport } : {}), ...(note ? { note } : {}) }));
}

/** Pop-outs and the render windows together, for list, close and raise. */
async function openViews(): Promise<string[]> {
  const [pops, apps] = await Promise.all([listPopouts().catch(() => [] as string[]), mcpappList().catch(() => [] as string[])]);
  return [...pops, ...apps.filter((l) => l.startsWith(VIEW_PREFIX))];
}

const RENDERS: readonly MorphRender[] = ["chart", "table", "list", "markdown"];

async function showData(args: Record<string, unknown>): Promise<McpToolResult> {
  const render = str(args.render) as MorphRender;
  if (!RENDERS.includes(render)) return fail('morphview_show_data needs render: "chart" | "table" | "list" | "markdown".');
  if (!viewHost) return fail("render bridge error: no view engine in this window");
  const title = str(args.title).trim() || "External view";
  const rows = Array.isArray(args.rows) ? (args.rows.filter((r) => r && typeof r === "object") as Array<Record<string, unknown>>) : [];
  const chartType = ["bar", "pie", "line"].includes(str(args.chartType)) ? str(args.chartType) : undefined;
  const query: MorphQuery & Record<string, unknown> = {
    render,
    label: title,
    inlineRows: render === "markdown" ? undefined : rows,
    ...(render === "markdown" ? { markdown: str(args.markdown) } : {}),
    ...(chartType ? { chartType } : {}),
    ...(str(args.chartLabelKey) ? { chartLabelKey: str(args.chartLabelKey) } : {}),
    ...(str(args.chartValueKey) ? { chartValueKey: str(args.chartValueKey) } : {}),
  };
  const viewId = await viewHost.showView(query, title, { id: "external-mcp", context: "external" });
  const what = render === "markdown" ? "text" : `${rows.length} row(s)`;
  return ok(`Showing "${title}" (${render}, ${what}) in Halm view ${viewId}.`);
}

async function renderServerTool(args: Record<string, unknown>): Promise<McpToolResult> {
  const server = str(args.server);
  const tool = str(args.tool);
  if (tool === "form" || server === "form") return fail("write surfaces ('form') are not available over the external MCP bridge — read views only.");
  if (!viewHost) return fail("render bridge error: no view engine in this window");
  const ds = listDataServers().find((s) => s.id === server && !s.interactiveOnly);
  if (!ds) return fail(`no data server "${server}" — call morphview_discover for the list.`);
  const t = ds.tools.find((x) => x.id === tool);
  if (!t) return fail(`${ds.label} has no tool "${tool}".`);
  const { server: _s, tool: _t, render, ...rest } = args;
  void _s;
  void _t;
  const query: MorphQuery = { uri: `morphserver://${ds.id}`, tool, render: RENDERS.includes(render as MorphRender) ? (render as MorphRender) : t.defaultRender, toolArgs: rest, label: ds.label };
  // The rows are read once here so a failing tool answers as an error.
  const result = await runQuery(query);
  // The pop-out window has no data servers of its own: it gets the rows read here.
  const shown: MorphQuery = { render: query.render, label: query.label, inlineRows: result.rows, ...(result.columns ? { columns: result.columns } : {}), ...(result.markdown !== undefined ? { markdown: result.markdown } : {}) };
  const viewId = await viewHost.showView(shown, `${ds.label} · ${tool}`, { id: "external-mcp", context: "external" });
  return ok(`Rendered ${ds.label} · ${tool} (${result.rows.length} row(s)) in Halm view ${viewId}.`);
}

function discover(): McpToolResult {
  const list = listDataServers()
    .filter((s) => !s.interactiveOnly)
    .map((s) => ({
      id: s.id,
      label: s.label,
      tools: s.tools.map((t) => ({ id: t.id, description: t.description, defaultRender: t.defaultRender ?? "table", ...(t.argsSchema ? { argsSchema: t.argsSchema } : {}) })),
      hasForm: s.hasForm === true,
    }));
  return ok(JSON.stringify(list, null, 2));
}

async function answerCall(name: string, args: Record<string, unknown>, client: string): Promise<McpToolResult> {
  if (!renderBridgeOn()) return fail(DISABLED_TEXT);
  switch (name) {
    case "render_html":
      return renderHtml(args, client);
    case "morphview_list": {
      const views = await openViews();
      return ok(views.length ? `Open Halm views (${views.length}):\n${views.map((v) => `- ${v}`).join("\n")}` : "No Halm popout views are open.");
    }
    case "morphview_close": {
      const id = str(args.viewId);
      if (!id) return fail("morphview_close needs a viewId (from morphview_list or a render result).");
      if (id.startsWith("mcpapp-")) {
        if (!id.startsWith(VIEW_PREFIX)) return fail(`${id} is not a Halm view (see morphview_list).`);
        await mcpappClose(id);
        viewDocs.delete(id);
      } else await closePopout(id);
      return ok(`Closed Halm view ${id}.`);
    }
    case "morphview_raise": {
      const id = str(args.viewId);
      if (!id) return fail("morphview_raise needs a viewId (from morphview_list or a render result).");
      if (id.startsWith("mcpapp-")) {
        const doc = viewDocs.get(id);
        if (!doc || !(await mcpappList()).includes(id)) return fail(`Halm view ${id} is not open.`);
        // Opening an open label focuses it and keeps its document.
        await mcpappOpenHtml({ label: id, title: doc.title, html: doc.html, csp: renderViewCsp(), focus: true });
      } else await raisePopout(id);
      return ok(`Raised Halm view ${id} to the front.`);
    }
    case "morphview_discover":
      return discover();
    case "morphview_render":
      return renderServerTool(args);
    case "morphview_show_data":
      return showData(args);
    default:
      return fail(UNKNOWN_TOOL(name));
  }
}

/** Answers one forwarded call; a payload without a numeric callId gets no answer. */
export async function handleToolsCallEvent(payload: McpToolsCall | unknown): Promise<void> {
  const p = (payload && typeof payload === "object" ? payload : {}) as Partial<McpToolsCall> & Record<string, unknown>;
  if (typeof p.callId !== "number" || !Number.isFinite(p.callId)) return;
  const args = p.args && typeof p.args === "object" && !Array.isArray(p.args) ? (p.args as Record<string, unknown>) : {};
  const client = typeof p.client === "string" ? p.client.trim() : "";
  let result: McpToolResult;
  try {
    result = await answerCall(str(p.name), args, client);
  } catch (e) {
    result = fail(`render bridge error: ${errorText(e)}`);
  }
  try {
    await mcpBridgeResult(p.callId, result);
  } catch (e) {
    console.warn("[halm:mcp-bridge] mcp_bridge_result failed:", errorText(e));
  }
}

function _resetBridgeForTests(): void {
  installed = false;
  chain = Promise.resolve();
  viewCounter = 0;
  clientViews.clear();
  viewDocs.clear();
  viewHost = null;
  useRenderBridgeSwitch.setState({ enabled: false });
}

// What tests may reset or replace here; they take it from ./bridge.test-support.
declare global {
  interface HalmTestSeams {
    "mcp/bridge": { _resetBridgeForTests: typeof _resetBridgeForTests; bridgeChain: typeof bridgeChain };
  }
}
testSeams("mcp/bridge", { _resetBridgeForTests, bridgeChain });
