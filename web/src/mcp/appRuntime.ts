// MCP apps at run time: the registry client and its cache, the discovery
// endpoints, one MCP client per installed app, UI-kind detection, launching
// (inline native instances or the isolated HTML window) and the agent tools.

import type { CallToolResult } from "@modelcontextprotocol/sdk/types.js";
import { mcpSdk } from "./sdkLoad";
import { create } from "zustand";
import { registerToolTable } from "../agent/tools/registry";
import type { ToolEntry } from "../agent/tools/types";
import { mcpappClose, mcpappList, mcpappOpenHtml } from "../commands/mcp";
import { BUILD_MCP_REGISTRY_URL } from "../core/build";
import { errorText, isShell } from "../core/shell";
import { createPersistedStore } from "../core/storage/persisted";
import { KEYS } from "../core/storage/registry";
import { toast } from "../core/toast";
import { fetchZanuToken, getZanuHubConfig } from "../ai/hub";
import { byProvider, onAccountsChanged } from "../connections";
import { markSourceHealthy, markSourceUnreachable } from "../net/health";
import { egressBlocked, egressNotice, EgressForbidden, isEgressForbidden, networkMode, useNetworkModeStore } from "../net/posture";
import { proxyFetchFor } from "../net/proxyFetch";
import {
  appCsp,
  appWindowLabel,
  checkCapability,
  compareVersions,
  DEMO_ID,
  HTML_TYPES,
  installBuiltinApps,
  installedApps,
  instanceIdOf,
  isBuiltinEndpoint,
  launchRefusal,
  MAX_HTML_BYTES,
  normaliseListing,
  PUBLIC_SOURCE,
  trustTier,
  useAllowUntrusted,
  wrapAppHtml,
  type InstalledApp,
  type RegistryEntry,
  type UiKind,
} from "./apps";
import { hasTokens, McpOAuthProvider, forgetOAuth } from "./oauth";
import { McpToolSource, resultText } from "./source";

// ---- discovery endpoints

export interface DiscoveryEndpoint {
  id: string;
  label: string;
  url: string;
  kind: "public" | "private";
  auth: "none" | "hub";
  on: boolean;
  touched?: boolean;
  builtIn?: boolean;
}

const builtInEndpoints = (): DiscoveryEndpoint[] => {
  const hub = getZanuHubConfig();
  return [
    { id: "public-registry", label: "Public registry", url: BUILD_MCP_REGISTRY_URL, kind: "public", auth: "none", on: true, builtIn: true },
    { id: "zanu", label: "Zanu (in-network)", url: hub ? `${hub.hubUrl.replace(/\/+$/, "")}/v0/servers` : "", kind: "private", auth: "hub", on: false, builtIn: true },
  ];
};

export const useDiscoveryEndpoints = createPersistedStore<{ endpoints: DiscoveryEndpoint[] }>({
  name: KEYS.mcpDiscoveryEndpoints,
  version: 0,
  defaults: { endpoints: [] },
});

/** The built-ins (with their stored on/off state) then the user's endpoints (always auth none). */
export function discoveryEndpoints(): DiscoveryEndpoint[] {
  const stored = useDiscoveryEndpoints.getState().endpoints;
  const out = builtInEndpoints().map((b) => {
    const s = stored.find((x) => x.id === b.id);
    return s ? { ...b, on: s.on, ...(s.touched ? { touched: true } : {}) } : b;
  });
  for (const s of stored) if (!out.some((b) => b.id === s.id)) out.push({ ...s, auth: "none", builtIn: false });
  return out;
}

function saveEndpoints(list: DiscoveryEndpoint[]): void {
  useDiscoveryEndpoints.setState({ endpoints: list.map(({ builtIn: _b, ...e }) => e) });
}

export function setEndpointOn(id: string, on: boolean, byUser = true): void {
  saveEndpoints(discoveryEndpoints().map((e) => (e.id === id ? { ...e, on, ...(byUser ? { touched: true } : {}) } : e)));
}

export function addEndpoint(label: string, url: string, kind: "public" | "private" = "private"): DiscoveryEndpoint {
  const list = discoveryEndpoints();
  const base = `custom-${label.toLowerCase().replace(/[^a-z0-9]+/g, "-").replace(/^-+|-+$/g, "") || "endpoint"}`;
  let id = base;
  for (let n = 2; list.some((e) => e.id === id); n++) id = `${base}-${n}`;
  const e: DiscoveryEndpoint = { id, label, url, kind, auth: "none", on: true };
  saveEndpoints([...list, e]);
  return e;
}

