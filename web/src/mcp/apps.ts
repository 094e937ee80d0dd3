// MCP apps: registry entries read from a registry's server listing, the
// installed record with its grants and trust pin, the capability gate, the
// content-security policy of an HTML app's window, the limits every native
// tree is cut to, the tool catalogue's grouping and the data views of results.

import { createPersistedStore } from "../core/storage/persisted";
import { KEYS } from "../core/storage/registry";

export type UiKind = "native" | "html" | "none";

export type Capability = { kind: "tool.call"; toolId: string } | { kind: "data.share"; scope: string } | { kind: "network"; domain: string };

export interface RegistryEntry {
  id: string;
  name: string;
  description: string;
  publisher: string;
  version: string;
  uiKind: UiKind;
  endpoint: { url: string; type: "streamable-http" | "sse" };
  contentHash?: string;
  requestedCapabilities: Capability[];
  declaredDomains: { connect?: string[]; resource?: string[]; frame?: string[] };
  iconUrl?: string;
}

export interface Rejected {
  name: string;
  reason: string;
}

const ID = /^[a-z0-9][a-z0-9_-]*$/;
const META_KEY = "app.halm.mcp-apps";

export const slugOf = (name: string) =>
  name
    .toLowerCase()
    .replace(/[^a-z0-9]+/g, "-")
    .replace(/-+/g, "-")
    .replace(/^-+|-+$/g, "");

const obj = (v: unknown): Record<string, unknown> => (v && typeof v === "object" && !Array.isArray(v) ? (v as Record<string, unknown>) : {});
const text = (v: unknown) => (typeof v === "string" ? v : "");

/** A bare host with an optional "*." prefix, or the host of an https URL; else null. */
export function hostPattern(v: unknown): string | null {
  const s = text(v).trim().toLowerCase();
  if (!s) return null;
  if (/^https:\/\//.test(s)) {
    try {
      return new URL(s).host;
    } catch {
      return null;
    }
  }
  return /^(\*\.)?[a-z0-9-]+(\.[a-z0-9-]+)*(:\d+)?$/.test(s) ? s : null;
}

function capabilities(v: unknown): Capability[] {
  if (!Array.isArray(v)) return [];
  const out: Capability[] = [];
  for (const raw of v) {
    const c = obj(raw);
    if (c.kind === "tool.call" && text(c.toolId)) out.push({ kind: "tool.call", toolId: text(c.toolId) });
    else if (c.kind === "data.share" && text(c.scope)) out.push({ kind: "data.share", scope: text(c.scope) });
    else if (c.kind === "network" && hostPattern(c.domain)) out.push({ kind: "network", domain: hostPattern(c.domain)! });
  }
  return out;
}

function domains(v: unknown): RegistryEntry["declaredDomains"] {
  const d = obj(v);
  const out: RegistryEntry["declaredDomains"] = {};
  for (const k of ["connect", "resource", "frame"] as const) {
    if (!Array.isArray(d[k])) continue;
    out[k] = (d[k] as unknown[]).map(hostPattern).filter((x): x is string => !!x);
  }
  return out;
}

