// The local daemon's watchdog: every 10 s it looks at the daemon's health,
// decides what (if anything) to do, and climbs a short recovery ladder within
// fixed limits. It never restarts a daemon this app does not own, never
// during a model download unless a restart already failed, at most twice an
// hour, and it stops after the last rung; beyond that it asks the user.

import type { CtlResult } from "../commands/zanu";
import type { BackendRestartResult, BackendTelemetry, TelemetryResult } from "./localAdmin";

export const STRIKE_THRESHOLD = 3;
export const TICK_MS = 10_000;
export const HEALTH_BUDGET_MS = 2000;
export const GAP_RESET_MS = 25_000;
export const DEAD_GRACE_MS = 15_000;
export const MAX_EPISODES_PER_HOUR = 2;
export const DOWNLOAD_TRUST_MS = 120_000;
export const RECOVERY_POLL_MS = 1000;
export const RECOVERY_WINDOW_MS = 30_000;
const HOUR_MS = 3_600_000;

export type Tier = "paused" | "unknown" | "off-on-purpose" | "dead" | "stuck" | "degraded" | "slow" | "healthy" | "watching";
export type CtaAction = "enable" | "logs" | "repair";
export type Remedy =
  | { kind: "none" }
  | { kind: "wait" }
  | { kind: "defer"; why: string }
  | { kind: "ctl-restart"; force: boolean }
  | { kind: "backend-restart"; id: string }
  | { kind: "cta"; text: string; action: CtaAction };

export interface Decision {
  tier: Tier;
  remedy: Remedy;
  consent: "none" | "auto" | "human";
  why: string;
}

export type ServiceState = "on" | "off" | "unknown";

/** What one tick knows; the decision is a function of this alone. */
export interface Facts {
  paused: boolean;
  service: ServiceState;
  dead: boolean;
  deadForMs: number;
  healthy: boolean;
  strikes: number;
  owns: boolean;
  exhausted: boolean;
  inEpisode: boolean;
  episodesInHour: number;
  downloadInFlight: boolean;
  restartTried: boolean;
  backends: BackendTelemetry[];
  /** true: this daemon has no backend-restart route; false: it has one; null: not known yet. */
  routeMissing: boolean | null;
  /** Backends already restarted automatically and still down. */
  tried: readonly string[];
}

const d = (tier: Tier, remedy: Remedy, consent: Decision["consent"], why: string): Decision => ({ tier, remedy, consent, why });
const cta = (text: string, action: CtaAction): Remedy => ({ kind: "cta", text, action });

