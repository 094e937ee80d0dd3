// The configured servers as tool sources: one transport per connect through
// the page's proxy fetch, the sources rebuilt from the list, every source
// listed with a limit and retries, the tools handed to the tool registry and
// the router, and the OAuth sign-in and its test.

import type { SSEClientTransport } from "@modelcontextprotocol/sdk/client/sse.js";
import type { StreamableHTTPClientTransport } from "@modelcontextprotocol/sdk/client/streamableHttp.js";
import { isUnauthorizedError, mcpSdk } from "./sdkLoad";
import type { Transport } from "@modelcontextprotocol/sdk/shared/transport.js";
import type { FetchLike } from "@modelcontextprotocol/sdk/shared/transport.js";
import { assertHubAllowed, fetchZanuToken } from "../ai/hub";
import { isProviderEnabled } from "../ai/settings";
import { setMcpActionSource, type McpAction } from "../agent/tools/registry";
import { oauthAwaitCode, oauthBindListener, oauthCancel } from "../commands/accounts";
import { create } from "zustand";
import { errorText } from "../core/shell";
import { toast } from "../core/toast";
import { listUnreachableSources, markSourceHealthy, markSourceUnreachable } from "../net/health";
import { egressAllowed, isEgressForbidden, isLoopbackUrl, networkMode } from "../net/posture";
import { proxyFetchFor, type ProxyRequestInit } from "../net/proxyFetch";
import { routerKernel, unregisterAction } from "../router";
import { idPart } from "../router/actions";
import {
  clearPendingState,
  hasTokens,
  McpOAuthProvider,
  needsRefresh,
  oauthEntry,
  patchEntry,
  pendingStateOf,
  stateMatches,
} from "./oauth";
import { basicAuthorization, listServers, serverSecret, type McpServer } from "./servers";
import { McpToolSource, resultText, type ToolDescriptor } from "./source";
import { connectionAuthorization } from "./vault";
import { testSeams } from "../core/testSeams";

export const LIST_LIMIT_MS = 10000;
export const LIST_ATTEMPTS = 2;
export const BACKOFF_BASE_MS = 300;
export const BACKOFF_MAX_MS = 1500;
/** A server's event stream may stay quiet for long; its idle limit is the proxy's longest. */
const EVENT_STREAM_IDLE_SECS = 600;

const unreachableId = (id: string) => `mcp:${id}`;

// ---- transports

/** The proxy fetch a server's traffic takes: the hub's server as "hub" with its bearer added per request, others as "service". */
export function serverFetch(s: Pick<McpServer, "id">): FetchLike {
  const zanu = s.id === "zanu";
  const base = proxyFetchFor(zanu ? "hub" : "service");
  return async (input, init) => {
    const url = String(input instanceof Request ? input.url : input);
    const headers = new Headers(init?.headers);
    if (zanu) {
      assertHubAllowed(url);
      if (!headers.has("authorization")) {
        try {
          const t = await fetchZanuToken();
          if (t) headers.set("authorization", `Bearer ${t}`);
        } catch (e) {
          console.warn("[zanu-mcp] bearer resolve failed (request goes out unauthenticated):", errorText(e));
        }
      }
    }
    const method = (init?.method ?? "GET").toUpperCase();
    const opts: ProxyRequestInit = { ...(init as ProxyRequestInit), headers };
    if (method === "GET" && /text\/event-stream/.test(headers.get("accept") ?? "")) opts.idleTimeoutSecs = EVENT_STREAM_IDLE_SECS;
    return base(input instanceof Request ? input.url : input, opts);
  };
}

export const noTokensText = (id: string) => `MCP server "${id}" is OAuth-mode but has no saved tokens — click Authorize first.`;

async function authHeader(s: McpServer): Promise<string | null> {
  switch (s.auth.kind) {
    case "bearer": {
      const t = s.auth.token ?? (await serverSecret(s.id));
      return t ? `Bearer ${t}` : null;
    }
    case "basic": {
      const p = s.auth.password ?? (await serverSecret(s.id));
      return basicAuthorization(s.auth.username, p ?? "");
    }
    case "connection":
      return connectionAuthorization(s.auth.service);
    default:
      return null;
  }
}

export interface TransportOptions {
  /** The OAuth provider of a sign-in going on (authorize and test hand theirs in). */
  provider?: McpOAuthProvider;
}

