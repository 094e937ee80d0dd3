// MCP in the page: the user's remote MCP servers as tool sources (with their
// OAuth sign-in), MCP apps, and the page side of the program as an MCP server.

import type { CanvasKind } from "../canvas/registry";
import { isShell } from "../core/shell";
import { registerTestHooks } from "../services/testBridge";
import { installRenderBridge, setMcpSettingsOpener } from "./bridge";
import { restoreMcpOAuth } from "./oauth";
import { listServers, onServersChanged } from "./servers";
import { buildToolSources, rebuildAndRefresh, reingestTools, refreshMcpTools } from "./sources";
import { installSnapshotWriter } from "./snapshots";
import { ensureZanuMcpRegistered } from "./zanu";
import { useNetworkModeStore } from "../net/posture";
import { registerAction } from "../router";
import { mcpActionTable } from "./actions";
import { addEndpoint, registerMcpApps, setGalleryOpener } from "./appRuntime";
import { mcpActions } from "../agent/tools/registry";

export * from "./servers";
export * from "./source";

export {
  setBridgeViewHost,
} from "./bridge";

export { openInstalledApp } from "./appRuntime";
export { McpServersSettings } from "./McpServersSettings";
export { ExternalMcpSettings } from "./ExternalMcpSettings";
/** The MCP Apps gallery, loaded the first time it shows. */
export const loadAppsGallery = () => import("./AppsGallery");

/** The Apps canvas: the gallery, the open apps and the installed apps' grants. */
export const appsCanvas: CanvasKind = { type: "apps", label: "Apps", load: () => import("./AppsCanvas") };
export * from "./apps";

export { IntegrationsSettings } from "./IntegrationsSettings";

let started = false;

/**
 * Start-up in the main window: the render bridge, the canvas snapshots, the
 * restore of MCP sign-ins, the hub's server, then the sources built and
 * listed. Sources are rebuilt whenever the list or the posture changes.
 */
export function startMcp(opts: { openSettings: () => void; openGallery: () => void }): void {
  if (started) return;
  started = true;
  setMcpSettingsOpener(opts.openSettings);
  setGalleryOpener(opts.openGallery);
  installRenderBridge();
  registerMcpApps();
  for (const a of mcpActionTable(opts)) registerAction(a);
  installSnapshotWriter();
  registerTestHooks({
    mcpServers: () => listServers().map((s) => ({ id: s.id, enabled: s.enabled, auth: s.auth.kind })),
    mcpRefresh: () => refreshMcpTools({ quiet: true }),
    mcpTools: () => mcpActions().map((a) => `${a.server}.${a.tool}`),
    mcpCall: async (server: string, tool: string, args: Record<string, unknown> = {}) => {
      const a = mcpActions().find((x) => x.server === server && x.tool === tool);
      return a ? a.call(args) : `(no tool ${server}.${tool})`;
    },
    mcpOpenGallery: () => opts.openGallery(),
    mcpAddEndpoint: (label: string, url: string, kind: "public" | "private" = "public") => addEndpoint(label, url, kind).id,
  });
  if (!isShell()) return;
  void (async () => {
    await restoreMcpOAuth();
    await ensureZanuMcpRegistered().catch((e) => console.warn("[zanu-mcp] registration failed:", e instanceof Error ? e.message : String(e)));
    buildToolSources();
    await refreshMcpTools();
    onServersChanged(() => void rebuildAndRefresh());
    useNetworkModeStore.subscribe((s, prev) => {
      if (s.mode !== prev.mode) void rebuildAndRefresh();
    });
    // The router may start after the first listing: hand it the tools again once it runs.
    setTimeout(() => reingestTools(), 8000);
  })();
}
export { readConnection, type ConnectionRecord } from "./vault";
