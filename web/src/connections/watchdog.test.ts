import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { CtlResult } from "../commands/zanu";
import { errorShareText, lastUsedText, sizeText, uptimeText } from "./format";
import { laneBusy, onLane } from "./lane";
import type { BackendRestartResult, BackendTelemetry, TelemetryResult } from "./localAdmin";
import { httpStatusOfError } from "./localAdmin";
import { createWatchdog, type CtlStatus, type Watchdog, type WatchdogDeps } from "./watchdog";

const START = Date.UTC(2026, 0, 1, 10, 0, 5);
const ok = (code = 0, timedOut = false): CtlResult => ({ code, stdout: "", stderr: "", timed_out: timedOut, refusal: null });
const RUNNING: CtlStatus = { installed: true, disabled: false, service: { state: "running" }, hub: { pid: 4242 } };

interface Daemon {
  healthy: boolean;
  status: CtlStatus | null;
  owns: boolean;
  url: string;
  telemetry: TelemetryResult;
  /** What a control verb does; the default restart brings health back. */
  ctl: (verb: string) => Promise<CtlResult>;
  backend: (id: string) => Promise<BackendRestartResult>;
  notices: Array<{ text: string; action: string; important: boolean }>;
  events: string[];
  ctlCalls: string[];
}

function fakeDaemon(): Daemon {
  const d: Daemon = {
    healthy: true,
    status: RUNNING,
    owns: true,
    url: "https://localhost:8443",
    telemetry: { kind: "ok", telemetry: { backends: [], jobs: { rows: [] } } },
    ctl: async () => {
      d.healthy = true;
      return ok();
    },
    backend: async () => ({ kind: "ran", body: {} }),
    notices: [],
    events: [],
    ctlCalls: [],
  };
  return d;
}

function watchdogOver(d: Daemon): Watchdog {
  const deps: WatchdogDeps = {
    baseUrl: () => d.url,
    owns: () => d.owns,
    isLoopback: (u) => new URL(u).hostname === "localhost",
    laneBusy,
    onLane: (verb, work) => onLane(verb, work),
    probeHealth: async () => d.healthy,
    ctlStatus: async () => d.status,
    bundledPayload: async () => "bundled",
    telemetry: async () => d.telemetry,
    ctl: (verb) => {
      d.ctlCalls.push(verb);
      return d.ctl(verb);
    },
    restartBackend: (id) => d.backend(id),
    notify: (text, o) => d.notices.push({ text, action: o.action, important: o.important }),
    log: (event) => d.events.push(event),
  };
  return createWatchdog(deps);
}

/** One tick, letting its timers (the 30 s recovery wait) run. */
async function tick(w: Watchdog, afterMs = 10_000): Promise<void> {
  await vi.advanceTimersByTimeAsync(afterMs);
  let done = false;
  const p = w.tick().finally(() => (done = true));
  await vi.advanceTimersByTimeAsync(0);
  for (let waited = 0; !done && waited < 120_000; waited += 1000) await vi.advanceTimersByTimeAsync(1000);
  await p;
}

const tier = (w: Watchdog) => w.snapshot().decision?.tier;
const remedy = (w: Watchdog) => w.snapshot().decision?.remedy;

beforeEach(() => {
  vi.useFakeTimers();
  vi.setSystemTime(START);
});
afterEach(() => {
  vi.useRealTimers();
});

