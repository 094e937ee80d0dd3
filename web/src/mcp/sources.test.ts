// Tool sources without a server: flow and trust classification, list
// changes, the listing's limit, attempts and back-off, the unreachable
// notice, the server list's texts, and the OAuth guards and record restore.
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { Tool } from "@modelcontextprotocol/sdk/types.js";
import { useCredentialState } from "../connections";
import { _resetAccountsForTests } from "../connections/accounts.test-support";
import { localSet } from "../core/storage/local";
import { useToast } from "../core/toast";
import { installScriptedShell } from "../test/scriptedShell";
import { credentialKeyOf, isLoopbackCallback, McpOAuthProvider, needsRefresh, patchEntry, restoreMcpOAuth, STATE_MISSING, stateMatches, useMcpOAuth } from "./oauth";
import { _resetMcpOAuthForTests } from "./oauth.test-support";
import { authSummary, serverIdOf, storedServer, type McpServer } from "./servers";
import { descriptorOf, diffTools, inferFlow, McpToolSource } from "./source";
import { LIST_LIMIT_MS, listWithRetries, unreachableToast } from "./sources";

const tool = (name: string, description?: string, extra: Partial<Tool> = {}): Tool => ({ name, ...(description ? { description } : {}), inputSchema: { type: "object" }, ...extra });

describe("classifying a server's tools", () => {
  it.each([
    ["call_webhook", "", "fetch"],
    ["issues", "Query the HTTP api", "fetch"],
    ["get_issue", "", "in"],
    ["issue_show", "Show one issue", "in"],
    ["create_issue", "", "out"],
    ["comment", "Post a comment on an issue", "out"],
    ["frobnicate", "does things", "in"],
    // Whole words only: "settings" holds "set", "gettext" holds "get".
    ["settings", "gettext catalogue", "in"],
  ])("%s %j flows %s", (name, description, flow) => {
    expect(inferFlow(name, description)).toBe(flow);
  });

  it("uses readOnlyHint and verbs only for a trusted server", () => {
    const ro = tool("search", "Search things", { annotations: { readOnlyHint: true } });
    expect(descriptorOf("s", ro, true).inferredEffects).toEqual([{ kind: "read", scope: "mcp:remote", reversibility: "free" }]);
    expect(descriptorOf("s", tool("delete_thing"), true).inferredEffects).toEqual([{ kind: "delete", reversibility: "destructive" }]);
    expect(descriptorOf("s", ro, false).inferredEffects).toBeUndefined();
    expect(descriptorOf("s", ro, false).readOnlyHint).toBe(true);
    expect(descriptorOf("s", tool("bare"), false).description).toBe("(no description) bare");
  });

  it("tells added, updated and removed tools apart", () => {
    const a = descriptorOf("s", tool("a", "one"), false);
    const b = descriptorOf("s", tool("b", "two"), false);
    const b2 = descriptorOf("s", tool("b", "two", { inputSchema: { type: "object", properties: { x: { type: "string" } } } }), false);
    const c = descriptorOf("s", tool("c", "three"), false);
    expect(diffTools([a, b], [b2, c])).toEqual([
      { kind: "updated", tool: b2 },
      { kind: "added", tool: c },
      { kind: "removed", sourceId: "s", toolId: "a" },
    ]);
    expect(diffTools([a], [a])).toEqual([]);
  });

  it("refuses a second connect on a transport instance", async () => {
    const t = { start: vi.fn(async () => {}), send: vi.fn(async () => {}), close: vi.fn(async () => {}) };
    const s = new McpToolSource({ id: "once", transport: t as never, timeoutMs: 50 });
    await expect(s.connect()).rejects.toThrow('MCP "once" connect timed out after 50ms');
    expect(t.close).toHaveBeenCalled();
    await expect(s.connect()).rejects.toThrow('McpToolSource "once": transport instance already consumed');
  });
});

