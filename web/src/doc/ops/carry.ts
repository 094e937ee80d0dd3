// Node ids carried from the old content to matching blocks of new content
// that arrives without them (for example from Markdown), so that handles and
// effect stamps keep naming the same blocks across a rewrite.

import { ID_TYPES, newNodeId, type DocJson } from "../format";

const DEFAULTS: Record<string, unknown> = { colspan: 1, rowspan: 1, textAlign: "left", indent: 0 };

function canonical(v: unknown): unknown {
  if (Array.isArray(v)) {
    const a = v.map(canonical).filter((x) => x !== undefined);
    return a.length ? a : undefined;
  }
  if (v && typeof v === "object") {
    const out: Record<string, unknown> = {};
    for (const k of Object.keys(v).sort()) {
      if (k === "dataNodeId" || k === "dataEffect") continue;
      const x = (v as Record<string, unknown>)[k];
      if (k in DEFAULTS && x === DEFAULTS[k]) continue;
      const c = canonical(x);
      if (c === undefined || c === null) continue;
      out[k] = c;
    }
    return Object.keys(out).length ? out : undefined;
  }
  return v === null ? undefined : v;
}

export const canonicalKey = (b: DocJson) => JSON.stringify(canonical(b) ?? null);

function idsIn(list: DocJson[], into = new Set<string>()): Set<string> {
  for (const b of list) {
    if (typeof b.attrs?.dataNodeId === "string") into.add(b.attrs.dataNodeId);
    if (b.content) idsIn(b.content, into);
  }
  return into;
}

function carryList(oldList: DocJson[], newList: DocJson[], used: Set<string>): DocJson[] {
  const keys = oldList.map(canonicalKey);
  const count = new Map<string, number>();
  const firstOf = new Map<string, number>();
  keys.forEach((k, i) => {
    count.set(k, (count.get(k) ?? 0) + 1);
    if (!firstOf.has(k)) firstOf.set(k, i);
  });
  const taken = new Set<number>();
  const unusedByType = new Map<string, Set<number>>();
  oldList.forEach((o, i) => {
    let set = unusedByType.get(o.type);
    if (!set) unusedByType.set(o.type, (set = new Set()));
    set.add(i);
  });
  const take = (i: number) => {
    taken.add(i);
    unusedByType.get(oldList[i].type)?.delete(i);
  };
  // Blocks that already carry an id keep it and use up their old block.
  const oldById = new Map<string, number>();
  oldList.forEach((o, i) => typeof o.attrs?.dataNodeId === "string" && oldById.set(o.attrs.dataNodeId, i));
  for (const b of newList) {
    const id = b.attrs?.dataNodeId;
    if (typeof id === "string" && oldById.has(id)) take(oldById.get(id)!);
  }
  return newList.map((b, j) => {
    if (typeof b.attrs?.dataNodeId === "string" && b.attrs.dataNodeId) return b;
    const key = canonicalKey(b);
    let pick = -1;
    if (count.get(key) === 1) {
      const i = firstOf.get(key)!;
      if (!taken.has(i)) pick = i;
    }
    if (pick < 0) {
      const sameType = unusedByType.get(b.type);
      if (sameType && sameType.size === 1) pick = sameType.values().next().value as number;
      else if (j < oldList.length && !taken.has(j) && oldList[j].type === b.type) pick = j;
    }
    if (pick < 0) return b;
    take(pick);
    const old = oldList[pick];
    let next: DocJson = b;
    if (b.content && old.content) next = { ...b, content: carryList(old.content, b.content, used) };
    const id = old.attrs?.dataNodeId;
    const equal = (next === b ? key : canonicalKey(next)) === keys[pick];
    const placed = (pick === j && oldList.length === newList.length) || count.get(keys[pick]) === 1;
    if (typeof id === "string" && equal && !used.has(id) && placed) {
      used.add(id);
      const attrs: Record<string, unknown> = { ...(next.attrs ?? {}), dataNodeId: id };
      if (old.attrs?.dataEffect != null) attrs.dataEffect = old.attrs.dataEffect;
      next = { ...next, attrs };
    }
    return next;
  });
}

/** The new top-level list with ids copied from old blocks it equals. */
export function carryNodeIds(oldBlocks: DocJson[], newBlocks: DocJson[]): DocJson[] {
  return carryList(oldBlocks, newBlocks, idsIn(newBlocks));
}

/** Gives every id-carrying node without an id a fresh one (a store-side write lands with ids, as an editor would give them). */
export function withFreshIds(blocks: DocJson[]): DocJson[] {
  const used = idsIn(blocks);
  const walk = (b: DocJson): DocJson => {
    let out = b;
    if (ID_TYPES.has(b.type) && !(typeof b.attrs?.dataNodeId === "string" && b.attrs.dataNodeId)) {
      let id = newNodeId();
      while (used.has(id)) id = newNodeId();
      used.add(id);
      out = { ...b, attrs: { ...(b.attrs ?? {}), dataNodeId: id } };
    }
    return out.content ? { ...out, content: out.content.map(walk) } : out;
  };
  return blocks.map(walk);
}
