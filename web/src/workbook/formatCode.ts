// Spreadsheet number-format codes (the SpreadsheetML code language) within
// the limits this editor supports, date serials, and typed-date input.
// A code outside those limits is unrenderable and the cell shows its raw text.

const COLOR_NAMES: Readonly<Record<string, string>> = {
  black: "#000000",
  blue: "#0000ff",
  cyan: "#00ffff",
  green: "#00b050",
  magenta: "#ff00ff",
  red: "#ff0000",
  white: "#ffffff",
  yellow: "#ffff00",
};

const MONTHS = ["January", "February", "March", "April", "May", "June", "July", "August", "September", "October", "November", "December"];
const DAYS = ["Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"];

/** The largest serial a date code shows (9999-12-31). */
export const MAX_DATE_SERIAL = 2_958_465;
/** Serials of the 1904 date system are this many days smaller. */
export const DATE_1904_OFFSET = 1_462;

type DateTok = "yyyy" | "yy" | "m" | "mm" | "mmm" | "mmmm" | "mmmmm" | "d" | "dd" | "ddd" | "dddd" | "h" | "hh" | "s" | "ss";

type Token =
  | { t: "lit"; s: string }
  | { t: "digit"; ch: "0" | "#" | "?" }
  | { t: "dot" }
  | { t: "comma" }
  | { t: "pct" }
  | { t: "at" }
  | { t: "exp"; s: string }
  | { t: "slash" }
  | { t: "date"; tok: DateTok }
  | { t: "ampm"; s: string }
  | { t: "elapsed"; unit: "h" | "m" | "s"; width: number };

interface Condition {
  op: "<" | "<=" | ">" | ">=" | "=" | "<>";
  value: number;
}

interface Section {
  tokens: Token[];
  color?: string;
  cond?: Condition;
  hasDate: boolean;
  hasText: boolean;
  hasExp: boolean;
  hasDigit: boolean;
}

export interface FormattedText {
  text: string;
  /** A colour the chosen section asked for. */
  color?: string;
}

const LITERAL_CHARS = new Set([..." $-+/():!^&'~{}<>="]);

function splitSections(code: string): string[] | null {
  const out: string[] = [];
  let cur = "";
  for (let i = 0; i < code.length; i++) {
    const ch = code[i]!;
    if (ch === '"') {
      const end = code.indexOf('"', i + 1);
      if (end < 0) return null;
      cur += code.slice(i, end + 1);
      i = end;
    } else if (ch === "\\" || ch === "_" || ch === "*") {
      if (i + 1 >= code.length) return null;
      cur += code.slice(i, i + 2);
      i++;
    } else if (ch === "[") {
      const end = code.indexOf("]", i + 1);
      if (end < 0) return null;
      cur += code.slice(i, end + 1);
      i = end;
    } else if (ch === ";") {
      out.push(cur);
      cur = "";
    } else cur += ch;
  }
  out.push(cur);
  return out;
}

function runOf(s: string, i: number, ch: string): number {
  let j = i;
  while (j < s.length && s[j]!.toLowerCase() === ch) j++;
  return j - i;
}