/** A fresh transport for one connect of the server. */
export async function transportFor(s: McpServer, o: TransportOptions = {}): Promise<Transport> {
  let url: URL;
  try {
    url = new URL(s.url);
  } catch {
    throw new Error(`Invalid URL for MCP server "${s.id}": ${s.url}`);
  }
  const headers: Record<string, string> = { ...(s.headers ?? {}) };
  const authorization = await authHeader(s);
  if (authorization) headers.authorization = authorization;
  const fetch = serverFetch(s);
  const { auth: sdkAuth, SSEClientTransport, StreamableHTTPClientTransport } = await mcpSdk();
  let authProvider = o.provider;
  if (s.auth.kind === "oauth" && !authProvider) {
    if (!hasTokens(s.id)) throw new Error(noTokensText(s.id));
    authProvider = new McpOAuthProvider(s.id);
    // After a restart only the refresh token is known: refresh before the first call.
    if (needsRefresh(s.id)) await sdkAuth(authProvider, { serverUrl: url, fetchFn: fetch });
  }
  const common = { requestInit: { headers }, fetch, ...(authProvider ? { authProvider } : {}) };
  return s.transport === "sse" ? new SSEClientTransport(url, common) : new StreamableHTTPClientTransport(url, common);
}

// ---- the sources

const sources = new Map<string, { server: McpServer; source: McpToolSource; unlisten: () => void }>();

/** How many tools each source listed this session (the status card reads it). */
export const useListedCounts = create<{ counts: Record<string, number> }>()(() => ({ counts: {} }));
let actions: McpAction[] = [];

export const toolSource = (id: string) => sources.get(id)?.source;

/** Why a server is not built now, or null when it is. */
export function skipReason(s: McpServer): string | null {
  if (!s.enabled) return "disabled";
  if (networkMode() === "offline" && !isLoopbackUrl(s.url)) return "offline";
  if (s.id === "zanu" && (!isProviderEnabled("zanu") || (!isLoopbackUrl(s.url) && !egressAllowed("hub")))) return "hub-off";
  return null;
}

function callText(s: McpServer, tool: string) {
  return async (input: Record<string, unknown>) => {
    const src = toolSource(s.id);
    if (!src) return `(${s.label} is not connected — check Settings → MCP Servers.)`;
    try {
      const r = await src.call(tool, input);
      const text = resultText(r, 20000);
      return r.isError ? `(${s.label} · ${tool} reported an error: ${text})` : text;
    } catch (e) {
      return `(${s.label} · ${tool} failed: ${errorText(e)})`;
    }
  };
}

function rebuildActions(): void {
  const out: McpAction[] = [];
  for (const { server, source } of sources.values())
    for (const t of source.cachedTools())
      out.push({
        server: server.id,
        tool: t.toolId,
        description: t.description,
        ...(t.inputSchema ? { inputSchema: t.inputSchema as McpAction["inputSchema"] } : {}),
        trusted: server.trusted === true,
        ...(t.readOnlyHint ? { readOnlyHint: true } : {}),
        call: callText(server, t.toolId),
      });
  actions = out;
}

setMcpActionSource(() => actions);

const actionIdOf = (t: Pick<ToolDescriptor, "sourceId" | "toolId">) => `${idPart(t.sourceId)}.${idPart(t.toolId)}`;
const ingested = new Set<string>();

function ingestOne(t: ToolDescriptor, trusted: boolean): boolean {
  const k = routerKernel();
  if (!k) return false;
  try {
    k.ingestDiscoveredTool(
      { sourceId: t.sourceId, toolId: t.toolId, description: t.description, inputSchema: t.inputSchema as never, flow: t.inferredFlow, ...(t.inferredEffects ? { effects: t.inferredEffects } : {}) },
      trusted,
    );
    ingested.add(actionIdOf(t));
    return true;
  } catch (e) {
    console.warn(errorText(e));
    return false;
  }
}

/** Hands every listed tool to the router as an action, and takes back the actions of tools gone. Answers how many were ingested. */
export function reingestTools(): number {
  const want = new Set<string>();
  let n = 0;
  for (const { server, source } of sources.values())
    for (const t of source.cachedTools()) {
      want.add(actionIdOf(t));
      if (ingestOne(t, server.trusted === true)) n++;
    }
  for (const id of [...ingested]) {
    if (want.has(id)) continue;
    ingested.delete(id);
    unregisterAction(id);
  }
  return n;
}

