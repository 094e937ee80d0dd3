import { describe, expect, it } from "vitest";
import { LATENCY_SAMPLES, StatsBook, tierOf } from "./stats";
import type { Decision, MergedCandidate } from "./types";

const decision = (kind: Decision["kind"], sources: MergedCandidate["sources"] = ["regex"]): Decision => ({
  kind,
  primary: { actionId: "a.b", args: {}, score: 0.9, sources, fullMatch: false },
  alternates: [],
  confidence: 0.9,
  margin: 0.9,
  reason: "",
  budget: { latencyMs: 0, decisionLatencyMs: 0 },
});

describe("routing statistics", () => {
  it.each([
    [decision("dispatch", ["regex"]), false, "tier0-regex"],
    [decision("dispatch", ["ann", "exact"]), false, "tier0-exact"],
    [decision("preview", ["ann"]), false, "tier0-ann"],
    [decision("dispatch", ["llm", "ann"]), true, "tier1-llm"],
    [decision("ask"), false, "tier0-regex"],
    [decision("escalate"), true, "escalated"],
    [decision("reject"), false, "rejected"],
  ])("counts %j under its tier", (d, usedTier1, tier) => {
    expect(tierOf(d, usedTier1)).toBe(tier);
  });

  it("keeps the last 1,000 latencies per tier for its percentiles and counts passes", () => {
    const b = new StatsBook();
    // 200 slow samples first, then 1,000 of 1..1000 ms: the slow ones fall out.
    for (let i = 0; i < 200; i++) b.record("tier0-regex", decision("dispatch"), 5000);
    for (let i = 1; i <= LATENCY_SAMPLES; i++) b.record("tier0-regex", decision("dispatch"), i);
    b.record("escalated", decision("escalate"), 1);
    const s = b.snapshot();
    expect(s.byTier["tier0-regex"]).toEqual({ count: 1200, p50: 500, p95: 950, p99: 990 });
    expect(s.passRate).toBeCloseTo(1200 / 1201);
    expect(s.usage).toEqual([{ actionId: "a.b", count: 1200 }]);
  });
});
