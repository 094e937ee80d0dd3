// The Diagnostics dashboard's readings as plain functions: the tiles with
// their thresholds, the hero's total and speed mark, the activity stream and
// the sample history. A reading the machine does not give is shown as "—"
// with the reason, never as a made-up value.

import type { MetricSummary, TelemetrySnapshot } from "../commands/diagnostics";
import type { IndexerDecision } from "../commands/search";

export type TileStatus = "ok" | "warn" | "critical" | "missing";

export interface Tile {
  id: string;
  label: string;
  value: string;
  sub: string;
  status: TileStatus;
  /** Why a reading is missing (the tile's tooltip). */
  reason?: string;
  /** The history key of the sparkline, when the tile has one. */
  trend?: string;
}

export const HISTORY_LEN = 60;
export const FAST_PER_SEC = 5;
export const STREAM_LEN = 60;

export const WATCHED_COUNTERS = [
  "tier1.processed",
  "tier1.failed",
  "embed.processed.photo",
  "embed.processed.doc_chunk",
  "embed.processed.email",
  "dir_watcher.events.seen",
  "dir_watcher.events.removed",
  "supervisor.mode_change",
] as const;

/** Queue levels at which a tile warns and turns critical. */
export const QUEUE_LIMITS = {
  tier1: { warn: 50, critical: 200 },
  photo: { warn: 100, critical: 500 },
  doc_chunk: { warn: 100, critical: 500 },
  email: { warn: 200, critical: 1000 },
} as const;

export const TIER1_P95_WARN_MS = 1000;
export const PHOTO_P95_WARN_MS = 500;
export const BATTERY_CRITICAL_PCT = 30;
export const CPU_WARN_PCT = 80;
export const IDLE_WARN_SECS = 30;

export const MISSING = "—";
export const NO_DECISION = "The indexer has not read the machine's state yet";
export const NO_BATTERY = "No battery reading: /sys/class/power_supply reports no battery or mains state on this machine";
export const NO_THERMAL = "No thermal reading: /sys/class/thermal gives no usable zone on this machine";
export const NO_CPU = "No CPU load reading: /proc/loadavg could not be read";
export const NO_IDLE = "No idle reading: the X screen saver extension did not answer";

export function queueStatus(depth: number, limits: { warn: number; critical: number }): TileStatus {
  if (depth >= limits.critical) return "critical";
  if (depth >= limits.warn) return "warn";
  return "ok";
}

const n = (v: number | null | undefined) => (typeof v === "number" && Number.isFinite(v) ? v : 0);
const fmtMs = (v: number) => `${Math.round(v)} ms`;

export function itemsProcessed(counters: Record<string, number>): number {
  return n(counters["tier1.processed"]) + n(counters["embed.processed.photo"]) + n(counters["embed.processed.doc_chunk"]) + n(counters["embed.processed.email"]);
}

export type SpeedMark = "still" | "fast" | "normal" | "slow";

/** How fast items go by: still while paused, fast above 5 a second. */
export function speedMark(mode: string | undefined, perSecond: number): SpeedMark {
  if (mode === "Paused") return "still";
  if (perSecond > FAST_PER_SEC) return "fast";
  if (perSecond > 0) return "normal";
  return "slow";
}

function queueTile(id: string, label: string, processed: number, queue: number | null, limits: { warn: number; critical: number }, failed?: number): Tile {
  const q = queue ?? 0;
  const sub = failed === undefined ? `queue ${q}` : `queue ${q} · ${failed} failed`;
  return { id, label, value: String(processed), sub, status: queueStatus(q, limits), trend: id };
}

function p95Tile(id: string, label: string, h: MetricSummary | undefined, warnAbove: number): Tile {
  if (!h || h.count === 0) return { id, label, value: MISSING, sub: "no samples yet", status: "missing", reason: "Nothing has been timed since start", trend: id };
  return { id, label, value: fmtMs(h.p95), sub: `p50 ${fmtMs(h.p50)} · ${h.count} samples`, status: h.p95 > warnAbove ? "warn" : "ok", trend: id };
}

