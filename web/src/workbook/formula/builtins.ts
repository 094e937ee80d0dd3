// The built-in functions of the formula language.

import type { EngineCtx } from "./engine";
import { parseRef } from "./refs";
import { E, PLAIN_NUMBER, isClosure, isError, isPending, serialParts, toNumber, toText, toTruth, type ErrorValue, type Value } from "./values";

/** The built-in names, in their documented order. */
export const FUNCTION_NAMES = [
  "SUM", "AVERAGE", "AVG", "COUNT", "MIN", "MAX", "MEDIAN", "RANK", "LARGE", "SMALL",
  "ROUND", "ROUNDUP", "ROUNDDOWN", "ABS", "INT", "MOD", "SQRT", "POWER", "FLOOR", "CEILING",
  "IF", "AND", "OR", "NOT", "IFERROR", "ISBLANK", "ISNUMBER", "SUMIF", "COUNTIF", "AVERAGEIF",
  "VLOOKUP", "HLOOKUP", "INDEX", "MATCH", "TODAY", "NOW", "YEAR", "MONTH", "DAY", "DATE",
  "CONCATENATE", "CONCAT", "UPPER", "LOWER", "TRIM", "LEN", "LEFT", "RIGHT", "MID", "FIND", "SUBSTITUTE",
] as const;

export type Arg =
  | { kind: "range"; refs: string[]; a: string; b: string }
  | { kind: "ref"; ref: string; value: Value }
  | { kind: "value"; value: Value };

type Fn = (args: Arg[], ctx: EngineCtx) => Value;

const TABLE = new Map<string, Fn>();

export function isBuiltin(name: string): boolean {
  return TABLE.has(name);
}

export function callBuiltin(name: string, args: Arg[], ctx: EngineCtx): Value {
  return TABLE.get(name)!(args, ctx);
}

// ---------------------------------------------------------------- argument helpers

function single(a: Arg | undefined, ctx: EngineCtx): Value {
  if (!a) return E.VALUE;
  if (a.kind === "range") return a.refs.length === 1 ? ctx.value(a.refs[0]!) : E.VALUE;
  return a.value;
}

/** Whether an argument names one stored cell that is missing or empty. */
function namesEmptyCell(a: Arg | undefined, ctx: EngineCtx): boolean {
  if (!a) return false;
  if (a.kind === "ref") return ctx.isEmpty(a.ref);
  if (a.kind === "range") return a.refs.length === 1 && ctx.isEmpty(a.refs[0]!);
  return false;
}

/** A single argument as a number; the error it carries otherwise. */
function num(a: Arg | undefined, ctx: EngineCtx): number | ErrorValue {
  const v = single(a, ctx);
  if (isError(v)) return v;
  if (isClosure(v)) return E.VALUE;
  return toNumber(v);
}

/** A single argument as text; an empty cell given by reference is empty text. */
function text(a: Arg | undefined, ctx: EngineCtx): string | ErrorValue {
  if (namesEmptyCell(a, ctx)) return "";
  const v = single(a, ctx);
  if (isError(v)) return v;
  if (isClosure(v)) return E.VALUE;
  return toText(v);
}

/** Every value of the arguments, ranges expanded; `empty` marks cells stored empty. */
function* eachValue(args: Arg[], ctx: EngineCtx): Generator<{ v: Value; empty: boolean }> {
  for (const a of args) {
    if (a.kind === "range") for (const ref of a.refs) yield { v: ctx.value(ref), empty: ctx.isEmpty(ref) };
    else if (a.kind === "ref") yield { v: a.value, empty: ctx.isEmpty(a.ref) };
    else yield { v: a.value, empty: false };
  }
}

/** The numbers of the arguments: empty cells skipped, numbers and plain-number texts taken, the first error returned. */
function numbers(args: Arg[], ctx: EngineCtx): number[] | ErrorValue {
  const out: number[] = [];
  for (const { v, empty } of eachValue(args, ctx)) {
    if (empty) continue;
    if (isError(v)) return v;
    if (typeof v === "number") out.push(v);
    else if (typeof v === "string" && PLAIN_NUMBER.test(v.trim())) out.push(Number(v.trim()));
  }
  return out;
}