/** Rebuilds every source from the list; a removed or changed server's client is closed. */
export function buildToolSources(list: readonly McpServer[] = listServers()): void {
  for (const [id, e] of sources) {
    e.unlisten();
    void e.source.close();
    sources.delete(id);
  }
  for (const s of list) {
    if (skipReason(s)) continue;
    try {
      if (s.auth.kind !== "oauth") new URL(s.url);
      const source = new McpToolSource({ id: s.id, trusted: s.trusted === true, transport: () => transportFor(s) });
      const unlisten = source.onChange(() => {
        rebuildActions();
        reingestTools();
      });
      sources.set(s.id, { server: s, source, unlisten });
    } catch (e) {
      console.warn(`failed to build MCP source "${s.id}":`, errorText(e));
    }
  }
  rebuildActions();
}

const sleep = (ms: number) => new Promise<void>((r) => setTimeout(r, ms));

function retryable(e: unknown): boolean {
  if (isEgressForbidden(e) || isUnauthorizedError(e)) return false;
  const m = errorText(e);
  return !/OAuth-mode but has no saved tokens|Tokens expired|Invalid URL|Unauthorized|\b401\b|\b403\b/.test(m);
}

async function listWithLimit(source: McpToolSource): Promise<ToolDescriptor[]> {
  let timer: ReturnType<typeof setTimeout> | undefined;
  try {
    return await Promise.race([
      source.list(),
      new Promise<never>((_, reject) => {
        timer = setTimeout(() => reject(new Error(`listing timed out after ${LIST_LIMIT_MS}ms`)), LIST_LIMIT_MS);
      }),
    ]);
  } finally {
    clearTimeout(timer);
  }
}

/** Lists one source with up to LIST_ATTEMPTS attempts for retryable failures. */
export async function listWithRetries(source: McpToolSource): Promise<ToolDescriptor[]> {
  for (let attempt = 1; ; attempt++) {
    try {
      return await listWithLimit(source);
    } catch (e) {
      if (attempt >= LIST_ATTEMPTS || !retryable(e)) throw e;
      await sleep(Math.min(BACKOFF_MAX_MS, BACKOFF_BASE_MS * 2 ** (attempt - 1)));
    }
  }
}

/** The notice after a refresh with unreachable servers; none when all answered. */
export function unreachableToast(labels: readonly string[]): string | null {
  if (labels.length === 0) return null;
  const who = labels.length === 1 ? `${labels[0]} is unreachable` : `${labels.length} servers are unreachable`;
  return `MCP tools didn’t load — ${who}. Check Settings → MCP Servers, then Refresh.`;
}

/** Lists every source at once; answers all descriptors and the labels of the servers that failed. */
export async function listAllSourceTools(): Promise<{ tools: ToolDescriptor[]; failed: string[] }> {
  const live = new Set([...sources.keys()].map(unreachableId));
  for (const u of listUnreachableSources()) if (u.id.startsWith("mcp:") && !live.has(u.id)) markSourceHealthy(u.id);
  const tools: ToolDescriptor[] = [];
  const failed: string[] = [];
  await Promise.all(
    [...sources.values()].map(async ({ server, source }) => {
      try {
        const list = await listWithRetries(source);
        tools.push(...list);
        useListedCounts.setState((st) => ({ counts: { ...st.counts, [server.id]: list.length } }));
        markSourceHealthy(unreachableId(server.id));
        console.info(`tool source "${server.id}" → ${list.length} tools`);
      } catch (e) {
        failed.push(server.label);
        markSourceUnreachable(unreachableId(server.id), e, server.label);
        console.warn(`[toolSource] "${server.id}" unreachable after retries: ${errorText(e)}`);
      }
    }),
  );
  rebuildActions();
  return { tools, failed };
}

/** Re-lists every source, hands the tools to the router and tells of unreachable servers. Answers the count ingested. */
export async function refreshMcpTools(opts: { quiet?: boolean } = {}): Promise<number> {
  const { failed } = await listAllSourceTools();
  const n = reingestTools();
  const text = unreachableToast(failed);
  if (text && !opts.quiet) toast(text, 6000, { important: true });
  return n;
}

/** Sources rebuilt from the list, then listed and ingested. */
export async function rebuildAndRefresh(): Promise<number> {
  buildToolSources();
  return refreshMcpTools();
}

// ---- OAuth sign-in

export interface AuthorizeOptions {
  timeoutSecs?: number;
}

