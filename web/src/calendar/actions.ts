// The calendar's prompt-bar functions and its query view, as plain functions
// and data: the router's actions (promptActions.ts) run these, and the
// query-view overlay takes `calendarActions().queryView` when it is present.

import { autoModeOn } from "../agent/tools";
import { dispatchDomAction } from "../core/actionBus";
import { attendeeList, checkDraft, createEvent, quickAdd, listToday, reviewDraft, SCHEDULE_PATTERNS } from "./functions";
import { isDayText, listEvents, midnightOf, todayText, type ListedEvent, type Notice } from "./list";
import { clockTime, timeOf } from "./model";
import { isWebLink } from "./view";
import { testSeams } from "../core/testSeams";

export const NO_CALENDAR_OPEN = "No calendar is open — open it and try again.";

/** `calendar.view_day|week|month`: switches the open calendar's view. */
export function switchView(mode: "day" | "week" | "month"): string {
  const out = dispatchDomAction("halm:calendar-op", { kind: "view", mode }, { broadcast: true });
  if (out.kind === "acted") return out.note ?? `view: ${mode}`;
  if (out.kind === "unhandled") return NO_CALENDAR_OPEN;
  return "msg" in out ? out.msg : NO_CALENDAR_OPEN;
}

// ---- the query view "calendar.query"

export interface QueryRow {
  id: string;
  when: string;
  title: string;
  location?: string;
  attendees?: number;
  /** The event's link when it is http(s), for a "join" link. */
  join?: string;
  now: boolean;
  over: boolean;
}

export interface QueryView {
  heading: string;
  count: string;
  rows: QueryRow[];
  empty?: string;
  notice?: Notice;
}

export const QUERY_STATUS = "Reading your calendar…";

const hm = clockTime;

export function queryRows(events: readonly ListedEvent[], now: number): QueryRow[] {
  return events.map((e) => {
    const s = timeOf(e.start);
    const en = timeOf(e.end);
    const row: QueryRow = { id: e.id, when: e.allDay ? "All day" : `${hm(s)}—${hm(en)}`, title: e.title, now: s <= now && en > now, over: en <= now };
    if (e.location) row.location = e.location;
    if (e.attendees?.length) row.attendees = e.attendees.length;
    if (isWebLink(e.url)) row.join = e.url;
    return row;
  });
}

/** The data of the query view for `date`, `from`/`to` and `query` (or `search`); today by default. */
export async function calendarQuery(args: Record<string, unknown>, now: Date = new Date()): Promise<QueryView> {
  const pick = (k: string) => (isDayText(args[k]) ? (args[k] as string) : undefined);
  const from = pick("date") ?? pick("from") ?? todayText(now);
  const to = pick("date") ?? pick("to") ?? from;
  const q = typeof args.query === "string" ? args.query : typeof args.search === "string" ? args.search : undefined;
  const r = await listEvents({ range: { from, to }, ...(q ? { query: q } : {}) });
  const day = midnightOf(r.range.from);
  const n = r.events.length;
  const view: QueryView = {
    heading: day.toLocaleDateString("en-US", { weekday: "long", month: "long", day: "numeric" }),
    count: `${n} event${n === 1 ? "" : "s"}`,
    rows: queryRows(r.events, now.getTime()),
  };
  if (r.notice) view.notice = r.notice;
  else if (!n) view.empty = "Nothing on the calendar.";
  return view;
}

/** The phrases that open today's list, by pattern id. */
export const QUERY_PATTERNS: ReadonlyArray<[string, RegExp]> = [
  ["calendar.calendar_today", /^\s*(?:my\s+)?calendar(?:\s+today)?\s*\??$/i],
  ["calendar.list_agenda", /^\s*(?:show|list)\s+(?:me\s+)?(?:my\s+)?(?:meetings|agenda|events)(?:\s+today)?\s*\??$/i],
  ["calendar.whats_on", /^\s*what(?:'|’)?s\s+on\s+my\s+calendar(?:\s+today)?\s*\??$/i],
  ["calendar.todays_x", /^\s*today(?:'|’)?s\s+(?:agenda|schedule|meetings|events|calendar)\s*\??$/i],
  ["calendar.bare_schedule", /^\s*(?:my\s+)?schedule\s*\??$/i],
  ["calendar.what_do_i_have", /^\s*what\s+do\s+i\s+have(?:\s+today)?\s*\??$/i],
  ["calendar.whats_on_for_today", /^\s*what(?:'|’)?s\s+on\s+(?:for\s+)?today\s*\??$/i],
];

const queryPatternOf = (prompt: string) => QUERY_PATTERNS.find(([, re]) => re.test(prompt))?.[0] ?? null;

/**
 * `calendar.create_event` from the prompt bar: shown on the review card first,
 * unless auto mode is on and nobody is invited (an event that invites people
 * reaches them, so it is reviewed in any mode).
 */
export async function createEventFromPrompt(input: Record<string, unknown>): Promise<string> {
  const checked = checkDraft(input);
  if ("errors" in checked) return Object.values(checked.errors).join("; ");
  if (!autoModeOn() || attendeeList(input.attendees).length) {
    const shown = await reviewDraft(checked.draft);
    if ("answered" in shown) return shown.answered;
    if ("unavailable" in shown) return "No review card can be shown here — nothing was added.";
    return `Ready to add “${checked.draft.title}” — confirm it on screen.`;
  }
  const r = createEvent(input);
  return r.ok ? r.summary : Object.values(r.errors).join("; ");
}

/** The functions and actions the calendar offers the prompt bar, for whatever registry takes them. */
export function calendarActions() {
  return {
    functions: {
      "calendar.create_event": (input: Record<string, unknown>) => createEventFromPrompt(input),
      "calendar.confirm_event": (input: Record<string, unknown>) => createEvent(input),
      "calendar.quick_add": (input: { title?: unknown; whenText?: unknown; text?: unknown }) => quickAdd(input),
      "calendar.list_today": (input: { date?: string }) => listToday(input.date),
      "calendar.view_day": () => switchView("day"),
      "calendar.view_week": () => switchView("week"),
      "calendar.view_month": () => switchView("month"),
    },
    queryView: { tool: "calendar.query", uri: "morphserver://calendar", render: "list", customRendererServerId: "calendar", status: QUERY_STATUS, run: calendarQuery },
    schedulePatterns: SCHEDULE_PATTERNS,
    queryPatterns: QUERY_PATTERNS,
  };
}

// What tests take from here; they import it from ./actions.test-support.
declare global {
  interface HalmTestSeams {
    "calendar/actions": { queryPatternOf: typeof queryPatternOf };
  }
}
testSeams("calendar/actions", { queryPatternOf });
