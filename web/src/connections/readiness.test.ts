import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { useToast } from "../core/toast";
import { listUnreachableSources, markSourceHealthy, markSourceUnreachable } from "../net/health";
import { installScriptedShell } from "../test/scriptedShell";
import type { OAuthAccount } from "./accounts";
import { GOOGLE_CALENDAR_SCOPE, GOOGLE_MAIL_SCOPE } from "./catalog";
import { NOT_A_LINK, openExternal, openExternalOrReport, OpenExternalError } from "./opener";
import { runStatusProbes, type BridgeStatus } from "./probes";
import { _resetProbesForTests } from "./probes.test-support";
import { hasHandler, readinessReport, registerSurfaceHandler, runSurfaceAction, setupSummary, statusPill, surface, surfaceIssue, type ReadinessWorld, type SurfaceId } from "./readiness";
import { _resetHandlersForTests } from "./readiness.test-support";

const NOW = 1_700_000_000_000;
const BRIDGE: BridgeStatus = { running: true, port: 9878, tokenPresent: true, clients: [], lastError: null, lastErrorKind: null, checkedAt: NOW };
type Health = ReturnType<ReadinessWorld["health"]>;

function account(id: string, o: Partial<OAuthAccount> = {}): OAuthAccount {
  return { id, providerId: id.split(":")[0], displayName: id, tokens: { accessToken: "a", expiresAt: NOW + 30 * 60_000, scopes: "", raw: {} }, status: "connected", connectedAt: 1, ...o };
}

function world(o: Partial<ReadinessWorld> & { healthOf?: Record<string, Health> } = {}): ReadinessWorld {
  const { healthOf = {}, ...rest } = o;
  return {
    now: NOW,
    authMode: "key",
    zanuToken: "k",
    hubAccount: undefined,
    accounts: [],
    email: { loaded: true, configured: false },
    daemonLoopback: true,
    daemonInstalled: true,
    daemonUnreachable: null,
    bridgeEnabled: true,
    bridge: BRIDGE,
    online: true,
    mode: "online",
    health: (k) => healthOf[k],
    ...rest,
  };
}

const ALL_ACTIONS = [
  "connect-google",
  "open-email-settings",
  "open-models-settings",
  "open-mcp-settings",
  "copy-mcp-config",
  "go-online",
  "install-voice-model",
  "install-embed-model",
  "probe-local-daemon",
  "probe-mcp-bridge",
  "restart-mcp-bridge",
  "regenerate-mcp-token",
  "install-zanu-local",
];

beforeEach(() => {
  _resetHandlersForTests();
  for (const a of ALL_ACTIONS) registerSurfaceHandler(a, () => undefined);
});

const gmail = (o: Partial<OAuthAccount> = {}) => account("google-gmail:me@x", { tokens: { accessToken: "a", expiresAt: NOW + 1e6, scopes: GOOGLE_MAIL_SCOPE, raw: {} }, ...o });
const cal = (o: Partial<OAuthAccount> = {}) => account("google-calendar:me@x", { tokens: { accessToken: "a", expiresAt: NOW + 1e6, scopes: GOOGLE_CALENDAR_SCOPE, raw: {} }, ...o });

