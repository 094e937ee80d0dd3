// Plain-JSON checks, deep freezing, deep equality and the content hash the
// page store and the crash journal compare contents by.

/** Two 32-bit FNV-1a hashes over the UTF-16 code units of a JSON text, "hex:hex". */
export function contentHashOfText(text: string): string {
  let a = 2166136261;
  let b = 84696351;
  for (let i = 0; i < text.length; i++) {
    const c = text.charCodeAt(i);
    a = Math.imul(a ^ c, 16777619) >>> 0;
    b = Math.imul(b ^ c, 16777619) >>> 0;
  }
  return `${a.toString(16)}:${b.toString(16)}`;
}

export type JsonCheck = { ok: true; value: unknown } | { ok: false; detail: string };

/** Checks that a value is plain JSON; answers a frozen, normalised copy (−0 → 0, undefined keys dropped). */
export function checkJsonValue(value: unknown, path = "content"): JsonCheck {
  const stack: unknown[] = [];
  const walk = (v: unknown, p: string): unknown => {
    switch (typeof v) {
      case "string":
      case "boolean":
        return v;
      case "number":
        if (!Number.isFinite(v)) throw new CheckFailure(`${p} is ${String(v)}, which JSON would turn into null`);
        return Object.is(v, -0) ? 0 : v;
      case "undefined":
      case "function":
      case "symbol":
      case "bigint":
        throw new CheckFailure(`${p} is a ${typeof v}, which is not JSON`);
    }
    if (v === null) return null;
    if (stack.includes(v)) throw new CheckFailure(`${p} is a cycle back to an ancestor`);
    stack.push(v);
    try {
      if (Array.isArray(v)) {
        const out = v.map((x, i) => walk(x, `${p}[${i}]`));
        return Object.freeze(out);
      }
      const proto = Object.getPrototypeOf(v);
      if (proto !== Object.prototype && proto !== null) {
        const name = (proto && proto.constructor && proto.constructor.name) || "object";
        throw new CheckFailure(`${p} is a ${name}, which JSON would silently rewrite`);
      }
      const out: Record<string, unknown> = {};
      for (const k of Object.keys(v as object)) {
        const x = (v as Record<string, unknown>)[k];
        if (x === undefined) continue;
        // "__proto__" is an ordinary member name in JSON: assigning it would
        // set the copy's prototype instead and drop the member.
        Object.defineProperty(out, k, { value: walk(x, `${p}.${k}`), enumerable: true, writable: true, configurable: true });
      }
      return Object.freeze(out);
    } finally {
      stack.pop();
    }
  };
  try {
    return { ok: true, value: walk(value, path) };
  } catch (e) {
    if (e instanceof CheckFailure) return { ok: false, detail: e.message };
    return { ok: false, detail: `content could not be read: ${e instanceof Error ? e.message : String(e)}` };
  }
}

class CheckFailure extends Error {}

export function deepFreeze<T>(v: T): T {
  if (v && typeof v === "object" && !Object.isFrozen(v)) {
    Object.freeze(v);
    for (const k of Object.keys(v as object)) deepFreeze((v as Record<string, unknown>)[k]);
  }
  return v;
}

/** Deep equality of JSON-like values; absent keys and undefined values are equal. */
export function jsonEqual(a: unknown, b: unknown): boolean {
  if (a === b) return true;
  if (a === undefined || b === undefined || a === null || b === null) return a === b;
  if (typeof a !== typeof b || typeof a !== "object") return typeof a === "number" && Number.isNaN(a) && Number.isNaN(b);
  if (Array.isArray(a) !== Array.isArray(b)) return false;
  if (Array.isArray(a)) {
    const bb = b as unknown[];
    return a.length === bb.length && a.every((x, i) => jsonEqual(x, bb[i]));
  }
  const ao = a as Record<string, unknown>;
  const bo = b as Record<string, unknown>;
  const keys = new Set([...Object.keys(ao), ...Object.keys(bo)]);
  for (const k of keys) if (!jsonEqual(ao[k], bo[k])) return false;
  return true;
}

/** A random UUID (the page's identifiers). */
export function newId(): string {
  if (typeof crypto !== "undefined" && typeof crypto.randomUUID === "function") return crypto.randomUUID();
  const b = new Uint8Array(16);
  crypto.getRandomValues(b);
  b[6] = (b[6] & 0x0f) | 0x40;
  b[8] = (b[8] & 0x3f) | 0x80;
  const h = Array.from(b, (x) => x.toString(16).padStart(2, "0")).join("");
  return `${h.slice(0, 8)}-${h.slice(8, 12)}-${h.slice(12, 16)}-${h.slice(16, 20)}-${h.slice(20)}`;
}
