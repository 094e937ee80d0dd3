// The iCalendar reader: VEVENT blocks into event fields. Recurrences are not
// expanded; the rule is kept in the notes so nothing is silently lost.

import type { EventFields } from "./model";

export const ICS_MAX_BYTES = 5 * 1024 * 1024;
const ICS_MAX_EVENTS = 5000;
export const ICS_TOO_LARGE = "this .ics is too large to import (at most 5 MB and 5,000 events)";

const pad = (n: number, w = 2) => String(n).padStart(w, "0");

/** A local date-time text without zone ("YYYY-MM-DDTHH:MM:SS"), read as local time. */
export function localIso(d: Date): string {
  return `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())}T${pad(d.getHours())}:${pad(d.getMinutes())}:${pad(d.getSeconds())}`;
}

export const localDay = (d: Date) => localIso(d).slice(0, 10);

function unescapeText(v: string): string {
  return v.replace(/\\([nN,;\\])/g, (_m, c: string) => (c === "n" || c === "N" ? "\n" : c));
}

const zoneFormats = new Map<string, Intl.DateTimeFormat | null>();
function zoneFormat(tz: string): Intl.DateTimeFormat | null {
  if (!zoneFormats.has(tz)) {
    let f: Intl.DateTimeFormat | null = null;
    try {
      f = new Intl.DateTimeFormat("en-US", { timeZone: tz, hourCycle: "h23", year: "numeric", month: "2-digit", day: "2-digit", hour: "2-digit", minute: "2-digit", second: "2-digit" });
    } catch {
      f = null;
    }
    zoneFormats.set(tz, f);
  }
  return zoneFormats.get(tz) ?? null;
}

/** The UTC instant of a wall-clock time in a named zone, or null for a zone the runtime does not know. */
export function zonedToUtc(y: number, mo: number, d: number, h: number, mi: number, s: number, tz: string): Date | null {
  const f = zoneFormat(tz);
  if (!f) return null;
  const wall = Date.UTC(y, mo, d, h, mi, s);
  const offsetAt = (t: number) => {
    const parts = Object.fromEntries(f.formatToParts(new Date(t)).map((p) => [p.type, p.value]));
    const asUtc = Date.UTC(Number(parts.year), Number(parts.month) - 1, Number(parts.day), Number(parts.hour) % 24, Number(parts.minute), Number(parts.second));
    return asUtc - t;
  };
  let t = wall - offsetAt(wall);
  t = wall - offsetAt(t);
  return new Date(t);
}

interface IcsTime {
  date: Date;
  allDay: boolean;
}

function readTime(value: string, params: string): IcsTime | null {
  const m = /^(\d{4})(\d{2})(\d{2})(?:T(\d{2})(\d{2})(\d{2})(Z)?)?$/.exec(value.trim());
  if (!m) return null;
  const [y, mo, d] = [Number(m[1]), Number(m[2]) - 1, Number(m[3])];
  if (m[4] === undefined) return { date: new Date(y, mo, d), allDay: true };
  const [h, mi, s] = [Number(m[4]), Number(m[5]), Number(m[6])];
  if (m[7]) return { date: new Date(Date.UTC(y, mo, d, h, mi, s)), allDay: false };
  const tz = /(?:^|;)TZID=("?)([^;:"]+)\1/i.exec(params)?.[2];
  const zoned = tz ? zonedToUtc(y, mo, d, h, mi, s, tz) : null;
  return { date: zoned ?? new Date(y, mo, d, h, mi, s), allDay: false };
}

/** The events of an iCalendar text. */
export function parseIcs(text: string): EventFields[] {
  const lines: string[] = [];
  for (const raw of text.replace(/\r\n?/g, "\n").split("\n")) {
    if ((raw.startsWith(" ") || raw.startsWith("\t")) && lines.length) lines[lines.length - 1] += raw.slice(1);
    else lines.push(raw);
  }
  const out: EventFields[] = [];
  let cur: Map<string, { params: string; value: string }> | null = null;
  // Blocks nested in an event (VALARM) set nothing on it.
  let nested = 0;
  for (const line of lines) {
    const upper = line.trim().toUpperCase();
    if (upper === "BEGIN:VEVENT") {
      cur = new Map();
      nested = 0;
      continue;
    }
    if (cur && upper.startsWith("BEGIN:")) {
      nested++;
      continue;
    }
    if (cur && nested > 0) {
      if (upper.startsWith("END:")) nested--;
      continue;
    }
    if (upper === "END:VEVENT") {
      if (cur) {
        const ev = toEvent(cur);
        if (ev) out.push(ev);
      }
      cur = null;
      continue;
    }
    if (!cur) continue;
    const colon = line.indexOf(":");
    if (colon < 0) continue;
    const head = line.slice(0, colon);
    const semi = head.indexOf(";");
    const name = (semi < 0 ? head : head.slice(0, semi)).toUpperCase();
    if (!cur.has(name)) cur.set(name, { params: semi < 0 ? "" : head.slice(semi + 1), value: line.slice(colon + 1) });
  }
  return out;
}