export const NO_STATE_TEXT =
  "OAuth aborted: no CSRF state was persisted for this authorize flow — refusing to wait for a callback that cannot be state-correlated.";
export const STATE_MISMATCH_TEXT =
  "OAuth callback rejected: state mismatch — possible CSRF or a crossed callback from a concurrent sign-in. Aborted before exchanging the code.";

const isUnauthorized = (e: unknown) => isUnauthorizedError(e) || /Unauthorized/.test(errorText(e));

/** Signs in to an OAuth server through the browser and the loopback listener; answers the tool count. */
export async function authorizeMcpServer(s: McpServer, o: AuthorizeOptions = {}): Promise<{ toolCount: number }> {
  const timeoutSecs = o.timeoutSecs ?? 300;
  patchEntry(s.id, { status: "authorizing" }, ["lastError"]);
  let port: number | null = null;
  let listenerBound = false;
  let source: McpToolSource | null = null;
  try {
    port = await oauthBindListener(null);
    listenerBound = true;
    const provider = new McpOAuthProvider(s.id, { port });
    // A client registered for another callback port cannot use this one.
    const info = oauthEntry(s.id).clientInfo as { redirect_uris?: string[] } | undefined;
    if (info && !info.redirect_uris?.includes(provider.redirectUrl)) patchEntry(s.id, {}, ["clientInfo"]);
    source = new McpToolSource({ id: s.id, transport: () => transportFor(s, { provider }) });
    try {
      await source.connect();
    } catch (e) {
      if (!isUnauthorized(e)) throw e;
      const expected = pendingStateOf(s.id);
      if (!expected) throw new Error(NO_STATE_TEXT);
      const r = await oauthAwaitCode(port, timeoutSecs, expected);
      listenerBound = false;
      clearPendingState(s.id);
      if (r.error || !r.code) throw new Error(`OAuth callback failed: ${r.error_description || r.error || "no code returned"}`);
      if (!stateMatches(r.state ?? undefined, expected)) throw new Error(STATE_MISMATCH_TEXT);
      const finisher = (await transportFor(s, { provider })) as StreamableHTTPClientTransport | SSEClientTransport;
      await finisher.finishAuth(r.code);
      await finisher.close().catch(() => undefined);
      source = new McpToolSource({ id: s.id, transport: () => transportFor(s, { provider }) });
      await source.connect();
    }
    const tools = await source.list();
    patchEntry(s.id, { status: "authorized", lastToolCount: tools.length, authorizedAt: oauthEntry(s.id).authorizedAt ?? Date.now() }, ["lastError"]);
    return { toolCount: tools.length };
  } catch (e) {
    patchEntry(s.id, { status: "error", lastError: errorText(e) });
    clearPendingState(s.id);
    if (listenerBound && port !== null) await oauthCancel(port).catch(() => undefined);
    throw e;
  } finally {
    await source?.close();
  }
}

export const TEST_EXPIRED_TEXT = "Test failed — tokens are missing or expired; click Authorize.";

/** Connects an OAuth server with its saved tokens and lists its tools; answers the count. */
export async function testMcpServer(s: McpServer): Promise<number> {
  if (s.auth.kind !== "oauth") throw new Error("testMcpServer is only wired for oauth-mode servers");
  const source = new McpToolSource({
    id: s.id,
    transport: () => {
      if (!hasTokens(s.id)) throw new Error(TEST_EXPIRED_TEXT);
      return transportFor(s, { provider: new McpOAuthProvider(s.id, { refusal: TEST_EXPIRED_TEXT }) });
    },
  });
  try {
    const tools = await source.list();
    patchEntry(s.id, { status: "authorized", lastToolCount: tools.length }, ["lastError"]);
    return tools.length;
  } catch (e) {
    patchEntry(s.id, { status: "error", lastError: errorText(e) });
    throw e;
  } finally {
    await source.close();
  }
}

function _resetSourcesForTests(): void {
  for (const e of sources.values()) {
    e.unlisten();
    void e.source.close();
  }
  sources.clear();
  ingested.clear();
  useListedCounts.setState({ counts: {} });
  actions = [];
}

// What tests may reset or replace here; they take it from ./sources.test-support.
declare global {
  interface HalmTestSeams {
    "mcp/sources": { _resetSourcesForTests: typeof _resetSourcesForTests };
  }
}
testSeams("mcp/sources", { _resetSourcesForTests });