const withNumbers = (f: (xs: number[], args: Arg[], ctx: EngineCtx) => Value): Fn => (args, ctx) => {
  const xs = numbers(args, ctx);
  return isError(xs as Value) ? (xs as ErrorValue) : f(xs as number[], args, ctx);
};

const unary = (f: (x: number) => Value): Fn => (args, ctx) => {
  if (args.length !== 1) return E.VALUE;
  const x = num(args[0], ctx);
  return typeof x === "number" ? f(x) : x;
};

const binary = (f: (x: number, y: number) => Value): Fn => (args, ctx) => {
  if (args.length !== 2) return E.VALUE;
  const x = num(args[0], ctx);
  if (typeof x !== "number") return x;
  const y = num(args[1], ctx);
  if (typeof y !== "number") return y;
  return f(x, y);
};

// ---------------------------------------------------------------- maths

TABLE.set("SUM", (args, ctx) => {
  let sum = 0;
  for (const { v } of eachValue(args, ctx)) {
    if (isError(v)) return v;
    sum += toNumber(v);
  }
  return sum;
});
const average = withNumbers((xs) => (xs.length === 0 ? 0 : xs.reduce((s, x) => s + x, 0) / xs.length));
TABLE.set("AVERAGE", average);
TABLE.set("AVG", average);
TABLE.set("COUNT", withNumbers((xs) => xs.length));
TABLE.set("MIN", withNumbers((xs) => (xs.length === 0 ? 0 : xs.reduce((m, x) => (x < m ? x : m), Infinity))));
TABLE.set("MAX", withNumbers((xs) => (xs.length === 0 ? 0 : xs.reduce((m, x) => (x > m ? x : m), -Infinity))));
TABLE.set(
  "MEDIAN",
  withNumbers((xs) => {
    if (xs.length === 0) return E.VALUE;
    const s = [...xs].sort((a, b) => a - b);
    const mid = s.length >> 1;
    return s.length % 2 === 1 ? s[mid]! : (s[mid - 1]! + s[mid]!) / 2;
  }),
);

function kth(largest: boolean): Fn {
  return (args, ctx) => {
    if (args.length < 2) return E.VALUE;
    const xs = numbers([args[0]!], ctx);
    if (isError(xs as Value)) return xs as ErrorValue;
    const k = num(args[1], ctx);
    if (typeof k !== "number") return k;
    const list = xs as number[];
    const i = Math.trunc(k);
    if (i < 1 || i > list.length) return E.VALUE;
    const s = [...list].sort((a, b) => (largest ? b - a : a - b));
    return s[i - 1]!;
  };
}
TABLE.set("LARGE", kth(true));
TABLE.set("SMALL", kth(false));

TABLE.set("RANK", (args, ctx) => {
  if (args.length < 2) return E.VALUE;
  const x = num(args[0], ctx);
  if (typeof x !== "number") return x;
  const xs = numbers([args[1]!], ctx);
  if (isError(xs as Value)) return xs as ErrorValue;
  const list = xs as number[];
  if (list.length === 0) return E.NA;
  let ascending = false;
  if (args.length >= 3) {
    const o = num(args[2], ctx);
    if (typeof o !== "number") return o;
    ascending = o !== 0;
  }
  return 1 + list.filter((y) => (ascending ? y < x : y > x)).length;
});

// Scaling first steadies the binary noise of the product (1.005 × 100 is 100.49999…).
const scaled = (x: number, s: number) => Number((x * s).toPrecision(15));

