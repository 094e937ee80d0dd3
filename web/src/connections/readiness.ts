// What is connected and what needs the user: one surface per connection,
// each with its readiness, a detail in plain words and the actions that fix
// it; the set-up summary and the home screen's status pill are built from them.

import { aiSettings } from "../ai/settings";
import { daemonBaseUrl } from "../ai/daemon";
import { errorText } from "../core/shell";
import { toast } from "../core/toast";
import { lastHealth, useUnreachableStore } from "../net/health";
import { isLoopbackUrl, networkMode, type NetworkMode } from "../net/posture";
import { byId, listAccounts, type OAuthAccount } from "./accounts";
import { ZANU_ACCOUNT_ID } from "./catalog";
import { googleLinkState } from "./connect";
import { isBridgeEnabled, useBridgeStatus, useDaemonInstall, type BridgeStatus } from "./probes";
import { testSeams } from "../core/testSeams";

export type Readiness = "ready" | "attention" | "not-configured" | "blocked" | "unknown";
export type SurfaceId = "zanu" | "google-calendar" | "google-mail" | "email" | "local-models" | "embeddings" | "mcp" | "network";
export const SURFACE_IDS: readonly SurfaceId[] = ["zanu", "google-calendar", "google-mail", "email", "local-models", "embeddings", "mcp", "network"];

export interface SurfaceAction {
  id: string;
  label: string;
  kind: "primary" | "secondary";
}

export interface Surface {
  id: SurfaceId;
  label: string;
  readiness: Readiness;
  state: string;
  detail: string;
  action?: string;
  optional?: boolean;
  actions: SurfaceAction[];
}

/** Facts other features hand in (mail accounts); until they do, there is no mailbox. */
export interface EmailFacts {
  loaded: boolean;
  configured: boolean;
}
let emailFacts: () => EmailFacts = () => ({ loaded: true, configured: false });
export function setEmailFacts(f: () => EmailFacts): void {
  emailFacts = f;
}

/** Everything a surface is computed from; read live unless a test hands it in. */
export interface ReadinessWorld {
  now: number;
  authMode: "key" | "oauth";
  zanuToken: string;
  hubAccount: OAuthAccount | undefined;
  accounts: readonly OAuthAccount[];
  email: EmailFacts;
  daemonLoopback: boolean;
  daemonInstalled: boolean | null;
  daemonUnreachable: string | null;
  bridgeEnabled: boolean | null;
  bridge: BridgeStatus;
  online: boolean;
  mode: NetworkMode;
  health: (key: string) => { outcome: "ok" | "failed" | "blocked" | "skipped"; detail?: string } | undefined;
}

export function liveWorld(): ReadinessWorld {
  const s = aiSettings();
  return {
    now: Date.now(),
    authMode: s.zanuAuthMode,
    zanuToken: s.zanuToken,
    hubAccount: byId(ZANU_ACCOUNT_ID),
    accounts: listAccounts(),
    email: emailFacts(),
    daemonLoopback: isLoopbackUrl(daemonBaseUrl()),
    daemonInstalled: useDaemonInstall.getState().installed,
    daemonUnreachable: useUnreachableStore.getState().sources["zanu-local-embeddings"]?.error ?? null,
    bridgeEnabled: isBridgeEnabled(),
    bridge: useBridgeStatus.getState(),
    online: typeof navigator === "undefined" ? true : navigator.onLine !== false,
    mode: networkMode(),
    health: lastHealth,
  };
}

const LABELS: Record<SurfaceId, string> = {
  zanu: "Zanu (AI provider)",
  "google-calendar": "Google Calendar",
  "google-mail": "Google Mail",
  email: "Email account",
  "local-models": "Voice (on-device)",
  embeddings: "Local embeddings",
  mcp: "MCP server (Halm as a render target)",
  network: "Network",
};

const P = (id: string, label: string): SurfaceAction => ({ id, label, kind: "primary" });
const S = (id: string, label: string): SurfaceAction => ({ id, label, kind: "secondary" });
const GO_ONLINE = P("go-online", "Switch to Online");
const SWITCH_ONLINE = "Switch to Online (the mode pill, top-right) to sync.";

type Core = Omit<Surface, "id" | "label" | "actions" | "optional">;
const row = (readiness: Readiness, state: string, detail: string, action?: string): Core => ({ readiness, state, detail, ...(action ? { action } : {}) });