function batteryTile(d: IndexerDecision | null): Tile {
  const base = { id: "battery", label: "Battery" };
  if (!d) return { ...base, value: MISSING, sub: "", status: "missing", reason: NO_DECISION };
  const b = d.signals.battery;
  const pct = b.state_of_charge === null ? null : Math.round(b.state_of_charge * 100);
  if (b.state === "OnAC") return { ...base, value: "On AC", sub: pct === null ? "" : `${pct}%`, status: "ok" };
  if (b.state === "OnBattery") {
    const status: TileStatus = pct !== null && pct < BATTERY_CRITICAL_PCT ? "critical" : "warn";
    return { ...base, value: pct === null ? "On battery" : `${pct}%`, sub: "on battery", status };
  }
  return { ...base, value: MISSING, sub: "", status: "missing", reason: NO_BATTERY };
}

function thermalTile(d: IndexerDecision | null): Tile {
  const base = { id: "thermal", label: "Thermal" };
  if (!d) return { ...base, value: MISSING, sub: "", status: "missing", reason: NO_DECISION };
  const t = d.signals.thermal;
  if (t === "Unknown") return { ...base, value: MISSING, sub: "", status: "missing", reason: NO_THERMAL };
  return { ...base, value: t, sub: "", status: t === "Critical" ? "critical" : t === "Serious" ? "warn" : "ok" };
}

function cpuTile(d: IndexerDecision | null): Tile {
  const base = { id: "cpu", label: "CPU load", trend: "system.cpu_load_norm" };
  if (!d) return { ...base, value: MISSING, sub: "", status: "missing", reason: NO_DECISION };
  const v = d.signals.cpu_load.one_min_normalized;
  if (v === null || !Number.isFinite(v)) return { ...base, value: MISSING, sub: "", status: "missing", reason: NO_CPU };
  const pct = Math.round(v * 100);
  return { ...base, value: `${pct}%`, sub: "1-minute average per core", status: pct > CPU_WARN_PCT ? "warn" : "ok" };
}

function idleTile(d: IndexerDecision | null): Tile {
  const base = { id: "idle", label: "Idle" };
  if (!d) return { ...base, value: MISSING, sub: "", status: "missing", reason: NO_DECISION };
  const v = d.signals.idle.idle_seconds;
  if (v === null || !Number.isFinite(v)) return { ...base, value: MISSING, sub: "", status: "missing", reason: NO_IDLE };
  return { ...base, value: `${Math.round(v)} s`, sub: "since the last input", status: v < IDLE_WARN_SECS ? "warn" : "ok" };
}

/** Every tile of the dashboard, in order. */
export function dashboardTiles(snap: TelemetrySnapshot | null, decision: IndexerDecision | null): Tile[] {
  const c = snap?.counters ?? {};
  const g = snap?.gauges ?? {};
  const h = snap?.histograms ?? {};
  const gauge = (k: string) => (typeof g[k] === "number" ? (g[k] as number) : null);
  return [
    queueTile("tier1.processed", "Tier 1 processed", n(c["tier1.processed"]), gauge("tier1.queue_depth"), QUEUE_LIMITS.tier1, n(c["tier1.failed"])),
    queueTile("embed.processed.photo", "Photo embeds", n(c["embed.processed.photo"]), gauge("embed.queue_depth.photo"), QUEUE_LIMITS.photo),
    queueTile("embed.processed.doc_chunk", "Doc embeds", n(c["embed.processed.doc_chunk"]), gauge("embed.queue_depth.doc_chunk"), QUEUE_LIMITS.doc_chunk),
    queueTile("embed.processed.email", "Email embeds", n(c["embed.processed.email"]), gauge("embed.queue_depth.email"), QUEUE_LIMITS.email),
    {
      id: "dir_watcher.events.seen",
      label: "Dir-watcher events",
      value: String(n(c["dir_watcher.events.seen"])),
      sub: `${n(c["dir_watcher.events.removed"])} removed`,
      status: "ok",
      trend: "dir_watcher.events.seen",
    },
    p95Tile("tier1.duration_ms", "Tier 1 p95", h["tier1.duration_ms"], TIER1_P95_WARN_MS),
    p95Tile("embed.duration_ms.photo", "Photo embed p95", h["embed.duration_ms.photo"], PHOTO_P95_WARN_MS),
    { id: "supervisor.mode_change", label: "Mode flips", value: String(n(c["supervisor.mode_change"])), sub: "since start", status: "ok", trend: "supervisor.mode_change" },
    batteryTile(decision),
    thermalTile(decision),
    cpuTile(decision),
    idleTile(decision),
  ];
}

