// What the calendar canvas shows, without the view: the month grid, the week,
// navigation, the canvas text and the editor's saving rules.

import { localIso } from "./ics";
import { spanOf, timeOf, type CalendarEvent } from "./model";

export type ViewMode = "month" | "week" | "day";

export interface ViewState {
  mode: ViewMode;
  /** Local midnight of the day in focus. */
  cursor: Date;
}

const day = (y: number, m: number, d: number) => new Date(y, m, d);
export const startOfDay = (d: Date) => day(d.getFullYear(), d.getMonth(), d.getDate());
export const addDays = (d: Date, n: number) => day(d.getFullYear(), d.getMonth(), d.getDate() + n);
export const sameDay = (a: Date, b: Date) => a.getFullYear() === b.getFullYear() && a.getMonth() === b.getMonth() && a.getDate() === b.getDate();

/** 42 days from the Sunday on or before the 1st of the cursor's month. */
export function monthGrid(cursor: Date): Date[] {
  const first = day(cursor.getFullYear(), cursor.getMonth(), 1);
  const start = addDays(first, -first.getDay());
  return Array.from({ length: 42 }, (_, i) => addDays(start, i));
}

/** The 7 days from the Sunday of the cursor's week. */
export function weekDays(cursor: Date): Date[] {
  const start = addDays(startOfDay(cursor), -cursor.getDay());
  return Array.from({ length: 7 }, (_, i) => addDays(start, i));
}

// Each opening of the canvas draws the same days from the same store, and the
// store replaces its array on every change (undo keeps the old ones): what the
// views read is kept per array, a few day ranges each, shared by every reader.
const readings = new WeakMap<readonly CalendarEvent[], Map<string, unknown>>();
const READINGS_PER_ARRAY = 8;
function kept<T>(events: readonly CalendarEvent[], key: string, read: () => T): T {
  let m = readings.get(events);
  if (!m) readings.set(events, (m = new Map()));
  if (m.has(key)) return m.get(key) as T;
  const v = read();
  if (m.size >= READINGS_PER_ARRAY) m.delete(m.keys().next().value!);
  m.set(key, v);
  return v;
}

/** Events touching a local day, by start (shared with other readers: not to be changed). */
export function eventsOnDay(events: readonly CalendarEvent[], d: Date): readonly CalendarEvent[] {
  return kept(events, `day ${startOfDay(d).getTime()}`, () => readDay(events, d));
}

function readDay(events: readonly CalendarEvent[], d: Date): CalendarEvent[] {
  const lo = startOfDay(d).getTime();
  const hi = addDays(d, 1).getTime();
  // Each start is read once (and cached on the event): the sort's comparisons would parse every date again.
  const keyed: { e: CalendarEvent; s: number }[] = [];
  for (const e of events) {
    const { s, en } = spanOf(e);
    if (!Number.isFinite(s) || s >= hi) continue;
    if (Number.isFinite(en) ? en > lo || s >= lo : s >= lo) keyed.push({ e, s });
  }
  return keyed.sort((x, y) => x.s - y.s).map((k) => k.e);
}

/**
 * The events of each of the given consecutive days, by start, in one pass over
 * the events (the month view draws 42 days of a possibly large store). Shared
 * with other readers: not to be changed.
 */
export function eventsByDay(events: readonly CalendarEvent[], days: readonly Date[]): readonly (readonly CalendarEvent[])[] {
  return kept(events, `days ${days.length ? startOfDay(days[0]).getTime() : 0} ${days.length}`, () => readDays(events, days));
}

