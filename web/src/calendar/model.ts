// The event store: the calendar's events, kept in local storage and undoable
// from the calendar canvas. Google events live here too, marked by their
// source and matched to Google's copy by their web link.

import { createPersistedStore } from "../core/storage/persisted";
import { testSeams } from "../core/testSeams";

export interface CalendarEvent {
  id: string;
  title: string;
  /** ISO 8601; all-day events hold local midnight texts with an exclusive end. */
  start: string;
  end: string;
  allDay?: boolean;
  location?: string;
  notes?: string;
  attendees?: string[];
  /** For Google events, their web link. */
  url?: string;
  source: "local" | "google";
  googleId?: string;
  createdAt: number;
  updatedAt: number;
}

export type EventFields = Omit<CalendarEvent, "id" | "source" | "createdAt" | "updatedAt"> & { source?: CalendarEvent["source"] };

export const CALENDAR_STORAGE_KEY = "halm.calendar.v1";
export const UNDO_DEPTH = 50;

interface CalendarState {
  events: CalendarEvent[];
  /** The events the latest removal took away; not persisted. */
  lastRemoved: CalendarEvent[];
}

export const useCalendar = createPersistedStore<CalendarState>({
  name: CALENDAR_STORAGE_KEY,
  version: 1,
  defaults: { events: [], lastRemoved: [] },
  partialize: (s) => ({ events: s.events }),
  migrate: (state) => {
    const events = (state as { events?: unknown } | null)?.events;
    return Array.isArray(events) ? { events: events as CalendarEvent[] } : {};
  },
});

const base36 = (n: number) => n.toString(36);

export function newEventId(now = Date.now()): string {
  let tail = "";
  for (let i = 0; i < 5; i++) tail += base36(Math.floor(Math.random() * 36));
  return `evt-${base36(now)}-${tail}`;
}

// ---- undo history (the canvas binds undo and redo to it)

const past: CalendarEvent[][] = [];
const future: CalendarEvent[][] = [];

function commit(next: CalendarEvent[], extra: Partial<CalendarState> = {}): void {
  const before = useCalendar.getState().events;
  past.push(before);
  if (past.length > UNDO_DEPTH) past.shift();
  future.length = 0;
  useCalendar.setState({ events: next, ...extra });
}

export const canUndo = () => past.length > 0;
export const canRedo = () => future.length > 0;

export function undo(): boolean {
  const prev = past.pop();
  if (!prev) return false;
  future.push(useCalendar.getState().events);
  useCalendar.setState({ events: prev });
  return true;
}

export function redo(): boolean {
  const next = future.pop();
  if (!next) return false;
  past.push(useCalendar.getState().events);
  useCalendar.setState({ events: next });
  return true;
}

// ---- operations

export const allEvents = () => useCalendar.getState().events;
export const byId = (id: string) => allEvents().find((e) => e.id === id);
export const lastRemoved = () => useCalendar.getState().lastRemoved;

export function add(fields: EventFields, now = Date.now()): CalendarEvent {
  const ev: CalendarEvent = { ...fields, id: newEventId(now), source: fields.source ?? "local", createdAt: now, updatedAt: now };
  commit([...allEvents(), ev]);
  return ev;
}

/** Adds several events in one step (one undo entry, one write). */
export function addMany(list: readonly EventFields[], now = Date.now()): CalendarEvent[] {
  if (!list.length) return [];
  const made = list.map((fields) => ({ ...fields, id: newEventId(now), source: fields.source ?? "local", createdAt: now, updatedAt: now }) as CalendarEvent);
  commit([...allEvents(), ...made]);
  return made;
}

export function update(id: string, patch: Partial<Omit<CalendarEvent, "id">>, now = Date.now()): CalendarEvent | undefined {
  const cur = byId(id);
  if (!cur) return undefined;
  const next = { ...cur, ...patch, id, updatedAt: now };
  commit(allEvents().map((e) => (e.id === id ? next : e)));
  return next;
}

/** Puts an event back as it is (an undo of an update); adds it when it is gone. */
export function replaceEvent(ev: CalendarEvent): void {
  const events = allEvents();
  commit(events.some((e) => e.id === ev.id) ? events.map((e) => (e.id === ev.id ? ev : e)) : [...events, ev]);
}