export function removeEndpoint(id: string): void {
  saveEndpoints(discoveryEndpoints().filter((e) => e.builtIn || e.id !== id));
}

/** The hub's endpoint follows the hub sign-in unless the user touched it. */
export function followHubSignIn(): void {
  const z = discoveryEndpoints().find((e) => e.id === "zanu");
  if (!z || z.touched) return;
  const signedIn = byProvider("zanu-cognito").some((a) => a.status === "connected");
  if (z.on !== signedIn) setEndpointOn("zanu", signedIn, false);
}

// ---- the registry client

export interface RegistryPage {
  items: unknown[];
  nextCursor?: string;
}

export interface FetchRegistryOptions {
  url?: string;
  cursor?: string;
  limit?: number;
  search?: string;
  bearer?: string | null;
  timeoutMs?: number;
}

export async function fetchRegistry(o: FetchRegistryOptions = {}): Promise<RegistryPage> {
  const url = new URL(o.url || BUILD_MCP_REGISTRY_URL);
  if (o.cursor) url.searchParams.set("cursor", o.cursor);
  if (o.limit) url.searchParams.set("limit", String(o.limit));
  if (o.search) url.searchParams.set("search", o.search);
  const timeoutMs = o.timeoutMs ?? 15000;
  const ctl = new AbortController();
  const timer = setTimeout(() => ctl.abort(), timeoutMs);
  try {
    const res = await proxyFetchFor("registry")(url.toString(), {
      headers: { accept: "application/json", ...(o.bearer ? { authorization: `Bearer ${o.bearer}` } : {}) },
      signal: ctl.signal,
    });
    if (!res.ok) throw new Error(`registryClient: registry returned HTTP ${res.status}`);
    const body = (await res.json()) as { servers?: unknown[]; metadata?: { nextCursor?: string; next_cursor?: string } };
    const next = body.metadata?.nextCursor ?? body.metadata?.next_cursor;
    return { items: Array.isArray(body.servers) ? body.servers : [], ...(next ? { nextCursor: next } : {}) };
  } catch (e) {
    if (ctl.signal.aborted) throw new Error(`registryClient: registry request timed out after ${timeoutMs}ms`);
    throw e;
  } finally {
    clearTimeout(timer);
  }
}

/** Follows cursors up to 8 pages or 300 entries; the cursor after the last page read comes back for "load more". */
export async function fetchRegistryAll(o: FetchRegistryOptions = {}): Promise<{ entries: RegistryEntry[]; rejected: number; nextCursor?: string }> {
  const items: unknown[] = [];
  let cursor: string | undefined;
  for (let page = 0; page < 8 && items.length < 300; page++) {
    const p = await fetchRegistry({ ...o, cursor, limit: o.limit ?? 100 });
    items.push(...p.items);
    cursor = p.nextCursor;
    if (!cursor) break;
  }
  const { entries, rejected } = normaliseListing(items.slice(0, 300));
  // Items cut at 300 would be skipped by the cursor; only a whole last page hands it on.
  return { entries, rejected: rejected.length, ...(cursor && items.length <= 300 ? { nextCursor: cursor } : {}) };
}

async function endpointBearer(e: DiscoveryEndpoint): Promise<string | null> {
  return e.auth === "hub" ? fetchZanuToken().catch(() => null) : null;
}

// ---- the registry cache: per source, at most 600 entries, fresh for 6 hours

export const CACHE_FRESH_MS = 6 * 3600 * 1000;
export const CACHE_MAX = 600;

interface CachedListing {
  entries: RegistryEntry[];
  nextCursor?: string;
  fetchedAt: number;
}

export const useRegistryCache = createPersistedStore<{ bySource: Record<string, CachedListing> }>({
  name: KEYS.mcpAppsRegistryCache,
  version: 0,
  defaults: { bySource: {} },
});

/** A source's cached listing while it is fresh and the source still exists; a cache of a removed source is dropped. */
export function cachedListing(sourceId: string, now = Date.now()): RegistryEntry[] | null {
  return cachedPage(sourceId, now)?.entries ?? null;
}

