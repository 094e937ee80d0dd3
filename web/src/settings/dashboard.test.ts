import { describe, expect, it } from "vitest";
import type { MetricSummary, TelemetrySnapshot } from "../commands/diagnostics";
import type { IndexerDecision } from "../commands/search";
import {
  agentToolTotals,
  dashboardTiles,
  HISTORY_LEN,
  itemsProcessed,
  MISSING,
  NO_BATTERY,
  NO_CPU,
  NO_DECISION,
  NO_IDLE,
  NO_THERMAL,
  perSecond,
  pushHistory,
  ringOf,
  speedMark,
  streamLines,
  type Tile,
} from "./dashboard";

const hist = (p50: number, p95: number, count = 10): MetricSummary => ({ count, min: 0, p50, p95, p99: p95, max: p95 });
const snap = (counters: Record<string, number> = {}, gauges: Record<string, number | null> = {}, histograms: Record<string, MetricSummary> = {}): TelemetrySnapshot => ({
  ts: 0,
  counters,
  gauges,
  histograms,
});
const decision = (signals: Partial<IndexerDecision["signals"]> = {}, mode: IndexerDecision["mode"] = "Full"): IndexerDecision => ({
  mode,
  reason: "idle",
  evaluated_at: 0,
  signals: {
    battery: { state: "OnAC", state_of_charge: null },
    idle: { idle_seconds: 600 },
    thermal: "Nominal",
    cpu_load: { one_min_normalized: 0.1 },
    ...signals,
  },
});
const tile = (tiles: Tile[], id: string) => tiles.find((t) => t.id === id)!;

describe("queue tiles", () => {
  it.each([
    ["tier1.processed", "tier1.queue_depth", 49, "ok"],
    ["tier1.processed", "tier1.queue_depth", 50, "warn"],
    ["tier1.processed", "tier1.queue_depth", 199, "warn"],
    ["tier1.processed", "tier1.queue_depth", 200, "critical"],
    ["embed.processed.photo", "embed.queue_depth.photo", 99, "ok"],
    ["embed.processed.photo", "embed.queue_depth.photo", 100, "warn"],
    ["embed.processed.photo", "embed.queue_depth.photo", 500, "critical"],
    ["embed.processed.doc_chunk", "embed.queue_depth.doc_chunk", 100, "warn"],
    ["embed.processed.doc_chunk", "embed.queue_depth.doc_chunk", 499, "warn"],
    ["embed.processed.doc_chunk", "embed.queue_depth.doc_chunk", 500, "critical"],
    ["embed.processed.email", "embed.queue_depth.email", 199, "ok"],
    ["embed.processed.email", "embed.queue_depth.email", 200, "warn"],
    ["embed.processed.email", "embed.queue_depth.email", 999, "warn"],
    ["embed.processed.email", "embed.queue_depth.email", 1000, "critical"],
  ])("%s with %s at %d is %s", (id, gauge, depth, status) => {
    expect(tile(dashboardTiles(snap({}, { [gauge]: depth }), null), id).status).toBe(status);
  });

  it("Tier 1 shows processed, queue and failures", () => {
    expect(tile(dashboardTiles(snap({ "tier1.processed": 12, "tier1.failed": 2 }, { "tier1.queue_depth": 3 }), null), "tier1.processed")).toMatchObject({
      label: "Tier 1 processed",
      value: "12",
      sub: "queue 3 · 2 failed",
    });
  });
});

describe("timing tiles", () => {
  it.each([
    ["tier1.duration_ms", 1000, "ok"],
    ["tier1.duration_ms", 1001, "warn"],
    ["embed.duration_ms.photo", 500, "ok"],
    ["embed.duration_ms.photo", 501, "warn"],
  ])("%s with p95 %d ms is %s", (id, p95, status) => {
    const t = tile(dashboardTiles(snap({}, {}, { [id]: hist(10, p95) }), null), id);
    expect(t).toMatchObject({ status, value: `${p95} ms` });
  });
  it("without samples shows the missing mark", () => {
    expect(tile(dashboardTiles(snap(), null), "tier1.duration_ms")).toMatchObject({ value: MISSING, status: "missing" });
  });
});