function parseSection(src: string): Section | null {
  const tokens: Token[] = [];
  const section: Section = { tokens, hasDate: false, hasText: false, hasExp: false, hasDigit: false };
  let i = 0;
  while (i < src.length) {
    const ch = src[i]!;
    const lower = ch.toLowerCase();
    if (ch === '"') {
      const end = src.indexOf('"', i + 1);
      tokens.push({ t: "lit", s: src.slice(i + 1, end) });
      i = end + 1;
    } else if (ch === "\\") {
      tokens.push({ t: "lit", s: src[i + 1]! });
      i += 2;
    } else if (ch === "_") {
      tokens.push({ t: "lit", s: " " });
      i += 2;
    } else if (ch === "*") {
      i += 2;
    } else if (ch === "[") {
      const end = src.indexOf("]", i);
      const inner = src.slice(i + 1, end);
      i = end + 1;
      const elapsed = /^(h+|m+|s+)$/i.exec(inner);
      if (elapsed) {
        const unit = inner[0]!.toLowerCase() as "h" | "m" | "s";
        if (inner.length > 2) return null;
        tokens.push({ t: "elapsed", unit, width: inner.length });
        section.hasDate = true;
        continue;
      }
      const color = COLOR_NAMES[inner.toLowerCase()];
      if (color !== undefined) {
        section.color = color;
        continue;
      }
      const cond = /^(<=|>=|<>|<|>|=)\s*(-?(?:\d+(?:\.\d*)?|\.\d+))$/.exec(inner);
      if (cond) {
        section.cond = { op: cond[1] as Condition["op"], value: Number(cond[2]) };
        continue;
      }
      const currency = /^\$([^-]*)(?:-[0-9A-Za-z]*)?$/.exec(inner);
      if (currency) {
        if (currency[1]) tokens.push({ t: "lit", s: currency[1] });
        continue;
      }
      return null;
    } else if (ch === "0" || ch === "#" || ch === "?") {
      tokens.push({ t: "digit", ch });
      section.hasDigit = true;
      i++;
    } else if (ch >= "1" && ch <= "9") {
      tokens.push({ t: "lit", s: ch });
      i++;
    } else if (ch === ".") {
      tokens.push({ t: "dot" });
      i++;
    } else if (ch === ",") {
      tokens.push({ t: "comma" });
      i++;
    } else if (ch === "%") {
      tokens.push({ t: "pct" });
      i++;
    } else if (ch === "@") {
      tokens.push({ t: "at" });
      section.hasText = true;
      i++;
    } else if (lower === "e" && (src[i + 1] === "+" || src[i + 1] === "-")) {
      tokens.push({ t: "exp", s: src.slice(i, i + 2) });
      section.hasExp = true;
      i += 2;
    } else if (src.slice(i, i + 5).toLowerCase() === "am/pm") {
      tokens.push({ t: "ampm", s: src.slice(i, i + 5) });
      section.hasDate = true;
      i += 5;
    } else if (src.slice(i, i + 3).toLowerCase() === "a/p") {
      tokens.push({ t: "ampm", s: src.slice(i, i + 3) });
      section.hasDate = true;
      i += 3;
    } else if (lower === "y" || lower === "m" || lower === "d" || lower === "h" || lower === "s") {
      const n = runOf(src, i, lower);
      let tok: DateTok;
      if (lower === "y") tok = n <= 2 ? "yy" : "yyyy";
      else if (lower === "m") tok = (["m", "mm", "mmm", "mmmm", "mmmmm"] as const)[Math.min(n, 5) - 1]!;
      else if (lower === "d") tok = (["d", "dd", "ddd", "dddd"] as const)[Math.min(n, 4) - 1]!;
      else if (lower === "h") tok = n === 1 ? "h" : "hh";
      else tok = n === 1 ? "s" : "ss";
      tokens.push({ t: "date", tok });
      section.hasDate = true;
      i += n;
    } else if (ch === "/") {
      tokens.push({ t: "slash" });
      i++;
    } else if (LITERAL_CHARS.has(ch)) {
      tokens.push({ t: "lit", s: ch });
      i++;
    } else return null;
  }
  if (section.hasDate && (section.hasText || section.hasExp)) return null;
  return section;
}

const parsedCodes = new Map<string, Section[] | null>();

function parseCode(code: string): Section[] | null {
  const cached = parsedCodes.get(code);
  if (cached !== undefined) return cached;
  let result: Section[] | null = null;
  if (code.trim().toLowerCase() !== "general" && code !== "") {
    const parts = splitSections(code);
    if (parts && parts.length <= 4) {
      const sections = parts.map(parseSection);
      if (sections.every((s): s is Section => s !== null) && sections.some((s) => s.hasDigit || s.hasDate || s.hasText)) {
        result = sections;
      }
    }
  }
  if (parsedCodes.size > 500) parsedCodes.clear();
  parsedCodes.set(code, result);
  return result;
}

/** Whether a code is within the renderer's limits. */

function holds(c: Condition, v: number): boolean {
  switch (c.op) {
    case "<":
      return v < c.value;
    case "<=":
      return v <= c.value;
    case ">":
      return v > c.value;
    case ">=":
      return v >= c.value;
    case "=":
      return v === c.value;
    case "<>":
      return v !== c.value;
  }
}

const NUMERIC = /^\s*[+-]?(?:\d+(?:\.\d*)?|\.\d+)(?:[eE][+-]?\d+)?\s*$/;

/**
 * Renders a value through a format code. Null when the code is outside the
 * renderer's limits (the caller shows the raw text).
 */