describe("every row of the readiness table", () => {
  const cases: Array<[string, SurfaceId, Partial<ReadinessWorld> & { healthOf?: Record<string, Health> }, string, string, string, string[]]> = [
    // zanu
    ["oauth, no account", "zanu", { authMode: "oauth" }, "not-configured/signed-out", "Signed out of Zanu. Halm cannot answer any prompt without an AI provider.", "Sign in to Zanu in Settings → AI Models.", ["open-models-settings:Sign in to Zanu"]],
    ["oauth, error", "zanu", { authMode: "oauth", hubAccount: account("zanu-cognito", { status: "error", errorMessage: "refresh failed (400)" }) }, "attention/session-expired", "Zanu session failed: refresh failed (400).", "Sign in to Zanu again in Settings → AI Models.", ["open-models-settings:Sign in again"]],
    ["oauth, error without text", "zanu", { authMode: "oauth", hubAccount: account("zanu-cognito", { status: "error" }) }, "attention/session-expired", "Zanu session failed: sign-in expired.", "Sign in to Zanu again in Settings → AI Models.", ["open-models-settings:Sign in again"]],
    ["oauth, expired", "zanu", { authMode: "oauth", hubAccount: account("zanu-cognito", { tokens: { accessToken: "", expiresAt: NOW - 1, scopes: "", raw: {} } }) }, "attention/session-expired", "Zanu sign-in has expired and has not refreshed yet.", "Sign in to Zanu again in Settings → AI Models.", ["open-models-settings:Sign in again"]],
    ["oauth, valid", "zanu", { authMode: "oauth", hubAccount: account("zanu-cognito", { identifier: "me@x" }) }, "ready/signed-in", "Signed in as me@x; session valid for 30 min.", "", []],
    ["oauth, valid, no identifier", "zanu", { authMode: "oauth", hubAccount: account("zanu-cognito") }, "ready/signed-in", "Signed in; session valid for 30 min.", "", []],
    ["key set", "zanu", {}, "ready/api-key", "Using a static Zanu API key (no expiry tracked).", "", []],
    ["key blank", "zanu", { zanuToken: "  " }, "not-configured/signed-out", "No Zanu sign-in and no API key. Halm cannot answer any prompt without an AI provider.", "Sign in to Zanu, or paste a key, in Settings → AI Models.", ["open-models-settings:Sign in to Zanu"]],
    // google
    ["calendar disconnected", "google-calendar", {}, "not-configured/not-connected", "Google Calendar is not connected. A Zanu sign-in does not grant Google access — Google needs its own consent, with its own scopes.", "Connect Google in Settings → Accounts.", ["connect-google:Login with Google", "open-email-settings:Configure calendar"]],
    ["calendar in error", "google-calendar", { accounts: [cal({ status: "error" })] }, "attention/needs-reconnect", "Google Calendar is connected but its Google sign-in expired or lost the scope it needs.", "Reconnect Google in Settings → Accounts.", ["connect-google:Reconnect Google", "open-email-settings:Configure calendar"]],
    ["calendar sync failed", "google-calendar", { accounts: [cal()], healthOf: { "google-calendar": { outcome: "failed", detail: "HTTP 500" } } }, "attention/last-sync-failed", "Google Calendar is connected, but the last sync FAILED: HTTP 500.", "Retry the sync; if it keeps failing, reconnect Google in Settings → Accounts.", ["open-email-settings:Configure calendar"]],
    ["calendar sync held", "google-calendar", { accounts: [cal()], healthOf: { "google-calendar": { outcome: "blocked" } } }, "blocked/egress-blocked", "Google Calendar is connected, but the last sync was held by your chosen network posture.", "Switch to Online (the mode pill, top-right) to sync.", ["go-online:Switch to Online"]],
    ["calendar synced", "google-calendar", { accounts: [cal()], healthOf: { "google-calendar": { outcome: "ok" } } }, "ready/connected", "Google Calendar is connected; last sync succeeded.", "", []],
    ["mail connected, no sync yet", "google-mail", { accounts: [gmail()] }, "ready/connected", "Google Mail is connected (no sync has run yet this session).", "", []],
    ["mail disconnected", "google-mail", {}, "not-configured/not-connected", "Google Mail is not connected. A Zanu sign-in does not grant Google access — Google needs its own consent, with its own scopes.", "Connect Google in Settings → Accounts.", ["connect-google:Login with Gmail", "open-email-settings:Configure email / IMAP"]],
    ["mail lost its scope", "google-mail", { accounts: [gmail({ tokens: { accessToken: "a", expiresAt: 0, scopes: "openid", raw: {} } })] }, "attention/needs-reconnect", "Google Mail is connected but its Google sign-in expired or lost the scope it needs.", "Reconnect Google in Settings → Accounts.", ["connect-google:Reconnect Gmail", "open-email-settings:Configure email / IMAP"]],
    // email
    ["mailbox read failed", "email", { email: { loaded: true, configured: true }, healthOf: { mail: { outcome: "failed", detail: "auth" } } }, "attention/last-sync-failed", "A mailbox is configured, but the last read FAILED: auth.", "Reconnect the account, or check its password, in Settings → Accounts & Email.", ["open-email-settings:Configure email / IMAP"]],
    ["mailbox held", "email", { email: { loaded: true, configured: true }, healthOf: { mail: { outcome: "blocked" } } }, "blocked/egress-blocked", "A mailbox is configured, but your chosen network posture is holding mail.", "Switch to Online (the mode pill, top-right) to sync.", ["go-online:Switch to Online"]],
    ["mailbox read", "email", { email: { loaded: true, configured: true }, healthOf: { mail: { outcome: "ok", detail: "18 of 18 conversations shown from the inbox" } } }, "ready/configured", "A mailbox is configured and mail is coming in — last time, 18 of 18 conversations shown from the inbox.", "", []],
    ["mailbox searched", "email", { email: { loaded: true, configured: true }, healthOf: { mail: { outcome: "ok", detail: "a search found 1 message" } } }, "ready/configured", "A mailbox is configured and mail is coming in — last time, a search found 1 message.", "", []],
    ["mailbox read, nothing said", "email", { email: { loaded: true, configured: true }, healthOf: { mail: { outcome: "ok" } } }, "ready/configured", "A mailbox is configured and mail is coming in.", "", []],
    ["mailbox not read yet", "email", { email: { loaded: true, configured: true } }, "ready/configured", "A mailbox is configured (no read has run yet this session).", "", []],
    ["no mailbox, Gmail expired", "email", { accounts: [gmail({ status: "error" })] }, "attention/auth-failed", "Your Google mail sign-in expired, so no mailbox is usable.", "Reconnect Google in Settings → Accounts & Email.", ["connect-google:Reconnect Gmail", "open-email-settings:Configure email / IMAP"]],
    ["no mailbox", "email", {}, "not-configured/not-configured", "No email account configured. Signing into Zanu does not connect email — it needs its own account.", "Add an account in Settings → Accounts & Email.", ["connect-google:Login with Gmail", "open-email-settings:Configure email / IMAP"]],
    ["mailboxes loading", "email", { email: { loaded: false, configured: false } }, "unknown/loading", "Email accounts have not finished loading from disk yet.", "", []],
    // local models
    ["voice, daemon absent", "local-models", { daemonInstalled: false }, "not-configured/absent", "Speech-to-text runs on this machine, never uploaded. Needs Zanu Local, then a model — installing either capability installs the daemon once.", "Install a voice model (Whisper).", ["install-zanu-local:Install Zanu Local", "open-models-settings:Choose a model"]],
    ["embeddings, remote daemon never absent", "embeddings", { daemonLoopback: false, daemonInstalled: false }, "unknown/not-probed", "Zanu Local is configured, but nothing has checked whether the model this needs is installed.", "Check now.", ["probe-local-daemon:Check now"]],
    ["voice, installed but silent", "local-models", { daemonUnreachable: "connection refused" }, "attention/unreachable", "Zanu Local is installed but not answering: connection refused.", "Start the Zanu Local daemon.", ["open-models-settings:Check Zanu Local"]],
    ["embeddings, unknown install, silent", "embeddings", { daemonInstalled: null, daemonUnreachable: "timeout" }, "attention/unreachable", "Zanu Local is not answering: timeout.", "Check Zanu Local is installed and running.", ["open-models-settings:Check Zanu Local"]],
    ["voice held", "local-models", { healthOf: { "zanu-local-asr": { outcome: "blocked" } } }, "blocked/egress-blocked", "Held by your chosen network posture, not by a fault.", "Switch to Online (the mode pill, top-right).", ["go-online:Switch to Online"]],
    ["embeddings model missing", "embeddings", { healthOf: { "zanu-local-embed": { outcome: "failed", detail: "no embedding model is installed" } } }, "attention/model-missing", "Zanu Local is running, but no embedding model is installed.", "Install an embedding model.", ["install-embed-model:Install an embedding model", "open-models-settings:Choose a model"]],
    ["voice model missing", "local-models", { healthOf: { "zanu-local-asr": { outcome: "failed" } } }, "attention/model-missing", "Zanu Local is running, but the model it needs is not installed.", "Install a voice model (Whisper).", ["install-voice-model:Install a voice model", "open-models-settings:Choose a model"]],
    ["voice runtime missing", "local-models", { healthOf: { "zanu-local-asr": { outcome: "skipped", detail: "this machine has no speech runtime" } } }, "blocked/runtime-missing", "this machine has no speech runtime, so this is not available here.", "", []],
    ["embeddings ok", "embeddings", { healthOf: { "zanu-local-embed": { outcome: "ok", detail: "bge · 270 MB, on-device" } } }, "ready/configured", "bge · 270 MB, on-device", "", []],
    // mcp
    ["bridge off", "mcp", { bridgeEnabled: false }, "not-configured/absent", "Halm is not exposed as an MCP server, so Claude Code and Claude Desktop cannot render views into it.", "Enable the MCP render server in Settings → Memory.", ["open-mcp-settings:Enable MCP server"]],
    ["bridge never checked", "mcp", { bridge: { ...BRIDGE, checkedAt: null } }, "unknown/not-probed", "Enabled, but nothing has checked whether the listener actually bound.", "Check now.", ["probe-mcp-bridge:Check now"]],
    ["bridge port taken", "mcp", { bridge: { ...BRIDGE, running: false, lastError: "port 9878 already in use", lastErrorKind: "port-conflict" } }, "attention/port-conflict", "port 9878 already in use", "Quit the other Halm holding the port, then retry.", ["restart-mcp-bridge:Retry", "open-mcp-settings:MCP settings"]],
    ["bridge failed", "mcp", { bridge: { ...BRIDGE, running: false, lastErrorKind: "bind-failed" } }, "attention/bind-failed", "The MCP server could not start.", "Retry, and check the log if it keeps failing.", ["restart-mcp-bridge:Retry", "open-mcp-settings:MCP settings"]],
    ["bridge without token", "mcp", { bridge: { ...BRIDGE, tokenPresent: false } }, "attention/token-missing", "Listening on 127.0.0.1:9878, but no token is on disk — anything that copies a config now will get 401s.", "Regenerate the bridge token.", ["regenerate-mcp-token:Regenerate token", "open-mcp-settings:MCP settings"]],
    ["bridge used", "mcp", { bridge: { ...BRIDGE, clients: [{ name: "claude-code", lastSeenSecs: 20 }, { name: "old", lastSeenSecs: 900 }] } }, "ready/bound", "Listening on 127.0.0.1:9878. Used by claude-code.", "", ["copy-mcp-config:Copy config", "open-mcp-settings:MCP settings"]],
    // network
    ["no network", "network", { online: false, mode: "offline" }, "attention/offline", "This machine reports no network connection (a suffered outage, not a chosen posture).", "Reconnect to a network.", []],
    ["offline by choice", "network", { mode: "offline" }, "blocked/egress-blocked", "Offline mode is ON by choice: nothing leaves this machine. Remote sync, hub calls and web access are refused; the local daemon still works.", "Switch to Online (the mode pill, top-right) to allow egress.", ["go-online:Switch to Online"]],
    ["local models only", "network", { mode: "llm-local" }, "blocked/llm-local", "Local-models-only mode is ON by choice: remote model traffic is refused. Sync, hub and web still flow.", "Switch to Online (the mode pill, top-right) to allow remote models.", ["go-online:Switch to Online"]],
    ["online", "network", {}, "ready/online", "Online; no egress is being withheld.", "", []],
  ];
  it.each(cases)("%s", (_n, id, w, rs, detail, action, actions) => {
    const s = surface(id, world(w));
    expect(`${s.readiness}/${s.state}`).toBe(rs);
    expect(s.detail).toBe(detail);
    expect(s.action ?? "").toBe(action);
    expect(s.actions.map((a) => `${a.id}:${a.label}`)).toEqual(actions);
  });

  it("offers no action that nothing handles", () => {
    _resetHandlersForTests();
    registerSurfaceHandler("open-mcp-settings", () => undefined);
    const s = surface("mcp", world({ bridge: { ...BRIDGE, running: false } }));
    expect(s.actions.map((a) => a.id)).toEqual(["open-mcp-settings"]);
    expect(hasHandler("restart-mcp-bridge")).toBe(false);
  });

  it("keeps the surfaces in order and leaves the optional MCP surface out of what needs attention", () => {
    const r = readinessReport(world({ bridgeEnabled: false, zanuToken: "" }));
    expect(r.surfaces.map((s) => s.id)).toEqual(["zanu", "google-calendar", "google-mail", "email", "local-models", "embeddings", "mcp", "network"]);
    expect(r.needsAttention.map((s) => s.id)).toEqual(["zanu", "google-calendar", "google-mail", "email"]);
    expect(r.allReady).toBe(false);
  });
});

