// The scheduling functions the prompt bar, the home cards and the tools share:
// create an event (checked, added locally, mirrored), the quick add, today's
// list, and the pre-fill of the scheduling card.

import { autoModeOn, consentAsker } from "../agent/tools";
import { mirrorLocalEventToGoogle } from "./google";
import { localDay } from "./ics";
import { listEvents, type ListedEvent, type Notice } from "./list";
import { add, allEvents, clockTime, overlappingEvents, timeOf, type CalendarEvent } from "./model";
import { splitQuickAdd } from "./quickAdd";
import { MONTH_PATTERN, WEEKDAY_PATTERN, endOf, parseWhen } from "./when";

export interface EventDraft {
  title: string;
  start: string;
  end: string;
  allDay?: boolean;
  attendees?: string[];
  location?: string;
  notes?: string;
}

/** What opens the "calendar-event" review card, pre-filled; false when no card can be shown. */
export type ReviewOpener = (draft: EventDraft) => boolean;
let reviewOpener: ReviewOpener | null = null;
export function setEventReviewOpener(f: ReviewOpener | null): void {
  reviewOpener = f;
}

/** "Tuesday, March 10, 4:00 PM", or "Tuesday, March 10, 2026" for an all-day event. */
export function whenText(d: Date, allDay = false): string {
  const day = `${d.toLocaleDateString("en-US", { weekday: "long" })}, ${d.toLocaleDateString("en-US", { month: "long", day: "numeric" })}`;
  return allDay ? `${day}, ${d.getFullYear()}` : `${day}, ${clockTime(d)}`;
}

export function attendeeList(v: unknown): string[] {
  const items = Array.isArray(v) ? v.map(String) : typeof v === "string" ? v.split(",") : [];
  return items.map((s) => s.trim()).filter(Boolean);
}

export type FieldErrors = Partial<Record<"title" | "start" | "end", string>>;

export function checkDraft(input: Record<string, unknown>): { draft: EventDraft } | { errors: FieldErrors } {
  const title = typeof input.title === "string" ? input.title.trim() : "";
  const start = typeof input.start === "string" ? input.start.trim() : "";
  const end = typeof input.end === "string" ? input.end.trim() : "";
  const errors: FieldErrors = {};
  if (!title) errors.title = "Title is required";
  if (!start || !Number.isFinite(Date.parse(start))) errors.start = "Start and end times are required";
  if (!end || !Number.isFinite(Date.parse(end))) errors.end = "Start and end times are required";
  if (!errors.start && !errors.end && Date.parse(end) <= Date.parse(start)) errors.end = "End must be after start";
  if (Object.keys(errors).length) return { errors };
  const draft: EventDraft = { title, start, end };
  if (input.allDay === true) draft.allDay = true;
  const attendees = attendeeList(input.attendees);
  if (attendees.length) draft.attendees = attendees;
  for (const k of ["location", "notes"] as const) if (typeof input[k] === "string" && (input[k] as string).trim()) draft[k] = (input[k] as string).trim();
  return { draft };
}

export const overlapsOf = (start: string, end: string, exceptId?: string) => overlappingEvents(allEvents(), timeOf(start), timeOf(end), exceptId);

/** `calendar.create_event` and `calendar.confirm_event`: adds the event locally, then mirrors it to Google. */
export function createEvent(input: Record<string, unknown>): { ok: true; eventId: string; summary: string; event: CalendarEvent; overlaps: CalendarEvent[] } | { ok: false; errors: FieldErrors } {
  const checked = checkDraft(input);
  if ("errors" in checked) return { ok: false, errors: checked.errors };
  const d = checked.draft;
  const overlaps = overlapsOf(d.start, d.end);
  const event = add({ ...d, source: "local" });
  void mirrorLocalEventToGoogle(event.id);
  let summary = `Scheduled "${d.title}" for ${whenText(new Date(d.start))}`;
  if (d.attendees?.length) summary += ` with ${d.attendees.join(", ")}`;
  if (overlaps.length) summary += ` ⚠️ overlaps with ${overlaps.map((o) => `"${o.title}"`).join(", ")}`;
  return { ok: true, eventId: event.id, summary, event, overlaps };
}

/**
 * Shows the review card for a draft: the "calendar-event" overlay when it is
 * there, else the consent card, which adds the event on approval.
 */
export async function reviewDraft(draft: EventDraft): Promise<{ shown: true } | { answered: string } | { unavailable: true }> {
  if (reviewOpener?.(draft)) return { shown: true };
  const ask = consentAsker();
  if (!ask) return { unavailable: true };
  const answered = await ask({
    runId: null,
    tool: {
      name: "calendar.confirm_event",
      description: `Add "${draft.title}" on ${whenText(new Date(draft.start))}${draft.attendees?.length ? ` and invite ${draft.attendees.join(", ")}` : ""}.`,
      inputSchema: { type: "object", properties: {} },
    },
    args: { ...draft },
    dispatch: async (args) => {
      const r = createEvent(args);
      return r.ok ? r.summary : Object.values(r.errors).join("; ");
    },
    restage: async (args) => ({ args, description: `Add "${String(args.title ?? "")}".` }),
  });
  return { answered };
}

