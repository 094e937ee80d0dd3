// The hub's own MCP server: registered at start-up when a hub is
// configured, and repaired when an older build left a bearer or the built-in
// hub address in its record.

import { getZanuHubConfig } from "../ai/hub";
import { BUILD_HUB_URL } from "../core/build";
import { addServer, serverById, updateServer } from "./servers";

export const ZANU_ID = "zanu";

/** The hub's MCP URL: the hub address without trailing slashes, plus "/mcp". */
export const hubMcpUrl = (hubUrl: string) => `${hubUrl.trim().replace(/\/+$/, "")}/mcp`;

export async function ensureZanuMcpRegistered(): Promise<void> {
  const hub = getZanuHubConfig();
  if (!hub) return;
  const url = hubMcpUrl(hub.hubUrl);
  const existing = serverById(ZANU_ID);
  if (!existing) {
    await addServer({ id: ZANU_ID, label: "Zanu Hub", transport: "streamableHttp", url, auth: { kind: "none" }, enabled: true });
    console.info(`[zanu-mcp] registered the hub's MCP server at ${url}`);
    return;
  }
  if (existing.auth.kind === "bearer") {
    // The bearer is resolved per request now; a copy in the record would go stale.
    await updateServer(ZANU_ID, { auth: { kind: "none" } });
    console.info("[zanu-mcp] repaired: the hub's server takes its bearer per request");
  }
  const builtIn = BUILD_HUB_URL ? hubMcpUrl(BUILD_HUB_URL) : "";
  if (builtIn && existing.url === builtIn && url !== builtIn) {
    await updateServer(ZANU_ID, { url });
    console.info(`[zanu-mcp] repaired: the hub's server follows the configured hub (${url})`);
  }
}
