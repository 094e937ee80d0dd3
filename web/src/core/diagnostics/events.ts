// The diagnostics event log: an in-memory log of structured events with a
// persisted tail, the crash recorder that feeds it, and the anomaly analysis.

import { KEYS } from "../storage/registry";
import { areaLogger, type LogLevel } from "./areaLogger";
import { nameAndMessage } from "./classify";
import { testSeams } from "../testSeams";

export interface DiagEvent {
  ts: number;
  level: LogLevel;
  area: string;
  event: string;
  payload?: unknown;
  runId?: string;
  turnId?: string;
  gateId?: string;
  toolCallId?: string;
  canvasId?: string;
}

export const DIAG_MEMORY_CAP = 8000;
export const DIAG_PERSIST_CAP = 600;

let events: DiagEvent[] = [];
let persistListener: ((e: DiagEvent) => void) | null = null;

const IDS = ["runId", "turnId", "gateId", "toolCallId", "canvasId"] as const;

export function recordDiagEvent(e: Omit<DiagEvent, "ts"> & { ts?: number }): void {
  try {
    const ev: DiagEvent = { ...e, ts: e.ts ?? Date.now() };
    events.push(ev);
    if (events.length > DIAG_MEMORY_CAP) events = events.slice(events.length - DIAG_MEMORY_CAP);
    persistListener?.(ev);
    let payload = "";
    if (ev.payload !== undefined) {
      try {
        payload = JSON.stringify(ev.payload);
      } catch {
        payload = "[unserializable]";
      }
    }
    const ids = IDS.filter((k) => ev[k] !== undefined).map((k) => `${k}=${ev[k]}`);
    areaLogger(ev.area)[ev.level]([ev.event, payload, ...ids].filter(Boolean).join(" "));
  } catch {
    // never into the caller
  }
}

const RANK: Record<LogLevel, number> = { debug: 10, info: 20, warn: 30, error: 40 };

export interface DiagQuery {
  area?: string;
  level?: LogLevel;
  since?: number;
  contains?: string;
}

export function queryDiagEvents(q: DiagQuery = {}): DiagEvent[] {
  return events.filter((e) => {
    if (q.area && e.area !== q.area) return false;
    if (q.level && RANK[e.level] < RANK[q.level]) return false;
    if (q.since !== undefined && e.ts < q.since) return false;
    if (q.contains) {
      let json = "";
      try {
        json = JSON.stringify(e.payload) ?? "";
      } catch {
        json = "";
      }
      if (!e.event.includes(q.contains) && !json.includes(q.contains)) return false;
    }
    return true;
  });
}

export const diagEventsForRun = (runId: string): DiagEvent[] => events.filter((e) => e.runId === runId);

export function latestDiagRunId(): string | undefined {
  for (let i = events.length - 1; i >= 0; i--) if (events[i].runId) return events[i].runId;
  return undefined;
}

export const allDiagEvents = (): DiagEvent[] => events.slice();

function _resetDiagEventsForTests(): void {
  events = [];
  persistListener = null;
  persistenceInstalled = false;
}

// ---- persistence

function saveTail(): void {
  try {
    localStorage.setItem(KEYS.diagEvents, JSON.stringify(events.slice(-DIAG_PERSIST_CAP)));
  } catch {
    // ignored
  }
}

let persistenceInstalled = false;

export function installDiagPersistence(): void {
  if (persistenceInstalled || typeof localStorage === "undefined") return;
  persistenceInstalled = true;
  try {
    const raw = localStorage.getItem(KEYS.diagEvents);
    const stored = raw ? (JSON.parse(raw) as unknown) : [];
    if (Array.isArray(stored)) {
      const valid = stored.filter(
        (e): e is DiagEvent =>
          !!e && typeof e === "object" && typeof e.ts === "number" && typeof e.area === "string" && typeof e.event === "string",
      );
      events = [...valid, ...events].slice(-DIAG_MEMORY_CAP);
    }
  } catch {
    // ignored
  }
  let timer: ReturnType<typeof setTimeout> | null = null;
  persistListener = (e) => {
    if (e.area === "crash") {
      if (timer) clearTimeout(timer);
      timer = null;
      saveTail();
      return;
    }
    if (timer) clearTimeout(timer);
    timer = setTimeout(() => {
      timer = null;
      saveTail();
    }, 1500);
  };
  window.addEventListener("pagehide", saveTail);
  window.addEventListener("beforeunload", saveTail);
}

// ---- crash recorder