function rounding(mode: "half" | "up" | "down"): Fn {
  return (args, ctx) => {
    if (args.length < 1 || args.length > 2) return E.VALUE;
    const x = num(args[0], ctx);
    if (typeof x !== "number") return x;
    let digits = 0;
    if (args.length === 2) {
      const d = num(args[1], ctx);
      if (typeof d !== "number") return d;
      digits = Math.trunc(d);
    }
    const s = Math.pow(10, digits);
    const v = scaled(x, s);
    const r = mode === "half" ? Math.round(v) : mode === "up" ? Math.sign(v) * Math.ceil(Math.abs(v)) : Math.trunc(v);
    return r / s;
  };
}
TABLE.set("ROUND", rounding("half"));
TABLE.set("ROUNDUP", rounding("up"));
TABLE.set("ROUNDDOWN", rounding("down"));
TABLE.set("ABS", unary(Math.abs));
TABLE.set("INT", unary(Math.floor));
TABLE.set("SQRT", unary((x) => (x < 0 ? E.VALUE : Math.sqrt(x))));
// The significance argument is accepted and ignored.
const firstOnly = (f: (x: number) => number): Fn => (args, ctx) => {
  if (args.length < 1 || args.length > 2) return E.VALUE;
  const x = num(args[0], ctx);
  return typeof x === "number" ? f(x) : x;
};
TABLE.set("FLOOR", firstOnly(Math.floor));
TABLE.set("CEILING", firstOnly(Math.ceil));
// The remainder takes the divisor's sign, as in every spreadsheet program: MOD(-3, 5) is 2.
TABLE.set("MOD", binary((a, b) => (b === 0 ? E.DIV0 : a - b * Math.floor(a / b))));
TABLE.set("POWER", binary((a, b) => Math.pow(a, b)));

// ---------------------------------------------------------------- logic

TABLE.set("AND", (args, ctx) => {
  for (const { v } of eachValue(args, ctx)) {
    if (isError(v)) return v;
    if (!toTruth(v)) return false;
  }
  return true;
});
TABLE.set("OR", (args, ctx) => {
  for (const { v } of eachValue(args, ctx)) {
    if (isError(v)) return v;
    if (toTruth(v)) return true;
  }
  return false;
});
TABLE.set("NOT", (args, ctx) => {
  if (args.length !== 1 || args[0]!.kind === "range") return E.ERR;
  const v = single(args[0], ctx);
  if (isError(v)) return v;
  if (isClosure(v)) return E.VALUE;
  return !toTruth(v);
});
TABLE.set("IFERROR", (args, ctx) => {
  if (args.length < 1 || args.length > 2) return E.VALUE;
  const v = single(args[0], ctx);
  if (isPending(v)) return v;
  if (!isError(v)) return v;
  return args.length === 2 ? single(args[1], ctx) : "";
});
TABLE.set("ISBLANK", (args, ctx) => {
  if (args.length !== 1) return E.VALUE;
  const a = args[0]!;
  if (a.kind === "ref" || (a.kind === "range" && a.refs.length === 1)) return namesEmptyCell(a, ctx);
  return single(a, ctx) === "";
});
TABLE.set("ISNUMBER", (args, ctx) => (args.length !== 1 ? E.VALUE : typeof single(args[0], ctx) === "number"));

// ---------------------------------------------------------------- criteria and lookups

const NUMERIC_OPERAND = /^-?\d/;

/** A value read as a number for criteria: numbers, and texts that are plain numbers. */
function criterionNumber(v: Value): number | null {
  if (typeof v === "number") return v;
  if (typeof v === "string" && PLAIN_NUMBER.test(v.trim())) return Number(v.trim());
  return null;
}