function zanuCore(w: ReadinessWorld): Core {
  if (w.authMode === "oauth") {
    const a = w.hubAccount;
    const again = "Sign in to Zanu again in Settings → AI Models.";
    if (!a) return row("not-configured", "signed-out", "Signed out of Zanu. Halm cannot answer any prompt without an AI provider.", "Sign in to Zanu in Settings → AI Models.");
    if (a.status === "error") return row("attention", "session-expired", `Zanu session failed: ${a.errorMessage || "sign-in expired"}.`, again);
    if (a.tokens.expiresAt <= w.now) return row("attention", "session-expired", "Zanu sign-in has expired and has not refreshed yet.", again);
    const min = Math.max(0, Math.floor((a.tokens.expiresAt - w.now) / 60_000));
    return row("ready", "signed-in", a.identifier ? `Signed in as ${a.identifier}; session valid for ${min} min.` : `Signed in; session valid for ${min} min.`);
  }
  if (w.zanuToken.trim()) return row("ready", "api-key", "Using a static Zanu API key (no expiry tracked).");
  return row("not-configured", "signed-out", "No Zanu sign-in and no API key. Halm cannot answer any prompt without an AI provider.", "Sign in to Zanu, or paste a key, in Settings → AI Models.");
}

function googleCore(w: ReadinessWorld, id: "google-calendar" | "google-mail"): Core {
  const label = LABELS[id];
  const link = googleLinkState(id === "google-mail" ? "mail" : "calendar", w.accounts);
  if (link === "disconnected")
    return row(
      "not-configured",
      "not-connected",
      `${label} is not connected. A Zanu sign-in does not grant Google access — Google needs its own consent, with its own scopes.`,
      "Connect Google in Settings → Accounts.",
    );
  if (link === "needs-reconnect")
    return row("attention", "needs-reconnect", `${label} is connected but its Google sign-in expired or lost the scope it needs.`, "Reconnect Google in Settings → Accounts.");
  const h = w.health(id === "google-calendar" ? "google-calendar" : "mail");
  if (id === "google-calendar" && h?.outcome === "failed")
    return row(
      "attention",
      "last-sync-failed",
      `${label} is connected, but the last sync FAILED: ${h.detail || "unknown error"}.`,
      "Retry the sync; if it keeps failing, reconnect Google in Settings → Accounts.",
    );
  if (id === "google-calendar" && h?.outcome === "blocked")
    return row("blocked", "egress-blocked", `${label} is connected, but the last sync was held by your chosen network posture.`, SWITCH_ONLINE);
  return row("ready", "connected", h?.outcome === "ok" ? `${label} is connected; last sync succeeded.` : `${label} is connected (no sync has run yet this session).`);
}

function emailCore(w: ReadinessWorld): Core {
  if (w.email.configured) {
    const h = w.health("mail");
    if (h?.outcome === "failed")
      return row(
        "attention",
        "last-sync-failed",
        `A mailbox is configured, but the last read FAILED: ${h.detail || "unknown error"}.`,
        "Reconnect the account, or check its password, in Settings → Accounts & Email.",
      );
    if (h?.outcome === "blocked") return row("blocked", "egress-blocked", "A mailbox is configured, but your chosen network posture is holding mail.", SWITCH_ONLINE);
    return row("ready", "configured", h ? `A mailbox is configured and mail is coming in${h.detail ? ` — last time, ${h.detail}` : ""}.` : "A mailbox is configured (no read has run yet this session).");
  }
  if (googleLinkState("mail", w.accounts) === "needs-reconnect")
    return row("attention", "auth-failed", "Your Google mail sign-in expired, so no mailbox is usable.", "Reconnect Google in Settings → Accounts & Email.");
  if (!w.email.loaded) return row("unknown", "loading", "Email accounts have not finished loading from disk yet.");
  return row(
    "not-configured",
    "not-configured",
    "No email account configured. Signing into Zanu does not connect email — it needs its own account.",
    "Add an account in Settings → Accounts & Email.",
  );
}