export function installCrashRecorder(): void {
  window.addEventListener("error", (ev: ErrorEvent) => {
    const stack = ((ev.error as Error | undefined)?.stack ?? "").slice(0, 2000);
    recordDiagEvent({ level: "error", area: "crash", event: "window_error", payload: { message: ev.message, stack } });
  });
  window.addEventListener("unhandledrejection", (ev: PromiseRejectionEvent) => {
    const { message } = nameAndMessage(ev.reason);
    const stack = ((ev.reason as Error | undefined)?.stack ?? "").slice(0, 2000);
    recordDiagEvent({
      level: "error",
      area: "crash",
      event: "unhandled_rejection",
      payload: { message: message || String(ev.reason), stack },
    });
  });
}

// ---- anomalies

export interface Anomaly {
  kind: string;
  severity: "error" | "warn";
  count: number;
  runId?: string;
  sample: DiagEvent;
  summary: string;
}

const shortId = (id?: string) => (id ? id.slice(0, 8) : "—");
const plural = (n: number, word: string) => `${n} ${word}${n === 1 ? "" : "s"}`;

export function detectAnomalies(list: DiagEvent[]): Anomaly[] {
  const out: Anomaly[] = [];
  const payloadOf = (e: DiagEvent) => (e.payload && typeof e.payload === "object" ? (e.payload as Record<string, unknown>) : {});
  for (const e of list) {
    if (e.event !== "run_end") continue;
    const p = payloadOf(e);
    if (p.producedArtifacts === false && p.answered === false && p.status !== "failed" && p.status !== "cancelled") {
      out.push({
        kind: "no_progress",
        severity: "warn",
        count: 1,
        runId: e.runId,
        sample: e,
        summary: `Run ${shortId(e.runId)} completed without producing anything or answering (stop: ${p.stop ?? "?"})`,
      });
    }
  }
  for (const e of list) {
    if (e.event !== "run_end" || payloadOf(e).status !== "failed") continue;
    out.push({
      kind: "run_failed",
      severity: "error",
      count: 1,
      runId: e.runId,
      sample: e,
      summary: `Run ${shortId(e.runId)} failed (stop: ${String(payloadOf(e).stop)})`,
    });
  }
  const newest = list.reduce((m, e) => Math.max(m, e.ts), -Infinity);
  const byRun = new Map<string, DiagEvent[]>();
  for (const e of list) if (e.runId) byRun.set(e.runId, [...(byRun.get(e.runId) ?? []), e]);
  for (const [runId, evs] of byRun) {
    if (!evs.some((e) => e.event === "run_start") || evs.some((e) => e.event === "run_end")) continue;
    const last = evs.reduce((a, b) => (b.ts > a.ts ? b : a));
    if (newest - last.ts >= 300000) {
      out.push({
        kind: "run_no_terminal",
        severity: "error",
        count: 1,
        runId,
        sample: last,
        summary: `Run ${shortId(runId)} started but never recorded a terminal (no run_end) — it went silent and died without a status`,
      });
    }
  }
  const mcp = list.filter((e) => e.area === "mcp" && e.level === "error");
  if (mcp.length) {
    const last = mcp[mcp.length - 1];
    out.push({ kind: "mcp_error", severity: "error", count: mcp.length, sample: last, summary: `${plural(mcp.length, "MCP error")} (e.g. ${last.event})` });
  }
  const crash = list.filter((e) => e.area === "crash");
  if (crash.length) {
    out.push({ kind: "crash", severity: "error", count: crash.length, sample: crash[crash.length - 1], summary: `${plural(crash.length, "crash event")} captured` });
  }
  const slow = list.filter((e) => e.area === "perf" && e.event === "slow_op");
  if (slow.length) {
    out.push({ kind: "slow_op", severity: "warn", count: slow.length, sample: slow[slow.length - 1], summary: plural(slow.length, "slow operation") });
  }
  const other = list.filter((e) => e.level === "error" && e.area !== "mcp" && e.area !== "crash" && e.event !== "run_end");
  if (other.length) {
    const s = other[other.length - 1];
    out.push({ kind: "error", severity: "error", count: other.length, sample: s, summary: `${plural(other.length, "error")} (e.g. ${s.area}·${s.event})` });
  }
  const sev = (a: Anomaly) => (a.severity === "error" ? 0 : 1);
  return out.map((a, i) => [a, i] as const).sort((x, y) => sev(x[0]) - sev(y[0]) || x[1] - y[1]).map(([a]) => a);
}

// What tests may reset or replace here; they take it from ./events.test-support.
declare global {
  interface HalmTestSeams {
    "core/diagnostics/events": { _resetDiagEventsForTests: typeof _resetDiagEventsForTests };
  }
}
testSeams("core/diagnostics/events", { _resetDiagEventsForTests });