describe("issues, the set-up summary and the pill", () => {
  it.each([
    ["google-mail", {}, "not-connected"],
    ["zanu", { authMode: "oauth" as const, hubAccount: account("zanu-cognito", { status: "error" }) }, "needs-reconnect"],
    ["embeddings", { daemonUnreachable: "refused" }, "sync-failed"],
    ["network", { mode: "offline" as const }, "egress-blocked"],
    ["network", {}, null],
  ])("%s gives %#", (id, w, kind) => {
    const issue = surfaceIssue(id as SurfaceId, world(w));
    expect(issue?.kind ?? null).toBe(kind);
    if (issue) {
      const s = surface(id as SurfaceId, world(w));
      expect(issue.text).toBe(`${s.detail} ${s.action}`);
    }
  });

  const allOk = { "zanu-local-asr": { outcome: "ok" as const }, "zanu-local-embed": { outcome: "ok" as const }, "google-calendar": { outcome: "ok" as const } };
  it.each([
    ["nothing set up", {}, "Add Email, Calendar", false],
    ["everything connected", { email: { loaded: true, configured: true }, accounts: [cal()], healthOf: allOk }, "Email, Calendar, Voice, Embeddings connected", true],
    ["everything off", { email: { loaded: true, configured: true }, accounts: [cal()], healthOf: { mail: { outcome: "blocked" as const }, "google-calendar": { outcome: "blocked" as const }, "zanu-local-asr": { outcome: "blocked" as const }, "zanu-local-embed": { outcome: "blocked" as const } } }, "Everything here is off, by your choice", true],
    ["a broken one and a missing one", { accounts: [cal({ status: "error" })], healthOf: allOk }, "Reconnect Calendar · Add Email", false],
    ["only checking left", { email: { loaded: true, configured: true }, accounts: [cal()], healthOf: { "google-calendar": { outcome: "ok" as const } } }, "Checking Voice, Embeddings", false],
    [
      "runtimes missing beside done ones",
      { email: { loaded: true, configured: true }, accounts: [cal()], healthOf: { "zanu-local-asr": { outcome: "skipped" as const }, "zanu-local-embed": { outcome: "skipped" as const } } },
      "Email, Calendar connected; Voice, Embeddings not available here",
      true,
    ],
  ])("summary: %s", (_n, w, text, complete) => {
    const s = setupSummary(world(w as never));
    expect(s.text).toBe(text);
    expect(s.complete).toBe(complete);
  });

  it("is loud only when every set-up surface is missing and the hub is fine", () => {
    const missing = { daemonInstalled: false as const };
    expect(setupSummary(world(missing)).loud).toBe(true);
    expect(setupSummary(world({ ...missing, zanuToken: "" })).loud).toBe(false);
    expect(setupSummary(world({ ...missing, zanuToken: "" })).blocker?.id).toBe("zanu");
  });

  it.each([
    ["offline by choice", { mode: "offline" as const }, "OFFLINE", "OFFLINE BY CHOICE", false],
    ["local only", { mode: "llm-local" as const }, "LOCAL MODELS ONLY", "LOCAL ONLY", false],
    ["no network", { online: false }, "NO NETWORK", "OFFLINE", true],
    ["unchecked", { email: { loaded: true, configured: true }, accounts: [cal()] }, "2 UNCHECKED", "CHECKING", false],
    ["ready", { email: { loaded: true, configured: true }, accounts: [cal()], healthOf: allOk }, "ONLINE", "READY", false],
    ["one needs you", { email: { loaded: true, configured: true }, accounts: [cal({ status: "error" })], healthOf: allOk }, "1 NEEDS YOU", "NEEDS SETUP", true],
    ["two need you", { accounts: [cal({ status: "error" })], healthOf: allOk }, "2 NEED YOU", "NEEDS SETUP", true],
  ])("pill: %s", (_n, w, label, status, attention) => {
    const p = statusPill(world(w as never));
    expect([p.label, p.status, p.attention]).toEqual([label, status, attention]);
  });

  it("titles the pill with one line per surface that needs the user", () => {
    const p = statusPill(world({ zanuToken: "", accounts: [cal()], email: { loaded: true, configured: true }, healthOf: allOk }));
    expect(p.title).toBe("Zanu (AI provider): No Zanu sign-in and no API key. Halm cannot answer any prompt without an AI provider.");
  });
});