export function remove(id: string, opts: { recordRemoval?: boolean } = {}): CalendarEvent | undefined {
  const cur = byId(id);
  if (!cur) return undefined;
  const record = opts.recordRemoval ?? true;
  commit(
    allEvents().filter((e) => e.id !== id),
    record ? { lastRemoved: [cur] } : {},
  );
  return cur;
}

export function removeMany(ids: readonly string[]): CalendarEvent[] {
  if (ids.length === 0) return [];
  const set = new Set(ids);
  const gone = allEvents().filter((e) => set.has(e.id));
  if (gone.length === 0) return [];
  commit(
    allEvents().filter((e) => !set.has(e.id)),
    { lastRemoved: gone },
  );
  return gone;
}

/**
 * Adds back the given events that are absent. A Google event whose web link is
 * already present again (a pull brought it back) is skipped, so a restore
 * never doubles it.
 */
export function restore(events: readonly CalendarEvent[]): CalendarEvent[] {
  const cur = allEvents();
  const ids = new Set(cur.map((e) => e.id));
  const links = new Set(cur.filter((e) => e.source === "google" && e.url).map((e) => e.url));
  const back = events.filter((e) => !ids.has(e.id) && !(e.source === "google" && e.url && links.has(e.url)));
  if (back.length) commit([...cur, ...back]);
  return back;
}

export const timeOf = (iso: string | undefined): number => (iso ? Date.parse(iso) : NaN);

// Parsing an ISO time is most of what sorting a busy store by day costs; the
// store replaces an event to change it, so each object's times are read once
// (and read again should its texts ever differ from those cached).
const spans = new WeakMap<CalendarEvent, { start: string; end: string; s: number; en: number }>();
/** An event's start and end in ms (NaN when unreadable). */
export function spanOf(e: CalendarEvent): { s: number; en: number } {
  let p = spans.get(e);
  if (!p || p.start !== e.start || p.end !== e.end) {
    p = { start: e.start, end: e.end, s: timeOf(e.start), en: timeOf(e.end) };
    spans.set(e, p);
  }
  return p;
}

// One formatter for every "3:05 PM" label: toLocaleTimeString builds a new one
// per call, which is what drawing a busy day cost. Made on first use, so it
// reads the time zone in effect then.
let hourMinute: Intl.DateTimeFormat | null = null;
/** A time of day as "3:05 PM". */
export function clockTime(at: number | Date): string {
  // The user's locale decides 12- or 24-hour, the same in every view, the editor and the tools' answers.
  hourMinute ??= new Intl.DateTimeFormat(undefined, { hour: "numeric", minute: "2-digit" });
  return hourMinute.format(at);
}

let hourOnly: Intl.DateTimeFormat | null = null;
/** An hour of the day as the time grids label it ("9 AM" or "09"). */
export function hourLabel(h: number): string {
  hourOnly ??= new Intl.DateTimeFormat(undefined, { hour: "numeric" });
  return hourOnly.format(new Date(2000, 0, 1, h));
}

export function overlappingEvents(events: readonly CalendarEvent[], startMs: number, endMs: number, exceptId?: string): CalendarEvent[] {
  return events.filter((e) => {
    if (e.id === exceptId) return false;
    const s = timeOf(e.start);
    const en = timeOf(e.end);
    return Number.isFinite(s) && Number.isFinite(en) && s < endMs && en > startMs;
  });
}

/** Changes without an undo entry (the mirror's bookkeeping: pulled events, links after a push). */
export function applySilently(f: (events: CalendarEvent[]) => CalendarEvent[]): void {
  useCalendar.setState({ events: f(allEvents()) });
}

function _resetCalendarForTests(): void {
  past.length = 0;
  future.length = 0;
  useCalendar.setState({ events: [], lastRemoved: [] });
}

// What tests may reset or replace here; they take it from ./model.test-support.
declare global {
  interface HalmTestSeams {
    "calendar/model": { _resetCalendarForTests: typeof _resetCalendarForTests };
  }
}
testSeams("calendar/model", { _resetCalendarForTests });
