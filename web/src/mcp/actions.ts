// The prompt actions over MCP: list, add, remove and refresh servers, and
// browse or open apps.

import { acted, fail, tell, type Outcome } from "../core/actionBus";
import { toast } from "../core/toast";
import type { ActionSpec, Effect } from "../router";
import { installedApps } from "./apps";
import { openInstalledApp } from "./appRuntime";
import { addServer, listServers, removeServer, serverIdOf, urlProblem } from "./servers";
import { refreshMcpTools } from "./sources";

const READ: Effect[] = [{ kind: "read", reversibility: "free" }];
const WRITE: Effect[] = [{ kind: "write", reversibility: "undo_within_s" }];
const DELETE: Effect[] = [{ kind: "delete", reversibility: "destructive" }];
const str = (v: unknown) => (typeof v === "string" ? v.trim() : "");

export function mcpActionTable(o: { openSettings: () => void; openGallery: () => void }): ActionSpec[] {
  return [
    {
      id: "mcp.list",
      surface: "*",
      label: "List MCP servers",
      description: "Lists the configured MCP servers and whether each is enabled.",
      examples: ["list mcp servers", "show my mcp servers", "which mcp servers are connected"],
      flow: "out",
      effects: READ,
      patterns: [/^(?:list|show)(?: my)? mcp servers?[.!?]?$/i],
      handler: (): Outcome => {
        const s = listServers();
        return tell(s.length ? s.map((x) => `${x.label} (${x.id}) — ${x.enabled ? "enabled" : "disabled"}`).join("\n") : "No MCP servers yet — add one in Settings → MCP Servers.");
      },
    },
    {
      id: "mcp.add",
      surface: "*",
      label: "Add an MCP server",
      description: "Adds a remote MCP server by its URL, signing in later from the settings.",
      examples: ["add mcp server https://mcp.example.com/mcp", "connect mcp server", "add an mcp server"],
      flow: "out",
      effects: WRITE,
      patterns: [{ pattern: /^(?:add|connect)(?: an?)? mcp server(?: (\S+))?$/i, extract: (m) => (m[1] ? { url: m[1] } : {}) }],
      handler: async (args: Record<string, unknown>): Promise<Outcome> => {
        const url = str(args.url);
        if (!url) {
          o.openSettings();
          return acted("opened Settings → MCP Servers");
        }
        const bad = urlProblem(url);
        if (bad) return fail(bad);
        const id = serverIdOf(new URL(url).hostname.split(".")[0] || "server");
        if (!(await addServer({ id, label: new URL(url).hostname, transport: "streamableHttp", url, enabled: true, auth: { kind: "oauth" } })))
          return fail(`A server with id "${id}" already exists.`);
        o.openSettings();
        return acted(`added MCP server "${id}" — authorize it in Settings → MCP Servers`);
      },
    },
    {
      id: "mcp.del",
      surface: "*",
      label: "Remove an MCP server",
      description: "Removes a configured MCP server and its saved secrets.",
      examples: ["remove mcp server jira", "delete the mcp server", "disconnect mcp server"],
      flow: "out",
      effects: DELETE,
      patterns: [{ pattern: /^(?:remove|delete|disconnect)(?: the)? mcp server (\S+)$/i, extract: (m) => ({ id: m[1] }) }],
      handler: async (args: Record<string, unknown>): Promise<Outcome> => {
        const name = str(args.id);
        const s = listServers().find((x) => x.id.toLowerCase() === name.toLowerCase() || x.id === serverIdOf(name));
        if (!s) return fail(`No MCP server named “${name}”. Check Settings → MCP Servers for the exact id.`);
        await removeServer(s.id);
        const text = `Removed MCP server "${s.label}"`;
        toast(text, 3000);
        return acted(text);
      },
    },
    {
      id: "mcp.refresh",
      surface: "*",
      label: "Refresh MCP tools",
      description: "Re-lists the tools of every connected MCP server.",
      examples: ["refresh mcp tools", "reload mcp servers", "refresh mcp"],
      flow: "in",
      effects: READ,
      patterns: [/^(?:refresh|reload)(?: the)? mcp(?: tools| servers)?[.!]?$/i],
      handler: async (): Promise<Outcome> => {
        const text = `Re-ingested ${await refreshMcpTools()} MCP tool(s)`;
        toast(text, 3000);
        return acted(text);
      },
    },
    {
      id: "mcpapps.browse",
      surface: "*",
      label: "Browse MCP apps",
      description: "Opens the gallery of MCP apps from the registries.",
      examples: ["browse mcp apps", "show the app gallery", "open mcp apps"],
      flow: "in",
      effects: READ,
      patterns: [/^(?:browse|show|open)(?: the)? (?:mcp apps|app gallery)[.!]?$/i],
      handler: (): Outcome => {
        o.openGallery();
        return acted("opened the app gallery");
      },
    },
    {
      id: "mcpapps.open",
      surface: "*",
      label: "Open an MCP app",
      description: "Opens one installed MCP app by its id or name.",
      examples: ["open app halmdemo", "launch the demo app", "open mcp app"],
      flow: "in",
      effects: READ,
      patterns: [{ pattern: /^(?:open|launch)(?: the)?(?: mcp)? app (.+)$/i, extract: (m) => ({ id: m[1] }) }],
      handler: async (args: Record<string, unknown>): Promise<Outcome> => {
        const q = str(args.id).toLowerCase();
        const a = installedApps.list().find((x) => x.entry.id === q || x.entry.name.toLowerCase() === q);
        if (!a) return fail(`No installed app "${str(args.id)}".`);
        const r = await openInstalledApp(a);
        if (!r.ok) return fail(r.text);
        o.openGallery();
        return acted(r.text);
      },
    },
  ];
}