describe("actions, the unreachable register and the shared probes", () => {
  afterEach(() => {
    markSourceHealthy("src");
    _resetProbesForTests();
  });

  it("turns a failing handler into one important notice", async () => {
    registerSurfaceHandler("go-online", () => {
      throw new Error("could not switch");
    });
    await runSurfaceAction("go-online");
    expect(useToast.getState()).toMatchObject({ message: "could not switch", important: true });
  });

  it("keeps the first failure's time over three failures and forgets it on success", () => {
    vi.useFakeTimers();
    vi.setSystemTime(1000);
    markSourceUnreachable("src", new Error("a"), "Source");
    vi.setSystemTime(2000);
    markSourceUnreachable("src", new Error("b"));
    vi.setSystemTime(3000);
    markSourceUnreachable("src", "c".repeat(300));
    const [e] = listUnreachableSources();
    expect(e).toMatchObject({ id: "src", label: "Source", since: 1000, attempts: 3 });
    expect(e.error).toBe("c".repeat(200) + "…");
    markSourceHealthy("src");
    expect(listUnreachableSources()).toEqual([]);
    vi.useRealTimers();
  });

  it("shares a running probe and skips one that ran within five minutes", async () => {
    let runs = 0;
    let release = () => {};
    const probe = { id: "p", label: "P", run: () => new Promise<void>((r) => ((runs += 1), (release = r))) };
    const a = runStatusProbes(false, [probe]);
    const b = runStatusProbes(false, [probe]);
    release();
    await Promise.all([a, b]);
    await runStatusProbes(false, [probe]);
    expect(runs).toBe(1);
    const c = runStatusProbes(true, [probe]);
    release();
    await c;
    expect(runs).toBe(2);
  });

  it("logs a probe that throws instead of passing it on", async () => {
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    await runStatusProbes(true, [{ id: "bad", label: "Bad probe", run: () => Promise.reject(new Error("x")) }]);
    expect(warn).toHaveBeenCalledWith("[statusProbes] Bad probe threw; probes are documented not to");
    warn.mockRestore();
  });
});