export function renderFormatCode(value: string, code: string): FormattedText | null {
  const sections = parseCode(code);
  if (!sections) return null;
  if (!NUMERIC.test(value)) {
    const textSection = sections.find((s) => s.hasText);
    if (!textSection) return { text: value };
    let out = "";
    for (const tok of textSection.tokens) {
      if (tok.t === "at") out += value;
      else if (tok.t === "lit") out += tok.s;
    }
    return withColor(out, textSection.color);
  }
  const v = Number(value);
  let section: Section;
  let dropSign = false;
  if (sections.some((s) => s.cond)) {
    section = sections.find((s) => !s.cond || holds(s.cond, v)) ?? sections[sections.length - 1]!;
    // A negative value shown by a later section, or by a section meant for negatives
    // ("[<0]", "[<=0]"), takes that section's own sign, as with plain sections.
    const forNegatives = section.cond !== undefined && (section.cond.op === "<" || section.cond.op === "<=") && section.cond.value === 0;
    dropSign = v < 0 && (section !== sections[0] || forNegatives);
  } else {
    const numeric = sections.filter((s) => !s.hasText);
    if (numeric.length === 0) return { text: value };
    if (numeric.length >= 3 && v === 0) section = numeric[2]!;
    else if (numeric.length >= 2 && v < 0) {
      section = numeric[1]!;
      dropSign = true;
    } else section = numeric[0]!;
  }
  const text = section.hasDate ? renderDate(v, section) : renderNumber(dropSign ? Math.abs(v) : v, section);
  return withColor(text, section.color);
}

function withColor(text: string, color: string | undefined): FormattedText {
  return color === undefined ? { text } : { text, color };
}

// ---------------------------------------------------------------- numbers

/** |x| rounded half away from zero to k decimals, as integer and decimal digit texts. */
function fixedDigits(x: number, k: number): { int: string; dec: string } {
  const abs = Math.abs(x);
  let text: string;
  const plain = String(abs);
  if (abs < 1e15 && !plain.includes("e")) {
    const scaled = Math.round(Number(`${plain}e${k}`));
    const digits = String(scaled).padStart(k + 1, "0");
    text = k > 0 ? `${digits.slice(0, -k)}.${digits.slice(-k)}` : digits;
  } else if (abs >= 1e15) {
    // Beyond 2^53 every double is a whole number; print all its digits, never an exponent.
    text = BigInt(Math.round(abs)).toString() + (k > 0 ? "." + "0".repeat(k) : "");
  } else text = abs.toFixed(Math.min(k, 100));
  const [int, dec = ""] = text.split(".");
  return { int: int!, dec };
}

function fillInteger(tokens: Token[], digits: string, grouping: boolean): string {
  // Walk right to left: each placeholder takes the next digit; the leftmost takes the rest.
  const placeholders = tokens.filter((t) => t.t === "digit").length;
  let di = digits.length;
  let seen = 0;
  let emitted = 0;
  const out: string[] = [];
  const emitDigit = (d: string) => {
    if (grouping && emitted > 0 && emitted % 3 === 0) out.push(",");
    out.push(d);
    emitted++;
  };
  for (let i = tokens.length - 1; i >= 0; i--) {
    const tok = tokens[i]!;
    if (tok.t === "digit") {
      seen++;
      if (seen === placeholders) {
        if (di > 0) while (di > 0) emitDigit(digits[--di]!);
        else if (tok.ch === "0") emitDigit("0");
        else if (tok.ch === "?") out.push(" ");
      } else if (di > 0) emitDigit(digits[--di]!);
      else if (tok.ch === "0") emitDigit("0");
      else if (tok.ch === "?") out.push(" ");
    } else if (tok.t === "lit") out.push(tok.s);
    else if (tok.t === "pct") out.push("%");
    else if (tok.t === "comma" && !grouping) out.push(",");
  }
  if (placeholders === 0) while (di > 0) emitDigit(digits[--di]!);
  return out.reverse().join("");
}

function fillDecimals(tokens: Token[], digits: string): string {
  const places = tokens.filter((t) => t.t === "digit") as { t: "digit"; ch: string }[];
  const chars = [...digits];
  for (let i = places.length - 1; i >= 0; i--) {
    if (chars[i] !== "0" || places[i]!.ch === "0") break;
    chars[i] = places[i]!.ch === "?" ? " " : "";
  }
  let di = 0;
  let out = "";
  for (const tok of tokens) {
    if (tok.t === "digit") out += chars[di++] ?? "";
    else if (tok.t === "lit") out += tok.s;
    else if (tok.t === "pct") out += "%";
  }
  return out;
}