function localCore(w: ReadinessWorld, id: "local-models" | "embeddings"): Core {
  const voice = id === "local-models";
  const lead = voice ? "Speech-to-text runs on this machine, never uploaded." : "Routing gets faster and recall gets better when embeddings run here instead of round-tripping.";
  const installText = voice ? "Install a voice model (Whisper)." : "Install an embedding model.";
  if (w.daemonLoopback && w.daemonInstalled === false)
    return row("not-configured", "absent", `${lead} Needs Zanu Local, then a model — installing either capability installs the daemon once.`, installText);
  if (w.daemonUnreachable !== null) {
    return w.daemonInstalled
      ? row("attention", "unreachable", `Zanu Local is installed but not answering: ${w.daemonUnreachable}.`, "Start the Zanu Local daemon.")
      : row("attention", "unreachable", `Zanu Local is not answering: ${w.daemonUnreachable}.`, "Check Zanu Local is installed and running.");
  }
  const h = w.health(voice ? "zanu-local-asr" : "zanu-local-embed");
  if (h?.outcome === "blocked") return row("blocked", "egress-blocked", "Held by your chosen network posture, not by a fault.", "Switch to Online (the mode pill, top-right).");
  if (h?.outcome === "failed") return row("attention", "model-missing", `Zanu Local is running, but ${h.detail || "the model it needs is not installed"}.`, installText);
  if (h?.outcome === "skipped") return row("blocked", "runtime-missing", `${h.detail || "The runtime this needs is not installed"}, so this is not available here.`);
  if (h?.outcome === "ok") return row("ready", "configured", h.detail || "Running on this machine.");
  return row("unknown", "not-probed", "Zanu Local is configured, but nothing has checked whether the model this needs is installed.", "Check now.");
}

function mcpCore(w: ReadinessWorld): Core {
  const b = w.bridge;
  if (w.bridgeEnabled !== true)
    return row(
      "not-configured",
      "absent",
      "Halm is not exposed as an MCP server, so Claude Code and Claude Desktop cannot render views into it.",
      "Enable the MCP render server in Settings → Memory.",
    );
  if (b.checkedAt === null) return row("unknown", "not-probed", "Enabled, but nothing has checked whether the listener actually bound.", "Check now.");
  if (b.running !== true) {
    const conflict = b.lastErrorKind === "port-conflict";
    return row(
      "attention",
      conflict ? "port-conflict" : "bind-failed",
      b.lastError || "The MCP server could not start.",
      conflict ? "Quit the other Halm holding the port, then retry." : "Retry, and check the log if it keeps failing.",
    );
  }
  if (!b.tokenPresent)
    return row(
      "attention",
      "token-missing",
      `Listening on 127.0.0.1:${b.port}, but no token is on disk — anything that copies a config now will get 401s.`,
      "Regenerate the bridge token.",
    );
  const recent = b.clients.filter((c) => c.lastSeenSecs <= 300).map((c) => c.name);
  return row("ready", "bound", `Listening on 127.0.0.1:${b.port}.${recent.length > 0 ? ` Used by ${recent.join(", ")}.` : ""}`);
}

function networkCore(w: ReadinessWorld): Core {
  if (!w.online) return row("attention", "offline", "This machine reports no network connection (a suffered outage, not a chosen posture).", "Reconnect to a network.");
  if (w.mode === "offline")
    return row(
      "blocked",
      "egress-blocked",
      "Offline mode is ON by choice: nothing leaves this machine. Remote sync, hub calls and web access are refused; the local daemon still works.",
      "Switch to Online (the mode pill, top-right) to allow egress.",
    );
  if (w.mode === "llm-local")
    return row(
      "blocked",
      "llm-local",
      "Local-models-only mode is ON by choice: remote model traffic is refused. Sync, hub and web still flow.",
      "Switch to Online (the mode pill, top-right) to allow remote models.",
    );
  return row("ready", "online", "Online; no egress is being withheld.");
}