describe("the opener", () => {
  it.each([
    ["http", "http://example.com/a", true],
    ["https", "https://example.com/a", true],
    ["mailto", "mailto:me@example.com", true],
    ["tel", "tel:+15551234", true],
    ["file", "file:///etc/passwd", false],
    ["javascript", "javascript:alert(1)", false],
    ["not a URL", "nonsense", false],
  ])("%s", async (_n, url, allowed) => {
    const sh = installScriptedShell({ open_external: () => "opened" });
    try {
      if (allowed) await openExternal(url);
      else await expect(openExternal(url)).rejects.toThrow(NOT_A_LINK);
      expect(sh.calls.length).toBe(allowed ? 1 : 0);
    } finally {
      sh.remove();
    }
  });

  it("reports the core's refusal with the link to copy", async () => {
    const sh = installScriptedShell({ open_external: () => Promise.reject("no handler for this link") });
    try {
      await expect(openExternal("https://x.example")).rejects.toBeInstanceOf(OpenExternalError);
      expect(await openExternalOrReport("https://x.example")).toBe(false);
      expect(useToast.getState()).toMatchObject({ message: "Could not open the link — no handler for this link", important: true });
      expect(useToast.getState().action?.label).toBe("Copy link");
    } finally {
      sh.remove();
    }
  });
});
