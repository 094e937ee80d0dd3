// The page storage registry: every local-storage, session-storage, IndexedDB
// and durable-file key the page uses, with where it lives, what it holds and
// which area owns it. Features take their key names from here.

import { testSeams } from "../testSeams";

export type KeyPlace = "local" | "session" | "indexeddb" | "durable";
export type KeyArea =
  | "shell"
  | "diagnostics"
  | "workspace"
  | "action bus"
  | "agents"
  | "AI"
  | "documents"
  | "files"
  | "mail"
  | "calendar"
  | "notes"
  | "photos"
  | "browser";

export interface StorageKeyEntry {
  /** The key; "<…>" marks a variable part. */
  key: string;
  place: KeyPlace;
  holds: string;
  area: KeyArea;
  /** A named persisted store, with its version when versioned. */
  store?: { version?: number };
  /** Durable files: the local-storage key of the web form, or null. */
  webKey?: string | null;
  /** IndexedDB: database version and object stores. */
  idb?: { version?: number; stores: string[] };
  /** Where a secret is kept outside page storage, when the key holds a reference to one. */
  note?: string;
}

const L = (key: string, holds: string, area: KeyArea, store?: { version?: number }, note?: string): StorageKeyEntry => ({
  key,
  place: "local",
  holds,
  area,
  store,
  ...(note ? { note } : {}),
});
const D = (key: string, webKey: string | null, holds: string, area: KeyArea, note?: string): StorageKeyEntry => ({
  key,
  place: "durable",
  webKey,
  holds,
  area,
  ...(note ? { note } : {}),
});

// Where the secrets of keys that would otherwise hold one are kept: never in
// local storage or IndexedDB, so none of these files has a web form.
const SECRET_FILE = "kept only in the application data folder through the secret-file commands (no web form)";
const CREDENTIAL_STORE = "the secret stays in the desktop's credential store (credential_* commands)";
const I = (key: string, version: number | undefined, stores: string[], holds: string, area: KeyArea): StorageKeyEntry => ({
  key,
  place: "indexeddb",
  idb: { version, stores },
  holds,
  area,
});