function actionsOf(id: SurfaceId, state: string): SurfaceAction[] {
  switch (id) {
    case "zanu":
      if (state === "signed-out") return [P("open-models-settings", "Sign in to Zanu")];
      if (state === "session-expired") return [P("open-models-settings", "Sign in again")];
      return [];
    case "google-mail":
    case "email": {
      const secondary = S("open-email-settings", "Configure email / IMAP");
      if (state === "not-configured" || state === "not-connected") return [P("connect-google", "Login with Gmail"), secondary];
      if (state === "needs-reconnect" || state === "auth-failed") return [P("connect-google", "Reconnect Gmail"), secondary];
      if (state === "egress-blocked") return [GO_ONLINE];
      if (state === "last-sync-failed") return [secondary];
      return [];
    }
    case "google-calendar": {
      const secondary = S("open-email-settings", "Configure calendar");
      if (state === "not-connected") return [P("connect-google", "Login with Google"), secondary];
      if (state === "needs-reconnect") return [P("connect-google", "Reconnect Google"), secondary];
      if (state === "egress-blocked") return [GO_ONLINE];
      if (state === "last-sync-failed") return [secondary];
      return [];
    }
    case "local-models":
    case "embeddings": {
      const choose = S("open-models-settings", "Choose a model");
      if (state === "absent") return [P("install-zanu-local", "Install Zanu Local"), choose];
      if (state === "model-missing")
        return [id === "local-models" ? P("install-voice-model", "Install a voice model") : P("install-embed-model", "Install an embedding model"), choose];
      if (state === "unreachable") return [S("open-models-settings", "Check Zanu Local")];
      if (state === "not-probed") return [S("probe-local-daemon", "Check now")];
      if (state === "egress-blocked") return [GO_ONLINE];
      return [];
    }
    case "mcp": {
      const settings = S("open-mcp-settings", "MCP settings");
      if (state === "absent") return [P("open-mcp-settings", "Enable MCP server")];
      if (state === "not-probed") return [S("probe-mcp-bridge", "Check now")];
      if (state === "port-conflict" || state === "bind-failed") return [P("restart-mcp-bridge", "Retry"), settings];
      if (state === "token-missing") return [P("regenerate-mcp-token", "Regenerate token"), settings];
      return [P("copy-mcp-config", "Copy config"), settings];
    }
    case "network":
      return state === "egress-blocked" || state === "llm-local" ? [GO_ONLINE] : [];
  }
}

export function surface(id: SurfaceId, w: ReadinessWorld = liveWorld()): Surface {
  const core =
    id === "zanu"
      ? zanuCore(w)
      : id === "google-calendar" || id === "google-mail"
        ? googleCore(w, id)
        : id === "email"
          ? emailCore(w)
          : id === "local-models" || id === "embeddings"
            ? localCore(w, id)
            : id === "mcp"
              ? mcpCore(w)
              : networkCore(w);
  return {
    id,
    label: LABELS[id],
    ...core,
    ...(id === "mcp" ? { optional: true } : {}),
    actions: actionsOf(id, core.state).filter((a) => hasHandler(a.id)),
  };
}

export interface ReadinessReport {
  surfaces: Surface[];
  needsAttention: Surface[];
  allReady: boolean;
}

const needsUser = (s: Surface) => !s.optional && (s.readiness === "attention" || s.readiness === "not-configured");

export function readinessReport(w: ReadinessWorld = liveWorld()): ReadinessReport {
  const surfaces = SURFACE_IDS.map((id) => surface(id, w));
  const needsAttention = surfaces.filter(needsUser);
  return { surfaces, needsAttention, allReady: needsAttention.length === 0 };
}

export function needsAttentionAmong(ids: readonly SurfaceId[], w: ReadinessWorld = liveWorld()): Surface[] {
  return ids.map((id) => surface(id, w)).filter(needsUser);
}

export type IssueKind = "not-connected" | "needs-reconnect" | "sync-failed" | "egress-blocked";
const ISSUE_KINDS: Record<string, IssueKind> = {
  "not-connected": "not-connected",
  "not-configured": "not-connected",
  absent: "not-connected",
  "signed-out": "not-connected",
  "needs-reconnect": "needs-reconnect",
  "session-expired": "needs-reconnect",
  "auth-failed": "needs-reconnect",
  "last-sync-failed": "sync-failed",
  unreachable: "sync-failed",
  "egress-blocked": "egress-blocked",
};

export function surfaceIssue(id: SurfaceId, w: ReadinessWorld = liveWorld()): { kind: IssueKind; text: string } | null {
  const s = surface(id, w);
  const kind = ISSUE_KINDS[s.state];
  if (!kind) return null;
  return { kind, text: s.action ? `${s.detail} ${s.action}` : s.detail };
}

// ---- the set-up summary and the status pill ----

type SetupClass = "done" | "broken" | "todo" | "unavailable" | "off" | "checking";
const SETUP: ReadonlyArray<[SurfaceId, string]> = [
  ["email", "Email"],
  ["google-calendar", "Calendar"],
  ["local-models", "Voice"],
  ["embeddings", "Embeddings"],
];
export const SETUP_GROUPS: ReadonlyArray<[string, readonly SurfaceId[]]> = [
  ["Intelligence", ["zanu", "local-models", "embeddings"]],
  ["Your data", ["email", "google-calendar"]],
];

function classOf(s: Surface): SetupClass {
  if (s.readiness === "ready") return "done";
  if (s.readiness === "attention") return "broken";
  if (s.readiness === "not-configured") return "todo";
  if (s.readiness === "blocked") return s.state === "runtime-missing" ? "unavailable" : "off";
  return "checking";
}

