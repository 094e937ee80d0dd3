// Reading the calendar for a range of days (the tools, the prompt bar, the
// home cards): a short refresh from Google first, never a long wait, and a
// notice whenever the answer may be stale or incomplete.

import { surfaceIssue, type IssueKind } from "../connections";
import { localDay } from "./ics";
import { addMany, allEvents, timeOf, type CalendarEvent, type EventFields } from "./model";
import { ensureGoogleCalendarFresh, type FreshOutcome } from "./google";

export interface ListedEvent {
  id: string;
  title: string;
  start: string;
  end: string;
  source: CalendarEvent["source"];
  allDay?: boolean;
  location?: string;
  attendees?: string[];
  url?: string;
}

export interface Notice {
  kind: IssueKind;
  text: string;
}

export interface ListAnswer {
  range: { from: string; to: string };
  query?: string;
  events: ListedEvent[];
  notice?: Notice;
}

export const DAY_RE = /^\d{4}-\d{2}-\d{2}$/;
export const isDayText = (s: unknown): s is string => typeof s === "string" && DAY_RE.test(s) && Number.isFinite(Date.parse(`${s}T00:00:00`));

/** Local midnight of a "YYYY-MM-DD" day, with a day offset. */
export function midnightOf(day: string, offset = 0): Date {
  const [y, m, d] = day.split("-").map(Number);
  return new Date(y, m - 1, d + offset);
}

export const todayText = (now = new Date()) => localDay(now);

export const BLOCKED_TEXT =
  "Google Calendar sync is paused by your chosen network posture, so this list may be stale. Switch to Online (the mode pill, top-right) to sync.";
export const failedText = (message: string) =>
  `Google Calendar sync failed, so this list may be incomplete: ${message} Retry; if it keeps failing, reconnect Google in Settings → Accounts.`;

function noticeOf(outcome: FreshOutcome | null): Notice | undefined {
  if (outcome?.kind === "blocked") return { kind: "egress-blocked", text: BLOCKED_TEXT };
  if (outcome?.kind === "failed") return { kind: "sync-failed", text: failedText(outcome.message) };
  if (outcome?.kind === "refreshed") return undefined;
  const issue = surfaceIssue("google-calendar");
  return issue ?? undefined;
}

export function listedOf(e: CalendarEvent): ListedEvent {
  const out: ListedEvent = { id: e.id, title: e.title, start: e.start, end: e.end, source: e.source ?? "local" };
  if (e.allDay) out.allDay = true;
  if (e.location) out.location = e.location;
  if (e.attendees?.length) out.attendees = e.attendees;
  if (e.url) out.url = e.url;
  return out;
}

/** Events that touch the days from..to (inclusive), matching the query when given. */
export function eventsInDays(events: readonly CalendarEvent[], from: string, to: string, query?: string): CalendarEvent[] {
  const lo = midnightOf(from).getTime();
  const hi = midnightOf(to, 1).getTime();
  const q = query?.toLowerCase();
  return events
    .filter((e) => timeOf(e.start) < hi && timeOf(e.end) > lo)
    .filter((e) => !q || [e.title, e.location ?? "", e.notes ?? ""].join(" ").toLowerCase().includes(q))
    .sort((a, b) => timeOf(a.start) - timeOf(b.start));
}

export async function listEvents(opts: { range: { from?: string; to?: string }; query?: string; refreshTimeoutMs?: number }): Promise<ListAnswer> {
  const today = todayText();
  let from = isDayText(opts.range.from) ? opts.range.from : today;
  let to = isDayText(opts.range.to) ? opts.range.to : today;
  if (from > to) [from, to] = [to, from];
  let timer: ReturnType<typeof setTimeout> | undefined;
  const outcome = await Promise.race<FreshOutcome | null>([
    ensureGoogleCalendarFresh().catch((e: unknown) => ({ kind: "failed" as const, message: e instanceof Error ? e.message : String(e) })),
    new Promise<null>((resolve) => {
      timer = setTimeout(() => resolve(null), opts.refreshTimeoutMs ?? 2500);
    }),
  ]);
  clearTimeout(timer);
  const answer: ListAnswer = { range: { from, to }, events: eventsInDays(allEvents(), from, to, opts.query).map(listedOf) };
  if (opts.query !== undefined) answer.query = opts.query;
  const notice = noticeOf(outcome);
  if (notice) answer.notice = notice;
  return answer;
}

export interface BulkAnswer {
  added: number;
  skipped: number;
  sample: string[];
}

/** Adds events unless one with the same title already starts that local day; never pushed to Google. */
export function addEventPayloads(events: readonly EventFields[]): BulkAnswer {
  const dayOf = (start: string) => {
    const t = timeOf(start);
    return Number.isFinite(t) ? localDay(new Date(t)) : "";
  };
  const taken = new Set(allEvents().map((e) => `${dayOf(e.start)}\n${e.title}`));
  let skipped = 0;
  const sample: string[] = [];
  const fresh: EventFields[] = [];
  for (const ev of events) {
    const key = `${dayOf(ev.start)}\n${ev.title}`;
    if (taken.has(key)) {
      skipped++;
      continue;
    }
    taken.add(key);
    fresh.push({ ...ev, source: "local" });
    if (sample.length < 5) sample.push(`${ev.title} — ${ev.allDay ? ev.start.slice(0, 10) : ev.start}`);
  }
  addMany(fresh);
  return { added: fresh.length, skipped, sample };
}