export const STORAGE_REGISTRY: readonly StorageKeyEntry[] = [
  L("halm-workspaces", "workspace index", "workspace", {}),
  L("halm-packs-<workspace>", "workspace rows outside the shell", "workspace"),
  L("halm-journal", "workspace event journal (web form of halm-journal.json)", "workspace"),
  L("halm-trash-<id>", "page trash (web form of halm-trash-<id>.json)", "workspace"),
  L("halm-ws-trash-<id>", "a workspace in the Trash (web form of halm-ws-trash-<id>.halm.json)", "workspace"),
  L("halm-ui-prefs", "low-power mode, left panel view", "shell", { version: 1 }),
  L("halm:focus", "focus block", "shell"),
  L("halm:try-this-dismissed", '"1" when hints are dismissed', "shell"),
  L("halm:canvas-width", '"default" or "full"', "shell"),
  L("halm:theme", '"light"/"dark"/"system"', "shell"),
  L("halm:theme-name", "theme id", "shell"),
  { key: "halm:popout-payload", place: "session", holds: "popout payload", area: "shell" },
  { key: "halm.notes.pendingListDelete", place: "session", holds: "the notes list a prompt's delete waits on a yes for", area: "notes" },
  L("halm.diag.events.v1", "last 600 diagnostics events", "diagnostics"),
  L("halm.error-badge.seen-at", "ms of the last badge open", "diagnostics"),
  L("halm:pulse:accepts", "pulse counter", "diagnostics"),
  L("halm:pulse:lastAsk", "pulse time", "diagnostics"),
  L("halm:debug", '"1"/"0" debug tracing', "diagnostics"),
  L("halm.gate.enabled", '"false"/"0" turns outcome notices off', "action bus"),
  L("halm.cache.meta.<name>", "cache version and fingerprint", "shell"),
  L("halm:updates-dev", '"1" when pre-release (dev) updates are on', "shell"),
  L("halm-ai-settings", "AI provider settings (present flag and last 4 characters of each key)", "AI", { version: 17 },
    `keys and tokens (accounts ai:<provider>, ai:zanu-key, ai:voice): ${CREDENTIAL_STORE}`),
  L("halm-network-mode", "network posture, re-applied to the core at load", "AI", {}),
  L("halm-hub-catalog", "hub model catalogues", "AI", { version: 1 }),
  L("halm-zanu-bearer-cache", 'cached sibling bearer ("__none__" when none)', "AI", undefined,
    "listed as a marker only: nothing writes it; the bearer lives in the halm-zanu-bearer durable file"),
  L("halm-zanu-token-cache", "legacy token cache, removed at load", "AI"),
  L("halm-zanu-token-cache-v2", "legacy token cache, removed at load", "AI"),
  L("halm-zanu-token-cache-v3", "legacy token cache, removed at load", "AI"),
  L("halm.oauth.accounts.v1", "OAuth accounts (no refresh tokens)", "AI", undefined, `refresh tokens: ${CREDENTIAL_STORE}`),
  L("halm.oauth.clientId.<provider>", "user-entered client id", "AI"),
  L("halm.oauth.clientId.<provider>.source", 'source of the client id ("user")', "AI"),
  L("halm-mcp-servers", "configured MCP servers", "AI", { version: 1 }, `bearer and basic secrets (accounts mcpsrv:<id>): ${CREDENTIAL_STORE}`),
  L("halm-mcp-oauth", "MCP sign-in status per server (no tokens)", "AI", { version: 2 }, `refresh tokens (accounts mcp:<id>): ${CREDENTIAL_STORE}`),
  L("halm:mcp-apps-installed-v1", "MCP apps", "AI", {}),
  L("halm:mcp-apps-allow-untrusted-v1", "MCP apps", "AI", {}),
  L("halm:mcp-apps-registry-cache-v1", "MCP apps", "AI", {}),
  L("halm:mcp-discovery-endpoints-v1", "MCP apps", "AI", {}),
  L("halm:morphview-mcp-external", "{enabled} external MCP switch", "AI", {}),
  L("halm:memory-mcp-external", "{enabled} external MCP switch", "AI", {}),
  L("halm:canvas-mcp-external", "{enabled} external MCP switch", "AI", {}),
  L("halm:local-fs-scope", "granted local folders", "AI", { version: 2 }),
  L("halm-remote-prefs", "{paused} remote agents", "agents", {}),
  L("halm-agents-v1", "the user's agents", "agents", { version: 2 }),
  L("halm-automode-v1", "{enabled} auto mode", "agents", {}),
  L("halm-behavior-settings", "behaviour switches", "agents", { version: 1 }),
  L("halm:router-settings:v1", "router tiers", "agents", { version: 2 }),
  L("halm:router-corrections:v1", "up to 200 routing corrections", "agents"),
  L("halm-llm-route-cache", "router LLM route cache", "agents"),
  L("halm:quorin", 'router off switch ("off")', "agents"),
  L("halm:embeddings-degraded", 'degraded flag ("1")', "agents"),
  L("halm:scheduling-v1", "schedules and recent runs", "agents", {}),
  L("halm:pinned-agents", "up to 6 pinned agents", "agents"),
  L("halm:recentPrompts", "last 20 prompts", "agents"),
  L("halm:overlay-drafts:v1", "overlay drafts (24 hours)", "agents"),
  L("halm.actionRunner.maxDepth", "chained-action depth override", "agents"),
  L("halm.activity.silent", 'activity centre flag ("true")', "agents"),
  L("halm.activity.expanded", 'activity centre flag ("true")', "agents"),
  L("halm-notify-channels", "per-agent notification mutes", "agents", {}),
  L("halm-agent_tools_output_notify_both-prefs", "{muted} notifications", "agents", {}),
  L("halm-context-global", "global context files", "agents"),
  L("halm:memory:<key>", "agent memory outside the shell", "agents"),
  L("halm:memory:__index__", "agent memory index outside the shell", "agents"),
  L("halm.grounding.tier", "grounding tier", "agents"),
  L("halm.ghostwatch.enabled", '"false"/"0" disables the watcher', "documents"),
  L("halm:foldable:<id>", "fold state", "documents"),
  L("halm-collab-user", "collaboration identity", "documents", {}),
  L("halm-atlas-index", "Atlas digests", "workspace", { version: 3 }),
  L("halm:recent-projects", "last 20 projects", "documents"),
  L("halm-file-labels", "file labels", "files", {}),
  L("halm.email.cache.config", "mail cache sizes", "mail", {}),
  L("halm.calendar.v1", "calendar events", "calendar", {}),
  L("halm.notes.v1", "notes outside the shell", "notes"),
  L("halm.notes.repo", "notes outside the shell", "notes"),
  L("halm.notes.meta", "notes outside the shell", "notes"),
  L("halm.photo-edits.v1", "photo edits", "photos", {}),
  I("halm-photos", 1, ["kv"], "photo library outside the shell (halm.photos.v1)", "photos"),
  I("halm-faces", 1, ["kv"], "face index (halm.faces.v1)", "photos"),
  I("halm-ocr", 1, ["kv"], "text found in photos (halm.ocr.v1)", "photos"),
  I("halm:audit", 1, ["entries"], "activity log", "shell"),
  I("halm-project-files", 1, ["files"], "project files outside the shell", "documents"),
  I("halm-email", 4, ["threadLists", "messages", "attachments"], "mail cache", "mail"),
  I("halm-embedding-cache", 1, ["vectors"], "embedding cache", "AI"),
  I("halm:browser-history", 1, ["visits"], "browser history", "browser"),
  D("halm-journal.json", "halm-journal", "workspace event journal", "workspace"),
  D("halm-trash-<id>.json", "halm-trash-<id>", "page trash", "workspace"),
  D("halm-ws-trash-<id>.halm.json", "halm-ws-trash-<id>", "a workspace in the Trash (its rows whole)", "workspace"),
  D("halm-book-<id>.json", null, "legacy; parked into pre-p2 at first start", "workspace"),
  D("email-accounts.json", null, "mail accounts", "mail", `passwords: in the credential store ("mail:<id>:imap", "mail:<id>:smtp"), never in this file; the other fields: ${SECRET_FILE}`),
  D("integrations.json", null, "service connections (workspace URL and e-mail)", "AI", `API tokens (accounts conn:<service>): ${CREDENTIAL_STORE}`),
  D("halm-zanu-bearer", null, "sibling bearer key", "AI", `the bearer: ${SECRET_FILE}`),
  D("halm-notes.json", null, "legacy notes file", "notes"),
];