function toEvent(p: Map<string, { params: string; value: string }>): EventFields | null {
  const ds = p.get("DTSTART");
  const start = ds ? readTime(ds.value, ds.params) : null;
  if (!start) return null;
  const de = p.get("DTEND");
  let end = de ? readTime(de.value, de.params)?.date : undefined;
  if (!end || end <= start.date) {
    const s = start.date;
    end = start.allDay ? new Date(s.getFullYear(), s.getMonth(), s.getDate() + 1) : new Date(s.getTime() + 3600_000);
  }
  const text = (k: string) => {
    const v = p.get(k)?.value;
    return v === undefined ? undefined : unescapeText(v);
  };
  const notes = [text("DESCRIPTION"), p.has("RRULE") ? `Recurring (first occurrence imported): ${p.get("RRULE")!.value}` : undefined].filter((s): s is string => !!s);
  const ev: EventFields = {
    title: text("SUMMARY") || "(untitled)",
    start: start.allDay ? localIso(start.date) : start.date.toISOString(),
    end: start.allDay ? localIso(end) : end.toISOString(),
    source: "local",
  };
  if (start.allDay) ev.allDay = true;
  const location = text("LOCATION");
  if (location) ev.location = location;
  const url = text("URL");
  if (url) ev.url = url;
  if (notes.length) ev.notes = notes.join("\n\n");
  return ev;
}

/** Refuses a feed above the import limits; the event count is checked after reading. */
export function icsTooLarge(text: string, events?: number): boolean {
  return new TextEncoder().encode(text).length > ICS_MAX_BYTES || (events ?? 0) > ICS_MAX_EVENTS;
}

const escapeText = (v: string) => v.replace(/\\/g, "\\\\").replace(/;/g, "\\;").replace(/,/g, "\\,").replace(/\r?\n/g, "\\n");
const utcStamp = (ms: number) => new Date(ms).toISOString().replace(/[-:]/g, "").replace(/\.\d{3}/, "");

/** Folds a content line at 75 octets (continuation lines start with a blank). */
function fold(line: string): string {
  const out: string[] = [];
  let cur = "";
  let bytes = 0;
  for (const ch of line) {
    const n = new TextEncoder().encode(ch).length;
    if (bytes + n > (out.length ? 74 : 75)) {
      out.push(cur);
      cur = "";
      bytes = 0;
    }
    cur += ch;
    bytes += n;
  }
  out.push(cur);
  return out.join("\r\n ");
}

/** The events as an iCalendar text (the canvas's export). */
export function toIcs(events: ReadonlyArray<{ id: string; title: string; start: string; end: string; allDay?: boolean; location?: string; notes?: string; url?: string }>): string {
  const lines = ["BEGIN:VCALENDAR", "VERSION:2.0", "PRODID:-//halm//calendar//EN"];
  const stamp = utcStamp(Date.now());
  for (const e of events) {
    const s = Date.parse(e.start);
    const en = Date.parse(e.end);
    if (!Number.isFinite(s)) continue;
    lines.push("BEGIN:VEVENT", `UID:${e.id}@halm`, `DTSTAMP:${stamp}`);
    if (e.allDay) {
      lines.push(`DTSTART;VALUE=DATE:${e.start.slice(0, 10).replace(/-/g, "")}`);
      if (Number.isFinite(en)) lines.push(`DTEND;VALUE=DATE:${e.end.slice(0, 10).replace(/-/g, "")}`);
    } else {
      lines.push(`DTSTART:${utcStamp(s)}`);
      if (Number.isFinite(en)) lines.push(`DTEND:${utcStamp(en)}`);
    }
    lines.push(`SUMMARY:${escapeText(e.title)}`);
    if (e.location) lines.push(`LOCATION:${escapeText(e.location)}`);
    if (e.notes) lines.push(`DESCRIPTION:${escapeText(e.notes)}`);
    if (e.url) lines.push(`URL:${e.url}`);
    lines.push("END:VEVENT");
  }
  lines.push("END:VCALENDAR");
  return lines.map(fold).join("\r\n") + "\r\n";
}