describe("strikes and restarts", () => {
  it("restarts after the third failed probe and says it answers again", async () => {
    const d = fakeDaemon();
    const w = watchdogOver(d);
    d.healthy = false;
    await tick(w, 0);
    await tick(w);
    expect([tier(w), w.snapshot().strikes]).toEqual(["watching", 2]);
    expect(d.ctlCalls).toEqual([]);
    await tick(w);
    expect(d.ctlCalls).toEqual(["restart"]);
    expect(d.notices.map((n) => n.text)).toEqual(["Zanu Local was not answering — restarted, and it is answering again."]);
    expect(w.snapshot().strikes).toBe(0);
    expect(d.events).toEqual(expect.arrayContaining(["watchdog_strike", "watchdog_act", "watchdog_flap", "watchdog_verdict"]));
  });

  it("starts counting again after a gap of more than 25 s", async () => {
    const d = fakeDaemon();
    const w = watchdogOver(d);
    d.healthy = false;
    await tick(w, 0);
    await tick(w);
    await tick(w, 26_000);
    expect(w.snapshot().strikes).toBe(1);
    expect(d.ctlCalls).toEqual([]);
  });

  it("waits 15 s for a missing process, then asks the user once", async () => {
    const d = fakeDaemon();
    d.status = { ...RUNNING, hub: { pid: null } };
    d.healthy = false;
    const w = watchdogOver(d);
    await tick(w, 0);
    expect([tier(w), remedy(w)?.kind]).toEqual(["dead", "wait"]);
    await tick(w);
    expect(remedy(w)?.kind).toBe("wait");
    await tick(w);
    expect(remedy(w)).toEqual({ kind: "cta", text: "Zanu Local is not staying up — Open logs", action: "logs" });
    await tick(w);
    expect(d.notices).toEqual([{ text: "Zanu Local is not staying up — Open logs", action: "logs", important: true }]);
    expect(d.ctlCalls).toEqual([]);
  });

  it("defers while a download was seen within 120 s, then restarts", async () => {
    const d = fakeDaemon();
    d.telemetry = { kind: "ok", telemetry: { backends: [], jobs: { rows: [{ id: "j", model: "m", backend: "llm", state: "downloading" }] } } };
    const w = watchdogOver(d);
    await tick(w, 0);
    d.healthy = false;
    for (let i = 0; i < 3; i++) await tick(w);
    expect(remedy(w)).toEqual({ kind: "defer", why: "a model download is in flight" });
    expect(d.ctlCalls).toEqual([]);
    // still wedged long after the download was last seen
    for (let i = 0; i < 9; i++) await tick(w);
    expect(d.ctlCalls).toEqual(["restart"]);
  });

  it("ends with Repair when a plain restart fails: this machine has no forced restart", async () => {
    const d = fakeDaemon();
    d.ctl = async (verb) => {
      if (verb === "restart-force")
        throw new Error("restart-force is not served: zanu-ctl has no --force flag, and a plain restart here would report an escalation that did not happen");
      return ok(3);
    };
    d.telemetry = { kind: "ok", telemetry: { backends: [], jobs: { rows: [{ id: "j", model: "m", backend: "llm", state: "downloading" }] } } };
    const w = watchdogOver(d);
    await tick(w, 0);
    d.healthy = false;
    for (let i = 0; i < 3; i++) await tick(w);
    expect(remedy(w)?.kind).toBe("defer");
    // the download was last seen on the healthy tick; after 120 s it is no longer trusted
    for (let i = 0; i < 9 && d.ctlCalls.length === 0; i++) await tick(w);
    expect(d.ctlCalls).toEqual(["restart", "restart-force"]);
    expect(d.notices.map((n) => n.text)).toEqual([
      "Zanu Local did not come back after a restart (zanu-ctl exited 3) — escalating.",
      "Zanu Local keeps crashing — Repair or Open logs",
    ]);
    expect(d.notices.some((n) => /forced restart/.test(n.text))).toBe(false);
    expect(d.events).toContain("watchdog_exhausted");
    // exhausted: no more rungs, however long it stays wedged
    for (let i = 0; i < 4; i++) await tick(w);
    expect(d.ctlCalls).toEqual(["restart", "restart-force"]);
    expect(remedy(w)).toEqual({ kind: "cta", text: "Zanu Local keeps crashing — Repair or Open logs", action: "repair" });
  });

  it.each([
    ["exits non-zero", async () => ok(2), "zanu-ctl exited 2"],
    ["times out", async () => ok(0, true), "the restart did not finish in time"],
    ["cannot run", async () => Promise.reject(new Error("spawn failed")), "the restart command could not run"],
  ])("names why a restart %s", async (_n, ctl, reason) => {
    const d = fakeDaemon();
    d.ctl = ctl as Daemon["ctl"];
    const w = watchdogOver(d);
    d.healthy = false;
    for (let i = 0; i < 3; i++) await tick(w, i === 0 ? 0 : 10_000);
    expect(d.notices[0].text).toBe(`Zanu Local did not come back after a restart (${reason}) — escalating.`);
  });

  it("does not restart a third wedge within the hour", async () => {
    const d = fakeDaemon();
    const w = watchdogOver(d);
    for (let wedge = 0; wedge < 3; wedge++) {
      d.healthy = false;
      for (let i = 0; i < 3; i++) await tick(w, wedge === 0 && i === 0 ? 0 : 10_000);
      await tick(w);
    }
    expect(d.ctlCalls).toEqual(["restart", "restart"]);
    d.healthy = false;
    expect(w.snapshot().episodes).toBe(2);
    expect(d.notices.at(-1)?.text).toBe("Zanu Local keeps crashing — Repair or Open logs");
  });

  it.each([
    ["another machine", "https://gpu-box.example:8443", false],
    ["this machine, another port", "https://localhost:9443", false],
  ])("never restarts a daemon on %s", async (_n, url, owns) => {
    const d = fakeDaemon();
    d.url = url;
    d.owns = owns;
    d.healthy = false;
    const w = watchdogOver(d);
    for (let i = 0; i < 5; i++) await tick(w, i === 0 ? 0 : 10_000);
    expect(d.ctlCalls).toEqual([]);
    expect(remedy(w)).toEqual({ kind: "cta", text: "Zanu Local is not answering — Open logs", action: "logs" });
  });

  it("pauses while a control verb runs", async () => {
    const d = fakeDaemon();
    d.healthy = false;
    const w = watchdogOver(d);
    let release = () => {};
    const held = onLane("converge", () => new Promise<void>((r) => (release = r)));
    await tick(w, 0);
    expect(tier(w)).toBe("paused");
    expect(w.snapshot().strikes).toBe(0);
    release();
    await held;
  });

  it("asks to enable a service switched off", async () => {
    const d = fakeDaemon();
    d.status = { ...RUNNING, service: { state: "stopped" } };
    d.healthy = false;
    const w = watchdogOver(d);
    await tick(w, 0);
    await tick(w);
    expect(d.notices).toEqual([{ text: "Zanu Local is off — Enable", action: "enable", important: true }]);
  });
});