function renderNumber(v: number, section: Section): string {
  const tokens = [...section.tokens];
  let x = v;
  for (const tok of tokens) if (tok.t === "pct") x *= 100;

  // Commas after the last digit placeholder scale by 1,000; a comma between placeholders groups.
  const expAt = tokens.findIndex((t) => t.t === "exp");
  const mantissaEnd = expAt < 0 ? tokens.length : expAt;
  let lastDigit = -1;
  let firstDigit = -1;
  for (let i = 0; i < mantissaEnd; i++) {
    if (tokens[i]!.t === "digit") {
      if (firstDigit < 0) firstDigit = i;
      lastDigit = i;
    }
  }
  let grouping = false;
  for (let i = 0; i < mantissaEnd; i++) {
    if (tokens[i]!.t !== "comma") continue;
    if (i > firstDigit && i < lastDigit && firstDigit >= 0) {
      grouping = true;
      tokens[i] = { t: "lit", s: "" };
    } else if (i > lastDigit && lastDigit >= 0 && tokens.slice(lastDigit + 1, i).every((t) => t.t === "comma" || (t.t === "lit" && t.s === ""))) {
      x /= 1000;
      tokens[i] = { t: "lit", s: "" };
    } else tokens[i] = { t: "lit", s: "," };
  }

  const negative = x < 0;
  const slashAt = tokens.findIndex(
    (t, i) => t.t === "slash" && tokens[i - 1]?.t === "digit" && (tokens[i + 1]?.t === "digit" || (tokens[i + 1]?.t === "lit" && /^[1-9]$/.test((tokens[i + 1] as { s: string }).s))),
  );
  let body: string;
  if (slashAt >= 0) body = renderFraction(Math.abs(x), tokens, slashAt, grouping);
  else if (expAt >= 0) body = renderExponent(Math.abs(x), tokens, expAt, grouping);
  else {
    const dotAt = tokens.findIndex((t) => t.t === "dot");
    const intToks = dotAt < 0 ? tokens : tokens.slice(0, dotAt);
    const decToks = dotAt < 0 ? [] : tokens.slice(dotAt + 1);
    const k = decToks.filter((t) => t.t === "digit").length;
    const { int, dec } = fixedDigits(x, k);
    const intDigits = int === "0" ? "" : int;
    body = fillInteger(intToks, intDigits, grouping) + (dotAt < 0 ? "" : "." + fillDecimals(decToks, dec));
    if (negative && /[1-9]/.test(int + dec)) return "-" + body;
    return body;
  }
  return negative && x !== 0 ? "-" + body : body;
}

function renderExponent(x: number, tokens: Token[], expAt: number, grouping: boolean): string {
  const mant = tokens.slice(0, expAt);
  const expToks = tokens.slice(expAt + 1);
  const expTok = tokens[expAt] as { t: "exp"; s: string };
  const dotAt = mant.findIndex((t) => t.t === "dot");
  const intToks = dotAt < 0 ? mant : mant.slice(0, dotAt);
  const decToks = dotAt < 0 ? [] : mant.slice(dotAt + 1);
  const nInt = Math.max(1, intToks.filter((t) => t.t === "digit").length);
  const k = decToks.filter((t) => t.t === "digit").length;
  let e = 0;
  if (x !== 0) {
    e = Math.floor(Math.log10(x));
    // Engineering steps when the integer part has more than one placeholder.
    e = nInt > 1 ? Math.floor(e / nInt) * nInt : e;
  }
  let m = x / Math.pow(10, e);
  let parts = fixedDigits(m, k);
  if (x !== 0 && parts.int.length > (nInt > 1 ? nInt : 1)) {
    e += nInt > 1 ? nInt : 1;
    m = x / Math.pow(10, e);
    parts = fixedDigits(m, k);
  }
  const mantissa = fillInteger(intToks, parts.int === "0" ? "" : parts.int, grouping) + (dotAt < 0 ? "" : "." + fillDecimals(decToks, parts.dec));
  const expDigits = String(Math.abs(e));
  const sign = e < 0 ? "-" : expTok.s[1] === "+" ? "+" : "";
  const expText = fillInteger(expToks, expDigits === "0" ? "" : expDigits, false);
  return `${mantissa}${expTok.s[0]}${sign}${expText}`;
}

