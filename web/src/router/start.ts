// The router's start-up in the main window: its own action and tool, the
// connected MCP servers as a source of actions, then the boot.

import { mcpActions, registerToolTable } from "../agent/tools/registry";
import { idPart } from "./actions";
import { bootRouter, setToolDiscovery, type ToolDiscovery } from "./boot";
import { registerTestHooks } from "../services/testBridge";
import { dispatchByActionId, registerAction, routePrompt, routerKernel, setIdentifierSource } from "./lane";
import { setSourceToolRunner, type SourceToolRunner } from "./runner";
import { pageNames, pageResourceReader, workspaceNames } from "./pageResources";
import { setResourceReader } from "./resources";
import { AUDIT_LIST, quorinToolTable, setActivityLogOpener } from "./tools";

/** The connected servers' tools, by server; none yet counts as not reachable, so the boot retries. */
export const mcpDiscovery: ToolDiscovery = async () => {
  const all = mcpActions();
  if (all.length === 0) throw new Error("no MCP server connected yet");
  const byServer = new Map<string, { sourceId: string; trusted: boolean; tools: Array<{ sourceId: string; toolId: string; description?: string }> }>();
  for (const a of all) {
    let s = byServer.get(a.server);
    if (!s) byServer.set(a.server, (s = { sourceId: a.server, trusted: a.trusted, tools: [] }));
    s.tools.push({ sourceId: a.server, toolId: a.tool, description: a.description });
  }
  return [...byServer.values()];
};

/** An ingested tool runs through its server's call, found again by its id parts. */
export const mcpToolRunner: SourceToolRunner = (source, tool, args) => {
  const a = mcpActions().find((x) => idPart(x.server) === source && idPart(x.tool) === tool);
  return a ? a.call(args) : null;
};

let started = false;

/** Registers the router's action and correction tool and starts the boot; `openActivityLog` opens the Activity Log overlay. */
export function startRouter(opts: { openActivityLog?: () => void } = {}): void {
  if (started) return;
  started = true;
  if (opts.openActivityLog) setActivityLogOpener(opts.openActivityLog);
  registerAction(AUDIT_LIST);
  registerToolTable("quorin", quorinToolTable);
  setToolDiscovery(mcpDiscovery);
  setSourceToolRunner(mcpToolRunner);
  setResourceReader(pageResourceReader);
  setIdentifierSource("workspace", workspaceNames);
  setIdentifierSource("pack", pageNames);
  registerTestHooks({
    // A prompt routed as the bar would, without the bar: what the lane did, in plain data.
    routePrompt: async (text: string, surface = "home") => {
      const r = await routePrompt(text, { surface });
      return r.kind === "agent" ? { kind: r.kind, hint: r.hint } : r;
    },
    routerStats: () => routerKernel()?.stats() ?? null,
    // One action run by id as the bar's slash commands and the menus run it, with its outcome.
    runAction: (id: string, args: Record<string, unknown> = {}, surface?: string) => dispatchByActionId(id, args, { surface }),
  });
  void bootRouter();
}