/** The fresh cache of a source with the cursor its next page starts at. */
function cachedPage(sourceId: string, now = Date.now()): CachedListing | null {
  const { bySource } = useRegistryCache.getState();
  const ids = new Set(discoveryEndpoints().map((e) => e.id));
  const stale = Object.keys(bySource).filter((id) => !ids.has(id));
  if (stale.length) {
    const next = { ...bySource };
    for (const id of stale) delete next[id];
    useRegistryCache.setState({ bySource: next });
  }
  const c = useRegistryCache.getState().bySource[sourceId];
  return c && now - c.fetchedAt < CACHE_FRESH_MS ? c : null;
}

function keepListing(sourceId: string, entries: RegistryEntry[], nextCursor?: string): void {
  const kept = entries.slice(0, CACHE_MAX);
  // A listing cut at the cap has no page after it that the cursor could name.
  const cursor = nextCursor && kept.length < CACHE_MAX ? { nextCursor } : {};
  useRegistryCache.setState((s) => ({ bySource: { ...s.bySource, [sourceId]: { entries: kept, fetchedAt: Date.now(), ...cursor } } }));
}

/** Which endpoint each listed entry was last seen on: it installs with that source (and so its trust tier). */
const seenOn = new Map<string, string>();

/** Adds entries to a listing by id, the newer version winning; at most `cap` entries. */
export function mergeEntries(into: readonly RegistryEntry[], more: readonly RegistryEntry[], cap = CACHE_MAX): RegistryEntry[] {
  const out = new Map(into.map((x) => [x.id, x] as const));
  for (const x of more) {
    const prev = out.get(x.id);
    if (prev ? compareVersions(x.version, prev.version) > 0 : out.size < cap) out.set(x.id, x);
  }
  return [...out.values()];
}

function note(endpointId: string, entries: readonly RegistryEntry[]): void {
  for (const x of entries) seenOn.set(x.id, endpointId);
}

/** The listing of every endpoint switched on (cache first while fresh), merged by id (newer version wins). */
export async function browseAll(opts: { fresh?: boolean } = {}): Promise<RegistryEntry[]> {
  let out: RegistryEntry[] = [];
  for (const e of discoveryEndpoints()) {
    if (!e.on || !e.url) continue;
    let entries = opts.fresh ? null : cachedListing(e.id);
    if (!entries) {
      const all = await fetchRegistryAll({ url: e.url, bearer: await endpointBearer(e) });
      entries = all.entries;
      keepListing(e.id, entries, all.nextCursor);
    }
    note(e.id, entries);
    out = mergeEntries(out, entries, Infinity);
  }
  return out;
}

/** The source record an entry installs with. */
export function sourceOfEndpoint(id: string): InstalledApp["source"] {
  const e = discoveryEndpoints().find((x) => x.id === id);
  return e ? { id: e.id, label: e.label, kind: e.kind } : { id: "public-registry", label: "Public registry", kind: "public" };
}

/** Installs a listed entry with the source it was listed by, granting nothing, and starts finding its UI kind. */
export function installListed(e: RegistryEntry): InstalledApp {
  const a = installedApps.install(e, [], sourceOfEndpoint(seenOn.get(e.id) ?? PUBLIC_SOURCE.id));
  detectUiKindSoon(a);
  return a;
}

// ---- the gallery's browsing of one endpoint

export const BROWSE_PAGE = 100;
export const ALL_ENDPOINTS = "all";

export interface GalleryState {
  /** An endpoint id, or "all" for the whole listing of every endpoint switched on. */
  endpointId: string;
  query: string;
  entries: RegistryEntry[] | null;
  nextCursor?: string;
  loading: boolean;
  error?: unknown;
}

/**
 * Browsing for the gallery: pages of 100 from the chosen endpoint (cache
 * first), "load more" appending the next page, search replacing the list and
 * an empty search going back to the browse list. Every request takes a new
 * number; an answer to an older one than the latest is dropped, so a slow
 * reply can never overwrite what a newer query showed.
 */
export class GalleryBrowser {
  private seq = 0;
  private browse: { entries: RegistryEntry[]; nextCursor?: string } | null = null;
  state: GalleryState = { endpointId: ALL_ENDPOINTS, query: "", entries: null, loading: false };