describe("listing with a limit and retries", () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  const source = (...answers: Array<() => Promise<unknown>>) => {
    const list = vi.fn();
    for (const a of answers) list.mockImplementationOnce(a);
    return { list } as unknown as McpToolSource & { list: typeof list };
  };

  it("tries twice with a 300 ms back-off for a failure that may pass", async () => {
    const s = source(
      () => Promise.reject(new Error("ECONNRESET")),
      () => Promise.resolve([]),
    );
    const p = listWithRetries(s);
    await vi.advanceTimersByTimeAsync(299);
    expect(s.list).toHaveBeenCalledTimes(1);
    await vi.advanceTimersByTimeAsync(1);
    await expect(p).resolves.toEqual([]);
    expect(s.list).toHaveBeenCalledTimes(2);
  });

  it("gives up after two attempts, and at once for a sign-in failure", async () => {
    const down = source(
      () => Promise.reject(new Error("down")),
      () => Promise.reject(new Error("still down")),
    );
    const p = listWithRetries(down);
    const seen = p.catch((e: Error) => e.message);
    await vi.advanceTimersByTimeAsync(2000);
    expect(await seen).toBe("still down");
    const auth = source(() => Promise.reject(new Error('MCP server "x" is OAuth-mode but has no saved tokens — click Authorize first.')));
    await expect(listWithRetries(auth)).rejects.toThrow(/no saved tokens/);
    expect(auth.list).toHaveBeenCalledTimes(1);
  });

  it("cuts a list that hangs at 10 s", async () => {
    const s = source(
      () => new Promise(() => {}),
      () => new Promise(() => {}),
    );
    const seen = listWithRetries(s).catch((e: Error) => e.message);
    await vi.advanceTimersByTimeAsync(LIST_LIMIT_MS * 2 + 1000);
    expect(await seen).toBe("listing timed out after 10000ms");
  });

  it.each([
    [[], null],
    [["Jira"], "MCP tools didn’t load — Jira is unreachable. Check Settings → MCP Servers, then Refresh."],
    [["Jira", "Wiki", "CI"], "MCP tools didn’t load — 3 servers are unreachable. Check Settings → MCP Servers, then Refresh."],
  ])("the notice for %j", (labels, text) => {
    expect(unreachableToast(labels)).toBe(text);
  });
});

describe("the server list", () => {
  it.each([
    ["My Jira", "my-jira"],
    ["  atlassian ", "atlassian"],
    ["a.b/c_d", "a-b-c_d"],
  ])("%j is stored as %j", (raw, id) => expect(serverIdOf(raw)).toBe(id));

  const s = (auth: McpServer["auth"]): McpServer => ({ id: "x", label: "X", transport: "sse", url: "https://x.test/sse", enabled: true, auth });
  it.each([
    [{ kind: "none" }, "no auth"],
    [{ kind: "oauth" }, "OAuth 2.1"],
    [{ kind: "connection", service: "atlassian" }, "from atlassian connection"],
    [{ kind: "bearer", token: "abcdefghijklmnop" }, "bearer (abcdef…mnop)"],
    [{ kind: "basic", username: "ann", password: "pw" }, "basic (ann)"],
  ] as const)("auth %j reads %j", (auth, text) => expect(authSummary(s(auth as McpServer["auth"]))).toBe(text));

  it("stores no literal secret", () => {
    expect(storedServer(s({ kind: "bearer", token: "t0k" })).auth).toEqual({ kind: "bearer" });
    expect(storedServer(s({ kind: "basic", username: "ann", password: "pw" })).auth).toEqual({ kind: "basic", username: "ann" });
  });
});