describe("the backend rung", () => {
  const down = (o: Partial<BackendTelemetry> = {}): BackendTelemetry => ({ id: "whisper", running: false, healthy: false, pid: null, restarts: 1, last_exit: 1, ownership: "supervised", ...o });
  const up: BackendTelemetry = { ...down(), running: true, healthy: true, pid: 7 };
  const tel = (b: BackendTelemetry): TelemetryResult => ({ kind: "ok", telemetry: { backends: [b] } });

  it.each([
    ["unavailable", async () => ({ kind: "unavailable", status: 404 }), "This Zanu Local cannot restart whisper on its own — Repair, or restart Zanu Local.", false],
    ["refused", async () => ({ kind: "refused", status: 409, message: "busy loading" }), "Zanu Local will not restart whisper: busy loading", null],
    ["failed", async () => ({ kind: "failed", message: "boom" }), "Restarting whisper failed: boom", null],
    ["thrown", async () => Promise.reject(new Error("x")), "Could not ask Zanu Local to restart whisper.", null],
    ["ran, still down", async () => ({ kind: "ran", body: {} }), "whisper did not come back after a restart — Repair or Open logs.", true],
  ])("%s", async (_n, backend, text, available) => {
    const d = fakeDaemon();
    d.telemetry = tel(down());
    d.backend = backend as Daemon["backend"];
    const w = watchdogOver(d);
    await tick(w, 0);
    expect(d.notices[0].text).toBe(text);
    expect(w.snapshot().backendRestartAvailable).toBe(available);
  });

  it("restarts a backend once and then leaves it to the user", async () => {
    const d = fakeDaemon();
    d.telemetry = tel(down());
    let asked = 0;
    d.backend = async () => {
      asked++;
      return { kind: "ran", body: {} };
    };
    const w = watchdogOver(d);
    await tick(w, 0);
    await tick(w, 60_000);
    expect(asked).toBe(1);
    expect(remedy(w)).toEqual({ kind: "cta", text: "whisper did not come back — Repair or Open logs", action: "repair" });
  });

  it("says a backend is back when the restart worked", async () => {
    const d = fakeDaemon();
    d.telemetry = tel(down());
    d.backend = async () => {
      d.telemetry = tel(up);
      return { kind: "ran", body: {} };
    };
    const w = watchdogOver(d);
    await tick(w, 0);
    expect(d.notices.map((n) => n.text)).toEqual(["whisper was down — restarted, and it is back."]);
  });

  it.each([
    ["external", down({ ownership: "external" }), "whisper is a daemon Zanu does not manage, and it is down — start it yourself"],
    ["parked", down({ ownership: "parked", waiting_for: "models/ggml.bin" }), "whisper is waiting on models/ggml.bin — Repair"],
    ["parked, nothing named", down({ ownership: "parked" }), "whisper is waiting on a missing file — Repair"],
  ])("never restarts an %s backend", async (_n, b, text) => {
    const d = fakeDaemon();
    d.telemetry = tel(b);
    let asked = 0;
    d.backend = async () => ((asked += 1), { kind: "ran", body: {} });
    const w = watchdogOver(d);
    await tick(w, 0);
    expect(asked).toBe(0);
    expect(d.notices[0].text).toBe(text);
  });
});

describe("what the panels print", () => {
  it.each([
    [0, 0, "—"],
    [0, 200, "0%"],
    [1, 200, "0.5%"],
    [3, 200, "2%"],
    [50, 200, "25%"],
  ])("error share %i of %i", (errors, requests, text) => {
    expect(errorShareText(errors, requests)).toBe(text);
  });

  it.each([
    [5_000, "just now"],
    [5 * 60_000, "5m ago"],
    [3 * 3_600_000, "3h ago"],
    [2 * 86_400_000, "2d ago"],
  ])("last used %i ms ago", (ago, text) => {
    expect(lastUsedText(START - ago, START)).toBe(text);
  });

  it.each([
    [42, "42s"],
    [125, "2m 5s"],
    [3 * 3600 + 7 * 60, "3h 7m"],
    [2 * 86400 + 5 * 3600, "2d 5h"],
  ])("uptime %i s", (s, text) => {
    expect(uptimeText(s)).toBe(text);
  });

  it.each([
    [2_500_000_000, "2.5 GB"],
    [270_000_000, "270 MB"],
    [12_345, "12 kB"],
  ])("size %i", (bytes, text) => {
    expect(sizeText(bytes)).toBe(text);
  });

  it.each([
    ["HTTP 404: not found", 404],
    ["daemon 409: busy", 409],
    ["zanu admin request failed: HTTP 500", null],
    ["connection refused", null],
  ])("status of %s", (text, status) => {
    expect(httpStatusOfError(new Error(text))).toBe(status);
  });
});
