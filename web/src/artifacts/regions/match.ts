// The identity matcher: a new version's regions take the ids of the prior
// version's regions they most resemble, mutually and clearly; the rest get
// new ids, and ids that did not survive are retired for ever.

import type { Signature } from "./detect";

export interface RegionRecord {
  id: string;
  kind: Signature["kind"];
  digest: string;
  signature: Signature;
}

export interface RegionMap {
  version: number;
  records: RegionRecord[];
  retired: string[];
}

export interface MatcherOptions {
  threshold?: number;
  margin?: number;
}

export type Provenance = "hint" | "matched" | "minted";

export interface Assignment {
  id: string;
  provenance: Provenance;
  score?: number;
  refused?: "retired-hint" | "duplicate-hint";
}

/** Dice coefficient of two sorted unique lists; undefined when both are empty. */
export function dice(a: readonly string[], b: readonly string[]): number | undefined {
  if (a.length === 0 && b.length === 0) return undefined;
  if (a.length === 0 || b.length === 0) return 0;
  let i = 0;
  let j = 0;
  let common = 0;
  while (i < a.length && j < b.length) {
    if (a[i] === b[j]) {
      common++;
      i++;
      j++;
    } else if (a[i] < b[j]) i++;
    else j++;
  }
  return (2 * common) / (a.length + b.length);
}

export function similarity(p: Signature, c: Signature): number {
  if (p.kind !== c.kind) return 0;
  let sum = 0.1 * (p.tagPath === c.tagPath ? 1 : 0);
  let weight = 0.1;
  for (const [w, v] of [
    [0.55, dice(p.ident, c.ident)],
    [0.25, dice(p.shingles, c.shingles)],
    [0.1, dice(p.tags, c.tags)],
  ] as const) {
    if (v === undefined) continue;
    sum += w * v;
    weight += w;
  }
  return sum / weight;
}

function sameSignature(a: Signature, b: Signature): boolean {
  const eq = (x: readonly string[], y: readonly string[]) => x.length === y.length && x.every((v, i) => v === y[i]);
  return a.kind === b.kind && a.tagPath === b.tagPath && a.hint === b.hint && a.label === b.label && eq(a.ident, b.ident) && eq(a.shingles, b.shingles) && eq(a.tags, b.tags);
}

export function mintBase(label: string, kind: string): string {
  const toks = label.toLowerCase().match(/[a-z0-9]+/g) ?? [];
  if (toks.length === 0) return kind;
  let id = "";
  for (const t of toks) {
    const next = id ? `${id}-${t}` : t;
    if (next.length > 48) break;
    id = next;
  }
  return id || (toks[0] ?? kind).slice(0, 48);
}

/**
 * Assigns ids to candidates (in document order) against the prior map. The
 * candidates' digests, when given, settle an unchanged region at once (same
 * digest and signature as an unmatched prior with the same hint or id), so
 * only the changed ones are compared pairwise.
 */
export function assignIds(
  candidates: readonly Signature[],
  prior: RegionMap,
  opts: MatcherOptions = {},
  digests?: readonly string[],
): { assignments: Assignment[]; retired: string[] } {
  const threshold = opts.threshold ?? 0.57;
  const margin = opts.margin ?? 0.05;
  const retired = new Set(prior.retired);
  const out: (Assignment | undefined)[] = candidates.map(() => undefined);
  const priorTaken = new Set<number>();

  // 1. Hints.
  const refusedHint = new Set<number>();
  candidates.forEach((c, ci) => {
    if (c.hint && retired.has(c.hint)) {
      refusedHint.add(ci);
      out[ci] = undefined;
    }
  });
  prior.records.forEach((p, pi) => {
    const withHint: number[] = [];
    candidates.forEach((c, ci) => {
      if (!refusedHint.has(ci) && c.hint === p.id && c.kind === p.kind) withHint.push(ci);
    });
    if (withHint.length === 1) {
      out[withHint[0]] = { id: p.id, provenance: "hint" };
      priorTaken.add(pi);
    }
  });

  // Unchanged regions settle by digest (the hint already named their prior).
  if (digests) {
    const byDigest = new Map<string, number[]>();
    prior.records.forEach((p, pi) => {
      if (priorTaken.has(pi)) return;
      const l = byDigest.get(p.digest) ?? [];
      l.push(pi);
      byDigest.set(p.digest, l);
    });
    candidates.forEach((c, ci) => {
      if (out[ci] || refusedHint.has(ci)) return;
      const l = byDigest.get(digests[ci]);
      if (!l || l.length !== 1) return;
      const pi = l[0];
      if (priorTaken.has(pi) || !sameSignature(prior.records[pi].signature, c)) return;
      const twins = candidates.filter((x, k) => k !== ci && digests[k] === digests[ci]).length;
      if (twins > 0) return;
      out[ci] = { id: prior.records[pi].id, provenance: "matched", score: 1 };
      priorTaken.add(pi);
    });
  }

  // 2–3. Mutual-best rounds.
  const scoreCache = new Map<number, number>();
  const score = (pi: number, ci: number) => {
    const k = pi * 1_000_003 + ci;
    let v = scoreCache.get(k);
    if (v === undefined) {
      v = similarity(prior.records[pi].signature, candidates[ci]);
      scoreCache.set(k, v);
    }
    return v;
  };
  for (;;) {
    const openC = candidates.map((_, ci) => ci).filter((ci) => !out[ci] && !refusedHint.has(ci));
    const openP = prior.records.map((_, pi) => pi).filter((pi) => !priorTaken.has(pi));
    const pairs: [number, number, number][] = [];
    for (const pi of openP) {
      const ranked = openC
        .map((ci) => [ci, score(pi, ci)] as const)
        .filter(([, s]) => s >= threshold)
        .sort((a, b) => b[1] - a[1] || a[0] - b[0]);
      if (ranked.length === 0) continue;
      if (ranked.length > 1 && ranked[0][1] - ranked[1][1] < margin) continue;
      const [ci, s] = ranked[0];
      const back = openP
        .map((pj) => [pj, score(pj, ci)] as const)
        .filter(([, v]) => v >= threshold)
        .sort((a, b) => b[1] - a[1] || a[0] - b[0]);
      if (back[0]?.[0] !== pi) continue;
      if (back.length > 1 && back[0][1] - back[1][1] < margin) continue;
      pairs.push([pi, ci, s]);
    }
    if (pairs.length === 0) break;
    for (const [pi, ci, s] of pairs) {
      if (out[ci] || priorTaken.has(pi)) continue;
      out[ci] = { id: prior.records[pi].id, provenance: "matched", score: s };
      priorTaken.add(pi);
    }
  }

  // 4. New ids.
  const used = new Set<string>([...prior.records.map((r) => r.id), ...retired]);
  for (const a of out) if (a) used.add(a.id);
  const assignments = candidates.map((c, ci) => {
    const a = out[ci];
    if (a) return a;
    const base = mintBase(c.label, c.kind);
    let id = base;
    for (let n = 2; used.has(id); n++) id = `${base}-${n}`;
    used.add(id);
    const m: Assignment = { id, provenance: "minted" };
    if (refusedHint.has(ci)) m.refused = "retired-hint";
    return m;
  });

  // 5. Retire what did not survive.
  const surviving = new Set(assignments.map((a) => a.id));
  const newRetired = [...prior.retired];
  for (const p of prior.records) if (!surviving.has(p.id) && !newRetired.includes(p.id)) newRetired.push(p.id);
  return { assignments, retired: newRetired };
}