function readDays(events: readonly CalendarEvent[], days: readonly Date[]): CalendarEvent[][] {
  const out: CalendarEvent[][] = days.map(() => []);
  if (!days.length) return out;
  const first = startOfDay(days[0]);
  const starts = days.map((d) => startOfDay(d).getTime());
  const hi = addDays(days[days.length - 1], 1).getTime();
  const lo = first.getTime();
  // Index of the day holding a time, by search over the day starts (days may cross a DST change).
  const indexOf = (t: number) => {
    let a = 0;
    let b = starts.length - 1;
    while (a < b) {
      const m = (a + b + 1) >> 1;
      if (starts[m] <= t) a = m;
      else b = m - 1;
    }
    return a;
  };
  const keyed: { e: CalendarEvent; s: number; end: number }[] = [];
  for (const e of events) {
    const { s, en } = spanOf(e);
    if (!Number.isFinite(s) || s >= hi) continue;
    const end = Number.isFinite(en) && en > s ? en : s + 1;
    if (end <= lo) continue;
    keyed.push({ e, s, end });
  }
  keyed.sort((x, y) => x.s - y.s);
  for (const { e, s, end } of keyed) {
    const from = s < lo ? 0 : indexOf(s);
    const to = indexOf(Math.min(end - 1, hi - 1));
    for (let i = from; i <= to; i++) out[i].push(e);
  }
  return out;
}

/** The month cell: up to three titles and how many more. */
export function monthCell(dayEvents: readonly CalendarEvent[]): { titles: CalendarEvent[]; more: number } {
  return { titles: dayEvents.slice(0, 3), more: Math.max(0, dayEvents.length - 3) };
}

/**
 * A chip's title cut to what `room` pixels show, ending in "…" when cut
 * (`width` measures a text in the chip's font). The page's own ellipsis stays
 * for the last pixel; handing it a text that already fits keeps WebKit off its
 * slow path of cutting every chip of a month of long titles at layout.
 */
export function fitTitle(title: string, room: number, width: (text: string) => number): { text: string; cut: boolean } {
  if (!(room > 0) || width(title) <= room) return { text: title, cut: false };
  const chars = Array.from(title);
  const withEllipsis = (n: number) => `${chars.slice(0, n).join("").trimEnd()}…`;
  // The longest head that fits with its ellipsis; none fits at all: the ellipsis alone.
  let lo = 0;
  let hi = chars.length - 1;
  while (lo < hi) {
    const mid = (lo + hi + 1) >> 1;
    if (width(withEllipsis(mid)) <= room) lo = mid;
    else hi = mid - 1;
  }
  return { text: withEllipsis(lo), cut: true };
}

/** The day view's block: top and height in pixels (48 per hour, at least 15 minutes). */
export function dayBlock(e: CalendarEvent, d: Date, hourPx = 48): { top: number; height: number } {
  const lo = startOfDay(d).getTime();
  const s = Math.max(timeOf(e.start), lo);
  const en = Math.min(timeOf(e.end), addDays(d, 1).getTime());
  const startMin = (s - lo) / 60_000;
  const minutes = Math.max(15, (en - s) / 60_000);
  return { top: (startMin / 60) * hourPx, height: (minutes / 60) * hourPx };
}

/** Previous or next by a day, a week or a month (to the 1st). */
export function step(state: ViewState, dir: 1 | -1, unit: ViewMode = state.mode): ViewState {
  const c = state.cursor;
  if (unit === "day") return { mode: state.mode, cursor: addDays(c, dir) };
  if (unit === "week") return { mode: state.mode, cursor: addDays(c, 7 * dir) };
  return { mode: state.mode, cursor: day(c.getFullYear(), c.getMonth() + dir, 1) };
}

/**
 * A navigation target of the page's keyboard and voice navigation: "today",
 * "view:<mode>", "month:<0-11>", "next"/"prev" (with an optional unit), "up".
 * Null for a target this canvas does not know.
 */
export function navigate(state: ViewState, target: string, unit: string | undefined, now: Date): ViewState | null {
  const t = target.trim().toLowerCase();
  if (t === "today") return { ...state, cursor: startOfDay(now) };
  const v = /^view:(month|week|day)$/.exec(t);
  if (v) return { ...state, mode: v[1] as ViewMode };
  const m = /^month:(\d{1,2})$/.exec(t);
  if (m) {
    const mo = Number(m[1]);
    if (mo > 11) return null;
    // A month already past this year means the coming one.
    const y = mo < now.getMonth() ? now.getFullYear() + 1 : now.getFullYear();
    return { mode: "month", cursor: day(y, mo, 1) };
  }
  if (t === "next" || t === "prev" || t === "previous") {
    const u = (unit === "day" || unit === "week" || unit === "month" ? unit : state.mode === "day" ? "day" : "month") as ViewMode;
    const next = step(state, t === "next" ? 1 : -1, u);
    return u === "day" ? { ...next, mode: "day" } : next;
  }
  if (t === "up") return { ...state, mode: "month" };
  return null;
}

