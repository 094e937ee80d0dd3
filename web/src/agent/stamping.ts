// Effect stamps on the blocks of a document written by a landing: which blocks
// a new body keeps as they were and which it marks as this write's.

export interface EffectStamp {
  /** Owner run id. */
  o: string;
  /** Op id. */
  p: string;
  /** Plan version. */
  v: string;
  /** Effect key. */
  k: string;
}

export interface FullStamp {
  ownerRunId: string;
  opId: string;
  planVersion: string;
  effectKey: string;
}

export type Block = Record<string, unknown> & { dataEffect?: EffectStamp | null; dataNodeId?: string | null };

/** JSON with sorted keys, null members left out; the stamp and node id do not count. */
export function canonicalBlock(block: unknown): string {
  const walk = (v: unknown, top: boolean): unknown => {
    if (Array.isArray(v)) return v.map((x) => walk(x, false));
    if (v !== null && typeof v === "object") {
      const out: Record<string, unknown> = {};
      for (const key of Object.keys(v as object).sort()) {
        const val = (v as Record<string, unknown>)[key];
        if (val === null || val === undefined) continue;
        if (top && (key === "dataEffect" || key === "dataNodeId")) continue;
        out[key] = walk(val, false);
      }
      return out;
    }
    return v;
  };
  return JSON.stringify(walk(block, true));
}

function versionNumber(v: string): number | null {
  const m = /(\d+)$/.exec(v);
  return m ? Number(m[1]) : null;
}

/**
 * Runs the stamping rule of a landing over the old and new block lists: a newer
 * plan drops the older blocks of its slot, blocks known before stay as they
 * were, and every other block gets `stamp`.
 */
export function stampBlocks(oldBlocks: readonly Block[], newBlocks: readonly Block[], stamp: EffectStamp): Block[] {
  const oldNodeIds = new Set<string>();
  const unmatched = new Map<string, number>();
  for (const b of oldBlocks) {
    if (b == null) continue;
    if (typeof b.dataNodeId === "string") oldNodeIds.add(b.dataNodeId);
    const c = canonicalBlock(b);
    unmatched.set(c, (unmatched.get(c) ?? 0) + 1);
  }
  const ours = versionNumber(stamp.v);
  const out: Block[] = [];
  for (const b of newBlocks) {
    if (b == null) continue;
    const e = b.dataEffect;
    if (e && e.o === stamp.o && e.p === stamp.p && e.k !== stamp.k) {
      const theirs = versionNumber(e.v);
      if (ours !== null && theirs !== null && theirs < ours) continue;
    }
    if (typeof b.dataNodeId === "string" && oldNodeIds.has(b.dataNodeId)) {
      out.push(b);
      continue;
    }
    if (e && e.k === stamp.k) {
      out.push(b);
      continue;
    }
    const c = canonicalBlock(b);
    const left = unmatched.get(c) ?? 0;
    if (left > 0) {
      unmatched.set(c, left - 1);
      out.push(b);
      continue;
    }
    out.push({ ...b, dataEffect: { ...stamp } });
  }
  return out;
}
