// Natural time phrases ("lunch tomorrow 12-1", "call at 5", "in 20 min") read
// into a start, an optional end and a default length. Shared with notes and
// reminders. All arithmetic is on local calendar fields, so a phrase that
// crosses a daylight-saving change keeps its wall-clock time.

export interface WhenResult {
  start: Date;
  end?: Date;
  defaultDurationMin: number;
  hasExplicitTime: boolean;
}

export const MONTHS = ["january", "february", "march", "april", "may", "june", "july", "august", "september", "october", "november", "december"];
const MONTH_RE = "(jan(?:uary)?|feb(?:ruary)?|mar(?:ch)?|apr(?:il)?|may|june?|july?|aug(?:ust)?|sept?(?:ember)?|oct(?:ober)?|nov(?:ember)?|dec(?:ember)?)";
const WEEKDAY_RE = "(sun(?:day)?|mon(?:day)?|tue(?:s(?:day)?)?|wed(?:s|nesday)?|thu(?:rs?(?:day)?)?|fri(?:day)?|sat(?:urday)?)";
const WEEKDAY_PREFIXES = ["sun", "mon", "tue", "wed", "thu", "fri", "sat"];

export const monthIndex = (name: string) => MONTHS.findIndex((m) => m.startsWith(name.slice(0, 3)));
export const weekdayIndex = (name: string) => WEEKDAY_PREFIXES.indexOf(name.slice(0, 3));
export const MONTH_PATTERN = MONTH_RE;
export const WEEKDAY_PATTERN = WEEKDAY_RE;

const DEFAULT_MIN = 30;

function day(d: Date, offset = 0): Date {
  return new Date(d.getFullYear(), d.getMonth(), d.getDate() + offset);
}

function atTime(d: Date, h: number, m: number): Date {
  return new Date(d.getFullYear(), d.getMonth(), d.getDate(), h, m, 0, 0);
}

function addMinutes(d: Date, min: number): Date {
  return new Date(d.getTime() + min * 60_000);
}

/** The same wall-clock time a number of days later (a DST change keeps the hour). */
function addDays(d: Date, n: number): Date {
  return new Date(d.getFullYear(), d.getMonth(), d.getDate() + n, d.getHours(), d.getMinutes(), d.getSeconds(), d.getMilliseconds());
}

function matchDate(t: string, now: Date): Date | null {
  const today = day(now);
  let m = /\b(\d{4})-(\d{2})-(\d{2})\b/.exec(t);
  if (m) return new Date(Number(m[1]), Number(m[2]) - 1, Number(m[3]));
  m = /\b(\d{1,2})\/(\d{1,2})(?:\/(\d{4}|\d{2}))?\b/.exec(t);
  if (m) {
    const mo = Number(m[1]) - 1;
    const d = Number(m[2]);
    let y = m[3] ? Number(m[3]) : now.getFullYear();
    if (m[3] && m[3].length === 2) y += 2000;
    if (mo >= 0 && mo < 12 && d >= 1 && d <= 31) return new Date(y, mo, d);
  }
  m = new RegExp(`\\b${MONTH_RE}\\.?\\s+(\\d{1,2})(?:st|nd|rd|th)?\\b(?![:.]\\d|\\s*(?:am|pm)\\b)`).exec(t) ?? null;
  let mo = -1;
  let dd = 0;
  if (m) {
    mo = monthIndex(m[1]);
    dd = Number(m[2]);
  } else {
    m = new RegExp(`\\b(\\d{1,2})(?:st|nd|rd|th)?\\s+(?:of\\s+)?${MONTH_RE}\\b`).exec(t);
    if (m) {
      mo = monthIndex(m[2]);
      dd = Number(m[1]);
    }
  }
  if (mo >= 0 && dd >= 1 && dd <= 31) {
    let d = new Date(now.getFullYear(), mo, dd);
    if (d < today) d = new Date(now.getFullYear() + 1, mo, dd);
    return d;
  }
  m = /\bthe\s+(\d{1,2})(?:st|nd|rd|th)\b/.exec(t);
  if (m) {
    const n = Number(m[1]);
    if (n >= 1 && n <= 31) {
      let d = new Date(now.getFullYear(), now.getMonth(), n);
      if (d < today) d = new Date(now.getFullYear(), now.getMonth() + 1, n);
      return d;
    }
  }
  m = /\bin\s+(\d+)\s+days?\b/.exec(t);
  if (m) return day(now, Number(m[1]));
  if (/\btoday\b/.test(t)) return today;
  if (/\b(tomorrow|tmrw|tmr)\b/.test(t)) return day(now, 1);
  m = new RegExp(`\\b${WEEKDAY_RE}\\b`).exec(t);
  if (m) {
    const want = weekdayIndex(m[1]);
    let ahead = (want - now.getDay() + 7) % 7;
    if (ahead === 0) ahead = 7;
    return day(now, ahead);
  }
  if (/\bnext\s+week\b/.test(t)) return day(now, 7);
  return null;
}

