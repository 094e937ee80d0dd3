import { beforeEach, describe, expect, it } from "vitest";

import type { Outcome } from "../core/actionBus";
import { useToast } from "../core/toast";
import { mcpActionTable } from "./actions";
import { listServers, useMcpServers } from "./servers";

const table = mcpActionTable({ openSettings: () => {}, openGallery: () => {} });
const run = async (id: string, args: Record<string, unknown> = {}) => (await table.find((a) => a.id === id)!.handler!(args, {} as never)) as Outcome;

describe("the MCP server actions' answers", () => {
  beforeEach(() => {
    useMcpServers.setState({
      servers: [{ id: "my-jira", label: "Jira", transport: "streamableHttp", url: "http://127.0.0.1:9/mcp", enabled: true, auth: { kind: "none" } } as never],
    });
  });

  it("removes a server named by its id in any case and says which", async () => {
    expect(await run("mcp.del", { id: "My-Jira" })).toMatchObject({ kind: "acted", note: 'Removed MCP server "Jira"' });
    expect(listServers()).toEqual([]);
    expect(useToast.getState().message).toBe('Removed MCP server "Jira"');
  });

  it("names the server it could not find and where to look", async () => {
    const r = await run("mcp.del", { id: "confluence" });
    expect(JSON.stringify(r)).toContain("No MCP server named “confluence”. Check Settings → MCP Servers for the exact id.");
    expect(listServers()).toHaveLength(1);
  });

  it("tells how many tools it re-ingested", async () => {
    useMcpServers.setState({ servers: [] });
    const r = await run("mcp.refresh");
    expect(r).toMatchObject({ kind: "acted" });
    expect(JSON.stringify(r)).toMatch(/Re-ingested \d+ MCP tool\(s\)/);
  });
});
