// Effect stamps on the blocks of a document written by a landing: which blocks
// a new body keeps as they were and which it marks as this write's. Blocks are
// the document's top-level nodes; a stamp lives in the node's attributes
// (`attrs.dataEffect`, beside an optional `attrs.dataNodeId`).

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

export interface Block {
  type?: string;
  attrs?: (Record<string, unknown> & { dataEffect?: EffectStamp | null; dataNodeId?: string | null }) | null;
  [member: string]: unknown;
}

export const effectOf = (b: Block): EffectStamp | null => {
  const e = b.attrs?.dataEffect;
  return e && typeof e === "object" && typeof e.k === "string" ? e : null;
};
const nodeIdOf = (b: Block): string | null => (typeof b.attrs?.dataNodeId === "string" ? b.attrs.dataNodeId : null);

/** JSON with sorted keys, null members left out; the stamp and node id do not count. */
export function canonicalBlock(block: unknown): string {
  const walk = (v: unknown, inAttrs: boolean): unknown => {
    if (Array.isArray(v)) return v.map((x) => walk(x, false));
    if (v !== null && typeof v === "object") {
      const out: Record<string, unknown> = {};
      for (const key of Object.keys(v as object).sort()) {
        const val = (v as Record<string, unknown>)[key];
        if (val === null || val === undefined) continue;
        if (inAttrs && (key === "dataEffect" || key === "dataNodeId")) continue;
        const inner = walk(val, key === "attrs");
        if (key === "attrs" && inner && typeof inner === "object" && Object.keys(inner).length === 0) continue;
        out[key] = inner;
      }
      return out;
    }
    return v;
  };
  return JSON.stringify(walk(block, false));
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
export function stampBlocks(oldBlocks: readonly (Block | null)[], newBlocks: readonly (Block | null)[], stamp: EffectStamp): Block[] {
  const oldNodeIds = new Set<string>();
  const unmatched = new Map<string, number>();
  for (const b of oldBlocks) {
    if (b == null) continue;
    const id = nodeIdOf(b);
    if (id !== null) oldNodeIds.add(id);
    const c = canonicalBlock(b);
    unmatched.set(c, (unmatched.get(c) ?? 0) + 1);
  }
  const ours = versionNumber(stamp.v);
  const out: Block[] = [];
  for (const b of newBlocks) {
    if (b == null) continue;
    const e = effectOf(b);
    if (e && e.o === stamp.o && e.p === stamp.p && e.k !== stamp.k) {
      const theirs = versionNumber(e.v);
      if (ours !== null && theirs !== null && theirs < ours) continue;
    }
    const id = nodeIdOf(b);
    if ((id !== null && oldNodeIds.has(id)) || e?.k === stamp.k) {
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
    out.push({ ...b, attrs: { ...(b.attrs ?? {}), dataEffect: { ...stamp } } });
  }
  return out;
}

/** The short stamp of a write identity, and the same with long names. */
export const stampOf = (id: FullStamp): EffectStamp => ({ o: id.ownerRunId, p: id.opId, v: id.planVersion, k: id.effectKey });
export const fullStampOf = (id: FullStamp): FullStamp => ({
  ownerRunId: id.ownerRunId,
  opId: id.opId,
  planVersion: id.planVersion,
  effectKey: id.effectKey,
});