/** Stream lines for the watched counters that rose since the previous sample, newest first. */
export function streamLines(prev: Record<string, number> | null, next: Record<string, number>, time: string): string[] {
  if (!prev) return [];
  const lines: string[] = [];
  for (const k of WATCHED_COUNTERS) {
    const d = n(next[k]) - n(prev[k]);
    if (d > 0) lines.push(`${time} · ${k} +${d}`);
  }
  return lines;
}

export type History = Record<string, number[]>;

/** Adds one sample of every counter, gauge and histogram median, keeping the last 60 of each. */
export function pushHistory(h: History, snap: TelemetrySnapshot): History {
  const out: History = { ...h };
  const add = (k: string, v: number | null | undefined) => {
    if (typeof v !== "number" || !Number.isFinite(v)) return;
    const arr = [...(out[k] ?? []), v];
    out[k] = arr.length > HISTORY_LEN ? arr.slice(arr.length - HISTORY_LEN) : arr;
  };
  for (const [k, v] of Object.entries(snap.counters)) add(k, v);
  for (const [k, v] of Object.entries(snap.gauges)) add(k, v);
  for (const [k, v] of Object.entries(snap.histograms)) add(k, v.p50);
  return out;
}

/** Items a second over the last two samples of the hero's total. */
export function perSecond(totals: readonly number[], intervalMs: number): number {
  if (totals.length < 2 || intervalMs <= 0) return 0;
  return Math.max(0, totals[totals.length - 1] - totals[totals.length - 2]) / (intervalMs / 1000);
}

export interface DomainPolicyRow {
  domain: string;
  enabled: boolean;
  cap_mb: number;
  usage_mb: number;
  cap_status: "Ok" | "Warning" | "Over";
}

/** A storage ring's share and colour. */
export function ringOf(p: DomainPolicyRow): { fraction: number; tone: "ok" | "amber" | "red" } {
  const fraction = p.cap_mb > 0 ? Math.min(1, Math.max(0, p.usage_mb / p.cap_mb)) : 0;
  return { fraction, tone: p.cap_status === "Over" ? "red" : p.cap_status === "Warning" ? "amber" : "ok" };
}

/** The "Agent tool surface" totals. */
export function agentToolTotals(snap: TelemetrySnapshot | null): { calls: number; failures: number; p95: Array<{ name: string; p95: number }> } {
  const c = snap?.counters ?? {};
  let calls = 0;
  let failures = 0;
  for (const [k, v] of Object.entries(c)) {
    if (k.startsWith("agent_tool.calls.")) calls += n(v);
    if (k.startsWith("agent_tool.failures.")) failures += n(v);
  }
  const p95 = Object.entries(snap?.histograms ?? {})
    .filter(([k]) => k.startsWith("agent_tool.duration_ms."))
    .map(([k, v]) => ({ name: k.slice("agent_tool.duration_ms.".length), p95: v.p95 }))
    .sort((a, b) => b.p95 - a.p95)
    .slice(0, 5);
  return { calls, failures, p95 };
}