/** Whether a value matches a criterion text: an optional comparison operator, then an operand; no wildcards. */
export function matchesCriterion(v: Value, criterion: string): boolean {
  if (isError(v) || isClosure(v)) return false;
  const c = criterion.trim();
  const m = /^(<=|>=|<>|<|>|=)/.exec(c);
  if (m) {
    const op = m[1]!;
    const operand = c.slice(op.length).trim();
    const numeric = NUMERIC_OPERAND.test(operand);
    const x = criterionNumber(v);
    const y = Number.parseFloat(operand);
    if (op === "=" || op === "<>") {
      const eq = numeric ? x !== null && x === y : toText(v).toLowerCase() === operand.toLowerCase();
      return op === "=" ? eq : !eq;
    }
    if (!numeric || x === null) return false;
    return op === "<" ? x < y : op === "<=" ? x <= y : op === ">" ? x > y : x >= y;
  }
  if (NUMERIC_OPERAND.test(c) && typeof v === "number") return v === Number.parseFloat(c);
  return toText(v).toLowerCase() === c.toLowerCase();
}

function criterionText(a: Arg | undefined, ctx: EngineCtx): string | ErrorValue {
  const v = single(a, ctx);
  if (isError(v)) return v;
  if (isClosure(v)) return E.VALUE;
  return toText(v);
}

interface Rect {
  r0: number;
  c0: number;
  rows: number;
  cols: number;
}

function rectOf(a: Arg): Rect | null {
  if (a.kind === "ref") {
    const p = parseRef(a.ref);
    return p ? { r0: p.row, c0: p.col, rows: 1, cols: 1 } : null;
  }
  if (a.kind !== "range") return null;
  const p = parseRef(a.a);
  const q = parseRef(a.b);
  if (!p || !q) return null;
  const r0 = Math.min(p.row, q.row);
  const c0 = Math.min(p.col, q.col);
  return { r0, c0, rows: Math.abs(p.row - q.row) + 1, cols: Math.abs(p.col - q.col) + 1 };
}

function refAt(r: number, c: number): string {
  let n = c + 1;
  let letters = "";
  while (n > 0) {
    const rem = (n - 1) % 26;
    letters = String.fromCharCode(65 + rem) + letters;
    n = Math.floor((n - 1) / 26);
  }
  return `${letters}${r + 1}`;
}

function conditional(mode: "sum" | "count" | "average"): Fn {
  return (args, ctx) => {
    if (args.length < 2 || args.length > 3 || args[0]!.kind !== "range") return E.VALUE;
    const crit = criterionText(args[1], ctx);
    if (typeof crit !== "string") return crit;
    const rect = rectOf(args[0]!)!;
    const sumRect = args.length === 3 ? rectOf(args[2]!) : rect;
    if (!sumRect && args.length === 3) return E.VALUE;
    let count = 0;
    let sum = 0;
    for (let dr = 0; dr < rect.rows; dr++) {
      for (let dc = 0; dc < rect.cols; dc++) {
        const ref = refAt(rect.r0 + dr, rect.c0 + dc);
        if (ctx.isEmpty(ref)) continue;
        if (!matchesCriterion(ctx.value(ref), crit)) continue;
        const target = sumRect ? refAt(sumRect.r0 + dr, sumRect.c0 + dc) : ref;
        const v = ctx.value(target);
        if (isError(v)) continue;
        count++;
        sum += toNumber(v);
      }
    }
    if (mode === "count") return count;
    if (mode === "sum") return sum;
    return count === 0 ? E.DIV0 : sum / count;
  };
}
TABLE.set("SUMIF", conditional("sum"));
TABLE.set("COUNTIF", conditional("count"));
TABLE.set("AVERAGEIF", conditional("average"));

/** A lookup cell matches the sought value as a criterion, or equals it as text. */
function lookupMatch(cell: Value, sought: Value): boolean {
  if (isError(cell)) return false;
  const t = toText(sought);
  return matchesCriterion(cell, t) || toText(cell) === t;
}