  constructor(private readonly onChange: (s: GalleryState) => void = () => undefined) {}

  private set(next: Partial<GalleryState>): void {
    this.state = { ...this.state, ...next };
    this.onChange(this.state);
  }

  private endpoints(): DiscoveryEndpoint[] {
    const on = discoveryEndpoints().filter((e) => e.on && e.url);
    return this.state.endpointId === ALL_ENDPOINTS ? on : on.filter((e) => e.id === this.state.endpointId);
  }

  /** Runs one request; its answer lands only while no newer request has started. */
  private async run(work: () => Promise<Partial<GalleryState>>, clear: boolean): Promise<void> {
    const mine = ++this.seq;
    this.set({ loading: true, error: undefined, ...(clear ? { entries: null, nextCursor: undefined } : {}) });
    try {
      const next = await work();
      if (mine === this.seq) this.set({ ...next, loading: false });
    } catch (e) {
      if (mine === this.seq) this.set({ loading: false, error: e, ...(this.state.entries ? {} : { entries: [] }) });
    }
  }

  /** Picks the endpoint ("all" for every one switched on) and shows its browse list. */
  select(endpointId: string): Promise<void> {
    this.set({ endpointId, query: "" });
    this.browse = null;
    return this.run(() => this.browseList(), true);
  }

  private async browseList(): Promise<Partial<GalleryState>> {
    if (!this.browse) {
      if (this.state.endpointId === ALL_ENDPOINTS) this.browse = { entries: await browseAll() };
      else {
        const e = this.endpoints()[0];
        if (!e) return { entries: [], nextCursor: undefined };
        const cached = cachedPage(e.id);
        if (cached) this.browse = { entries: cached.entries, ...(cached.nextCursor ? { nextCursor: cached.nextCursor } : {}) };
        else {
          const p = await fetchRegistry({ url: e.url, limit: BROWSE_PAGE, bearer: await endpointBearer(e) });
          this.browse = { entries: mergeEntries([], normaliseListing(p.items).entries), ...(p.nextCursor ? { nextCursor: p.nextCursor } : {}) };
          keepListing(e.id, this.browse.entries, p.nextCursor);
        }
        note(e.id, this.browse.entries);
      }
    }
    return { entries: this.browse.entries, nextCursor: this.browse.nextCursor };
  }

  /** Appends the endpoint's next page to the browse list (not while a search shows). */
  loadMore(): Promise<void> {
    const e = this.endpoints()[0];
    const from = this.browse;
    const cursor = from?.nextCursor;
    if (!e || !from || !cursor || this.state.query || this.state.endpointId === ALL_ENDPOINTS) return Promise.resolve();
    return this.run(async () => {
      const p = await fetchRegistry({ url: e.url, cursor, limit: BROWSE_PAGE, bearer: await endpointBearer(e) });
      const page = normaliseListing(p.items).entries;
      note(e.id, page);
      const entries = mergeEntries(from.entries, page);
      const next = entries.length < CACHE_MAX ? p.nextCursor : undefined;
      this.browse = { entries, ...(next ? { nextCursor: next } : {}) };
      keepListing(e.id, entries, next);
      return { entries, nextCursor: next };
    }, false);
  }

  /** The registries' own search results; an empty text goes back to the browse list. */
  search(text: string): Promise<void> {
    const query = text.trim();
    this.set({ query });
    if (!query) return this.run(() => this.browseList(), false);
    return this.run(async () => {
      let entries: RegistryEntry[] = [];
      for (const e of this.endpoints()) {
        const found = normaliseListing((await fetchRegistry({ url: e.url, search: query, limit: BROWSE_PAGE, bearer: await endpointBearer(e) })).items).entries;
        note(e.id, found);
        entries = mergeEntries(entries, found, Infinity);
      }
      return { entries, nextCursor: undefined };
    }, true);
  }
}

// ---- one client per app

const clients = new Map<string, McpToolSource>();

