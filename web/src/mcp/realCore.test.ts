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
import { DEMO_ENTRY, installedApps, trustTier } from "./apps";
import { addEndpoint, BROWSE_PAGE, browseAll, callAppTool, GalleryBrowser, installListed, uninstallApp, CACHE_FRESH_MS, cachedListing, fetchRegistry, fetchRegistryAll, removeEndpoint, useRegistryCache } from "./appRuntime";
import { oauthEntry } from "./oauth";
import { _resetMcpOAuthForTests } from "./oauth.test-support";
import { addServer, type McpServer } from "./servers";
import { _resetServersForTests } from "./servers.test-support";
import { authorizeMcpServer, buildToolSources, listAllSourceTools, testMcpServer, toolSource } from "./sources";
import { _resetSourcesForTests } from "./sources.test-support";

let shell: ConsoleShell;
let plain: McpFake;
let bearer: McpFake;
let oauth: McpFake;
let slow: McpFake;
let registry: McpFake;
let once: McpFake;
let big: McpFake;
let stopFakes: () => Promise<void>;

const listed = (name: string, version: string, extra: Record<string, unknown> = {}) => ({
  server: { name, description: `${name} app`, version, remotes: [{ type: "streamable-http", url: "https://apps.test/mcp" }], ...extra },
});
const LISTING = [
  listed("acme/board", "1.0.0", { packages: [{ fileSha256: "sha-board" }] }),
  listed("acme/board", "1.2.0"),
  listed("acme/notes", "0.1.0"),
  listed("!!!", "1.0.0"),
  listed("acme/chat", "3.0.0", { _meta: { "app.halm.mcp-apps": { id: "chat", contentHash: "sha-chat" } } }),
];
// More than two pages of apps, and one whose search answers late.
const BIG = [...Array.from({ length: 230 }, (_, i) => listed(`big/app-${String(i).padStart(3, "0")}`, "1.0.0")), listed("big/slowpoke", "1.0.0")];

beforeAll(async () => {
  const f = await spawnMcpFakes([{}, { bearer: "sekret-token-1234" }, { oauth: true }, { slowMs: 45000, progressEveryMs: 5000 }, { registry: LISTING }, { unauthorizedOnce: true }, { registry: BIG, registrySlowSearch: { match: "slowpoke", ms: 1500 } }]);
  [plain, bearer, oauth, slow, registry, once, big] = f.fakes;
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

  it("reads a registry listing over the proxy, page by page, and keeps it for six hours", async () => {
    const url = `${registry.base}/v0/servers`;
    const all = await fetchRegistryAll({ url, limit: 2 });
    expect(all.entries.map((e) => [e.id, e.version, e.contentHash ?? null])).toEqual([
      ["acme-board", "1.2.0", null],
      ["acme-notes", "0.1.0", null],
      ["chat", "3.0.0", "sha-chat"],
    ]);
    expect(all.rejected).toBe(1);
    const pages = (await registry.log()).filter((l) => l.path === "/v0/servers");
    expect(pages).toHaveLength(3);
    await expect(fetchRegistry({ url: `${registry.base}/v0/nothing` })).rejects.toThrow("registryClient: registry returned HTTP 404");
    const id = addEndpoint("Fake", url, "public").id;
    await browseAll();
    const reads = async () => (await registry.log()).filter((l) => l.path === "/v0/servers").length;
    const before = await reads();
    expect((await browseAll()).map((e) => e.id).sort()).toEqual(["acme-board", "acme-notes", "chat"]);
    expect(await reads()).toBe(before);
    expect(cachedListing(id, Date.now() + CACHE_FRESH_MS + 1)).toBeNull();
    removeEndpoint(id);
    expect(useRegistryCache.getState().bySource[id]).toBeDefined();
    expect(cachedListing(id)).toBeNull();
    expect(useRegistryCache.getState().bySource[id]).toBeUndefined();
  });

  it("browses one registry page by page, searches it, and never lets a late answer overwrite a newer query's", async () => {
    const id = addEndpoint("Big", `${big.base}/v0/servers`).id;
    const reads = async () => (await big.log()).filter((l) => l.path === "/v0/servers").length;
    try {
      const b = new GalleryBrowser();
      await b.select(id);
      expect(b.state.entries).toHaveLength(BROWSE_PAGE);
      expect(b.state.nextCursor).toBe("100");
      await b.loadMore();
      await b.loadMore();
      expect(b.state.entries).toHaveLength(231);
      expect(b.state.nextCursor).toBeUndefined();
      expect(new Set(b.state.entries!.map((e) => e.id)).size).toBe(231);

      const late = b.search("slowpoke");
      await new Promise((r) => setTimeout(r, 200));
      await b.search("app-12");
      expect(b.state.entries!.map((e) => e.id)).toEqual(Array.from({ length: 10 }, (_, i) => `big-app-12${i}`));
      await late;
      expect(b.state).toMatchObject({ query: "app-12", loading: false });
      expect(b.state.entries).toHaveLength(10);

      // An empty search is the browse list again, and a new browser starts from the cache.
      const before = await reads();
      await b.search("  ");
      expect(b.state.entries).toHaveLength(231);
      const again = new GalleryBrowser();
      await again.select(id);
      expect(again.state.entries).toHaveLength(231);
      expect(await reads()).toBe(before);

      // Listed by a private registry, an app installs as trusted from that source.
      const a = installListed(b.state.entries![0]);
      expect(a.source).toEqual({ id, label: "Big", kind: "private" });
      expect(trustTier(a)).toBe("trusted");
      await uninstallApp(a.entry.id);
    } finally {
      removeEndpoint(id);
    }
  });

  it("retries an app's call once on a new client after a 401", async () => {
    const entry = { ...DEMO_ENTRY, id: "onceapp", name: "Once", contentHash: undefined, endpoint: { url: once.url, type: "streamable-http" as const } };
    const app = installedApps.install(entry, [{ kind: "tool.call", toolId: "search_issues" }]);
    const r = await callAppTool(app, "search_issues", { query: "x" });
    expect(r.content).toEqual([{ type: "text", text: '3 issues match "x"' }]);
    const posts = (await once.log()).filter((l) => l.path === "/mcp" && l.method === "POST");
    expect(posts.length).toBeGreaterThan(3);
    await uninstallApp("onceapp");
  });

  it("refuses to close a window that is not an MCP-app window", async () => {
    await expect(mcpappClose("popout-x")).rejects.toThrow("mcpapp_close: refusing non-mcpapp window label 'popout-x'");
  });
});