function lookup(vertical: boolean): Fn {
  return (args, ctx) => {
    if (args.length < 3 || args[1]!.kind !== "range") return E.VALUE;
    const sought = single(args[0], ctx);
    if (isError(sought)) return sought;
    if (isClosure(sought)) return E.VALUE;
    const n = num(args[2], ctx);
    if (typeof n !== "number") return n;
    const rect = rectOf(args[1]!)!;
    const length = vertical ? rect.rows : rect.cols;
    for (let i = 0; i < length; i++) {
      const ref = vertical ? refAt(rect.r0 + i, rect.c0) : refAt(rect.r0, rect.c0 + i);
      if (ctx.isEmpty(ref) || !lookupMatch(ctx.value(ref), sought)) continue;
      const k = Math.trunc(n);
      if (k < 1 || k > (vertical ? rect.cols : rect.rows)) return E.VALUE;
      return ctx.value(vertical ? refAt(rect.r0 + i, rect.c0 + k - 1) : refAt(rect.r0 + k - 1, rect.c0 + i));
    }
    return E.NA;
  };
}
TABLE.set("VLOOKUP", lookup(true));
TABLE.set("HLOOKUP", lookup(false));

TABLE.set("MATCH", (args, ctx) => {
  if (args.length < 2 || args[1]!.kind !== "range") return E.VALUE;
  const sought = single(args[0], ctx);
  if (isError(sought)) return sought;
  if (isClosure(sought)) return E.VALUE;
  const refs = (args[1] as { refs: string[] }).refs;
  for (let i = 0; i < refs.length; i++) {
    if (!ctx.isEmpty(refs[i]!) && lookupMatch(ctx.value(refs[i]!), sought)) return i + 1;
  }
  return E.NA;
});

TABLE.set("INDEX", (args, ctx) => {
  if (args.length < 2 || args.length > 3) return E.VALUE;
  const rect = rectOf(args[0]!);
  if (!rect) return E.VALUE;
  const i = num(args[1], ctx);
  if (typeof i !== "number") return i;
  const row = Math.trunc(i);
  if (args.length === 3) {
    const j = num(args[2], ctx);
    if (typeof j !== "number") return j;
    const col = Math.trunc(j);
    if (row < 1 || row > rect.rows || col < 1 || col > rect.cols) return E.VALUE;
    return ctx.value(refAt(rect.r0 + row - 1, rect.c0 + col - 1));
  }
  if (rect.rows === 1) return row < 1 || row > rect.cols ? E.VALUE : ctx.value(refAt(rect.r0, rect.c0 + row - 1));
  return row < 1 || row > rect.rows ? E.VALUE : ctx.value(refAt(rect.r0 + row - 1, rect.c0));
});

// ---------------------------------------------------------------- dates

const pad2 = (n: number) => String(n).padStart(2, "0");
const localDate = (d: Date) => `${d.getFullYear()}-${pad2(d.getMonth() + 1)}-${pad2(d.getDate())}`;

TABLE.set("TODAY", (args, ctx) => (args.length > 0 ? E.VALUE : localDate(ctx.now())));
TABLE.set("NOW", (args, ctx) => {
  if (args.length > 0) return E.VALUE;
  const d = ctx.now();
  return `${localDate(d)} ${pad2(d.getHours())}:${pad2(d.getMinutes())}`;
});

const DATE_PREFIX = /^(\d{4})-(\d{1,2})-(\d{1,2})/;

/** Year, month and day from "YYYY-M-D…" text or from a serial (a number or numeric text). */
function dateParts(a: Arg | undefined, ctx: EngineCtx): { year: number; month: number; day: number } | ErrorValue {
  const v = single(a, ctx);
  if (isError(v)) return v;
  if (typeof v === "string") {
    const m = DATE_PREFIX.exec(v);
    if (m) return { year: Number(m[1]), month: Number(m[2]), day: Number(m[3]) };
    if (!PLAIN_NUMBER.test(v.trim())) return E.VALUE;
    return serialParts(Number(v.trim())) ?? E.VALUE;
  }
  if (typeof v === "number") return serialParts(v) ?? E.VALUE;
  return E.VALUE;
}

