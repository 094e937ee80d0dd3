// The local daemon's watchdog as it runs in the app, the install/repair step
// and the user's Restart: all three share the control lane.

import { zanuLocalCtl, zanuLocalInstall, zanuLocalInstalled, type InstallLine } from "../commands/zanu";
import { recordDiagEvent } from "../core/diagnostics/events";
import { Channel, errorText, isShell } from "../core/shell";
import { toast, type ToastAction } from "../core/toast";
import { isLoopbackUrl } from "../net/posture";
import { daemonBaseUrl, DEFAULT_DAEMON_URL, ownsDaemon, listLocalZanuModels } from "../ai/daemon";
import { joinLane, laneBusy, onLane } from "./lane";
import { fetchZanuTelemetry, probeZanuLocalHealthz, restartZanuBackend } from "./localAdmin";
import { openSettingsSection } from "./nav";
import { probeLocalDaemon, useDaemonInstall } from "./probes";
import { createWatchdog, HEALTH_BUDGET_MS, RECOVERY_POLL_MS, RECOVERY_WINDOW_MS, type CtaAction, type CtlStatus, type Watchdog } from "./watchdog";

export function logZanu(event: string, payload?: Record<string, unknown>): void {
  recordDiagEvent({ level: event === "watchdog_error" ? "warn" : "info", area: "zanu", event, ...(payload ? { payload } : {}) });
}

async function ctlStatus(): Promise<CtlStatus | null> {
  const r = await zanuLocalCtl("status");
  if (r.code !== 0 || r.timed_out) return null;
  try {
    const v = JSON.parse(r.stdout) as unknown;
    return v && typeof v === "object" ? (v as CtlStatus) : null;
  } catch {
    return null;
  }
}

function actionFor(action: CtaAction | "open"): ToastAction {
  switch (action) {
    case "enable":
      return { label: "Enable", onClick: () => void installWithNotice() };
    case "repair":
      return { label: "Repair", onClick: () => openSettingsSection("models") };
    case "logs":
      return { label: "Open logs", onClick: () => openSettingsSection("models") };
    case "open":
      return { label: "Open Zanu Local", onClick: () => openSettingsSection("models") };
  }
}

let watchdog: Watchdog | null = null;

/** The app's one watchdog (desktop app only); started by the home screen's probes or the diagnostics panel. */
export function startZanuWatchdog(): Watchdog | null {
  if (!isShell()) return null;
  if (watchdog) return watchdog;
  watchdog = createWatchdog({
    baseUrl: daemonBaseUrl,
    owns: ownsDaemon,
    isLoopback: isLoopbackUrl,
    laneBusy,
    onLane: (verb, work) => onLane(verb, work),
    probeHealth: probeZanuLocalHealthz,
    ctlStatus,
    bundledPayload: async () => (await zanuLocalInstalled()).bundled_payload,
    telemetry: fetchZanuTelemetry,
    ctl: (verb) => zanuLocalCtl(verb),
    restartBackend: restartZanuBackend,
    notify: (text, o) => toast(text, o.ms, { important: o.important, action: actionFor(o.action) }),
    log: logZanu,
  });
  watchdog.start();
  return watchdog;
}

export const currentWatchdog = () => watchdog;

export function notOursText(verb: "Install" | "Restart"): string {
  const lead = verb === "Install" ? "Install, Enable and Repair drive" : "Restart drive";
  return `Watching ${daemonBaseUrl()}. ${lead} the system service at ${DEFAULT_DAEMON_URL}, which is a different daemon — so it is not this app’s to press. Point Zanu (local) at that URL in Settings → AI Models if you meant to.`;
}

export interface InstallOutcome {
  ok: boolean;
  text: string;
  action?: ToastAction;
}

export type ProgressSink = (line: { kind: "log" | "error" | "done"; text: string }) => void;

const CHECK_ACTION: ToastAction = { label: "Check Zanu Local", onClick: () => openSettingsSection("models") };