export function decide(f: Facts): Decision {
  if (f.paused) return d("paused", { kind: "none" }, "none", "Halm is running a zanu-ctl verb — probing is paused until it finishes.");
  if (f.service === "unknown") return d("unknown", { kind: "none" }, "none", "The control script did not report the service's state.");
  if (f.service === "off") return d("off-on-purpose", cta("Zanu Local is off — Enable", "enable"), "human", "The service is installed but switched off.");
  if (f.dead && f.deadForMs < DEAD_GRACE_MS)
    return d("dead", { kind: "wait" }, "none", "No process behind the unit yet — waiting one respawn cycle before saying anything.");
  if (f.dead) return d("dead", cta("Zanu Local is not staying up — Open logs", "logs"), "human", "No process behind the unit for 15 s or more.");
  if (!f.healthy && f.strikes >= STRIKE_THRESHOLD) {
    if (!f.owns)
      return d("stuck", cta("Zanu Local is not answering — Open logs", "logs"), "human", "The configured daemon is not this app's to restart.");
    if (f.exhausted || (!f.inEpisode && f.episodesInHour >= MAX_EPISODES_PER_HOUR))
      return d(
        "stuck",
        cta("Zanu Local keeps crashing — Repair or Open logs", "repair"),
        "human",
        f.exhausted ? "Every restart rung has been tried." : "Two automatic restarts within the hour already — not restarting again on my own.",
      );
    if (f.downloadInFlight && !f.restartTried)
      return d("stuck", { kind: "defer", why: "a model download is in flight" }, "none", "A model download is in flight — a restart would cut it.");
    if (f.restartTried)
      return d("stuck", { kind: "ctl-restart", force: true }, "auto", "A plain restart did not bring it back — escalating to a forced restart.");
    return d(
      "stuck",
      { kind: "ctl-restart", force: false },
      "auto",
      `The hub process is alive but /healthz has failed ${f.strikes} times — restarting it.`,
    );
  }
  if (f.healthy) {
    const down = f.backends.filter((b) => b.ownership === "supervised" && (!b.running || !b.healthy));
    const first = down[0];
    if (first) {
      if (f.routeMissing === true)
        return d("degraded", cta(`${first.id} is down — Repair or Open logs`, "repair"), "human", "This daemon cannot restart a backend on its own.");
      if (f.tried.includes(first.id))
        return d("degraded", cta(`${first.id} did not come back — Repair or Open logs`, "repair"), "human", "One automatic restart did not bring it back.");
      return d("degraded", { kind: "backend-restart", id: first.id }, "auto", `${first.id} is down — asking the daemon to restart it.`);
    }
    const other = f.backends.find((b) => b.ownership !== "supervised" && !b.healthy);
    if (other) {
      const remedy =
        other.ownership === "external"
          ? cta(`${other.id} is a daemon Zanu does not manage, and it is down — start it yourself`, "logs")
          : cta(`${other.id} is waiting on ${other.waiting_for || "a missing file"} — Repair`, "repair");
      return d("degraded", remedy, "human", `${other.id} is not healthy and is not Zanu's to restart.`);
    }
    return d("healthy", { kind: "none" }, "none", "The hub answered /healthz.");
  }
  return d("watching", { kind: "none" }, "none", `/healthz has failed ${f.strikes} of ${STRIKE_THRESHOLD} times — not a verdict yet.`);
}

/** The control script's status answer, as far as the watchdog reads it. */
export interface CtlStatus {
  installed?: boolean;
  disabled?: boolean;
  service?: { state?: string };
  hub?: { pid?: number | null } | null;
}

export function serviceStateOf(status: CtlStatus | null, bundled: string): ServiceState {
  if (!status) return bundled === "none" ? "off" : "unknown";
  if (status.installed === false || status.disabled === true) return "off";
  const s = status.service?.state;
  if (s === "stopped") return "off";
  if (s === "running" || s === "loaded") return "on";
  return "unknown";
}

export interface WatchdogDeps {
  baseUrl(): string;
  owns(): boolean;
  isLoopback(url: string): boolean;
  laneBusy(): string | null;
  onLane<T>(verb: "restart" | "restart-force", work: () => Promise<T>): Promise<{ ran: true; value: T } | { ran: false; busy: string }>;
  probeHealth(budgetMs: number): Promise<boolean>;
  /** The control script's status (null unless it exited 0 in time). */
  ctlStatus(): Promise<CtlStatus | null>;
  /** "bundled", "none", "incomplete", "not-needed" or "unknown". */
  bundledPayload(): Promise<string>;
  telemetry(): Promise<TelemetryResult>;
  ctl(verb: "restart" | "restart-force"): Promise<CtlResult>;
  restartBackend(id: string): Promise<BackendRestartResult>;
  notify(text: string, opts: { ms: number; important: boolean; action: CtaAction | "open" }): void;
  log(event: string, payload?: Record<string, unknown>): void;
}

export interface WatchdogSnapshot {
  decision: Decision | null;
  strikes: number;
  episodes: number;
  lastTickAt: number | null;
  backendRestartAvailable: boolean | null;
}

export interface Watchdog {
  tick(): Promise<void>;
  start(): void;
  stop(): void;
  snapshot(): WatchdogSnapshot;
  subscribe(l: (s: WatchdogSnapshot) => void): () => void;
}