/** The closest fraction p/q to x in [0, 1) with q ≤ maxDen, by continued fractions. */
export function closestFraction(x: number, maxDen: number): [number, number] {
  let [p0, q0, p1, q1] = [0, 1, 1, 0];
  let rest = x;
  for (let step = 0; step < 64; step++) {
    const a = Math.floor(rest);
    const p2 = a * p1 + p0;
    const q2 = a * q1 + q0;
    if (q2 > maxDen) {
      // The best semiconvergent below the bound may beat the last convergent.
      const t = Math.floor((maxDen - q0) / q1);
      const ps = t * p1 + p0;
      const qs = t * q1 + q0;
      if (q1 === 0) return [ps, qs];
      return Math.abs(x - ps / qs) < Math.abs(x - p1 / q1) ? [ps, qs] : [p1, q1];
    }
    [p0, q0, p1, q1] = [p1, q1, p2, q2];
    const frac = rest - a;
    if (frac < 1e-12) break;
    rest = 1 / frac;
  }
  return [p1, q1];
}

function renderFraction(x: number, tokens: Token[], slashAt: number, grouping: boolean): string {
  let numStart = slashAt;
  while (numStart > 0 && tokens[numStart - 1]!.t === "digit") numStart--;
  // A denominator that starts with a literal digit is literal as a whole ("?/100").
  const litDigit = (t: Token | undefined) => t?.t === "lit" && /^\d$/.test(t.s);
  const literalDen = litDigit(tokens[slashAt + 1]);
  let denEnd = slashAt + 1;
  while (denEnd < tokens.length && (literalDen ? litDigit(tokens[denEnd]) || (tokens[denEnd] as { ch?: string }).ch === "0" : tokens[denEnd]!.t === "digit")) denEnd++;
  const intToks = tokens.slice(0, numStart);
  const numToks = tokens.slice(numStart, slashAt);
  const denToks = tokens.slice(slashAt + 1, denEnd);
  const tail = tokens.slice(denEnd);
  const hasInt = intToks.some((t) => t.t === "digit");
  let whole = hasInt ? Math.floor(x) : 0;
  const frac = hasInt ? x - whole : x;
  let num: number;
  let den: number;
  if (literalDen) {
    den = Number(denToks.map((t) => (t.t === "lit" ? t.s : "0")).join(""));
    num = Math.round(frac * den);
  } else {
    const maxDen = Math.pow(10, denToks.length) - 1;
    const whole2 = Math.floor(frac);
    [num, den] = closestFraction(frac - whole2, maxDen);
    num += whole2 * den;
  }
  if (hasInt && num >= den) {
    whole += Math.floor(num / den);
    num %= den;
  }
  const intText = hasInt ? fillInteger(intToks, whole === 0 ? "" : String(whole), grouping) : "";
  const tailText = tail.map((t) => (t.t === "lit" ? t.s : t.t === "pct" ? "%" : "")).join("");
  if (hasInt && num === 0) {
    const width = numToks.length + 1 + denToks.length;
    // A whole zero still shows its digit here: "0" and then the blank fraction.
    const shownInt = whole === 0 ? fillInteger(intToks, "0", grouping) : intText;
    return `${shownInt}${" ".repeat(width)}${tailText}`;
  }
  const numText = fillInteger(numToks, String(num), false);
  let denText = String(den);
  if (!literalDen) {
    const pad = denToks.length - denText.length;
    if (pad > 0) {
      const padCh = (denToks[denToks.length - 1] as { ch: string }).ch;
      denText += padCh === "?" ? " ".repeat(pad) : padCh === "0" ? "" : "";
      if (padCh === "0") denText = denText.padStart(denToks.length, "0");
    }
  }
  return `${intText}${numText}/${denText}${tailText}`;
}

// ---------------------------------------------------------------- dates

export interface DateParts {
  year: number;
  month: number; // 1..12
  day: number; // 0..31 (0 only for serial 0)
  weekday: number; // 0 = Sunday
}

/** The calendar date of a whole serial day, with serial 60 as 29 February 1900 and serial 0 as "January 0". */
export function serialToDate(days: number): DateParts {
  const weekday = (((days + 6) % 7) + 7) % 7;
  if (days === 0) return { year: 1900, month: 1, day: 0, weekday };
  if (days === 60) return { year: 1900, month: 2, day: 29, weekday };
  const shifted = days < 60 ? days + 1 : days;
  const d = new Date(Date.UTC(1899, 11, 30) + shifted * 86_400_000);
  return { year: d.getUTCFullYear(), month: d.getUTCMonth() + 1, day: d.getUTCDate(), weekday };
}