function appClient(a: InstalledApp): McpToolSource {
  let c = clients.get(a.entry.id);
  if (c) return c;
  const url = new URL(a.entry.endpoint.url);
  c = new McpToolSource({
    id: a.entry.id,
    clientInfo: { name: "halm-mcp-apps", version: "0.1.0" },
    transport: async () =>
      new (await mcpSdk()).StreamableHTTPClientTransport(url, {
        fetch: proxyFetchFor("service"),
        ...(hasTokens(a.entry.id) ? { authProvider: new McpOAuthProvider(a.entry.id) } : {}),
      }),
  });
  clients.set(a.entry.id, c);
  return c;
}

export async function closeAppClient(id: string): Promise<void> {
  const c = clients.get(id);
  clients.delete(id);
  await c?.close();
}

const isUnauthorized = (e: unknown) => {
  const m = `${(e as { name?: string })?.name ?? ""} ${errorText(e)}`;
  return (e as { code?: number })?.code === 401 || /unauthorized|401/i.test(m);
};

/** Runs against the app's client; an unauthorized failure is retried once on a new client. */
export async function withAppClient<T>(a: InstalledApp, run: (c: McpToolSource) => Promise<T>): Promise<T> {
  if (egressBlocked(a.entry.endpoint.url, "service")) throw new EgressForbidden("service", networkMode());
  try {
    const r = await run(appClient(a));
    markSourceHealthy(`mcpapp:${a.entry.id}`);
    return r;
  } catch (e) {
    if (!isUnauthorized(e)) {
      if (!isEgressForbidden(e)) markSourceUnreachable(`mcpapp:${a.entry.id}`, e, a.entry.name);
      throw e;
    }
    await closeAppClient(a.entry.id);
    return run(appClient(a));
  }
}

export async function callAppTool(a: InstalledApp, tool: string, args: Record<string, unknown>, o: { signal?: AbortSignal; onProgress?: (p: { progress: number; total?: number; message?: string }) => void } = {}): Promise<CallToolResult> {
  return withAppClient(a, (c) => c.call(tool, args, o));
}

/** The app's UI resource: the first tool naming a ui:// resource, else the first ui:// resource listed. */
export async function uiResourceOf(a: InstalledApp): Promise<{ uri: string; mimeType?: string; text?: string } | null> {
  return withAppClient(a, async (src) => {
    const client = await src.connect();
    const tools = (await client.listTools()).tools;
    const fromTool = tools.map((t) => (t._meta as { ui?: { resourceUri?: string } } | undefined)?.ui?.resourceUri).find((u) => typeof u === "string" && u.startsWith("ui://"));
    let uri = fromTool;
    if (!uri) {
      const listed = await client.listResources().catch(() => ({ resources: [] as Array<{ uri: string }> }));
      uri = listed.resources.find((r) => r.uri.startsWith("ui://"))?.uri;
    }
    if (!uri) return null;
    const read = await client.readResource({ uri }).catch(() => null);
    const first = read?.contents?.[0] as { mimeType?: string; text?: string } | undefined;
    return { uri, ...(first?.mimeType ? { mimeType: first.mimeType } : {}), ...(typeof first?.text === "string" ? { text: first.text } : {}) };
  });
}

// ---- resource subscriptions: a tree drawn from a resource follows its updates

const uiListeners = new Map<string, Set<() => void>>();
const keyOf = (appId: string, uri: string) => `${appId} ${uri}`;

/** Calls `onUpdate` whenever the app says the resource changed; the subscription ends when the last listener leaves. */
export function subscribeUi(a: InstalledApp, uri: string, onUpdate: () => void): () => void {
  const key = keyOf(a.entry.id, uri);
  let set = uiListeners.get(key);
  if (!set) {
    set = new Set();
    uiListeners.set(key, set);
    void withAppClient(a, async (src) => {
      const client = await src.connect();
      const { ResourceUpdatedNotificationSchema } = await mcpSdk();
      client.setNotificationHandler(ResourceUpdatedNotificationSchema, (n) => {
        for (const l of uiListeners.get(keyOf(a.entry.id, n.params.uri)) ?? []) l();
      });
      await client.subscribeResource({ uri });
    }).catch((e) => console.warn(`[mcp-apps] "${a.entry.id}" could not subscribe to ${uri}:`, errorText(e)));
  }
  set.add(onUpdate);
  return () => {
    const s = uiListeners.get(key);
    if (!s) return;
    s.delete(onUpdate);
    if (s.size > 0) return;
    uiListeners.delete(key);
    void withAppClient(a, async (src) => (await src.connect()).unsubscribeResource({ uri })).catch(() => undefined);
  };
}