interface Clock {
  h: number;
  m: number;
  mer: "am" | "pm" | null;
}

function clock(h: string, m: string | undefined, mer: string | undefined): Clock | null {
  const hh = Number(h);
  const mm = m === undefined ? 0 : Number(m);
  if (hh > 23 || mm > 59) return null;
  const me = mer === "am" || mer === "pm" ? mer : null;
  if (me && (hh < 1 || hh > 12)) return null;
  return { h: hh, m: mm, mer: me };
}

const to24 = (c: Clock) => (c.mer === "pm" ? (c.h % 12) + 12 : c.mer === "am" ? c.h % 12 : c.h);
const bareHour = (h: number) => (h >= 1 && h <= 6 ? h + 12 : h);

const TIME = "(\\d{1,2})(?::(\\d{2}))?\\s*(am|pm|a\\.m\\.|p\\.m\\.)?";
const norm = (mer: string | undefined) => (mer ? mer.replace(/\./g, "") : undefined);

function matchRange(t: string): [number, number, number, number] | null {
  const re = new RegExp(`(?:^|[^\\d/:-])${TIME}\\s*(?:-|–|—|\\bto\\b|\\btill\\b|\\buntil\\b|\\bthru\\b)\\s*${TIME}(?![\\d/-])`);
  const m = re.exec(t);
  if (!m) return null;
  const a = clock(m[1], m[2], norm(m[3]));
  const b = clock(m[4], m[5], norm(m[6]));
  if (!a || !b) return null;
  let h1: number;
  let h2: number;
  if (!a.mer && !b.mer) {
    h1 = bareHour(a.h);
    h2 = bareHour(b.h);
  } else if (!a.mer && b.mer) {
    h2 = to24(b);
    h1 = a.h;
    // "3-4pm": the first hour is in the afternoon too, unless that would put it after the end ("11-1pm").
    if (b.mer === "pm" && h1 < 12 && h1 + 12 <= h2) h1 += 12;
  } else {
    h1 = to24(a);
    h2 = b.mer ? to24(b) : to24({ ...b, mer: a.mer });
  }
  return [h1, a.m, h2, b.m];
}

function matchSingle(t: string): [number, number] | null {
  const at = new RegExp(`\\bat\\s+(?:(noon|midnight)|${TIME}(?:\\s*o'?clock)?)(?![\\d/])`).exec(t);
  const fromClock = (h: string, mm: string | undefined, mer: string | undefined): [number, number] | null => {
    const c = clock(h, mm, norm(mer));
    if (!c) return null;
    return [c.mer ? to24(c) : bareHour(c.h), c.m];
  };
  if (at) {
    if (at[1] === "noon") return [12, 0];
    if (at[1] === "midnight") return [0, 0];
    const r = fromClock(at[2], at[3], at[4]);
    if (r) return r;
  }
  let m = /\b(\d{1,2}):(\d{2})\s*(am|pm|a\.m\.|p\.m\.)?/.exec(t);
  if (m) {
    const r = fromClock(m[1], m[2], m[3]);
    if (r) return r;
  }
  m = /\b(\d{1,2})\s*(am|pm|a\.m\.|p\.m\.)(?![a-z])/.exec(t);
  if (m) {
    const r = fromClock(m[1], undefined, m[2]);
    if (r) return r;
  }
  if (/\bnoon\b/.test(t)) return [12, 0];
  if (/\bmidnight\b/.test(t)) return [0, 0];
  m = /\b(\d{1,2})\s*o'?clock\b/.exec(t);
  if (m) {
    const r = fromClock(m[1], undefined, undefined);
    if (r) return r;
  }
  return null;
}

