// The user's remote MCP servers: the persisted list (kinds and non-secret
// fields only), the literal secrets of bearer and basic servers in the
// system credential store, and the texts the settings show for a server.

import { deleteCredential } from "../ai/credentials";
import { forgetSessionOnly, readSecretOrKeepForSession, storeSecretOrKeepForSession } from "../connections";
import { createPersistedStore } from "../core/storage/persisted";
import { KEYS } from "../core/storage/registry";
import { testSeams } from "../core/testSeams";

export type McpTransportKind = "streamableHttp" | "sse";

export type McpAuth =
  | { kind: "none" }
  | { kind: "oauth" }
  | { kind: "connection"; service: string }
  | { kind: "bearer"; token?: string }
  | { kind: "basic"; username: string; password?: string };

export interface McpServer {
  id: string;
  label: string;
  transport: McpTransportKind;
  url: string;
  enabled: boolean;
  headers?: Record<string, string>;
  auth: McpAuth;
  /** The user's per-server trust switch: only a trusted server's hints classify its tools. */
  trusted?: boolean;
}

/** "My Jira" → "my-jira": lower case, everything outside a-z, 0-9, "_" and "-" becomes "-". */
export const serverIdOf = (raw: string) => raw.trim().toLowerCase().replace(/[^a-z0-9_-]/g, "-");

export const secretKeyOf = (id: string) => `mcpsrv:${id}`;

/** The record as stored: the literal secrets are left out. */
export function storedServer(s: McpServer): McpServer {
  const auth: McpAuth =
    s.auth.kind === "bearer" ? { kind: "bearer" } : s.auth.kind === "basic" ? { kind: "basic", username: s.auth.username } : s.auth;
  return { ...s, auth };
}

function readServers(state: unknown): McpServer[] {
  const list = (state as { servers?: unknown } | null)?.servers;
  if (!Array.isArray(list)) return [];
  const out: McpServer[] = [];
  for (const raw of list) {
    if (!raw || typeof raw !== "object") continue;
    const s = raw as Partial<McpServer>;
    if (typeof s.id !== "string" || !/^[a-z0-9_-]+$/.test(s.id) || typeof s.url !== "string") continue;
    const auth = s.auth && typeof s.auth === "object" && typeof (s.auth as McpAuth).kind === "string" ? (s.auth as McpAuth) : { kind: "none" as const };
    out.push(
      storedServer({
        id: s.id,
        label: typeof s.label === "string" && s.label ? s.label : s.id,
        transport: s.transport === "sse" ? "sse" : "streamableHttp",
        url: s.url,
        enabled: s.enabled !== false,
        ...(s.headers && typeof s.headers === "object" ? { headers: s.headers } : {}),
        auth,
        ...(s.trusted === true ? { trusted: true } : {}),
      }),
    );
  }
  return out;
}

export const useMcpServers = createPersistedStore<{ servers: McpServer[] }>({
  name: KEYS.mcpServers,
  version: 1,
  defaults: { servers: [] },
  migrate: (state) => ({ servers: readServers(state) }),
  partialize: (s) => ({ servers: s.servers.map(storedServer) }),
});

// Literal secrets once read or typed, for this session.
const secrets = new Map<string, string>();

const changeListeners = new Set<() => void>();
/** Called after every change of the list (the sources are rebuilt then). */
export function onServersChanged(l: () => void): () => void {
  changeListeners.add(l);
  return () => changeListeners.delete(l);
}
const changed = () => {
  for (const l of changeListeners) l();
};

export const listServers = (): McpServer[] => useMcpServers.getState().servers;
export const serverById = (id: string) => listServers().find((s) => s.id === id);

function secretOf(auth: McpAuth): string | undefined {
  if (auth.kind === "bearer") return auth.token;
  if (auth.kind === "basic") return auth.password;
  return undefined;
}

async function keepSecret(id: string, secret: string | undefined): Promise<void> {
  if (!secret) return;
  secrets.set(id, secret);
  await storeSecretOrKeepForSession(secretKeyOf(id), () => secrets.get(id));
}

/** Adds a server; ignored when the id exists. Answers whether it was added. */
export async function addServer(s: McpServer): Promise<boolean> {
  const server = { ...s, id: serverIdOf(s.id) };
  if (serverById(server.id)) return false;
  await keepSecret(server.id, secretOf(server.auth));
  useMcpServers.setState({ servers: [...listServers(), storedServer(server)] });
  changed();
  return true;
}

export async function updateServer(id: string, patch: Partial<Omit<McpServer, "id">>): Promise<void> {
  const prev = serverById(id);
  if (!prev) return;
  const next = { ...prev, ...patch, id };
  if (patch.auth) await keepSecret(id, secretOf(patch.auth));
  useMcpServers.setState({ servers: listServers().map((s) => (s.id === id ? storedServer(next) : s)) });
  changed();
}

export async function removeServer(id: string): Promise<void> {
  if (!serverById(id)) return;
  useMcpServers.setState({ servers: listServers().filter((s) => s.id !== id) });
  secrets.delete(id);
  forgetSessionOnly(secretKeyOf(id));
  await deleteCredential(secretKeyOf(id)).catch(() => undefined);
  changed();
}

export const setEnabled = (id: string, enabled: boolean) => updateServer(id, { enabled });
export const setTrusted = (id: string, trusted: boolean) => updateServer(id, { trusted });

/** The server's literal secret: from this session, else from the credential store. */
export async function serverSecret(id: string): Promise<string | undefined> {
  const known = secrets.get(id);
  if (known) return known;
  return (await readSecretOrKeepForSession(secretKeyOf(id), () => secrets.get(id), (v) => secrets.set(id, v))) ?? undefined;
}

/** The secret as far as this session knows it (the summary shows a part of a bearer). */
export const knownSecret = (id: string) => secrets.get(id);

export function authSummary(s: McpServer, secret: string | undefined = knownSecret(s.id)): string {
  switch (s.auth.kind) {
    case "none":
      return "no auth";
    case "oauth":
      return "OAuth 2.1";
    case "connection":
      return `from ${s.auth.service} connection`;
    case "bearer": {
      const t = s.auth.token ?? secret;
      return t ? `bearer (${t.slice(0, 6)}…${t.slice(-4)})` : "bearer";
    }
    case "basic":
      return `basic (${s.auth.username})`;
  }
}

/** "Basic " + Base64 of the UTF-8 of "<user>:<secret>". */
export function basicAuthorization(user: string, secret: string): string {
  let bin = "";
  for (const b of new TextEncoder().encode(`${user}:${secret}`)) bin += String.fromCharCode(b);
  return `Basic ${btoa(bin)}`;
}

export const transportLabel = (t: McpTransportKind) => (t === "sse" ? "SSE (legacy)" : "Streamable HTTP");

/** The add form's URL check: "" when usable, else the error text. */
export function urlProblem(url: string): string {
  try {
    const u = new URL(url.trim());
    if (u.protocol === "http:" || u.protocol === "https:") return "";
  } catch {
    // falls through to the message
  }
  return "URL must be a valid absolute URL (e.g. https://mcp.example.com/mcp).";
}

function _resetServersForTests(): void {
  secrets.clear();
  changeListeners.clear();
  useMcpServers.setState({ servers: [] });
}

// What tests may reset or replace here; they take it from ./servers.test-support.
declare global {
  interface HalmTestSeams {
    "mcp/servers": { _resetServersForTests: typeof _resetServersForTests };
  }
}
testSeams("mcp/servers", { _resetServersForTests });