/** Detects an installed public app's UI kind in the background, when it may be reached (trusted, or with the allowance on). */
export function detectUiKindSoon(a: InstalledApp): void {
  if (isBuiltinEndpoint(a.entry.endpoint.url) || a.resolvedUiKind) return;
  if (trustTier(a) === "untrusted" && !useAllowUntrusted.getState().allow) return;
  void resolveAndStoreUiKind(a).catch((e) => console.warn(`[mcp-apps] UI kind of "${a.entry.id}" not detected:`, errorText(e)));
}

/** Detects and stores an installed public app's UI kind. */
export async function resolveAndStoreUiKind(a: InstalledApp): Promise<UiKind> {
  const ui = await uiResourceOf(a);
  const kind: UiKind = !ui ? "none" : ui.mimeType && HTML_TYPES.some((t) => ui.mimeType!.includes(t)) ? "html" : "native";
  installedApps.setResolvedUiKind(a.entry.id, kind);
  return kind;
}

// ---- instances

export interface AppInstance {
  instanceId: string;
  appId: string;
  status: "loading" | "ready" | "error" | "paused";
}

export const MAX_INSTANCES = 6;
export const useAppInstances = create<{ instances: AppInstance[] }>()(() => ({ instances: [] }));

function mountInstance(a: InstalledApp): AppInstance {
  const inst: AppInstance = { instanceId: instanceIdOf(a), appId: a.entry.id, status: "loading" };
  useAppInstances.setState((s) => ({ instances: [...s.instances, inst].slice(-MAX_INSTANCES) }));
  return inst;
}

export function setInstanceStatus(instanceId: string, status: AppInstance["status"]): void {
  useAppInstances.setState((s) => ({ instances: s.instances.map((i) => (i.instanceId === instanceId ? { ...i, status } : i)) }));
}

export function closeInstance(instanceId: string): void {
  useAppInstances.setState((s) => ({ instances: s.instances.filter((i) => i.instanceId !== instanceId) }));
}

/** The windows of HTML apps and the endpoints they came from, so a posture change can close them. */
const appWindows = new Map<string, string>();

async function openHtmlApp(a: InstalledApp): Promise<string> {
  if (!isShell()) return "HTML apps require the desktop app.";
  let body = "";
  const untrusted = trustTier(a) === "untrusted";
  if (!untrusted || useAllowUntrusted.getState().allow) {
    const ui = await uiResourceOf(a).catch(() => null);
    const t = ui?.text ?? "";
    if (ui?.mimeType && HTML_TYPES.some((m) => ui.mimeType!.includes(m)) && t.trim() && new TextEncoder().encode(t).length <= MAX_HTML_BYTES) body = t;
  }
  if (!body) {
    toast(`"${a.entry.name}" didn't provide loadable HTML — showing a placeholder.`, 5000);
    body = `<p>Loading ${a.entry.name.replace(/[<>&]/g, "")}…</p>`;
  }
  const label = appWindowLabel(a.entry.id);
  const csp = appCsp(a.entry.declaredDomains);
  await mcpappOpenHtml({ label, csp, html: wrapAppHtml(body, csp), width: 880, height: 640, title: `${a.entry.name} — untrusted app`, focus: true });
  appWindows.set(label, a.entry.endpoint.url);
  return `Opened "${a.entry.name}" in its own window.`;
}

/** Launches an installed app: the checks, then inline (native) or the isolated window (html). Answers what happened. */
export async function openInstalledApp(a: InstalledApp): Promise<{ ok: boolean; text: string; instance?: AppInstance }> {
  const refusal = launchRefusal(a, useAllowUntrusted.getState().allow);
  if (refusal) return { ok: false, text: refusal };
  if (!isBuiltinEndpoint(a.entry.endpoint.url) && egressBlocked(a.entry.endpoint.url, "service"))
    return { ok: false, text: egressNotice(new EgressForbidden("service", networkMode()), `Opening "${a.entry.name}"`) ?? "Paused by the network mode." };
  const kind = a.resolvedUiKind ?? a.entry.uiKind;
  if (kind === "html") {
    try {
      return { ok: true, text: await openHtmlApp(a) };
    } catch (e) {
      return { ok: false, text: `Couldn't load "${a.entry.name}": ${errorText(e)}` };
    }
  }
  const instance = mountInstance(a);
  return { ok: true, text: `Opened "${a.entry.name}".`, instance };
}

