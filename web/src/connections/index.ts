// Connections: outside accounts (OAuth, the hub sign-in), the picture of what
// is connected, and the local daemon's admin client, watchdog and installer.

import { mcpBridgeRegenerateToken } from "../commands/mcp";
import { errorText, isShell } from "../core/shell";
import { toast } from "../core/toast";
import { isEgressForbidden, setMode } from "../net/posture";
import { onTestEndpoints } from "../ai/testHooks";
import { registerTestHooks } from "../services/testBridge";
import { isSessionOnly, listAccounts, restoreAccounts, whenRestored } from "./accounts";
import { checkGmailLink, connectGoogleServices } from "./connect";
import { replaceOAuthEndpoints } from "./endpoints";
import { setSettingsOpener, type ConnectionsSection } from "./nav";
import { installRecommendedModel, mcpConfigLine, probeLocalDaemon, probeMcpBridge } from "./probes";
import { registerSurfaceHandler, runSurfaceAction, statusPill } from "./readiness";
import { ensureFreshZanuToken, installZanuSignIn, startZanuTokenKeeper } from "./zanu";
import { currentWatchdog, installWithNotice, startZanuWatchdog } from "./zanuLocal";
import { syncDaemonUrl } from "../ai/daemon";
import { runStatusProbes } from "./probes";

export * from "./accounts";
export * from "./catalog";
export * from "./connect";

export * from "./flow";
export * from "./format";
export * from "./lane";
export * from "./localAdmin";
export * from "./localTools";
export * from "./nav";
export * from "./opener";
export * from "./probes";
export * from "./readiness";
export * from "./signInWindow";
export * from "./watchdog";
export * from "./zanu";
export * from "./zanuLocal";

/** What happens after Google is connected: the calendar's first pull, once the calendar code hands it in. */
let calendarFirstPull: (() => Promise<string>) | null = null;
export function setCalendarFirstPull(f: (() => Promise<string>) | null): void {
  calendarFirstPull = f;
}

/** The Google tile's Connect: one consent, then the texts the user sees. */
export async function connectGoogleWithNotice(emailHint?: string): Promise<boolean> {
  let email: string;
  try {
    email = (await connectGoogleServices(emailHint)).email;
  } catch (e) {
    toast(`Couldn't connect Google: ${errorText(e)}`, 6000, { important: true });
    return false;
  }
  // The session-only notice (with its Retry) says more, and must not be replaced;
  // the calendar still takes its first pull.
  const quiet = isSessionOnly(`google-gmail:${email}`);
  if (!quiet) toast("Gmail connected — open Mail to see your inbox.", 4000);
  if (calendarFirstPull) {
    const text = await calendarFirstPull().catch((e) =>
      // Refused by the network posture: not a failure, the pull waits for the user to go online.
      isEgressForbidden(e) ? "Calendar connected — sync will run when you’re back online." : "Calendar connected, but the first sync failed — open Calendar to retry.",
    );
    if (!quiet) toast(text, 4000);
  }
  return true;
}

function registerBuiltInHandlers(): void {
  registerSurfaceHandler("connect-google", () => connectGoogleWithNotice());
  registerSurfaceHandler("open-email-settings", () => openSection("email"));
  registerSurfaceHandler("open-models-settings", () => openSection("models"));
  registerSurfaceHandler("go-online", () => setMode("online"));
  registerSurfaceHandler("copy-mcp-config", async () => {
    const line = await mcpConfigLine();
    await navigator.clipboard.writeText(line);
    toast("MCP config copied — paste it into your terminal for Claude Code", 4000);
  });
  registerSurfaceHandler("install-voice-model", () => installRecommendedModel("voice"));
  registerSurfaceHandler("install-embed-model", () => installRecommendedModel("embed"));
  registerSurfaceHandler("probe-local-daemon", probeLocalDaemon);
  registerSurfaceHandler("probe-mcp-bridge", probeMcpBridge);
  registerSurfaceHandler("regenerate-mcp-token", async () => {
    await mcpBridgeRegenerateToken();
    await probeMcpBridge();
  });
  registerSurfaceHandler("install-zanu-local", () => installWithNotice());
}

let openSection: (section: ConnectionsSection) => void = () => {};

/**
 * Start-up: the opener of Settings, the hub's token source, the actions, the
 * restore of the accounts (the record was read when this module loaded), then
 * the token keeper and the one Gmail check.
 */
export function startConnections(opts: { openSettings: (section: ConnectionsSection) => void }): void {
  openSection = opts.openSettings;
  setSettingsOpener(opts.openSettings);
  installZanuSignIn();
  registerBuiltInHandlers();
  onTestEndpoints(replaceOAuthEndpoints);
  registerTestHooks({
    connectionsAccounts: () => listAccounts().map((a) => ({ id: a.id, providerId: a.providerId, identifier: a.identifier ?? null, status: a.status })),
    connectionsPill: () => statusPill(),
    connectionsWatchdog: () => currentWatchdog()?.snapshot() ?? null,
    connectionsRunAction: (id: string) => runSurfaceAction(id),
    /** Replaces entries of the sign-in providers' address table. */
    connectionsEndpoints: (p: Record<string, unknown>) => replaceOAuthEndpoints(p),
    /** What the token keeper does on its next beat. */
    connectionsKeepHubToken: () => ensureFreshZanuToken(),
  });
  if (!isShell()) return;
  void restoreAccounts();
  void whenRestored().then(() => {
    startZanuTokenKeeper();
    void checkGmailLink(() => void runSurfaceAction("connect-google"));
  });
}

/** When the home screen opens: the daemon URL is synced, the watchdog runs, and the probes refresh (at most every 5 min unless forced). */
export async function startHomeStatusProbes(force = false): Promise<void> {
  await syncDaemonUrl();
  startZanuWatchdog();
  await runStatusProbes(force);
}