for (const [name, key] of [["YEAR", "year"], ["MONTH", "month"], ["DAY", "day"]] as const) {
  TABLE.set(name, (args, ctx) => {
    if (args.length !== 1) return E.VALUE;
    const p = dateParts(args[0], ctx);
    return isError(p as Value) ? (p as ErrorValue) : (p as Record<string, number>)[key]!;
  });
}

TABLE.set("DATE", (args, ctx) => {
  if (args.length !== 3) return E.VALUE;
  const parts: number[] = [];
  for (const a of args) {
    const x = num(a, ctx);
    if (typeof x !== "number") return x;
    parts.push(Math.trunc(x));
  }
  return `${parts[0]}-${pad2(parts[1]!)}-${pad2(parts[2]!)}`;
});

// ---------------------------------------------------------------- text

const concat: Fn = (args, ctx) => {
  let out = "";
  for (const { v, empty } of eachValue(args, ctx)) {
    if (empty || isError(v)) continue;
    out += toText(v);
  }
  return out;
};
TABLE.set("CONCATENATE", concat);
TABLE.set("CONCAT", concat);

const oneText = (f: (s: string) => string): Fn => (args, ctx) => {
  if (args.length !== 1 || args[0]!.kind === "range") return E.ERR;
  const s = text(args[0], ctx);
  return typeof s === "string" ? f(s) : s;
};
TABLE.set("UPPER", oneText((s) => s.toUpperCase()));
TABLE.set("LOWER", oneText((s) => s.toLowerCase()));
TABLE.set("TRIM", oneText((s) => s.trim()));
TABLE.set("LEN", (args, ctx) => {
  if (args.length !== 1) return E.VALUE;
  const s = text(args[0], ctx);
  return typeof s === "string" ? s.length : s;
});

function side(left: boolean): Fn {
  return (args, ctx) => {
    if (args.length < 1 || args.length > 2) return E.VALUE;
    const s = text(args[0], ctx);
    if (typeof s !== "string") return s;
    let n = 1;
    if (args.length === 2) {
      const x = num(args[1], ctx);
      if (typeof x !== "number") return x;
      n = Math.trunc(x);
    }
    if (n < 0) return E.VALUE;
    return left ? s.slice(0, n) : n === 0 ? "" : s.slice(-n);
  };
}
TABLE.set("LEFT", side(true));
TABLE.set("RIGHT", side(false));
TABLE.set("MID", (args, ctx) => {
  if (args.length !== 3) return E.VALUE;
  const s = text(args[0], ctx);
  if (typeof s !== "string") return s;
  const start = num(args[1], ctx);
  if (typeof start !== "number") return start;
  const n = num(args[2], ctx);
  if (typeof n !== "number") return n;
  if (start < 1 || n < 0) return E.VALUE;
  const from = Math.trunc(start) - 1;
  return s.slice(from, from + Math.trunc(n));
});
TABLE.set("FIND", (args, ctx) => {
  if (args.length < 2 || args.length > 3) return E.VALUE;
  const needle = text(args[0], ctx);
  if (typeof needle !== "string") return needle;
  const hay = text(args[1], ctx);
  if (typeof hay !== "string") return hay;
  let start = 1;
  if (args.length === 3) {
    const x = num(args[2], ctx);
    if (typeof x !== "number") return x;
    start = Math.trunc(x);
  }
  if (start < 1) return E.VALUE;
  const i = hay.indexOf(needle, start - 1);
  return i < 0 ? E.VALUE : i + 1;
});
TABLE.set("SUBSTITUTE", (args, ctx) => {
  if (args.length < 3 || args.length > 4) return E.VALUE;
  const parts: string[] = [];
  for (const a of args.slice(0, 3)) {
    const s = text(a, ctx);
    if (typeof s !== "string") return s;
    parts.push(s);
  }
  const [s, from, to] = parts as [string, string, string];
  return from === "" ? s : s.split(from).join(to);
});

// IF is a special form of the engine; its table entry only keeps the name known.
TABLE.set("IF", () => E.ERR);
