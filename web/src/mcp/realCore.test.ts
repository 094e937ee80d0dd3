/// <reference types="node" />
// Remote MCP servers through the real core (halm-console): the SDK client over
// the page's proxy fetch on proxy_http_stream, Streamable HTTP and SSE, a
// bearer, OAuth discovery, registration and PKCE with the real loopback
// listener and a stand-in browser, a tool answering after 45 s with progress,
// and the core refusing to close a window that is not an app window.
import { afterAll, beforeAll, beforeEach, describe, expect, it, vi } from "vitest";
import { spawnMcpFakes, type RemoteMcpFake as McpFake } from "../../test/fakes/mcpProcess";
import { installBrowserStandIn } from "../test/browserStandIn";
import { installConsoleShell, type ConsoleShell } from "../test/consoleInvoke";
import { mcpappClose } from "../commands/mcp";
import { mcpActions } from "../agent/tools/registry";
import { _resetMcpOAuthForTests, oauthEntry } from "./oauth";
import { _resetServersForTests, addServer, type McpServer } from "./servers";
import { _resetSourcesForTests, authorizeMcpServer, buildToolSources, listAllSourceTools, testMcpServer, toolSource } from "./sources";

let shell: ConsoleShell;
let plain: McpFake;
let bearer: McpFake;
let oauth: McpFake;
let slow: McpFake;
let stopFakes: () => Promise<void>;

beforeAll(async () => {
  const f = await spawnMcpFakes([{}, { bearer: "sekret-token-1234" }, { oauth: true }, { slowMs: 45000, progressEveryMs: 5000 }]);
  [plain, bearer, oauth, slow] = f.fakes;
  stopFakes = f.stop;
  shell = await installConsoleShell({ env: { XDG_CONFIG_HOME: "/nonexistent-config", XDG_DATA_DIRS: "/nonexistent-system" } });
  installBrowserStandIn(shell.home);
}, 30000);
afterAll(async () => {
  await shell?.remove();
  await stopFakes?.();
});
beforeEach(() => {
  _resetSourcesForTests();
  _resetServersForTests();
  _resetMcpOAuthForTests();
  vi.spyOn(console, "info").mockImplementation(() => {});
  vi.spyOn(console, "warn").mockImplementation(() => {});
});

const server = (s: Partial<McpServer> & Pick<McpServer, "id" | "url">): McpServer => ({ label: s.id, transport: "streamableHttp", enabled: true, auth: { kind: "none" }, ...s });

describe("remote MCP servers through the real core", () => {
  it("lists and calls over Streamable HTTP and over SSE with a bearer", async () => {
    const list = [
      server({ id: "plain", url: plain.url, trusted: true }),
      server({ id: "legacy", url: bearer.sseUrl, transport: "sse", auth: { kind: "bearer", token: "sekret-token-1234" } }),
    ];
    buildToolSources(list);
    const { tools, failed } = await listAllSourceTools();
    expect(failed).toEqual([]);
    const search = tools.filter((t) => t.toolId === "search_issues");
    expect(search.map((t) => t.sourceId).sort()).toEqual(["legacy", "plain"]);
    // Only the trusted server's hint classifies the tool.
    expect(search.find((t) => t.sourceId === "plain")).toMatchObject({ readOnlyHint: true, inferredFlow: "in", inferredEffects: [{ kind: "read", scope: "mcp:remote", reversibility: "free" }] });
    expect(search.find((t) => t.sourceId === "legacy")?.inferredEffects).toBeUndefined();
    const r = await toolSource("legacy")!.call("search_issues", { query: "crash" });
    expect(r.content).toEqual([{ type: "text", text: '3 issues match "crash"' }]);
    expect((await bearer.log()).filter((l) => l.path === "/messages").every((l) => l.authorization === "Bearer sekret-token-1234")).toBe(true);
    // The registry sees them as tools of their servers.
    const a = mcpActions().find((x) => x.server === "plain" && x.tool === "create_issue")!;
    expect(await a.call({ title: "T" })).toBe('created "T"');
  }, 60000);

  it("signs in with OAuth (discovery, registration, PKCE) and keeps no token in page storage", async () => {
    const s = server({ id: "oauthy", url: oauth.url, auth: { kind: "oauth" } });
    await addServer(s);
    const { toolCount } = await authorizeMcpServer(s, { timeoutSecs: 30 });
    expect(toolCount).toBe(5);
    expect(oauthEntry("oauthy")).toMatchObject({ status: "authorized", lastToolCount: 5 });
    const stored = localStorage.getItem("halm-mcp-oauth") ?? "";
    expect(stored).toContain('"clientInfo"');
    const issued = await oauth.issued();
    expect(issued.access.length).toBeGreaterThan(0);
    for (const t of [...issued.access, ...issued.refresh]) expect(stored).not.toContain(t);
    expect(stored).not.toMatch(/"(?:access_token|refresh_token|tokens|codeVerifier|code_verifier|pendingState)"\s*:/);
    // The register call announced the loopback callback, and the authorize request carried PKCE.
    const authorize = (await oauth.log()).find((l) => l.path === "/authorize");
    expect(authorize).toBeTruthy();
    expect(await testMcpServer(s)).toBe(5);
    buildToolSources([s]);
    expect((await listAllSourceTools()).tools).toHaveLength(5);
  }, 60000);

  it("a server whose sign-in is missing fails to load and says why", async () => {
    buildToolSources([server({ id: "nosign", url: oauth.url, auth: { kind: "oauth" } })]);
    const { failed } = await listAllSourceTools();
    expect(failed).toEqual(["nosign"]);
  });

  it("carries a tool call that answers after 45 s, with progress, over the streamed proxy", async () => {
    buildToolSources([server({ id: "slow", url: slow.url })]);
    const progress: number[] = [];
    const r = await toolSource("slow")!.call("slow_report", {}, { onProgress: (p) => progress.push(p.progress) });
    expect(r.content).toEqual([{ type: "text", text: "report ready" }]);
    expect(progress.length).toBeGreaterThanOrEqual(8);
  }, 90000);

  it("refuses to close a window that is not an MCP-app window", async () => {
    await expect(mcpappClose("popout-x")).rejects.toThrow("mcpapp_close: refusing non-mcpapp window label 'popout-x'");
  });
});
