// How far the router trusts an action: its maturity per surface, moved by
// success signals, and the score adjustment each maturity gets.

import type { Maturity } from "./types";

export const PROMOTE_SIGNALS = 25;
export const PROMOTE_RATE = 0.85;

const ADJUST: Record<Maturity, number> = {
  mature: 0,
  probationary: -0.05,
  deprecated: -0.1,
  discovered: -0.5,
  quarantined: -1,
  archived: -1,
  rejected: -1,
};

export const maturityAdjustment = (m: Maturity) => ADJUST[m];

/** Tier 0 dispatches only these; Tier 1 also probationary actions. */
export const tier0Eligible = (m: Maturity) => m === "mature" || m === "deprecated";
export const tier1Eligible = (m: Maturity) => tier0Eligible(m) || m === "probationary";
export const dispatchable = (m: Maturity) => m !== "quarantined" && m !== "archived" && m !== "rejected";

interface Record_ {
  state: Maturity;
  signals: number;
  successes: number;
}

/** Maturity per action and surface; "*" is the action's own record every surface falls back to. */
export class MaturityBook {
  private book = new Map<string, Record_>();
  private key = (id: string, surface: string) => `${id}\u0000${surface}`;

  set(id: string, state: Maturity, surface = "*"): void {
    const r = this.book.get(this.key(id, surface));
    this.book.set(this.key(id, surface), { state, signals: r?.signals ?? 0, successes: r?.successes ?? 0 });
  }
  private rec(id: string, surface: string): Record_ | undefined {
    return this.book.get(this.key(id, surface)) ?? this.book.get(this.key(id, "*"));
  }
  get(id: string, surface = "*"): Maturity {
    return this.rec(id, surface)?.state ?? "quarantined";
  }
  signals(id: string, surface = "*"): number {
    return this.rec(id, surface)?.signals ?? 0;
  }
  /** Counts one signal; a probationary action with enough good signals becomes mature. */
  signal(id: string, success: boolean, surface = "*"): Maturity {
    const k = this.book.has(this.key(id, surface)) ? this.key(id, surface) : this.key(id, "*");
    const r = this.book.get(k);
    if (!r) return "quarantined";
    r.signals += 1;
    if (success) r.successes += 1;
    if (r.state === "probationary" && r.signals >= PROMOTE_SIGNALS && r.successes / r.signals >= PROMOTE_RATE) r.state = "mature";
    return r.state;
  }
  remove(id: string): void {
    for (const k of [...this.book.keys()]) if (k.startsWith(`${id}\u0000`)) this.book.delete(k);
  }
}