const FORCE_REFUSED = /^restart-force is not served/;

export function createWatchdog(deps: WatchdogDeps): Watchdog {
  let strikes = 0;
  let deadSince: number | null = null;
  let lastTick: number | null = null;
  let restartTried = false;
  let exhausted = false;
  let inEpisode = false;
  let episodes: number[] = [];
  let tried: string[] = [];
  let routeMissing: boolean | null = null;
  let downloadSeenAt: number | null = null;
  let bundled: string | null = null;
  let backends: BackendTelemetry[] = [];
  let decision: Decision | null = null;
  let notifiedTier: Tier | null = null;
  let ticking = false;
  let followUp = false;
  let timer: ReturnType<typeof setInterval> | null = null;
  const listeners = new Set<(s: WatchdogSnapshot) => void>();

  const snapshot = (): WatchdogSnapshot => ({
    decision,
    strikes,
    episodes: episodes.filter((t) => Date.now() - t < HOUR_MS).length,
    lastTickAt: lastTick,
    backendRestartAvailable: routeMissing === null ? null : !routeMissing,
  });
  const changed = () => {
    const s = snapshot();
    for (const l of listeners) l(s);
  };

  const clearLadder = () => {
    strikes = 0;
    restartTried = false;
    inEpisode = false;
    exhausted = false;
  };

  async function gather(deep: boolean): Promise<Facts> {
    const now = Date.now();
    episodes = episodes.filter((t) => now - t < HOUR_MS);
    const base = deps.baseUrl();
    const local = deps.isLoopback(base);
    const owns = deps.owns();
    let healthy = false;
    let status: CtlStatus | null = null;
    if (local) {
      healthy = await deps.probeHealth(HEALTH_BUDGET_MS).catch(() => false);
      status = await deps.ctlStatus().catch(() => null);
    }
    if (bundled === null || bundled === "unknown") {
      const b = await deps.bundledPayload().catch(() => "unknown");
      bundled = ["bundled", "none", "incomplete", "not-needed"].includes(b) ? b : "unknown";
    }
    // The control script speaks for the daemon at the default address only; a
    // daemon elsewhere is judged by its answers alone.
    const service: ServiceState = owns ? serviceStateOf(status, bundled) : "on";
    const dead = owns && service === "on" && status !== null && (status.hub == null || status.hub.pid == null);
    if (dead) deadSince ??= now;
    else deadSince = null;
    if (deep && healthy) {
      const t = await deps.telemetry().catch((e): TelemetryResult => ({ kind: "unreachable", message: String(e) }));
      if (t.kind === "ok") {
        backends = Array.isArray(t.telemetry.backends) ? t.telemetry.backends : [];
        const down = new Set(backends.filter((b) => !b.running || !b.healthy).map((b) => b.id));
        tried = tried.filter((id) => down.has(id));
        if ((t.telemetry.jobs?.rows ?? []).some((j) => j.state === "downloading")) downloadSeenAt = now;
      }
    } else if (!healthy) backends = [];
    return {
      paused: deps.laneBusy() !== null,
      service,
      dead,
      deadForMs: deadSince === null ? 0 : now - deadSince,
      healthy,
      strikes,
      owns,
      exhausted,
      inEpisode,
      episodesInHour: episodes.length,
      downloadInFlight: downloadSeenAt !== null && now - downloadSeenAt < DOWNLOAD_TRUST_MS,
      restartTried,
      backends,
      routeMissing,
      tried,
    };
  }

  function record(next: Decision): void {
    const key = (x: Decision | null) => (x ? `${x.tier}|${JSON.stringify(x.remedy)}|${x.why}` : "");
    if (key(next) !== key(decision)) deps.log("watchdog_tier", { tier: next.tier, remedy: next.remedy.kind, why: next.why });
    decision = next;
    if (next.tier === "healthy") notifiedTier = null;
  }

  function noticeFor(x: Decision): void {
    if (x.consent !== "human" || x.remedy.kind !== "cta" || notifiedTier === x.tier) return;
    notifiedTier = x.tier;
    deps.notify(x.remedy.text, { ms: 10_000, important: true, action: x.remedy.action });
  }

  async function waitForHealth(): Promise<boolean> {
    const until = Date.now() + RECOVERY_WINDOW_MS;
    for (;;) {
      if (await deps.probeHealth(HEALTH_BUDGET_MS).catch(() => false)) return true;
      if (Date.now() + RECOVERY_POLL_MS > until) return false;
      await new Promise((r) => setTimeout(r, RECOVERY_POLL_MS));
    }
  }

  async function restartRung(force: boolean): Promise<void> {
    const verb = force ? "restart-force" : "restart";
    deps.log("watchdog_act", { verb, tier: decision?.tier });
    const lane = await deps.onLane(verb, async () => {
      if (!inEpisode) {
        inEpisode = true;
        episodes.push(Date.now());
        deps.log("watchdog_flap", { episodes: episodes.length });
      }
      let result: CtlResult | null = null;
      let failure: string | null = null;
      try {
        result = await deps.ctl(verb);
      } catch (e) {
        failure = e instanceof Error ? e.message : String(e);
      }
      if (force && failure !== null && FORCE_REFUSED.test(failure)) return { refused: true as const, failure };
      const answered = await waitForHealth();
      deps.log("watchdog_verdict", { verb, code: result?.code ?? null, timedOut: result?.timed_out ?? false, answered });
      return { refused: false as const, answered, result, failure };
    });
    if (!lane.ran) {
      deps.log("watchdog_abandoned", { message: `[zanuWatchdog] Lane B was held by ${lane.busy}; the rung did not fire` });
      return;
    }
    const out = lane.value;
    if (out.refused) {
      // This machine's control script has no forced restart: the ladder ends
      // here, and nothing says a forced restart ran.
      exhausted = true;
      deps.log("watchdog_exhausted", { reason: out.failure });
      const next = decide(await gather(false));
      record(next);
      noticeFor(next);
      changed();
      return;
    }
    if (out.answered) {
      clearLadder();
      deadSince = null;
      deps.notify(
        force ? "Zanu Local was wedged — a forced restart brought it back." : "Zanu Local was not answering — restarted, and it is answering again.",
        { ms: 6000, important: false, action: "open" },
      );
      return;
    }
    restartTried = true;
    const reason =
      out.failure !== null
        ? "the restart command could not run"
        : out.result?.timed_out
          ? "the restart did not finish in time"
          : out.result && out.result.code !== 0
            ? `zanu-ctl exited ${out.result.code}`
            : "it did not answer /healthz within 30 s";
    if (force) {
      exhausted = true;
      deps.log("watchdog_exhausted", { reason });
      deps.notify(`Zanu Local is still not answering after a forced restart (${reason}) — Open logs.`, { ms: 12_000, important: true, action: "logs" });
    } else {
      deps.notify(`Zanu Local did not come back after a restart (${reason}) — escalating.`, { ms: 12_000, important: true, action: "repair" });
      followUp = true;
    }
  }

  async function backendRung(id: string): Promise<void> {
    tried = [...tried.filter((x) => x !== id), id];
    let r: BackendRestartResult;
    try {
      r = await deps.restartBackend(id);
    } catch {
      deps.notify(`Could not ask Zanu Local to restart ${id}.`, { ms: 12_000, important: true, action: "repair" });
      return;
    }
    if (r.kind === "unavailable") {
      routeMissing = true;
      deps.notify(`This Zanu Local cannot restart ${id} on its own — Repair, or restart Zanu Local.`, { ms: 12_000, important: true, action: "repair" });
    } else if (r.kind === "refused") {
      deps.notify(`Zanu Local will not restart ${id}: ${r.message}`, { ms: 12_000, important: true, action: "repair" });
    } else if (r.kind === "failed") {
      deps.notify(`Restarting ${id} failed: ${r.message}`, { ms: 12_000, important: true, action: "repair" });
    } else {
      routeMissing = false;
      const t = await deps.telemetry().catch((): TelemetryResult => ({ kind: "unreachable", message: "" }));
      const b = t.kind === "ok" ? (t.telemetry.backends ?? []).find((x) => x.id === id) : undefined;
      if (t.kind === "ok") backends = t.telemetry.backends ?? [];
      if (b && b.running && b.healthy) {
        tried = tried.filter((x) => x !== id);
        deps.notify(`${id} was down — restarted, and it is back.`, { ms: 6000, important: false, action: "open" });
      } else deps.notify(`${id} did not come back after a restart — Repair or Open logs.`, { ms: 12_000, important: true, action: "repair" });
    }
  }

  async function tickOnce(): Promise<void> {
    const now = Date.now();
    if (deps.laneBusy() !== null) {
      strikes = 0;
      deadSince = null;
      lastTick = now;
      record(decide({ ...(await gatherPaused()) }));
      return;
    }
    if (lastTick !== null && now - lastTick > GAP_RESET_MS) {
      strikes = 0;
      deadSince = null;
    }
    const deep = lastTick === null || followUp || Math.floor(now / 60_000) !== Math.floor(lastTick / 60_000);
    const wasFollowUp = followUp;
    followUp = false;
    lastTick = now;
    const facts = await gather(deep);
    if (facts.healthy) {
      if (strikes > 0 || exhausted) deps.log("watchdog_recovered", { strikes, exhausted });
      clearLadder();
    } else if (facts.service === "off") {
      strikes = 0;
      deadSince = null;
    } else if (strikes < STRIKE_THRESHOLD && !wasFollowUp) {
      strikes += 1;
      deps.log("watchdog_strike", { strikes });
    }
    const first = decide({ ...facts, strikes, exhausted, restartTried, inEpisode });
    record(first);
    const auto = first.consent === "auto" && (first.remedy.kind === "ctl-restart" || first.remedy.kind === "backend-restart");
    if (!auto) {
      noticeFor(first);
      return;
    }
    // The world may have moved while this tick looked: look again before acting.
    const again = decide({ ...(await gather(false)), strikes, exhausted, restartTried, inEpisode });
    if (JSON.stringify(again.remedy) !== JSON.stringify(first.remedy)) {
      deps.log("watchdog_abandoned", { message: `[zanuWatchdog] rung abandoned in the act frame: ${again.tier} — ${again.why}` });
      record(again);
      noticeFor(again);
      return;
    }
    if (first.remedy.kind === "ctl-restart") await restartRung(first.remedy.force);
    else if (first.remedy.kind === "backend-restart") await backendRung(first.remedy.id);
    // The rung's own wait is not a gap between looks.
    lastTick = Date.now();
  }

  async function gatherPaused(): Promise<Facts> {
    return {
      paused: true,
      service: "unknown",
      dead: false,
      deadForMs: 0,
      healthy: false,
      strikes: 0,
      owns: deps.owns(),
      exhausted,
      inEpisode,
      episodesInHour: episodes.length,
      downloadInFlight: false,
      restartTried,
      backends,
      routeMissing,
      tried,
    };
  }

  async function tick(): Promise<void> {
    if (ticking) return;
    ticking = true;
    try {
      await tickOnce();
      // A failed plain restart gets its follow-up look at once.
      while (followUp) await tickOnce();
    } catch (e) {
      deps.log("watchdog_error", { message: e instanceof Error ? e.message : String(e) });
    } finally {
      ticking = false;
      changed();
    }
  }

  return {
    tick,
    start() {
      if (timer) return;
      void tick();
      timer = setInterval(() => void tick(), TICK_MS);
    },
    stop() {
      if (timer) clearInterval(timer);
      timer = null;
    },
    snapshot,
    subscribe(l) {
      listeners.add(l);
      return () => listeners.delete(l);
    },
  };
}
