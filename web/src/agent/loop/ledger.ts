// The token ledger of a turn: one entry per model attempt, so the spend cap,
// the run's actuals and the prompt-cache health all read the same numbers.

import type { Usage } from "../../ai/types";

export interface LedgerEntry {
  round: number;
  attempt: number;
  uncached: number;
  read: number;
  write: number;
  out: number;
  cacheReported: boolean;
}

export class TokenLedger {
  readonly entries: LedgerEntry[] = [];

  add(round: number, attempt: number, usage: Usage | null): void {
    const u = usage ?? {};
    this.entries.push({
      round,
      attempt,
      uncached: u.inputTokensFinal ?? u.inputTokens ?? 0,
      read: u.cacheReadInputTokens ?? 0,
      write: u.cacheCreationInputTokens ?? 0,
      out: u.outputTokens ?? 0,
      cacheReported: u.cacheReadInputTokens !== undefined || u.cacheCreationInputTokens !== undefined,
    });
  }

  get input(): number {
    return this.entries.reduce((s, e) => s + e.uncached + e.read + e.write, 0);
  }
  get output(): number {
    return this.entries.reduce((s, e) => s + e.out, 0);
  }
  get rounds(): number {
    return new Set(this.entries.map((e) => e.round)).size;
  }

  /** Attempts that read less from the cache than the previous reporting attempt had in it. */
  get prefixBreaks(): number {
    let breaks = 0;
    let prev: LedgerEntry | null = null;
    for (const e of this.entries) {
      if (!e.cacheReported) continue;
      if (prev && e.read < prev.read + prev.write) breaks += 1;
      prev = e;
    }
    return breaks;
  }

  cacheTotals(): { read: number; write: number } {
    const rep = this.entries.filter((e) => e.cacheReported);
    return { read: rep.reduce((s, e) => s + e.read, 0), write: rep.reduce((s, e) => s + e.write, 0) };
  }

  line(): string {
    const n = this.entries.length;
    if (n === 0) return "cache: n/a (no usage reported) input=0 out=0 attempts=0";
    const tail = `input=${this.input} out=${this.output} attempts=${n}`;
    if (!this.entries.some((e) => e.cacheReported)) return `cache: n/a ${tail}`;
    const { read, write } = this.cacheTotals();
    const uncached = this.entries.reduce((s, e) => s + e.uncached, 0);
    const pct = this.input > 0 ? Math.round((read / this.input) * 100) : 0;
    return `cache: read ${read} write ${write} uncached ${uncached} (${pct}% read) breaks=${this.prefixBreaks} ${tail}`;
  }
}