/** The serial of a calendar date (days from 1899-12-30, one less before 1 March 1900). */
export function dateToSerial(year: number, month: number, day: number): number {
  const days = Math.round((Date.UTC(year, month - 1, day) - Date.UTC(1899, 11, 30)) / 86_400_000);
  return days < 61 ? days - 1 : days;
}

const pad2 = (n: number) => String(n).padStart(2, "0");

function renderDate(v: number, section: Section): string {
  if (!(v >= 0 && v <= MAX_DATE_SERIAL)) return "########";
  const toks = section.tokens;
  // Sub-second digits follow the seconds: "ss.0" prints tenths.
  let subDigits = 0;
  for (let i = 0; i < toks.length; i++) {
    if (toks[i]!.t === "dot" && toks[i + 1]?.t === "digit") {
      let j = i + 1;
      while (toks[j]?.t === "digit") j++;
      subDigits = Math.min(3, Math.max(subDigits, j - i - 1));
    }
  }
  const perDay = 86_400 * Math.pow(10, subDigits);
  const ticks = Math.round(v * perDay);
  const days = Math.floor(ticks / perDay);
  const dayTicks = ticks - days * perDay;
  const secsOfDay = Math.floor(dayTicks / Math.pow(10, subDigits));
  const sub = dayTicks - secsOfDay * Math.pow(10, subDigits);
  const totalSecs = Math.floor(ticks / Math.pow(10, subDigits));
  const date = serialToDate(days);
  const hour = Math.floor(secsOfDay / 3600);
  const minute = Math.floor((secsOfDay % 3600) / 60);
  const second = secsOfDay % 60;
  const twelve = toks.some((t) => t.t === "ampm");

  // "m" is a minute when the nearest date token before it is an hour or the next one a second.
  const isMinute = (i: number): boolean => {
    for (let j = i - 1; j >= 0; j--) {
      const t = toks[j]!;
      if (t.t === "date" || t.t === "elapsed") {
        if ((t.t === "date" && (t.tok === "h" || t.tok === "hh")) || (t.t === "elapsed" && t.unit === "h")) return true;
        break;
      }
    }
    for (let j = i + 1; j < toks.length; j++) {
      const t = toks[j]!;
      if (t.t === "date" || t.t === "elapsed") return (t.t === "date" && (t.tok === "s" || t.tok === "ss")) || (t.t === "elapsed" && t.unit === "s");
    }
    return false;
  };

  let out = "";
  let subUsed = false;
  for (let i = 0; i < toks.length; i++) {
    const tok = toks[i]!;
    switch (tok.t) {
      case "lit":
        out += tok.s;
        break;
      case "slash":
        out += "/";
        break;
      case "comma":
        out += ",";
        break;
      case "pct":
        out += "%";
        break;
      case "dot":
        if (toks[i + 1]?.t === "digit" && !subUsed) {
          let j = i + 1;
          while (toks[j]?.t === "digit") j++;
          const n = Math.min(3, j - i - 1);
          out += "." + String(sub).padStart(subDigits, "0").slice(0, n);
          subUsed = true;
          i = j - 1;
        } else out += ".";
        break;
      case "digit":
        out += tok.ch === "0" ? "0" : "";
        break;
      case "ampm": {
        const pm = hour >= 12;
        const lowerCase = tok.s[0] === tok.s[0]!.toLowerCase();
        const text = tok.s.length === 5 ? (pm ? "PM" : "AM") : pm ? "P" : "A";
        out += lowerCase ? text.toLowerCase() : text;
        break;
      }
      case "elapsed": {
        const n = tok.unit === "h" ? Math.floor(totalSecs / 3600) : tok.unit === "m" ? Math.floor(totalSecs / 60) : totalSecs;
        out += tok.width === 2 ? String(n).padStart(2, "0") : String(n);
        break;
      }
      case "date":
        switch (tok.tok) {
          case "yyyy":
            out += String(date.year).padStart(4, "0");
            break;
          case "yy":
            out += pad2(date.year % 100);
            break;
          case "m":
            out += isMinute(i) ? String(minute) : String(date.month);
            break;
          case "mm":
            out += isMinute(i) ? pad2(minute) : pad2(date.month);
            break;
          case "mmm":
            out += MONTHS[date.month - 1]!.slice(0, 3);
            break;
          case "mmmm":
            out += MONTHS[date.month - 1]!;
            break;
          case "mmmmm":
            out += MONTHS[date.month - 1]![0];
            break;
          case "d":
            out += String(date.day);
            break;
          case "dd":
            out += pad2(date.day);
            break;
          case "ddd":
            out += DAYS[date.weekday]!.slice(0, 3);
            break;
          case "dddd":
            out += DAYS[date.weekday]!;
            break;
          case "h":
          case "hh": {
            const h = twelve ? hour % 12 || 12 : hour;
            out += tok.tok === "hh" ? pad2(h) : String(h);
            break;
          }
          case "s":
            out += String(second);
            break;
          case "ss":
            out += pad2(second);
            break;
        }
        break;
      default:
        break;
    }
  }
  return out;
}

