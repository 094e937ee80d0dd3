// Checks of script-function bodies and parameters, their versions and the
// keys of their results. The sandbox (a QuickJS interpreter in a worker in an
// opaque-origin frame) is the boundary; these checks are an early, readable
// refusal on top of it, not the protection itself.

/** Words a body may not use: ways out to the network, timers, time, entropy or the host. */
export const BLOCKED_WORDS = [
  "eval", "Function", "import", "require", "module", "exports", "globalThis", "window", "self", "document",
  "process", "global", "fetch", "XMLHttpRequest", "WebSocket", "importScripts", "postMessage", "close",
  "setTimeout", "setInterval", "setImmediate", "queueMicrotask", "Promise", "Date", "crypto", "performance",
  "localStorage", "sessionStorage", "indexedDB", "navigator", "location", "Reflect", "Proxy", "WeakMap",
  "WeakRef", "FinalizationRegistry", "Atomics", "SharedArrayBuffer", "WebAssembly",
] as const;

export const MAX_BODY_CHARS = 20_000;
/** The longest text a result may be (the SpreadsheetML cell limit). */
export const MAX_RESULT_CHARS = 32_767;

const wordRe = (word: string) => new RegExp(`(?<![A-Za-z0-9_$])${word.replace(/\$/g, "\\$")}(?![A-Za-z0-9_$])`);
const BLOCKED_RES = BLOCKED_WORDS.map((w) => [w, wordRe(w)] as const);
const ESCAPE_WORDS = ["constructor", "prototype"] as const;
const ESCAPE_RES = ESCAPE_WORDS.map((w) => [w, wordRe(w)] as const);

/** A bracket access whose contents are only string pieces and "+", read as the name they spell. */
const COMPUTED = /\[([^[\]]*)\]/g;
function spelledNames(body: string): string[] {
  const out: string[] = [];
  for (const m of body.matchAll(COMPUTED)) {
    const inner = m[1]!;
    if (!/["'`]/.test(inner)) continue;
    out.push(inner.replace(/["'`+\s]/g, ""));
  }
  return out;
}

/** Null when a body may be stored, else the refusal. */
export function validateBody(body: unknown): string | null {
  if (typeof body !== "string") return "body must be a string";
  if (body.trim() === "") return "body is empty";
  if (body.length > MAX_BODY_CHARS) return `body exceeds ${MAX_BODY_CHARS} chars`;
  for (const [word, re] of BLOCKED_RES) {
    if (re.test(body)) return `use of "${word}" is not allowed (sandbox: no network/timers/time/entropy/escape)`;
  }
  if (/Math\s*\.\s*random/.test(body) || /Math\s*\[\s*["'`]random["'`]\s*\]/.test(body)) return "Math.random is not allowed (custom functions must be deterministic)";
  for (const [word, re] of ESCAPE_RES) if (re.test(body)) return `access to "${word}" is not allowed`;
  if (body.includes("__proto__")) return 'access to "__proto__" is not allowed';
  for (const name of spelledNames(body)) {
    if (name.includes("constructor") || name.includes("prototype") || name.includes("__proto__")) return "computed access to constructor/prototype is not allowed";
  }
  if (/(?<![A-Za-z0-9_$])(async|await|yield)(?![A-Za-z0-9_$])/.test(body)) return "async/await/yield are not allowed";
  return null;
}

const PARAM = /^[A-Za-z_][A-Za-z0-9_]*$/;
const RESERVED_PARAMS = new Set<string>([...BLOCKED_WORDS, ...ESCAPE_WORDS]);

/** Null when the parameter list may be stored, else the refusal. */
export function validateParams(params: unknown): string | null {
  if (!Array.isArray(params)) return 'invalid parameter name ""';
  const seen = new Set<string>();
  for (const p of params) {
    if (typeof p !== "string" || !PARAM.test(p)) return `invalid parameter name "${String(p)}"`;
    if (RESERVED_PARAMS.has(p)) return `parameter name "${p}" is reserved`;
    const key = p.toLowerCase();
    if (seen.has(key)) return `duplicate parameter "${p}"`;
    seen.add(key);
  }
  return null;
}

/** The 32-bit unsigned djb2 hash of a text's UTF-16 code units. */
export function djb2(text: string): number {
  let h = 5381;
  for (let i = 0; i < text.length; i++) h = (Math.imul(h, 33) + text.charCodeAt(i)) >>> 0;
  return h >>> 0;
}

/** The version of a script function: changes whenever its parameters or body do. */
export function functionVersion(def: { params: readonly string[]; body: string }): number {
  return djb2(`${def.params.join(",")} ${def.body}`);
}

/** The cache key of one call: NAME@version|JSON(args). */
export function resultKey(name: string, version: number, args: readonly (number | string | boolean)[]): string {
  return `${name.toUpperCase()}@${version}|${JSON.stringify(args)}`;
}

export type ScriptResult = { ok: true; value: number | string | boolean } | { ok: false; error: string };

/** A result as the engine may use it: a finite number, a boolean or a text within the cell limit. */
export function checkResult(value: unknown): ScriptResult {
  if (typeof value === "number") return Number.isFinite(value) ? { ok: true, value } : { ok: false, error: "result is not a finite number" };
  if (typeof value === "boolean") return { ok: true, value };
  if (typeof value === "string") return value.length > MAX_RESULT_CHARS ? { ok: false, error: `result text exceeds ${MAX_RESULT_CHARS} characters` } : { ok: true, value };
  return { ok: false, error: `result must be a number, string, or boolean (got ${value === null ? "null" : typeof value})` };
}
