// The MCP bridge and apps: the loopback endpoint's switch, token and status,
// the tool calls it hands to the page, the relay and canvas scripts, canvas
// snapshots, MCP-app windows and WebAssembly MCP modules.
import { shellInvoke as invoke, scopedListen } from "../core/shell";

export interface McpBridgeClient {
  name: string;
  lastSeenSecs: number;
}

export interface McpBridgeStatus {
  running: boolean;
  port: number;
  tokenPath: string | null;
  clientCount: number;
  clients: McpBridgeClient[];
  /** Only in the answer of mcpBridgeStatus. */
  lastError?: string | null;
  lastErrorKind?: "port-conflict" | "io" | null;
  lastErrorAt?: number | null;
}

export const mcpBridgeStart = () => invoke<McpBridgeStatus>("mcp_bridge_start");
export const mcpBridgeStop = () => invoke<McpBridgeStatus>("mcp_bridge_stop");
export const mcpBridgeStatus = () => invoke<McpBridgeStatus>("mcp_bridge_status");
export const mcpBridgeToken = () => invoke<string | null>("mcp_bridge_token");
export const mcpBridgeRegenerateToken = () => invoke<string>("mcp_bridge_regenerate_token");

/** One tool call of an external MCP client, to be answered with mcpBridgeResult. */
export interface McpToolsCall {
  callId: number;
  name: string;
  args: unknown;
  client: string | null;
}

/** An MCP tool result: content items and, for a failure, isError. */
export interface McpToolResult {
  content: Array<{ type: string; text?: string; [key: string]: unknown }>;
  isError?: boolean;
}

/** Answers one tool call; false when it had already ended (answered, timed out, stopped). */
export const mcpBridgeResult = (callId: number, result: McpToolResult | unknown) =>
  invoke<boolean>("mcp_bridge_result", { callId, result });

/** Listens to the bridge's tool calls; the answer unlistens. */
export const onMcpToolsCall = (handler: (call: McpToolsCall) => void) =>
  scopedListen<McpToolsCall>("mcp:tools-call", (e) => handler(e.payload));

export const morphviewMcpShimPath = () => invoke<string | null>("morphview_mcp_shim_path");
export const morphviewMcpInstallShim = () => invoke<string>("morphview_mcp_install_shim");

export interface CanvasSnapshotInfo {
  page_id: string;
  size: number;
  mtime: number;
}

export const canvasSnapshotList = () => invoke<CanvasSnapshotInfo[]>("canvas_snapshot_list");
export const canvasSnapshotWrite = (pageId: string, json: string) =>
  invoke<null>("canvas_snapshot_write", { pageId, json });
export const canvasSnapshotDelete = (pageId: string) => invoke<null>("canvas_snapshot_delete", { pageId });
export const canvasMcpServerPath = () => invoke<string | null>("canvas_mcp_server_path");
export const canvasMcpInstallServer = () => invoke<string>("canvas_mcp_install_server");

export interface McpAppOpen {
  /** "mcpapp-" followed by ASCII letters, digits, "-" and "_". */
  label: string;
  csp: string;
  html: string;
  width?: number;
  height?: number;
  title?: string;
  focus?: boolean;
}

/** Opens untrusted HTML in an isolated window (or focuses the one open under the label). */
export const mcpappOpenHtml = (app: McpAppOpen) => invoke<null>("mcpapp_open_html", { ...app });

/** The open MCP-app windows' labels. */
export const mcpappList = () => invoke<string[]>("mcpapp_list");
/** Closes an MCP-app window; other labels are refused. */
export const mcpappClose = (label: string) => invoke<null>("mcpapp_close", { label });