// ---------------------------------------------------------------- typed dates

const MONTH_LOWER = MONTHS.map((m) => m.toLowerCase());

function monthByName(name: string): number {
  const lower = name.toLowerCase();
  if (lower.length < 3) return 0;
  const i = MONTH_LOWER.findIndex((m) => m.startsWith(lower));
  return i + 1;
}

const TIME = String.raw`(?:\s+(\d{1,2}):(\d{2})(?::(\d{2}))?)?`;
const FORMS: readonly [RegExp, (m: RegExpExecArray) => [number, number, number]][] = [
  [new RegExp(String.raw`^(\d{4})-(\d{1,2})-(\d{1,2})${TIME}$`), (m) => [Number(m[1]), Number(m[2]), Number(m[3])]],
  [new RegExp(String.raw`^(\d{1,2})/(\d{1,2})/(\d{4})${TIME}$`), (m) => [Number(m[3]), Number(m[1]), Number(m[2])]],
  [new RegExp(String.raw`^(\d{1,2})/(\d{1,2})/(\d{2})${TIME}$`), (m) => [2000 + Number(m[3]), Number(m[1]), Number(m[2])]],
  [new RegExp(String.raw`^(\d{1,2})-([A-Za-z]+)-(\d{4})${TIME}$`), (m) => [Number(m[3]), monthByName(m[2]!), Number(m[1])]],
  [new RegExp(String.raw`^(\d{1,2})-([A-Za-z]+)-(\d{2})${TIME}$`), (m) => [2000 + Number(m[3]), monthByName(m[2]!), Number(m[1])]],
];

/**
 * The serial of a typed date ("2023-03-15", "3/15/2023", "3/15/23", "15-Mar-2023",
 * "15-mar-23", each with an optional " H:MM" or " H:MM:SS"); null for other text.
 */
export function parseTypedDate(text: string): number | null {
  return readTypedDate(text)?.serial ?? null;
}

/** The format codes a typed date shows in, by its form: as the user wrote it. */
const FORM_CODES = ["yyyy-mm-dd", "m/d/yyyy", "m/d/yyyy", "d-mmm-yyyy", "d-mmm-yyyy"] as const;

/** A date typed into a cell with no format: its serial and the date format of the form it was typed in; null for other text. */
export function typedDateWithCode(text: string): { serial: number; code: string } | null {
  const d = readTypedDate(text);
  if (!d) return null;
  return { serial: d.serial, code: FORM_CODES[d.form] + (d.time === "hm" ? " h:mm" : d.time === "hms" ? " h:mm:ss" : "") };
}

function readTypedDate(text: string): { serial: number; form: number; time: "" | "hm" | "hms" } | null {
  const t = text.trim();
  if (t.startsWith("=")) return null;
  for (const [form, [re, pick]] of FORMS.entries()) {
    const m = re.exec(t);
    if (!m) continue;
    const [year, month, day] = pick(m);
    if (month < 1 || month > 12 || day < 1 || day > 31) return null;
    let serial = dateToSerial(year, month, day);
    if (m[4] !== undefined) {
      const h = Number(m[4]);
      const min = Number(m[5]);
      const s = m[6] === undefined ? 0 : Number(m[6]);
      if (h > 23 || min > 59 || s > 59) return null;
      serial += (h * 3600 + min * 60 + s) / 86_400;
    }
    return { serial, form, time: m[4] === undefined ? "" : m[6] === undefined ? "hm" : "hms" };
  }
  return null;
}
