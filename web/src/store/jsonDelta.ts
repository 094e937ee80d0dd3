// The edit that turns one JSON value into another, small when the two share
// most of their parts. Parts the new value shares with the old one by
// identity (as an editor's unchanged blocks do) are found without looking
// into them, so the cost follows the edit rather than the size of the value.
//
// An edit is one of:
//   { s: value }                       the value itself
//   { o: { key: edit }, x?: [key] }    an object: keys changed or added (in
//                                      order, after the old ones), keys removed
//   { a: [segment] }                   an array rebuilt from segments:
//                                      [i, j]          old items i..j-1
//                                      { v: [item] }   new items
//                                      { i, d: edit }  old item i, edited

import { jsonEqual } from "./json";

export type JsonDelta =
  | { s: unknown }
  | { o: Record<string, JsonDelta>; x?: string[] }
  | { a: Segment[] };
type Segment = [number, number] | { v: unknown[] } | { i: number; d: JsonDelta };

type Obj = Record<string, unknown>;
const isObj = (v: unknown): v is Obj => typeof v === "object" && v !== null && !Array.isArray(v);
// A key such as "__proto__" is read as the value's own, never through its prototype.
const own = (o: Obj, k: string): unknown => (Object.hasOwn(o, k) ? o[k] : undefined);
const keysOf = (o: Obj) => Object.keys(o).filter((k) => o[k] !== undefined);

/** The edit from `a` to `b`; undefined when they are equal. */
export function jsonDelta(a: unknown, b: unknown): JsonDelta | undefined {
  if (a === b) return undefined;
  if (Array.isArray(a) && Array.isArray(b)) return arrayDelta(a, b);
  if (isObj(a) && isObj(b)) return objectDelta(a, b);
  if (typeof a !== "object" && typeof a === typeof b && a === b) return undefined;
  return { s: b };
}

function objectDelta(a: Obj, b: Obj): JsonDelta | undefined {
  const ak = keysOf(a);
  const bk = keysOf(b);
  // Applying keeps the old keys' order and adds new keys at the end; a value
  // whose keys moved otherwise is written whole, so its order survives.
  const kept = ak.filter((k) => own(b, k) !== undefined);
  for (let i = 0; i < kept.length; i++) if (bk[i] !== kept[i]) return { s: b };
  // No prototype, so every key, "__proto__" too, is an own key that JSON writes.
  const o: Record<string, JsonDelta> = Object.create(null);
  let changed = false;
  for (const k of bk) {
    const d = own(a, k) === undefined ? { s: own(b, k) } : jsonDelta(own(a, k), own(b, k));
    if (d) {
      o[k] = d;
      changed = true;
    }
  }
  const x = ak.filter((k) => own(b, k) === undefined);
  if (!changed && !x.length) return undefined;
  return x.length ? { o, x } : { o };
}

const same = (x: unknown, y: unknown) => x === y || jsonEqual(x, y);

function arrayDelta(a: unknown[], b: unknown[]): JsonDelta | undefined {
  let pre = 0;
  while (pre < a.length && pre < b.length && same(a[pre], b[pre])) pre++;
  if (pre === a.length && pre === b.length) return undefined;
  let suf = 0;
  while (suf < a.length - pre && suf < b.length - pre && same(a[a.length - 1 - suf], b[b.length - 1 - suf])) suf++;
  const out: Segment[] = [];
  const copy = (i: number, j: number) => {
    if (j <= i) return;
    const last = out[out.length - 1];
    if (Array.isArray(last) && last[1] === i) last[1] = j;
    else out.push([i, j]);
  };
  const fresh = (items: unknown[]) => {
    if (!items.length) return;
    const last = out[out.length - 1];
    if (last && !Array.isArray(last) && "v" in last) last.v.push(...items);
    else out.push({ v: [...items] });
  };
  // Two runs of the same length are compared item by item; others are new.
  const gap = (ai: number, aj: number, bi: number, bj: number) => {
    if (aj - ai !== bj - bi) return fresh(b.slice(bi, bj));
    for (let k = 0; k < aj - ai; k++) {
      const x = a[ai + k];
      const y = b[bi + k];
      const d = typeof x === "object" && x !== null && typeof y === "object" && y !== null ? jsonDelta(x, y) : same(x, y) ? undefined : { s: y };
      if (!d) copy(ai + k, ai + k + 1);
      else if ("s" in d) fresh([y]);
      else out.push({ i: ai + k, d });
    }
  };
  copy(0, pre);
  const aEnd = a.length - suf;
  const bEnd = b.length - suf;
  if (aEnd - pre === bEnd - pre) gap(pre, aEnd, pre, bEnd);
  else {
    // Items the new array shares by identity with the old one anchor the runs between them.
    const at = new Map<unknown, number>();
    for (let i = pre; i < aEnd; i++) if (typeof a[i] === "object" && a[i] !== null && !at.has(a[i])) at.set(a[i], i);
    let ai = pre;
    let bi = pre;
    for (let j = pre; j < bEnd; j++) {
      const i = at.get(b[j]);
      if (i === undefined || i < ai) continue;
      gap(ai, i, bi, j);
      copy(i, i + 1);
      ai = i + 1;
      bi = j + 1;
    }
    gap(ai, aEnd, bi, bEnd);
  }
  copy(aEnd, a.length);
  return { a: out };
}

const bad = (why: string): never => {
  throw new Error(`malformed edit: ${why}`);
};

/** `a` with the edit applied; throws on an edit that does not fit `a`. */
export function applyJsonDelta(a: unknown, d: JsonDelta): unknown {
  if (!isObj(d)) return bad("not an object");
  if ("s" in d) return d.s;
  if ("o" in d) {
    if (!isObj(a) || !isObj(d.o)) return bad("object edit of a non-object");
    const out: Obj = { ...a };
    if (d.x !== undefined) {
      if (!Array.isArray(d.x)) return bad("removed keys");
      for (const k of d.x) delete out[String(k)];
    }
    for (const [k, sub] of Object.entries(d.o)) {
      // Own data property even for "__proto__": never the object's prototype.
      Object.defineProperty(out, k, { value: applyJsonDelta(own(a, k), sub), enumerable: true, writable: true, configurable: true });
    }
    return out;
  }
  if ("a" in d) {
    if (!Array.isArray(a) || !Array.isArray(d.a)) return bad("array edit of a non-array");
    const out: unknown[] = [];
    const index = (n: unknown, hi: number) => (Number.isInteger(n) && (n as number) >= 0 && (n as number) <= hi ? (n as number) : bad("index out of range"));
    for (const seg of d.a as unknown[]) {
      if (Array.isArray(seg)) {
        const j = index(seg[1], a.length);
        const i = index(seg[0], j);
        for (let k = i; k < j; k++) out.push(a[k]);
      } else if (isObj(seg) && Array.isArray(seg.v)) out.push(...seg.v);
      else if (isObj(seg) && "d" in seg) out.push(applyJsonDelta(a[index(seg.i, a.length - 1)], seg.d as JsonDelta));
      else bad("segment");
    }
    return out;
  }
  return bad("unknown form");
}