/** Keys of the page's own features, named once. */
export const KEYS = {
  workspaces: "halm-workspaces",
  uiPrefs: "halm-ui-prefs",
  focus: "halm:focus",
  tryThisDismissed: "halm:try-this-dismissed",
  canvasWidth: "halm:canvas-width",
  theme: "halm:theme",
  themeName: "halm:theme-name",
  popoutPayload: "halm:popout-payload",
  diagEvents: "halm.diag.events.v1",
  errorBadgeSeenAt: "halm.error-badge.seen-at",
  pulseAccepts: "halm:pulse:accepts",
  pulseLastAsk: "halm:pulse:lastAsk",
  debug: "halm:debug",
  gateEnabled: "halm.gate.enabled",
  networkMode: "halm-network-mode",
  updatesDev: "halm:updates-dev",
  audit: "halm:audit",
  activityExpanded: "halm.activity.expanded",
  activitySilent: "halm.activity.silent",
  recentPrompts: "halm:recentPrompts",
  autoMode: "halm-automode-v1",
  mcpServers: "halm-mcp-servers",
  mcpOAuth: "halm-mcp-oauth",
  mcpAppsInstalled: "halm:mcp-apps-installed-v1",
  mcpAppsAllowUntrusted: "halm:mcp-apps-allow-untrusted-v1",
  mcpDiscoveryEndpoints: "halm:mcp-discovery-endpoints-v1",
  mcpAppsRegistryCache: "halm:mcp-apps-registry-cache-v1",
  morphviewMcpExternal: "halm:morphview-mcp-external",
  memoryMcpExternal: "halm:memory-mcp-external",
  canvasMcpExternal: "halm:canvas-mcp-external",
  remotePrefs: "halm-remote-prefs",
  packsWeb: (ws: string) => `halm-packs-${ws}`,
  trashWeb: (id: string) => `halm-trash-${id}`,
  cacheMeta: (name: string) => `halm.cache.meta.${name}`,
} as const;

export const DURABLE = {
  journal: { file: "halm-journal.json", webKey: "halm-journal" },
  trash: (id: string) => ({ file: `halm-trash-${id}.json`, webKey: `halm-trash-${id}` }),
  workspaceTrash: (id: string) => ({ file: `halm-ws-trash-${id}.halm.json`, webKey: `halm-ws-trash-${id}` }),
  emailAccounts: { file: "email-accounts.json", webKey: null },
  integrations: { file: "integrations.json", webKey: null },
  zanuBearer: { file: "halm-zanu-bearer", webKey: null },
} as const;

/** The registry entry of a concrete key (variable parts match "<…>"). */
function registryEntry(key: string): StorageKeyEntry | undefined {
  const exact = STORAGE_REGISTRY.find((e) => e.key === key);
  if (exact) return exact;
  // Of the patterns that match, the one with the most fixed text wins.
  let best: StorageKeyEntry | undefined;
  let bestFixed = -1;
  for (const e of STORAGE_REGISTRY) {
    if (!e.key.includes("<")) continue;
    const fixed = e.key.split(/<[^>]+>/);
    const re = new RegExp("^" + fixed.map((p) => p.replace(/[.*+?^${}()|[\]\\]/g, "\\$&")).join(".+") + "$");
    const len = fixed.join("").length;
    if (re.test(key) && len > bestFixed) {
      best = e;
      bestFixed = len;
    }
  }
  return best;
}

// The tests look concrete keys up; they take it from ./registry.test-support.
declare global {
  interface HalmTestSeams {
    "core/storage/registry": { registryEntry: typeof registryEntry };
  }
}
testSeams("core/storage/registry", { registryEntry });
