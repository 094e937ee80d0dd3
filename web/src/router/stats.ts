// Routing statistics: decisions by tier, action usage, latency percentiles
// over the last samples of each tier, and the pass rate.

import type { Decision } from "./types";

export const TIERS = ["tier0-regex", "tier0-exact", "tier0-ann", "tier0-shadow", "tier1-llm", "escalated", "rejected"] as const;
export type Tier = (typeof TIERS)[number];
export const LATENCY_SAMPLES = 1000;

export interface TierStats {
  count: number;
  p50: number;
  p95: number;
  p99: number;
}

export interface RouterStats {
  total: number;
  byTier: Record<Tier, TierStats>;
  usage: Array<{ actionId: string; count: number }>;
  passRate: number;
}

/** The tier a decision is counted under. */
export function tierOf(d: Decision, usedTier1: boolean): Tier {
  if (d.kind === "escalate") return "escalated";
  if (d.kind === "reject") return "rejected";
  if (usedTier1 && d.primary?.sources.includes("llm")) return "tier1-llm";
  const s = d.primary?.sources ?? [];
  if (s.includes("exact")) return "tier0-exact";
  if (s.includes("regex")) return "tier0-regex";
  if (s.includes("ann")) return "tier0-ann";
  return "escalated";
}

export function percentile(sorted: readonly number[], p: number): number {
  if (sorted.length === 0) return 0;
  const i = Math.min(sorted.length - 1, Math.max(0, Math.ceil((p / 100) * sorted.length) - 1));
  return sorted[i];
}

export class StatsBook {
  private counts = new Map<Tier, number>();
  private samples = new Map<Tier, number[]>();
  private usage = new Map<string, number>();
  private total = 0;
  private passes = 0;

  record(tier: Tier, d: Decision, latencyMs: number): void {
    this.total += 1;
    this.counts.set(tier, (this.counts.get(tier) ?? 0) + 1);
    const s = this.samples.get(tier) ?? [];
    s.push(latencyMs);
    if (s.length > LATENCY_SAMPLES) s.splice(0, s.length - LATENCY_SAMPLES);
    this.samples.set(tier, s);
    if (d.kind === "dispatch" || d.kind === "preview") {
      this.passes += 1;
      if (d.primary) this.usage.set(d.primary.actionId, (this.usage.get(d.primary.actionId) ?? 0) + 1);
    }
  }

  snapshot(): RouterStats {
    const byTier = {} as Record<Tier, TierStats>;
    for (const t of TIERS) {
      const sorted = [...(this.samples.get(t) ?? [])].sort((a, b) => a - b);
      byTier[t] = { count: this.counts.get(t) ?? 0, p50: percentile(sorted, 50), p95: percentile(sorted, 95), p99: percentile(sorted, 99) };
    }
    const usage = [...this.usage].map(([actionId, count]) => ({ actionId, count })).sort((a, b) => b.count - a.count || (a.actionId < b.actionId ? -1 : 1));
    return { total: this.total, byTier, usage, passRate: this.total === 0 ? 0 : this.passes / this.total };
  }
}