function nextFullHour(now: Date): Date {
  return new Date(now.getFullYear(), now.getMonth(), now.getDate(), now.getHours() + 1);
}

function overlapText(overlaps: CalendarEvent[]): string {
  if (!overlaps.length) return "";
  return overlaps.length === 1 ? ` · ⚠️ overlaps “${overlaps[0].title}”` : ` · ⚠️ overlaps ${overlaps.length} events`;
}

/**
 * `calendar.quick_add`: an event from a title and a when-text. In auto mode an
 * event without attendees is added at once; one with attendees reaches other
 * people, so it is always shown for review first.
 */
export async function quickAdd(input: { title?: unknown; whenText?: unknown; text?: unknown; attendees?: unknown }, now: Date = new Date()): Promise<string> {
  let title = typeof input.title === "string" ? input.title.trim() : "";
  let when = typeof input.whenText === "string" ? input.whenText : "";
  if (!title && typeof input.text === "string") {
    const s = splitQuickAdd(input.text, now);
    title = s.title;
    when = when || s.whenText;
  }
  if (!title) return "missing `title` — say what the event is";
  const w = when ? parseWhen(when, now) : null;
  const start = w?.start ?? nextFullHour(now);
  const end = w ? endOf(w) : new Date(start.getTime() + 30 * 60_000);
  const draft: EventDraft = { title, start: start.toISOString(), end: end.toISOString() };
  const attendees = attendeeList(input.attendees);
  if (attendees.length) draft.attendees = attendees;
  const label = whenText(start);
  const overlaps = overlapsOf(draft.start, draft.end);
  if (autoModeOn() && !attendees.length) {
    const r = createEvent({ ...draft });
    if (!r.ok) return Object.values(r.errors).join("; ");
    return `Added “${title}” · ${label}${overlapText(overlaps)}`;
  }
  const shown = await reviewDraft(draft);
  if ("answered" in shown) return shown.answered;
  if ("unavailable" in shown) return "No review card can be shown here — nothing was added.";
  return `Ready to add “${title}” · ${label}${overlapText(overlaps)} — confirm it on screen.`;
}

export interface TodayAnswer {
  date: string;
  events: ListedEvent[];
  notice?: Notice;
  summary: string;
}

/** `calendar.list_today`: one day's events (today by default). */
export async function listToday(date?: string): Promise<TodayAnswer> {
  const day = date && /^\d{4}-\d{2}-\d{2}$/.test(date) ? date : localDay(new Date());
  const r = await listEvents({ range: { from: day, to: day } });
  const n = r.events.length;
  let summary = `${n} event${n === 1 ? "" : "s"} on ${day}`;
  if (r.notice) summary += ` — ${r.notice.text}`;
  return { date: day, events: r.events, ...(r.notice ? { notice: r.notice } : {}), summary };
}

/** The pre-fill of the "calendar.schedule" card from a prompt and the page's selection. */
export function schedulePrefill(prompt: string, selection: string, now: Date = new Date()): EventDraft {
  const w = parseWhen(prompt, now);
  const q = 15 * 60_000;
  const start = w?.start ?? new Date(Math.ceil(now.getTime() / q) * q);
  const end = w ? endOf(w) : new Date(start.getTime() + 30 * 60_000);
  const m = /\bwith\s+(.+)$/i.exec(prompt);
  let attendees: string[] = [];
  if (m) {
    const TIME_WORD = new RegExp(`\\s(?:(?:at|on|from|by|around|in|next|this|today|tomorrow|tonight|noon|midnight|${WEEKDAY_PATTERN}|${MONTH_PATTERN})\\b|\\d)`, "i");
    const cut = TIME_WORD.exec(` ${m[1]}`);
    const names = cut ? m[1].slice(0, Math.max(0, cut.index - 1)) : m[1];
    attendees = names
      .split(/\s*,\s*|\s*&\s*|\s+and\s+/i)
      .map((s) => s.trim())
      .filter(Boolean);
  }
  const draft: EventDraft = { title: attendees.length ? `Meeting with ${attendees.join(", ")}` : "New meeting", start: start.toISOString(), end: end.toISOString() };
  if (attendees.length) draft.attendees = attendees;
  if (selection.trim()) draft.notes = selection.trim();
  return draft;
}

export const SCHEDULE_PATTERNS: readonly RegExp[] = [
  /^\s*(?:schedule|book|set up)\s+(?:an?\s+)?(?:meeting|call|appointment|sync|standup|1:1)\b/i,
  /^\s*(?:add|new|put|create)\s+(?:an?\s+)?meeting\b/i,
];