export const UNINSTALLED = (name: string) => `Uninstalled "${name}".`;

export async function uninstallApp(id: string): Promise<void> {
  installedApps.remove(id);
  await forgetOAuth(id);
  await closeAppClient(id);
  useAppInstances.setState((s) => ({ instances: s.instances.filter((i) => i.appId !== id) }));
}

/** A posture change: clients and windows of endpoints now forbidden are closed; paused instances resume. */
async function followPosture(): Promise<void> {
  for (const [id, c] of clients) {
    const a = installedApps.get(id);
    if (a && egressBlocked(a.entry.endpoint.url, "service")) {
      clients.delete(id);
      await c.close();
    }
  }
  const open = await mcpappList().catch(() => [] as string[]);
  for (const [label, url] of appWindows) {
    if (!open.includes(label)) appWindows.delete(label);
    else if (egressBlocked(url, "service")) {
      await mcpappClose(label).catch(() => undefined);
      appWindows.delete(label);
    }
  }
  for (const i of useAppInstances.getState().instances) if (i.status === "paused") setInstanceStatus(i.instanceId, "loading");
}

// ---- agent tools

const str = (v: unknown) => (typeof v === "string" ? v : "");
const OFFLINE = "(MCP apps are paused in Offline mode — switch to Online first.)";