describe("OAuth guards and the record", () => {
  beforeEach(() => _resetMcpOAuthForTests());

  it.each([
    ["http://127.0.0.1:4000/callback", true],
    ["http://127.0.0.1:4000/callback/", true],
    ["http://[::1]:4000/callback", true],
    ["http://127.0.0.1:4001/callback", false],
    ["https://127.0.0.1:4000/callback", false],
    ["http://evil.test:4000/callback", false],
  ])("%s is the loopback callback: %s", (uri, ok) => expect(isLoopbackCallback(uri, 4000)).toBe(ok));

  it("refuses a redirect to another callback, one without state, and one without a sign-in going on", async () => {
    const p = new McpOAuthProvider("srv", { port: 4000 });
    await expect(p.redirectToAuthorization(new URL("https://as.test/authorize?redirect_uri=https%3A%2F%2Fevil.test%2Fcb&state=s"))).rejects.toThrow(
      'Refusing to start OAuth: redirect_uri "https://evil.test/cb" is not a loopback callback (expected http://127.0.0.1:4000/callback).',
    );
    await expect(p.redirectToAuthorization(new URL("https://as.test/authorize?redirect_uri=http%3A%2F%2F127.0.0.1%3A4000%2Fcallback"))).rejects.toThrow(STATE_MISSING);
    await expect(new McpOAuthProvider("srv").redirectToAuthorization(new URL("https://as.test/a?state=s"))).rejects.toThrow('Tokens expired for "srv"; click Authorize to re-auth.');
    expect(() => p.codeVerifier()).toThrow('No PKCE code verifier saved for MCP server "srv"');
  });

  it("compares states over equal lengths only", () => {
    expect(stateMatches("abc", "abc")).toBe(true);
    expect(stateMatches("abcd", "abc")).toBe(false);
    expect(stateMatches(undefined, "abc")).toBe(false);
  });

  it("rewrites a stored record that holds a refresh token, keeping status and client", async () => {
    localSet(
      "halm-mcp-oauth",
      JSON.stringify({ state: { byServerId: { j: { status: "authorized", clientInfo: { client_id: "c1" }, tokens: { access_token: "a", refresh_token: "r" } } } }, version: 2 }),
    );
    useMcpOAuth.setState({ byServerId: { j: { status: "authorized", clientInfo: { client_id: "c1" } } } });
    localSet("halm-mcp-oauth", JSON.stringify({ state: { byServerId: { j: { status: "authorized", tokens: { refresh_token: "r" } } } }, version: 2 }));
    await restoreMcpOAuth();
    const text = localStorage.getItem("halm-mcp-oauth") ?? "";
    expect(text).not.toMatch(/"refresh_token"\s*:/);
    expect(JSON.parse(text).state.byServerId.j).toEqual({ status: "authorized", clientInfo: { client_id: "c1" } });
  });

  it("a sign-in the keyring refuses, on write or on read back, is kept for the session until Retry stores or reads it", async () => {
    _resetAccountsForTests();
    const store = new Map<string, string>();
    const keyring = { put: "locked" as string | null, get: "timeout" as string | null };
    const sh = installScriptedShell({
      credential_put: (a) => {
        if (keyring.put) return { status: "failed", kind: keyring.put, detail: "refused" };
        store.set(a.accountKey as string, a.secret as string);
        return { status: "ok", value: null };
      },
      credential_get: (a) => (keyring.get ? { status: "failed", kind: keyring.get, detail: "no answer" } : { status: "ok", value: store.get(a.accountKey as string) ?? null }),
      credential_delete: () => ({ status: "ok", value: null }),
    });
    try {
      await new McpOAuthProvider("w").saveTokens({ access_token: "a", token_type: "Bearer", refresh_token: "rt-w" });
      expect(useCredentialState.getState().sessionOnly).toEqual([credentialKeyOf("w")]);
      const notice = useToast.getState();
      expect(notice.message).toMatch(/^Your sign-in is kept for this session only — .* is locked, so nothing was saved to disk\. Unlock your keyring, then Retry\.$/);
      // A second server's read back fails after a restart: the same list, no second notice.
      patchEntry("r", { status: "authorized" });
      useToast.setState({ message: "" });
      await restoreMcpOAuth();
      expect(useToast.getState().message).toBe("");
      expect(useCredentialState.getState().sessionOnly).toEqual([credentialKeyOf("w"), credentialKeyOf("r")]);
      expect(needsRefresh("r")).toBe(false);
      keyring.put = null;
      keyring.get = null;
      store.set(credentialKeyOf("r"), "rt-r");
      notice.action?.onClick();
      await vi.waitFor(() => expect(useToast.getState().message).toBe("Your sign-in is now stored in the system credential store."));
      expect(store.get(credentialKeyOf("w"))).toBe("rt-w");
      expect(needsRefresh("r")).toBe(true);
      expect(useCredentialState.getState()).toMatchObject({ status: "ready", sessionOnly: [] });
    } finally {
      sh.remove();
      _resetAccountsForTests();
    }
  });

  it("never writes tokens, verifiers, pending state or a client secret", () => {
    patchEntry("k", { status: "authorized", tokens: { access_token: "a" }, clientInfo: { client_id: "c", client_secret: "s3cr3t" } } as never);
    const text = localStorage.getItem("halm-mcp-oauth") ?? "";
    expect(text).not.toContain("access_token");
    expect(text).not.toContain("s3cr3t");
    expect(text).toContain('"client_id":"c"');
  });
});
