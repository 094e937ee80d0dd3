// Values of the formula language and their conversions.

import { dateToSerial, serialToDate, MAX_DATE_SERIAL } from "../formatCode";
import type { Token } from "./tokens";

export type ErrorCode = "#CYCLE" | "#DIV/0" | "#NAME?" | "#VALUE!" | "#N/A" | "#REF!" | "#ERR";

/** The seven error texts a cell can show. */
export const ERROR_STRINGS: ReadonlySet<string> = new Set<ErrorCode>(["#CYCLE", "#DIV/0", "#NAME?", "#VALUE!", "#N/A", "#REF!", "#ERR"]);

/** What a cell shows while a script function's result has not arrived. */
export const PENDING_DISPLAY = "…";

export function isErrorString(text: string): boolean {
  return ERROR_STRINGS.has(text);
}

export interface ErrorValue {
  readonly kind: "error";
  readonly code: ErrorCode | typeof PENDING_DISPLAY;
  /** Set when the operation budget ran out: shown as "#CYCLE", never memoised. */
  readonly budget?: true;
}

export type Env = ReadonlyMap<string, Value> | null;

export interface Closure {
  readonly __closure: true;
  readonly params: readonly string[];
  readonly body: readonly Token[];
  readonly env: Env;
}

export type Value = number | string | boolean | ErrorValue | Closure;

const err = (code: ErrorValue["code"]): ErrorValue => Object.freeze({ kind: "error", code });

export const E = {
  CYCLE: err("#CYCLE"),
  DIV0: err("#DIV/0"),
  NAME: err("#NAME?"),
  VALUE: err("#VALUE!"),
  NA: err("#N/A"),
  REF: err("#REF!"),
  ERR: err("#ERR"),
  PENDING: err(PENDING_DISPLAY),
  BUDGET: Object.freeze({ kind: "error", code: "#CYCLE", budget: true }) as ErrorValue,
} as const;

export const isError = (v: Value): v is ErrorValue => typeof v === "object" && (v as ErrorValue).kind === "error";
export const isClosure = (v: Value): v is Closure => typeof v === "object" && (v as Closure).__closure === true;
export const isPending = (v: Value): boolean => isError(v) && v.code === PENDING_DISPLAY;

/** A cell's plain text that reads as a number: an optional "-", digits and an optional fraction. */
export const PLAIN_NUMBER = /^-?\d+(?:\.\d+)?$/;
const NUMERIC_PREFIX = /^\s*[+-]?(?:\d+(?:\.\d*)?|\.\d+)(?:[eE][+-]?\d+)?/;
const ISO_DATE = /^(\d{4})-(\d{2})-(\d{2})(?: (\d{2}):(\d{2})(?::(\d{2}))?)?$/;

/** The serial of a whole ISO date text ("YYYY-MM-DD", optionally " HH:MM" or " HH:MM:SS"); null otherwise. */
export function isoDateSerial(text: string): number | null {
  const m = ISO_DATE.exec(text);
  if (!m) return null;
  const [y, mo, d] = [Number(m[1]), Number(m[2]), Number(m[3])];
  if (mo < 1 || mo > 12 || d < 1 || d > 31) return null;
  let serial = dateToSerial(y, mo, d);
  if (m[4] !== undefined) {
    const h = Number(m[4]);
    const mi = Number(m[5]);
    const s = m[6] === undefined ? 0 : Number(m[6]);
    if (h > 23 || mi > 59 || s > 59) return null;
    serial += (h * 3600 + mi * 60 + s) / 86_400;
  }
  return serial;
}

export function textToNumber(text: string): number {
  const serial = text.length >= 10 && text.length <= 19 ? isoDateSerial(text) : null;
  if (serial !== null) return serial;
  const m = NUMERIC_PREFIX.exec(text);
  return m ? Number(m[0]) : 0;
}

export function toNumber(v: Value): number {
  if (typeof v === "number") return v;
  if (typeof v === "string") return textToNumber(v);
  return v === true ? 1 : 0;
}

/** Numbers in their shortest decimal form, booleans as TRUE/FALSE, errors as their text. */
export function toText(v: Value): string {
  if (typeof v === "string") return v;
  if (typeof v === "number") return String(v);
  if (typeof v === "boolean") return v ? "TRUE" : "FALSE";
  if (isError(v)) return v.code;
  return "#VALUE!";
}

export function toTruth(v: Value): boolean {
  if (typeof v === "boolean") return v;
  if (typeof v === "number") return v !== 0;
  if (typeof v === "string") return v !== "" && v.toLowerCase() !== "false";
  return false;
}

/** The text a result shows: numbers rounded to 10 places in their shortest form, non-finite numbers "#ERR". */
export function shownText(v: Value): string {
  if (typeof v === "number") {
    if (!Number.isFinite(v)) return "#ERR";
    const rounded = Math.abs(v) < 1e21 ? Number(v.toFixed(10)) : v;
    return String(rounded === 0 ? 0 : rounded);
  }
  if (isClosure(v)) return "#VALUE!";
  return toText(v);
}

/** Year, month and day of a serial day count (the 1900 system with its leap day). */
export function serialParts(serial: number): { year: number; month: number; day: number } | null {
  if (!(serial >= 0 && serial <= MAX_DATE_SERIAL)) return null;
  const p = serialToDate(Math.floor(serial));
  return { year: p.year, month: p.month, day: p.day };
}