function partOfDay(t: string): number | null {
  if (/\bmorning\b/.test(t)) return 9;
  if (/\b(noon|midday)\b/.test(t)) return 12;
  if (/\bafternoon\b/.test(t)) return 14;
  if (/\b(evening|tonight)\b/.test(t)) return 18;
  if (/\b(eod|end of day)\b/.test(t)) return 17;
  return null;
}

function duration(t: string): number | null {
  if (/\bhalf an hour\b/.test(t)) return 30;
  const m = /\b(?:for\s+)?(\d+(?:\.\d+)?)\s*(hours?|hrs?|h|minutes?|mins?|m)\b/.exec(t);
  if (!m) return null;
  const n = Number(m[1]);
  const min = m[2].startsWith("h") ? n * 60 : n;
  return min > 0 ? Math.round(min) : null;
}

/** Reads a time phrase relative to `now`; null when it names no time and no date. */
export function parseWhen(text: string, now: Date = new Date()): WhenResult | null {
  const t = text.toLowerCase().trim();
  if (!t) return null;

  // 1. "in N min/hours": from now, on a five-minute mark.
  const rel = /\bin\s+(\d+)\s*(min(?:ute)?s?|hours?|hrs?)\b/.exec(t);
  if (rel && !/\bdays?\b/.test(t)) {
    const n = Number(rel[1]);
    const s = addMinutes(now, rel[2].startsWith("h") ? n * 60 : n);
    const mins = Math.ceil(s.getMinutes() / 5) * 5;
    const start = new Date(s.getFullYear(), s.getMonth(), s.getDate(), s.getHours(), mins, 0, 0);
    return { start, defaultDurationMin: DEFAULT_MIN, hasExplicitTime: true };
  }

  // 2. The date.
  const date = matchDate(t, now);
  const base = date ?? day(now);

  // 3. A range.
  const range = matchRange(t);
  if (range) {
    const [h1, m1, h2, m2] = range;
    let start = atTime(base, h1, m1);
    let end = atTime(base, h2, m2);
    if (end <= start) end = addMinutes(end, 12 * 60);
    if (end <= start) end = addDays(end, 1);
    if (!date && start < now) {
      start = addDays(start, 1);
      end = addDays(end, 1);
    }
    if (end.getTime() - start.getTime() < 5 * 60_000) end = addMinutes(start, 5);
    return { start, end, defaultDurationMin: Math.round((end.getTime() - start.getTime()) / 60_000), hasExplicitTime: true };
  }

  // 4. A single time, else a part of the day.
  let hasExplicitTime = true;
  let hm = matchSingle(t);
  if (!hm) {
    const p = partOfDay(t);
    if (p !== null) hm = [p, 0];
  }
  if (!hm) {
    if (!date) return null;
    hm = [9, 0];
    hasExplicitTime = false;
  }
  let start = atTime(base, hm[0], hm[1]);

  // 5. Past today means tomorrow; a stated length sets the end.
  if (!date && start < now) start = addDays(start, 1);
  const len = duration(t);
  return len !== null
    ? { start, end: addMinutes(start, len), defaultDurationMin: len, hasExplicitTime }
    : { start, defaultDurationMin: DEFAULT_MIN, hasExplicitTime };
}

/** The end a phrase gives, else its start plus its default length. */
export const endOf = (w: WhenResult) => w.end ?? addMinutes(w.start, w.defaultDurationMin);