/** Installs or repairs the daemon through the bundled installer. */
export async function installZanuLocal(sink: ProgressSink = () => {}): Promise<InstallOutcome> {
  const fail = (text: string): InstallOutcome => {
    sink({ kind: "error", text });
    return { ok: false, text, action: CHECK_ACTION };
  };
  if (!isShell()) return fail("Installing Zanu Local needs the desktop app.");
  if (!ownsDaemon() && useDaemonInstall.getState().installed !== false) return fail(notOursText("Install"));
  const joined = joinLane("converge");
  if (joined) {
    await joined.catch(() => undefined);
    return outcome(sink);
  }
  const lane = await onLane("converge", async () => {
    const ch = new Channel<InstallLine>();
    ch.onmessage = (m) => sink({ kind: m.kind === "error" ? "error" : "log", text: m.text });
    try {
      await zanuLocalInstall(ch);
      return null;
    } catch (e) {
      return errorText(e);
    } finally {
      ch.close();
    }
  });
  if (!lane.ran) return fail("Zanu Local is restarting right now — wait for that to finish, then repair.");
  if (lane.value !== null) {
    await probeLocalDaemon();
    return fail(lane.value);
  }
  return outcome(sink);
}

async function outcome(sink: ProgressSink): Promise<InstallOutcome> {
  await probeLocalDaemon();
  const done = (ok: boolean, text: string): InstallOutcome => {
    sink({ kind: ok ? "done" : "error", text });
    return ok ? { ok, text } : { ok, text, action: CHECK_ACTION };
  };
  if (useDaemonInstall.getState().installed === false) return done(false, "The installer finished, but Zanu Local is not on this disk — nothing was installed.");
  let list;
  try {
    list = await listLocalZanuModels();
  } catch {
    return done(false, "Zanu Local was installed, but the daemon is not answering — nothing can use it yet.");
  }
  const missing: Array<[string, string]> = [];
  if (!list.llm_runtime_present) missing.push(["model runtime (Ollama)", "chat and embeddings"]);
  if (!list.asr_runtime_present) missing.push(["speech runtime (whisper-server)", "voice"]);
  if (missing.length > 0) {
    return done(
      false,
      `Zanu Local's hub installed, but its ${missing.map((m) => m[0]).join(" and ")} is missing — ${missing.map((m) => m[1]).join(" and ")} will not work.`,
    );
  }
  return done(true, "Zanu Local installed.");
}

/** Runs the installer and reports its result as a notice. */
export async function installWithNotice(): Promise<InstallOutcome> {
  const r = await installZanuLocal();
  toast(r.text, r.ok ? 4000 : 10_000, { important: !r.ok, ...(r.action ? { action: r.action } : {}) });
  return r;
}

/** The diagnostics panel's Restart: the plain restart verb on the lane, then up to 30 s for /healthz. */
export async function restartZanuLocal(): Promise<string> {
  if (!isShell()) return "Restarting Zanu Local needs the desktop app.";
  if (!ownsDaemon()) return notOursText("Restart");
  const lane = await onLane("restart", async () => {
    let reason: string | null = null;
    try {
      const r = await zanuLocalCtl("restart");
      if (r.timed_out) reason = "the restart did not finish in time";
      else if (r.code !== 0) reason = `zanu-ctl exited ${r.code}`;
    } catch {
      reason = "the restart command could not run";
    }
    const until = Date.now() + RECOVERY_WINDOW_MS;
    for (;;) {
      if (await probeZanuLocalHealthz(HEALTH_BUDGET_MS)) return null;
      if (Date.now() + RECOVERY_POLL_MS > until) return reason ?? "it did not answer /healthz within 30 s";
      await new Promise((r) => setTimeout(r, RECOVERY_POLL_MS));
    }
  });
  if (!lane.ran) return `Zanu Local is already busy (${lane.busy}) — wait for that to finish.`;
  void watchdog?.tick();
  return lane.value === null ? "Zanu Local restarted — it is answering again." : `Zanu Local did not come back (${lane.value}).`;
}