export interface SetupSummary {
  text: string;
  loud: boolean;
  complete: boolean;
  blocker: Surface | null;
  segments: Array<{ id: SurfaceId; name: string; cls: SetupClass }>;
}

export function setupSummary(w: ReadinessWorld = liveWorld()): SetupSummary {
  const segments = SETUP.map(([id, name]) => ({ id, name, cls: classOf(surface(id, w)) }));
  const zanu = surface("zanu", w);
  const blocker = zanu.readiness === "attention" || zanu.readiness === "not-configured" ? zanu : null;
  const names = (c: SetupClass) => segments.filter((s) => s.cls === c).map((s) => s.name);
  const [broken, todo, checking, off, unavailable, done] = (["broken", "todo", "checking", "off", "unavailable", "done"] as const).map(names);
  let text: string;
  const asks = [...(broken.length ? [`Reconnect ${broken.join(", ")}`] : []), ...(todo.length ? [`Add ${todo.join(", ")}`] : [])];
  if (asks.length) text = asks.join(" · ");
  else if (checking.length) text = `Checking ${checking.join(", ")}`;
  else if (off.length === segments.length) text = "Everything here is off, by your choice";
  else if (unavailable.length && done.length === 0 && off.length === 0) text = `${unavailable.join(", ")} not available on this machine`;
  else text = `${[...done, ...off].join(", ")} connected${unavailable.length ? `; ${unavailable.join(", ")} not available here` : ""}`;
  return {
    text,
    loud: blocker === null && todo.length === segments.length,
    complete: blocker === null && broken.length === 0 && todo.length === 0 && checking.length === 0,
    blocker,
    segments,
  };
}

export interface StatusPill {
  label: string;
  status: string;
  attention: boolean;
  title: string;
}

export function statusPill(w: ReadinessWorld = liveWorld()): StatusPill {
  const net = surface("network", w);
  if (net.state === "egress-blocked") return { label: "OFFLINE", status: "OFFLINE BY CHOICE", attention: false, title: net.detail };
  if (net.state === "llm-local") return { label: "LOCAL MODELS ONLY", status: "LOCAL ONLY", attention: false, title: net.detail };
  if (net.readiness === "attention") return { label: "NO NETWORK", status: "OFFLINE", attention: true, title: net.detail };
  const watched: SurfaceId[] = ["email", "google-calendar", "local-models", "embeddings", "zanu"];
  const needing = needsAttentionAmong(watched, w);
  if (needing.length === 0) {
    const checking = setupSummary(w).segments.filter((s) => s.cls === "checking");
    if (checking.length > 0)
      return { label: `${checking.length} UNCHECKED`, status: "CHECKING", attention: false, title: `Not measured yet: ${checking.map((s) => s.name).join(", ")}.` };
    return { label: "ONLINE", status: "READY", attention: false, title: "Everything Halm tracks is connected." };
  }
  return {
    label: `${needing.length} ${needing.length === 1 ? "NEEDS YOU" : "NEED YOU"}`,
    status: "NEEDS SETUP",
    attention: true,
    title: needing.map((s) => `${s.label}: ${s.detail}`).join("\n"),
  };
}

// ---- actions ----

const handlers = new Map<string, () => unknown>();
const BROWSER_ACTIONS = new Set(["connect-google"]);

/** Later features register their actions (the MCP bridge's "restart-mcp-bridge"). */
export function registerSurfaceHandler(id: string, run: () => unknown): void {
  handlers.set(id, run);
}
export const hasHandler = (id: string) => handlers.has(id);
export const opensBrowser = (id: string) => BROWSER_ACTIONS.has(id);

/** Runs an action; a failing one is told as a notice, never thrown. */
export async function runSurfaceAction(id: string): Promise<void> {
  const run = handlers.get(id);
  if (!run) {
    console.warn(`[readiness] no handler for "${id}"`);
    return;
  }
  try {
    await run();
  } catch (e) {
    toast(errorText(e), 6000, { important: true });
  }
}

function _resetHandlersForTests(): void {
  handlers.clear();
}

// What tests may reset or replace here; they take it from ./readiness.test-support.
declare global {
  interface HalmTestSeams {
    "connections/readiness": { _resetHandlersForTests: typeof _resetHandlersForTests };
  }
}
testSeams("connections/readiness", { _resetHandlersForTests });