const dateTimeText = (e: CalendarEvent) => {
  const t = timeOf(e.start);
  return Number.isFinite(t) ? new Date(t).toLocaleString("en-US") : e.start;
};

/** The canvas as text: every event by start, "<local date-time> — <title>". */
export function calendarText(events: readonly CalendarEvent[]): string {
  return [...events]
    .sort((a, b) => timeOf(a.start) - timeOf(b.start))
    .map((e) => `${dateTimeText(e)} — ${e.title}`)
    .join("\n");
}

// ---- the event editor

export interface EditorFields {
  title: string;
  /** YYYY-MM-DD */
  date: string;
  allDay: boolean;
  /** HH:MM */
  start: string;
  end: string;
  location: string;
  attendees: string;
  notes: string;
}

const pad = (n: number) => String(n).padStart(2, "0");
const hm = (d: Date) => `${pad(d.getHours())}:${pad(d.getMinutes())}`;

/** A new event on a clicked day or hour: that hour (9 for midnight), an hour long. */
export function newEventFields(d: Date, hour = 0): EditorFields {
  const h = hour === 0 ? 9 : hour;
  return { title: "", date: localIso(d).slice(0, 10), allDay: false, start: `${pad(h)}:00`, end: `${pad(Math.min(h + 1, 23))}:${h + 1 > 23 ? "59" : "00"}`, location: "", attendees: "", notes: "" };
}

export function fieldsOf(e: CalendarEvent): EditorFields {
  const s = new Date(timeOf(e.start));
  const en = new Date(timeOf(e.end));
  return {
    title: e.title,
    date: localIso(s).slice(0, 10),
    allDay: e.allDay === true,
    start: hm(s),
    end: hm(en),
    location: e.location ?? "",
    attendees: (e.attendees ?? []).join(", "),
    notes: e.notes ?? "",
  };
}

export const GIVE_TITLE = "Give the event a title first.";

/** The stored form of the editor's fields, or why it cannot be saved. */
export function eventFromFields(f: EditorFields): { title: string; start: string; end: string; allDay: boolean; location?: string; attendees?: string[]; notes?: string } | { error: string } {
  const title = f.title.trim();
  if (!title) return { error: GIVE_TITLE };
  const [y, mo, d] = f.date.split("-").map(Number);
  if (!y || !mo || !d) return { error: "Pick a date." };
  let start: string;
  let end: string;
  if (f.allDay) {
    start = localIso(day(y, mo - 1, d));
    end = localIso(day(y, mo - 1, d + 1));
  } else {
    const [sh, sm] = f.start.split(":").map(Number);
    const [eh, em] = f.end.split(":").map(Number);
    const s = new Date(y, mo - 1, d, sh || 0, sm || 0);
    let e = new Date(y, mo - 1, d, eh || 0, em || 0);
    // An end at or before the start runs past midnight.
    if (e <= s) e = new Date(e.getTime() + 86_400_000);
    start = s.toISOString();
    end = e.toISOString();
  }
  const attendees = f.attendees
    .split(",")
    .map((a) => a.trim())
    .filter(Boolean);
  return {
    title,
    start,
    end,
    allDay: f.allDay,
    ...(f.location.trim() ? { location: f.location.trim() } : {}),
    ...(attendees.length ? { attendees } : {}),
    ...(f.notes.trim() ? { notes: f.notes } : {}),
  };
}

/** Opens only http and https links; anything else stays text. */
export const isWebLink = (u: string | undefined): u is string => !!u && /^https?:\/\//i.test(u.trim());