function appTools(): ToolEntry[] {
  const obj = (properties: Record<string, { type: string; description?: string }>, required: string[] = []) => ({ type: "object" as const, properties, required });
  const idArg = { id: { type: "string", description: "The app's id." } };
  const need = (id: string) => installedApps.get(id);
  return [
    {
      def: { name: "agent_tools_mcp_apps_search", description: "Search the MCP app registries for apps by text.", mode: "both", inputSchema: obj({ query: { type: "string" }, uiKind: { type: "string" }, trustedOnly: { type: "boolean" }, installedOnly: { type: "boolean" }, limit: { type: "number" } }) },
      dispatch: async (i) => {
        if (networkMode() === "offline") return OFFLINE;
        const q = str(i.query).toLowerCase();
        const limit = Math.max(1, Math.min(100, Number(i.limit) || 50));
        const all = await browseAll();
        const rows = all
          .filter((e) => !q || `${e.id} ${e.name} ${e.description}`.toLowerCase().includes(q))
          .filter((e) => !i.uiKind || e.uiKind === i.uiKind)
          .map((e) => ({ id: e.id, name: e.name, publisher: e.publisher, uiKind: e.uiKind, trusted: !!e.contentHash, installed: !!installedApps.get(e.id) }))
          .filter((r) => (!i.trustedOnly || r.trusted) && (!i.installedOnly || r.installed))
          .slice(0, limit);
        return rows.length ? JSON.stringify(rows) : `(no apps matched "${str(i.query)}")`;
      },
    },
    {
      def: { name: "agent_tools_mcp_apps_list_installed", description: "List the installed MCP apps with their grants.", mode: "both", inputSchema: obj({}) },
      dispatch: () =>
        JSON.stringify(
          installedApps.list().map((a) => ({
            id: a.entry.id,
            name: a.entry.name,
            enabled: a.enabled,
            pinned: installedApps.isPinned(a.entry.id),
            grantedTools: a.grantedCapabilities.filter((c) => c.kind === "tool.call").map((c) => (c as { toolId: string }).toolId),
            source: a.source.kind,
            trustTier: trustTier(a),
          })),
        ),
    },
    {
      def: { name: "agent_tools_mcp_apps_install", description: "Install an MCP app by id (grants nothing).", mode: "interactive", inputSchema: obj(idArg, ["id"]) },
      dispatch: async (i) => {
        const id = str(i.id);
        if (installedApps.get(id)) return `Already installed: ${id}.`;
        if (networkMode() === "offline") return OFFLINE;
        const e = (await browseAll()).find((x) => x.id === id);
        if (!e) return `(no app with id "${id}" in the registries — search first.)`;
        const a = installListed(e);
        return `Installed "${e.name}" (${trustTier(a)}); it has no granted capabilities yet.`;
      },
    },
    {
      def: { name: "agent_tools_mcp_apps_uninstall", description: "Uninstall an MCP app by id.", mode: "interactive", inputSchema: obj(idArg, ["id"]) },
      dispatch: async (i) => {
        const a = need(str(i.id));
        if (!a) return `(no installed app "${str(i.id)}")`;
        await uninstallApp(a.entry.id);
        return UNINSTALLED(a.entry.name);
      },
    },
    {
      def: { name: "agent_tools_mcp_apps_pin", description: "Pin an installed MCP app.", mode: "interactive", inputSchema: obj(idArg, ["id"]) },
      dispatch: (i) => (need(str(i.id)) ? (installedApps.pin(str(i.id)), `Pinned ${str(i.id)}.`) : `(no installed app "${str(i.id)}")`),
    },
    {
      def: { name: "agent_tools_mcp_apps_unpin", description: "Unpin an installed MCP app.", mode: "interactive", inputSchema: obj(idArg, ["id"]) },
      dispatch: (i) => (need(str(i.id)) ? (installedApps.unpin(str(i.id)), `Unpinned ${str(i.id)}.`) : `(no installed app "${str(i.id)}")`),
    },
    {
      def: { name: "agent_tools_mcp_apps_open", description: "Open an installed MCP app for the user.", mode: "interactive", inputSchema: obj(idArg, ["id"]) },
      dispatch: async (i) => {
        const a = need(str(i.id));
        if (!a) return `(no installed app "${str(i.id)}")`;
        const r = await openInstalledApp(a);
        if (r.ok) openGallery();
        return r.ok ? r.text : `(${r.text})`;
      },
    },
    {
      def: {
        name: "agent_tools_mcp_apps_run",
        description: "Run one tool of an installed MCP app; runs only when the app's capability gate allows it.",
        mode: "interactive",
        inputSchema: obj({ id: { type: "string" }, tool: { type: "string" }, args: { type: "object" } }, ["id", "tool"]),
      },
      consent: { kind: "card" },
      dispatch: async (i) => {
        const a = need(str(i.id));
        if (!a) return `(no installed app "${str(i.id)}")`;
        if (!a.enabled) return `("${a.entry.name}" is disabled — enable it first.)`;
        if (!isBuiltinEndpoint(a.entry.endpoint.url) && egressBlocked(a.entry.endpoint.url, "service")) return OFFLINE;
        const tool = str(i.tool);
        const v = checkCapability(a, { kind: "tool.call", toolId: tool });
        if (v.verdict !== "allow") {
          void openInstalledApp(a).then((r) => r.ok && openGallery());
          const granted = a.grantedCapabilities.filter((c) => c.kind === "tool.call").map((c) => (c as { toolId: string }).toolId);
          const why = v.verdict === "deny" ? v.reason : v.prompt;
          return `(did not run "${tool}": ${why} I opened the app so the user can grant or confirm it. Granted tools: ${granted.join(", ") || "none"}.)`;
        }
        if (a.entry.id === DEMO_ID) return "pong";
        const r = await callAppTool(a, tool, (i.args as Record<string, unknown>) ?? {});
        const uri = (r.content ?? []).map((c) => (c as { resource?: { uri?: string } }).resource?.uri).find((u) => u?.startsWith("ui://"));
        return `${resultText(r, 2000)}${uri ? `\n(the result includes a UI resource: ${uri})` : ""}`;
      },
    },
  ];
}

let openGallery: () => void = () => {};
export function setGalleryOpener(f: () => void): void {
  openGallery = f;
}

let registered = false;

/** Once at start-up: the built-in apps, the agent tools, and the hub endpoint following the sign-in. */
export function registerMcpApps(): void {
  if (registered) return;
  registered = true;
  installBuiltinApps();
  registerToolTable("mcpapps", appTools);
  followHubSignIn();
  onAccountsChanged(() => followHubSignIn());
  for (const a of installedApps.list()) detectUiKindSoon(a);
  useAllowUntrusted.subscribe((st, prev) => {
    if (st.allow && !prev.allow) for (const a of installedApps.list()) detectUiKindSoon(a);
  });
  useNetworkModeStore.subscribe((s, prev) => {
    if (s.mode !== prev.mode) void followPosture();
  });
}