/** One registry listing item as an entry, or why it is rejected. */
export function normaliseEntry(item: unknown): RegistryEntry | Rejected {
  const wrap = obj(item);
  const server = Object.keys(obj(wrap.server)).length ? obj(wrap.server) : wrap;
  const name = text(server.name);
  const meta = obj(obj(server._meta)[META_KEY]);
  const reject = (reason: string): Rejected => ({ name: name || "(unnamed)", reason });
  if (!name) return reject("missing name");
  const description = text(server.description);
  if (!description) return reject("missing description");
  const version = text(server.version) || text(obj(server.version_detail).version);
  if (!version) return reject("missing version");
  const id = ID.test(text(meta.id)) ? text(meta.id) : slugOf(name);
  if (!ID.test(id)) return reject("name does not yield a Quorin-valid id");
  const uiKind = meta.uiKind === undefined ? "native" : text(meta.uiKind);
  if (!["native", "html", "none"].includes(uiKind)) return reject(`unsupported uiKind: ${String(meta.uiKind)}`);
  const remotes = (Array.isArray(server.remotes) ? server.remotes : []).map(obj).filter((r) => {
    if (r.type !== "streamable-http" && r.type !== "sse") return false;
    try {
      const u = new URL(text(r.url));
      // Plain http only to this machine (a server the user runs here); anything else must be https.
      return u.protocol === "https:" || (u.protocol === "http:" && ["127.0.0.1", "localhost", "[::1]"].includes(u.hostname));
    } catch {
      return false;
    }
  });
  const remote = remotes.find((r) => new URL(text(r.url)).pathname.replace(/\/+$/, "") !== "") ?? remotes[0];
  if (!remote) return reject("no usable https remote endpoint");
  const packages = Array.isArray(server.packages) ? server.packages.map(obj) : [];
  const hash = text(meta.contentHash) || text(packages[0]?.fileSha256);
  const publisher = text(meta.publisher) || text(obj(server.repository).source) || name.split("/")[0];
  const icon = text(meta.iconUrl);
  return {
    id,
    name: text(server.title) || name,
    description,
    publisher,
    version,
    uiKind: uiKind as UiKind,
    endpoint: { url: text(remote.url), type: remote.type as "streamable-http" | "sse" },
    ...(hash ? { contentHash: hash } : {}),
    requestedCapabilities: capabilities(meta.requestedCapabilities),
    declaredDomains: domains(meta.declaredDomains),
    ...(/^https:\/\//.test(icon) ? { iconUrl: icon } : {}),
  };
}

/** Versions part by part: numerically where both parts are numbers, else as text. */
export function compareVersions(a: string, b: string): number {
  const pa = a.split(/[.-]/);
  const pb = b.split(/[.-]/);
  for (let i = 0; i < Math.max(pa.length, pb.length); i++) {
    const x = pa[i] ?? "";
    const y = pb[i] ?? "";
    if (x === y) continue;
    if (/^\d+$/.test(x) && /^\d+$/.test(y)) return Number(x) - Number(y);
    return x < y ? -1 : 1;
  }
  return 0;
}

export const isRejected = (e: RegistryEntry | Rejected): e is Rejected => "reason" in e && !("id" in e);

/** A listing as entries (highest version per id) and the rejected items. */
export function normaliseListing(items: readonly unknown[]): { entries: RegistryEntry[]; rejected: Rejected[] } {
  const byId = new Map<string, RegistryEntry>();
  const rejected: Rejected[] = [];
  for (const item of items) {
    const e = normaliseEntry(item);
    if (isRejected(e)) {
      rejected.push(e);
      continue;
    }
    const prev = byId.get(e.id);
    if (!prev || compareVersions(e.version, prev.version) > 0) byId.set(e.id, e);
  }
  return { entries: [...byId.values()], rejected };
}

// ---- the installed record

export type SourceKind = "public" | "private" | "builtin";

export interface InstalledApp {
  entry: RegistryEntry;
  grantedCapabilities: Capability[];
  trustedHash?: string;
  installedAt: number;
  enabled: boolean;
  source: { id: string; label: string; kind: SourceKind };
  resolvedUiKind?: UiKind;
}

export const PUBLIC_SOURCE = { id: "public-registry", label: "Public registry", kind: "public" as const };
export const BUILTIN_SOURCE = { id: "builtin", label: "Built-in", kind: "builtin" as const };

export const useInstalledApps = createPersistedStore<{ apps: Record<string, InstalledApp>; pinned: string[] }>({
  name: KEYS.mcpAppsInstalled,
  version: 0,
  defaults: { apps: {}, pinned: [] },
});

export const useAllowUntrusted = createPersistedStore<{ allow: boolean }>({ name: KEYS.mcpAppsAllowUntrusted, version: 0, defaults: { allow: false } });

const apps = () => useInstalledApps.getState().apps;
const setApp = (id: string, a: InstalledApp | null) =>
  useInstalledApps.setState((s) => {
    const next = { ...s.apps };
    if (a) next[id] = a;
    else delete next[id];
    return { apps: next, pinned: a ? s.pinned : s.pinned.filter((p) => p !== id) };
  });

export const installedApps = {
  install(entry: RegistryEntry, granted: Capability[] = [], source: InstalledApp["source"] = PUBLIC_SOURCE): InstalledApp {
    const prev = apps()[entry.id];
    const a: InstalledApp = {
      entry,
      grantedCapabilities: granted,
      ...(entry.contentHash ? { trustedHash: entry.contentHash } : {}),
      installedAt: prev?.installedAt ?? Date.now(),
      enabled: true,
      source,
    };
    setApp(entry.id, a);
    return a;
  },
  grant(id: string, c: Capability) {
    const a = apps()[id];
    if (a && !a.grantedCapabilities.some((g) => sameCapability(g, c))) setApp(id, { ...a, grantedCapabilities: [...a.grantedCapabilities, c] });
  },
  revoke(id: string, c: Capability) {
    const a = apps()[id];
    if (a) setApp(id, { ...a, grantedCapabilities: a.grantedCapabilities.filter((g) => !sameCapability(g, c)) });
  },
  /** Re-approval: the current content hash becomes the trusted one. */
  reapprove(id: string) {
    const a = apps()[id];
    if (a) setApp(id, { ...a, ...(a.entry.contentHash ? { trustedHash: a.entry.contentHash } : {}) });
  },
  remove: (id: string) => setApp(id, null),
  setEnabled(id: string, enabled: boolean) {
    const a = apps()[id];
    if (a) setApp(id, { ...a, enabled });
  },
  pin: (id: string) => useInstalledApps.setState((s) => (s.pinned.includes(id) ? {} : { pinned: [...s.pinned, id] })),
  unpin: (id: string) => useInstalledApps.setState((s) => ({ pinned: s.pinned.filter((p) => p !== id) })),
  isPinned: (id: string) => useInstalledApps.getState().pinned.includes(id),
  get: (id: string): InstalledApp | undefined => apps()[id],
  list: (): InstalledApp[] => Object.values(apps()),
  hashChanged: (a: InstalledApp) => (a.trustedHash ?? "") !== (a.entry.contentHash ?? ""),
  setResolvedUiKind(id: string, k: UiKind) {
    const a = apps()[id];
    if (a) setApp(id, { ...a, resolvedUiKind: k });
  },
  /** The registry answered a newer entry: it replaces the stored one, the trust pin stays. */
  updateEntry(entry: RegistryEntry) {
    const a = apps()[entry.id];
    if (a) setApp(entry.id, { ...a, entry });
  },
};

export function sameCapability(a: Capability, b: Capability): boolean {
  if (a.kind !== b.kind) return false;
  if (a.kind === "tool.call") return a.toolId === (b as typeof a).toolId;
  if (a.kind === "data.share") return a.scope === (b as typeof a).scope;
  return a.domain === (b as typeof a).domain;
}

export type TrustTier = "trusted" | "untrusted";
export const trustTier = (a: Pick<InstalledApp, "entry" | "source">): TrustTier => (a.entry.contentHash || a.source.kind !== "public" ? "trusted" : "untrusted");

// ---- the gate

export const CONFIRM_WORDS = [
  "delete", "remove", "destroy", "drop", "erase", "wipe", "purge", "truncate", "overwrite", "send", "transfer", "pay", "purchase", "charge",
  "revoke", "reset", "secret", "password", "credential", "token", "apikey", "api_key", "privatekey", "private_key", "wallet",
];

export function shortHash(h: string | undefined): string {
  if (!h) return "(none)";
  return h.length <= 12 ? h : `${h.slice(0, 8)}…${h.slice(-4)}`;
}

export type GateVerdict = { verdict: "allow" } | { verdict: "confirm"; prompt: string } | { verdict: "deny"; reason: string; hashChanged?: boolean };

function what(c: Capability): string {
  if (c.kind === "tool.call") return `tool "${c.toolId}"`;
  if (c.kind === "data.share") return `data scope "${c.scope}"`;
  if (c.kind === "network") return `network to "${c.domain}"`;
  return "capability";
}

export function checkCapability(a: InstalledApp, c: Capability): GateVerdict {
  const name = a.entry.name;
  if (installedApps.hashChanged(a))
    return {
      verdict: "deny",
      hashChanged: true,
      reason: `App "${name}" content changed since you trusted it (hash ${shortHash(a.trustedHash)} → ${shortHash(a.entry.contentHash)}). Re-approve its capabilities before it can run.`,
    };
  if (!a.grantedCapabilities.some((g) => sameCapability(g, c))) return { verdict: "deny", reason: `Not granted: ${what(c)}.` };
  if (c.kind === "data.share") return { verdict: "confirm", prompt: `Allow "${name}" to receive your data (${c.scope})?` };
  if (c.kind === "tool.call") {
    const id = c.toolId.toLowerCase();
    if (CONFIRM_WORDS.some((w) => id.includes(w))) return { verdict: "confirm", prompt: `Allow "${name}" to run "${c.toolId}"? This action may be destructive or handle secrets.` };
  }
  return { verdict: "allow" };
}

/** Why an app cannot launch, or null; then the uiKind decides where it opens. */
export function launchRefusal(a: InstalledApp, allowUntrusted: boolean): string | null {
  const name = a.entry.name;
  if (!a.enabled) return `"${name}" is disabled — enable it first.`;
  if (a.entry.contentHash && installedApps.hashChanged(a)) return `"${name}" changed since you trusted it — re-approve it before launching.`;
  if (trustTier(a) === "untrusted" && !allowUntrusted)
    return `"${name}" is untrusted (no verified content hash). Turn on "Allow untrusted apps" in MCP settings to run it.`;
  if ((a.resolvedUiKind ?? a.entry.uiKind) === "none") return `"${name}" has no UI to open.`;
  return null;
}

export const instanceIdOf = (a: InstalledApp) => `${a.entry.id}@${a.installedAt}#${Math.random().toString(36).slice(2, 8).padEnd(6, "0")}`;

// ---- the HTML window's policy

const BAD_HOST = /[\s'"`;,()<>\\]|\.\./;

/** One declared host as a source expression, or null when it is dropped. */
export function cspHost(raw: string): string | null {
  const s = raw.trim();
  if (!s || BAD_HOST.test(raw) || s.startsWith(".") || s.endsWith(".")) return null;
  if (/^[a-z][a-z0-9+.-]*:$/i.test(s)) return s.toLowerCase();
  if (/^[a-z][a-z0-9+.-]*:\/\//i.test(s)) {
    try {
      const u = new URL(s);
      return `${u.protocol}//${u.host}`;
    } catch {
      return null;
    }
  }
  return /^(\*\.)?[a-z0-9-]+(\.[a-z0-9-]+)*(:\d+)?$/i.test(s) ? `https://${s.toLowerCase()}` : null;
}

const hosts = (list: readonly string[] | undefined) => [...new Set((list ?? []).map(cspHost).filter((x): x is string => !!x))];

export function appCsp(d: RegistryEntry["declaredDomains"]): string {
  const connect = hosts(d.connect);
  const resource = hosts(d.resource);
  const frame = hosts(d.frame);
  const r = resource.length ? ` ${resource.join(" ")}` : "";
  return [
    "default-src 'none'",
    "script-src 'self'",
    `connect-src ${connect.length ? `'self' ${connect.join(" ")}` : "'none'"}`,
    `img-src 'self' data:${r}`,
    `style-src 'self' 'unsafe-inline'${r}`,
    `font-src 'self' data:${r}`,
    `media-src 'self'${r}`,
    `frame-src ${frame.length ? frame.join(" ") : "'none'"}`,
    "object-src 'none'",
    "base-uri 'none'",
    "form-action 'none'",
    "frame-ancestors 'none'",
  ].join("; ");
}

const escapeAttr = (s: string) => s.replace(/&/g, "&amp;").replace(/"/g, "&quot;").replace(/</g, "&lt;").replace(/>/g, "&gt;");

/** The app's body as a whole document carrying its policy and no referrer. */
export function wrapAppHtml(body: string, csp: string): string {
  return `<!doctype html><html><head><meta charset="utf-8"><meta http-equiv="Content-Security-Policy" content="${escapeAttr(csp)}"><meta name="referrer" content="no-referrer"></head><body>${body}</body></html>`;
}

export const appWindowLabel = (id: string) => `mcpapp-${id.replace(/[^A-Za-z0-9_-]/g, "-")}`;
export const MAX_HTML_BYTES = 2 * 1024 * 1024;
export const HTML_TYPES = ["text/html", "application/xhtml+xml", "application/xhtml"];

// ---- native trees

export interface NativeNode {
  type: string;
  props: Record<string, string | number | boolean>;
  children?: NativeNode[];
}

export const MAX_DEPTH = 32;
export const MAX_NODES = 2000;
export const MAX_COLUMNS = 16;
export const MAX_ROWS = 200;
const BAD_KEYS = new Set(["__proto__", "prototype", "constructor"]);

function cleanProps(raw: unknown): Record<string, string | number | boolean> {
  const out: Record<string, string | number | boolean> = Object.create(null);
  for (const [k, v] of Object.entries(obj(raw))) {
    if (BAD_KEYS.has(k)) continue;
    if (typeof v === "string" || typeof v === "boolean" || (typeof v === "number" && Number.isFinite(v))) out[k] = v;
  }
  return out;
}

export const safeImageSrc = (src: unknown) => typeof src === "string" && (/^https?:\/\//i.test(src) || /^data:image\//i.test(src));

/** A tree cut to the limits: depth, node count, known types, table sizes, image sources, plain props. */
export function sanitiseTree(root: unknown): NativeNode | null {
  let count = 0;
  const walk = (raw: unknown, depth: number): NativeNode | null => {
    const n = obj(raw);
    if (depth > MAX_DEPTH || count >= MAX_NODES || typeof n.type !== "string") return null;
    count++;
    const props = cleanProps(n.props);
    if (n.type === "image" && !safeImageSrc(props.src)) delete props.src;
    if (n.type === "table") {
      try {
        const cols = JSON.parse(String(props.columns ?? "[]"));
        const rows = JSON.parse(String(props.rows ?? "[]"));
        props.columns = JSON.stringify(Array.isArray(cols) ? cols.slice(0, MAX_COLUMNS) : []);
        props.rows = JSON.stringify(Array.isArray(rows) ? rows.slice(0, MAX_ROWS).map((r) => (Array.isArray(r) ? r.slice(0, MAX_COLUMNS) : r)) : []);
      } catch {
        props.columns = "[]";
        props.rows = "[]";
      }
    }
    const node: NativeNode = { type: n.type, props };
    if (Array.isArray(n.children)) {
      const kids: NativeNode[] = [];
      for (const c of n.children) {
        const k = walk(c, depth + 1);
        if (k) kids.push(k);
      }
      node.children = kids;
    }
    return node;
  };
  return walk(root, 1);
}

export const treeDepth = (n: NativeNode | null | undefined): number => (n ? 1 + Math.max(0, ...(n.children ?? []).map(treeDepth)) : 0);
export const treeSize = (n: NativeNode | null | undefined): number => (n ? 1 + (n.children ?? []).reduce((a, c) => a + treeSize(c), 0) : 0);

// ---- the tool catalogue

const UPPER = new Set(["mcp", "api", "ai", "db", "fs", "os", "ui", "sql", "http", "id", "url"]);
const titleOf = (seg: string) => (!seg ? "General" : UPPER.has(seg.toLowerCase()) ? seg.toUpperCase() : seg[0].toUpperCase() + seg.slice(1));

/** Tools grouped by a name segment when that gives 2 to 16 groups and none holds more than 60 %; null otherwise. */
export function groupTools<T extends { name: string }>(tools: readonly T[]): Array<{ title: string; tools: T[] }> | null {
  if (tools.length < 6) return null;
  const parts = tools.map((t) => t.name.split(/[._\-/]/));
  let common = 0;
  while (parts.every((p) => p.length > common + 1 && p[common] === parts[0][common])) common++;
  for (const at of [common, common + 1, common + 2]) {
    const groups = new Map<string, T[]>();
    tools.forEach((t, i) => {
      // A name's last segment names the tool itself, never its group.
      const seg = at < parts[i].length - 1 ? parts[i][at] : "";
      groups.set(seg, [...(groups.get(seg) ?? []), t]);
    });
    const sizes = [...groups.values()].map((g) => g.length);
    if (groups.size >= 2 && groups.size <= 16 && Math.max(...sizes) <= tools.length * 0.6)
      return [...groups.entries()].map(([seg, list]) => ({ title: titleOf(seg), tools: list }));
  }
  return null;
}

// ---- data views of results

export type DataView =
  | { kind: "text"; text: string }
  | { kind: "table"; columns: string[]; rows: Array<Record<string, unknown>>; more: number }
  | { kind: "list"; items: DataView[]; more: number }
  | { kind: "fields"; fields: Array<[string, DataView]> };

const scalar = (v: unknown) => v === null || ["string", "number", "boolean"].includes(typeof v);

export function dataView(v: unknown, depth = 0): DataView {
  if (depth > 6) return { kind: "text", text: "…" };
  if (Array.isArray(v)) {
    const objects = v.filter((x) => x && typeof x === "object" && !Array.isArray(x)) as Array<Record<string, unknown>>;
    if (objects.length >= 2 && objects.length >= v.length * 0.6) {
      const keys = [...new Set(objects.flatMap((o) => Object.keys(o)))];
      const cols = keys.filter((k) => {
        const vals = objects.map((o) => o[k]).filter((x) => x !== undefined);
        return vals.length > 0 && vals.filter(scalar).length >= vals.length * 0.7;
      });
      if (cols.length > 0 && cols.length <= 8) return { kind: "table", columns: cols, rows: objects.slice(0, 50), more: Math.max(0, objects.length - 50) };
    }
    return { kind: "list", items: v.slice(0, 100).map((x) => dataView(x, depth + 1)), more: Math.max(0, v.length - 100) };
  }
  if (v && typeof v === "object") return { kind: "fields", fields: Object.entries(v).slice(0, 50).map(([k, x]) => [k, dataView(x, depth + 1)]) };
  return { kind: "text", text: v === null || v === undefined ? "" : String(v) };
}

/** A text content that reads as JSON data (2 to 200,000 characters, starting "{" or "["), else undefined. */
export function jsonContent(text: string): unknown {
  const t = text.trim();
  if (t.length < 2 || t.length > 200000 || !/^[[{]/.test(t)) return undefined;
  try {
    return JSON.parse(t);
  } catch {
    return undefined;
  }
}

// ---- the built-in app

export const DEMO_ID = "halmdemo";
export const DEMO_ENTRY: RegistryEntry = {
  id: DEMO_ID,
  name: "Halm Demo App",
  description: "A built-in app drawn by Halm from a declarative tree; its one button is a host-mediated tool call.",
  publisher: "Halm",
  version: "1.0.0",
  uiKind: "native",
  endpoint: { url: "builtin://demo", type: "streamable-http" },
  contentHash: "builtin:halmdemo@1",
  requestedCapabilities: [{ kind: "tool.call", toolId: "ping" }],
  declaredDomains: {},
};
export const isBuiltinEndpoint = (url: string) => url.startsWith("builtin:");

export function installBuiltinApps(): void {
  const a = installedApps.get(DEMO_ID);
  if (a && a.entry.contentHash === DEMO_ENTRY.contentHash) return;
  installedApps.install(DEMO_ENTRY, [{ kind: "tool.call", toolId: "ping" }], BUILTIN_SOURCE);
}

export function demoTree(pings: number): NativeNode {
  const kids: NativeNode[] = [
    { type: "text", props: { text: "Halm Demo App", variant: "title" } },
    { type: "text", props: { text: "A native MCP app, drawn by Halm from a declarative tree.", variant: "subtitle" } },
    { type: "text", props: { text: "Nothing here runs the app's code: every button is a request the host checks first.", variant: "caption" } },
    { type: "field", props: { label: "Render path", value: "Native tree, sanitised by the host" } },
    { type: "field", props: { label: "Trust", value: "Built-in (content hash pinned)" } },
    { type: "field", props: { label: "Bridge", value: "Host-mediated tool calls only" } },
    { type: "field", props: { label: "Catalog", value: "1 tool: ping" } },
    { type: "button", props: { label: pings ? `Ping the host again (${pings})` : "Ping the host", action: "tool:ping" } },
  ];
  if (pings) kids.push({ type: "field", props: { label: "Host-mediated calls", value: `✓ ${pings} — routed through the capability gate; the app never ran code` } });
  return { type: "stack", props: {}, children: kids };
}
