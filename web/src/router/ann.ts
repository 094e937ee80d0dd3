// The examples' vector index: one partition per surface plus "*", norms kept
// beside the vectors, and a search that keeps only hits above the floor so a
// prompt costs one pass over its partitions and a sort of a few hits.

export interface AnnHit {
  key: string;
  actionId: string;
  score: number;
}

interface Entry {
  key: string;
  actionId: string;
  v: ArrayLike<number>;
  norm: number;
}

function norm(v: ArrayLike<number>): number {
  let n = 0;
  for (let i = 0; i < v.length; i++) n += v[i] * v[i];
  return Math.sqrt(n);
}

export class AnnIndex {
  private parts = new Map<string, Entry[]>();
  private where = new Map<string, string[]>();
  refusedWrites = 0;
  refusedQueries = 0;
  private warned = false;
  constructor(readonly dimension: number) {}

  upsert(key: string, actionId: string, v: ArrayLike<number>, surfaces: "*" | string | string[] = "*"): boolean {
    if (v.length !== this.dimension) {
      this.refusedWrites += 1;
      if (!this.warned) {
        this.warned = true;
        console.warn(`quorin: ANN index refused a ${v.length}-dim vector (embedder is ${this.dimension}-dim) — dropped, not stored; further drops are counted silently`);
      }
      return false;
    }
    this.remove(key);
    const list = surfaces === "*" ? ["*"] : [...new Set(Array.isArray(surfaces) ? surfaces : [surfaces])];
    const e: Entry = { key, actionId, v, norm: norm(v) };
    for (const s of list) {
      let p = this.parts.get(s);
      if (!p) this.parts.set(s, (p = []));
      p.push(e);
    }
    this.where.set(key, list);
    return true;
  }

  remove(key: string): void {
    const list = this.where.get(key);
    if (!list) return;
    for (const s of list) {
      const p = this.parts.get(s);
      if (p) this.parts.set(s, p.filter((e) => e.key !== key));
    }
    this.where.delete(key);
  }

  get size(): number {
    return this.where.size;
  }

  /** The k best examples with a score of at least `floor`, of accepted actions, from the surface's partition and "*". */
  search(q: ArrayLike<number>, surface: string, floor: number, k: number, accept: (actionId: string) => boolean): AnnHit[] {
    if (q.length !== this.dimension) {
      this.refusedQueries += 1;
      return [];
    }
    const qn = norm(q);
    if (qn === 0) return [];
    const best = new Map<string, AnnHit>();
    const verdict = new Map<string, boolean>();
    for (const s of surface === "*" ? ["*"] : [surface, "*"]) {
      for (const e of this.parts.get(s) ?? []) {
        if (e.norm === 0) continue;
        let dot = 0;
        for (let i = 0; i < this.dimension; i++) dot += q[i] * e.v[i];
        const score = dot / (qn * e.norm);
        if (score < floor) continue;
        let ok = verdict.get(e.actionId);
        if (ok === undefined) verdict.set(e.actionId, (ok = accept(e.actionId)));
        if (!ok) continue;
        const prev = best.get(e.key);
        if (!prev || score > prev.score) best.set(e.key, { key: e.key, actionId: e.actionId, score });
      }
    }
    return [...best.values()].sort((a, b) => b.score - a.score || (a.key < b.key ? -1 : a.key > b.key ? 1 : 0)).slice(0, k);
  }
}