describe("machine tiles", () => {
  it.each<[string, Partial<IndexerDecision["signals"]>, string, string, Tile["status"]]>([
    ["battery on AC", { battery: { state: "OnAC", state_of_charge: 0.8 } }, "battery", "On AC", "ok"],
    ["battery discharging at 30%", { battery: { state: "OnBattery", state_of_charge: 0.3 } }, "battery", "30%", "warn"],
    ["battery discharging at 29%", { battery: { state: "OnBattery", state_of_charge: 0.29 } }, "battery", "29%", "critical"],
    ["battery state unknown", { battery: { state: "Unknown", state_of_charge: null } }, "battery", MISSING, "missing"],
    ["thermal nominal", { thermal: "Nominal" }, "thermal", "Nominal", "ok"],
    ["thermal fair", { thermal: "Fair" }, "thermal", "Fair", "ok"],
    ["thermal serious", { thermal: "Serious" }, "thermal", "Serious", "warn"],
    ["thermal critical", { thermal: "Critical" }, "thermal", "Critical", "critical"],
    ["thermal unknown", { thermal: "Unknown" }, "thermal", MISSING, "missing"],
    ["CPU at 80%", { cpu_load: { one_min_normalized: 0.8 } }, "cpu", "80%", "ok"],
    ["CPU at 81%", { cpu_load: { one_min_normalized: 0.81 } }, "cpu", "81%", "warn"],
    ["CPU unreadable", { cpu_load: { one_min_normalized: null } }, "cpu", MISSING, "missing"],
    ["idle 29 s", { idle: { idle_seconds: 29 } }, "idle", "29 s", "warn"],
    ["idle 30 s", { idle: { idle_seconds: 30 } }, "idle", "30 s", "ok"],
    ["idle unreadable", { idle: { idle_seconds: null } }, "idle", MISSING, "missing"],
  ])("%s", (_, signals, id, value, status) => {
    expect(tile(dashboardTiles(snap(), decision(signals)), id)).toMatchObject({ value, status });
  });

  it.each([
    ["battery", { battery: { state: "Unknown" as const, state_of_charge: null } }, NO_BATTERY],
    ["thermal", { thermal: "Unknown" as const }, NO_THERMAL],
    ["cpu", { cpu_load: { one_min_normalized: null } }, NO_CPU],
    ["idle", { idle: { idle_seconds: null } }, NO_IDLE],
  ])("a missing %s reading carries its reason", (id, signals, reason) => {
    expect(tile(dashboardTiles(snap(), decision(signals)), id).reason).toBe(reason);
  });

  it("before the indexer's first reading every machine tile is missing, never made up", () => {
    const tiles = dashboardTiles(snap(), null).filter((t) => ["battery", "thermal", "cpu", "idle"].includes(t.id));
    expect(tiles.map((t) => [t.value, t.status, t.reason])).toEqual(Array(4).fill([MISSING, "missing", NO_DECISION]));
  });
});

it("lists every tile in order", () => {
  expect(dashboardTiles(snap(), null).map((t) => t.label)).toEqual([
    "Tier 1 processed",
    "Photo embeds",
    "Doc embeds",
    "Email embeds",
    "Dir-watcher events",
    "Tier 1 p95",
    "Photo embed p95",
    "Mode flips",
    "Battery",
    "Thermal",
    "CPU load",
    "Idle",
  ]);
});

describe("the hero", () => {
  it("adds tier-1 processed and the three embeddings", () => {
    expect(itemsProcessed({ "tier1.processed": 3, "embed.processed.photo": 4, "embed.processed.doc_chunk": 5, "embed.processed.email": 6, "tier1.failed": 100 })).toBe(18);
  });
  it.each([
    ["Paused", 50, "still"],
    ["Full", 5.1, "fast"],
    ["Full", 5, "normal"],
    ["Throttled", 0.2, "normal"],
    ["Full", 0, "slow"],
    [undefined, 0, "slow"],
  ])("mode %s at %d a second is %s", (mode, rate, want) => expect(speedMark(mode, rate)).toBe(want));
  it.each([
    [[], 0],
    [[10], 0],
    [[10, 16], 6],
    [[16, 10], 0],
  ])("rate of %j is %d a second", (totals, want) => expect(perSecond(totals, 1000)).toBe(want));
});

describe("the activity stream and history", () => {
  it("one line per watched counter that rose, none on the first sample", () => {
    expect(streamLines(null, { "tier1.processed": 5 }, "t")).toEqual([]);
    expect(streamLines({ "tier1.processed": 5, "embed.processed.photo": 1, other: 1 }, { "tier1.processed": 8, "embed.processed.photo": 1, "supervisor.mode_change": 1, other: 9 }, "10:00")).toEqual([
      "10:00 · tier1.processed +3",
      "10:00 · supervisor.mode_change +1",
    ]);
  });
  it("keeps the last 60 samples of counters, gauges and histogram medians", () => {
    let h = {};
    for (let i = 0; i < HISTORY_LEN + 5; i++) h = pushHistory(h, snap({ c: i }, { g: i * 2, nan: null }, { hh: hist(i, i) }));
    const r = h as Record<string, number[]>;
    expect(r.c.length).toBe(HISTORY_LEN);
    expect(r.c[0]).toBe(5);
    expect(r.g.at(-1)).toBe((HISTORY_LEN + 4) * 2);
    expect(r.hh.at(-1)).toBe(HISTORY_LEN + 4);
    expect(r.nan).toBeUndefined();
  });
});

describe("storage rings and agent tools", () => {
  it.each([
    [{ usage_mb: 50, cap_mb: 100, cap_status: "Ok" as const }, 0.5, "ok"],
    [{ usage_mb: 90, cap_mb: 100, cap_status: "Warning" as const }, 0.9, "amber"],
    [{ usage_mb: 150, cap_mb: 100, cap_status: "Over" as const }, 1, "red"],
    [{ usage_mb: 5, cap_mb: 0, cap_status: "Ok" as const }, 0, "ok"],
  ])("%j", (p, fraction, tone) => expect(ringOf({ domain: "photos", enabled: true, ...p })).toEqual({ fraction, tone }));

  it("adds the agent tool counters and keeps the five slowest p95s", () => {
    const s = snap(
      { "agent_tool.calls.a": 3, "agent_tool.calls.b": 4, "agent_tool.failures.a": 1, "tier1.processed": 9 },
      {},
      Object.fromEntries(["a", "b", "c", "d", "e", "f"].map((k, i) => [`agent_tool.duration_ms.${k}`, hist(1, (i + 1) * 10)])),
    );
    const t = agentToolTotals(s);
    expect([t.calls, t.failures]).toEqual([7, 1]);
    expect(t.p95.map((r) => r.name)).toEqual(["f", "e", "d", "c", "b"]);
  });
});
