// The calendar tools of the agent catalogue: read, search, find free time,
// create, bulk add, import, remove, update and restore. Every answer is one
// text, most of them JSON. Deletes ask on the consent card with the exact
// events frozen; a set that changed before the click deletes nothing.

import { autoModeOn, consentAsker, NO_CARD, type DispatchRuntime, type ToolDef, type ToolEntry } from "../agent/tools";
import { toast } from "../core/toast";
import { checkDraft, overlapsOf, reviewDraft, whenText, attendeeList, type EventDraft } from "./functions";
import { deletedOnGoogle, mirrorEventUpdateToGoogle, mirrorLocalEventToGoogle, pushEventDeleteToGoogle, pushEventUpdateToGoogle } from "./google";
import { ICS_TOO_LARGE, icsTooLarge, localDay, localIso, parseIcs } from "./ics";
import { addEventPayloads, isDayText, listEvents, midnightOf, todayText, type ListAnswer } from "./list";
import { add, allEvents, byId, lastRemoved, removeMany, replaceEvent, restore, timeOf, update, useCalendar, type CalendarEvent, type EventFields } from "./model";
import { findFreeSlots } from "./slots";
import { endOf, parseWhen } from "./when";
import { testSeams } from "../core/testSeams";

const N = {
  list: "agent_tools_calendar_list_events_both",
  search: "agent_tools_calendar_search_events_both",
  slots: "agent_tools_calendar_find_free_slots_both",
  create: "agent_tools_calendar_create_calendar_event_headless",
  bulk: "agent_tools_calendar_add_events_headless",
  ics: "agent_tools_calendar_import_ics_headless",
  remove: "agent_tools_calendar_remove_events_interactive",
  update: "agent_tools_calendar_update_event_interactive",
  restore: "agent_tools_calendar_restore_events_interactive",
} as const;

const fail = (tool: string, msg: string) => `(${tool}: ${msg})`;
const json = (v: unknown) => JSON.stringify(v);
const str = (v: unknown) => (typeof v === "string" ? v.trim() : "");
const truthy = (v: unknown) => v === true || v === "true";
const BAD_DAY = "date must be YYYY-MM-DD";

/** A `date`, `from` or `to` given but not a real day: refused, never widened or read as today. */
function badDays(input: Record<string, unknown>, keys: readonly string[]): boolean {
  return keys.some((k) => input[k] !== undefined && input[k] !== null && input[k] !== "" && !isDayText(input[k]));
}

// ---- time resolution shared by create, bulk and update

export interface ResolvedTime {
  start: string;
  end: string;
  allDay: boolean;
}

export function resolveTime(input: Record<string, unknown>, keys = { when: "when", start: "start", end: "end", date: "date", allDay: "all_day" }, now: Date = new Date()): ResolvedTime | { error: string } {
  const date = str(input[keys.date]);
  const start = str(input[keys.start]);
  const when = str(input[keys.when]);
  if (truthy(input[keys.allDay]) || (date && !start && !when)) {
    const day = date || (start && Number.isFinite(Date.parse(start)) ? localDay(new Date(start)) : "");
    if (!isDayText(day)) return { error: BAD_DAY };
    return { start: localIso(midnightOf(day)), end: localIso(midnightOf(day, 1)), allDay: true };
  }
  if (start) {
    const s = Date.parse(start);
    if (!Number.isFinite(s)) return { error: "start must be ISO 8601" };
    const endText = str(input[keys.end]);
    let e = s + 30 * 60_000;
    if (endText) {
      e = Date.parse(endText);
      if (!Number.isFinite(e)) return { error: "end must be ISO 8601" };
      if (e <= s) return { error: "End must be after start" };
    }
    return { start: new Date(s).toISOString(), end: new Date(e).toISOString(), allDay: false };
  }
  if (when) {
    const w = parseWhen(when, now);
    if (!w) return { error: `couldn't understand the time "${when}" — try an ISO start/end or a clearer phrase` };
    return { start: w.start.toISOString(), end: endOf(w).toISOString(), allDay: false };
  }
  return { error: "provide a start (ISO), a `when` phrase, or a `date` for an all-day event" };
}

// ---- background runs

type Consequence = "outward-irreversible" | "local-undoable";
const CONSEQUENCE: Record<string, Consequence> = { [N.create]: "outward-irreversible", [N.bulk]: "local-undoable", [N.ics]: "local-undoable" };

function backgroundDecline(tool: string, runtime: DispatchRuntime): string | null {
  if (runtime.context !== "autonomous" || CONSEQUENCE[tool] === "local-undoable") return null;
  if (tool === N.create)
    return json({
      error: "not added — creating a calendar event needs the user to confirm it on the review card, and a background run has no one to do that.",
      next: "Report the event you would have created (title and time) and let the user add it when they are next in the app.",
    });
  return json({
    error: `not added — an unattended run may not commit these events (${tool} is not classified as local-and-undoable), and there is no one here to confirm them.`,
    next: "Report what you would have added — how many events, and a few titles — and let the user add them when they are next in the app.",
  });
}

// ---- reading

function listAnswer(r: ListAnswer, extra: Record<string, unknown> = {}): string {
  const events = r.events.map((e) => ({ id: e.id, title: e.title, start: e.start, end: e.end, allDay: e.allDay === true, source: e.source, ...(e.location ? { location: e.location } : {}) }));
  return json({ ok: true, range: r.range, ...extra, count: events.length, events, ...(r.notice ? { notice: r.notice.text, noticeKind: r.notice.kind } : {}) });
}

async function listTool(input: Record<string, unknown>): Promise<string> {
  if (badDays(input, ["date", "from", "to"])) return fail(N.list, BAD_DAY);
  const from = str(input.date) || str(input.from) || todayText();
  const to = str(input.date) || str(input.to) || from;
  return listAnswer(await listEvents({ range: { from, to } }));
}

async function searchTool(input: Record<string, unknown>): Promise<string> {
  const query = str(input.query);
  if (!query) return fail(N.search, "missing `query` — pass the text to search for");
  if (badDays(input, ["from", "to"])) return fail(N.search, BAD_DAY);
  const today = new Date();
  const from = str(input.from) || localDay(new Date(today.getFullYear(), today.getMonth(), today.getDate() - 370));
  const to = str(input.to) || localDay(new Date(today.getFullYear(), today.getMonth(), today.getDate() + 370));
  return listAnswer(await listEvents({ range: { from, to }, query }), { query });
}

function slotsTool(input: Record<string, unknown>): string {
  return json(
    findFreeSlots(allEvents(), {
      durationMinutes: input.duration_minutes as number,
      count: input.count as number,
      withinDays: input.within_days as number,
      workdayStart: input.workday_start as number,
      workdayEnd: input.workday_end as number,
      includeWeekends: truthy(input.include_weekends),
      skipLunch: input.skip_lunch === undefined ? true : truthy(input.skip_lunch),
    }),
  );
}

// ---- writing

const conflictsOf = (start: string, end: string, exceptId?: string) => overlapsOf(start, end, exceptId).map((e) => ({ title: e.title, start: e.start, end: e.end }));

async function createTool(input: Record<string, unknown>, runtime: DispatchRuntime): Promise<string> {
  const title = str(input.title);
  if (!title) return fail(N.create, "missing title");
  const t = resolveTime(input);
  if ("error" in t) return fail(N.create, t.error);
  const declined = backgroundDecline(N.create, runtime);
  if (declined) return declined;
  const attendees = attendeeList(input.attendees);
  const conflicts = conflictsOf(t.start, t.end);
  const draft: EventDraft = { title, start: t.start, end: t.end, ...(attendees.length ? { attendees } : {}) };
  for (const k of ["location", "notes"] as const) if (str(input[k])) draft[k] = str(input[k]);
  // Auto mode adds on its own only what stays in the user's own calendar; an invitation reaches other people.
  if (!autoModeOn() || attendees.length) {
    const shown = await reviewDraft(draft);
    if ("unavailable" in shown) return fail(N.create, "no review card can be shown here — nothing was added");
    if ("answered" in shown) return shown.answered;
    return json({
      staged: true,
      awaiting: "user confirmation on the calendar review card",
      event: { title, start: t.start, end: t.end },
      ...(conflicts.length ? { conflicts } : {}),
      next:
        "Do NOT say the event was added — it has not been. Tell the user the details are on screen for them to check and confirm" +
        (conflicts.length ? ", and warn them it clashes with what is already booked at that time" : "") +
        ", and do not call this tool again for the same event.",
    });
  }
  const checked = checkDraft({ ...draft });
  if ("errors" in checked) return fail(N.create, Object.values(checked.errors).join("; "));
  const ev = add({ ...checked.draft, ...(t.allDay ? { allDay: true } : {}), source: "local" });
  void mirrorLocalEventToGoogle(ev.id);
  return json({ ok: true, id: ev.id, title, start: ev.start, end: ev.end, allDay: t.allDay, ...(conflicts.length ? { conflicts } : {}) });
}

function bulkTool(input: Record<string, unknown>, runtime: DispatchRuntime): string {
  const list = Array.isArray(input.events) ? (input.events as unknown[]) : [];
  if (!list.length) return fail(N.bulk, "no events provided");
  const declined = backgroundDecline(N.bulk, runtime);
  if (declined) return declined;
  const errors: string[] = [];
  const ok: EventFields[] = [];
  for (const raw of list) {
    const e = (raw && typeof raw === "object" ? raw : {}) as Record<string, unknown>;
    const title = str(e.title);
    if (!title) {
      errors.push("an event was missing a title");
      continue;
    }
    const t = resolveTime(e);
    if ("error" in t) {
      errors.push(`"${title}": ${t.error}`);
      continue;
    }
    ok.push({ title, start: t.start, end: t.end, ...(t.allDay ? { allDay: true } : {}), ...(str(e.location) ? { location: str(e.location) } : {}), ...(str(e.notes) ? { notes: str(e.notes) } : {}) });
  }
  const r = addEventPayloads(ok);
  return json({ ok: true, added: r.added, skipped: r.skipped, ...(errors.length ? { errors } : {}), sample: r.sample });
}

function icsTool(input: Record<string, unknown>, runtime: DispatchRuntime): string {
  const text = typeof input.ics_text === "string" ? input.ics_text : "";
  if (icsTooLarge(text)) return fail(N.ics, ICS_TOO_LARGE);
  if (!/BEGIN:VEVENT/i.test(text)) return fail(N.ics, "that doesn't look like .ics — no VEVENT found. Read the .ics file and pass its full text.");
  const declined = backgroundDecline(N.ics, runtime);
  if (declined) return declined;
  const events = parseIcs(text);
  if (icsTooLarge(text, events.length)) return fail(N.ics, ICS_TOO_LARGE);
  if (!events.length) return json({ ok: true, added: 0, skipped: 0, note: "No events found in the .ics." });
  const r = addEventPayloads(events);
  return json({ ok: true, parsed: events.length, added: r.added, skipped: r.skipped, sample: r.sample });
}

// ---- remove, update, restore

const whenOf = (e: CalendarEvent) => whenText(new Date(timeOf(e.start)), e.allDay === true);
const startDay = (e: CalendarEvent) => (Number.isFinite(timeOf(e.start)) ? localDay(new Date(timeOf(e.start))) : "");

interface Filter {
  title?: string;
  source?: string;
  date?: string;
  from?: string;
  to?: string;
  allDayOnly?: boolean;
}

function matches(f: Filter): CalendarEvent[] {
  const t = f.title?.toLowerCase();
  return allEvents().filter((e) => {
    if (t && !e.title.toLowerCase().includes(t)) return false;
    if (f.source && (e.source ?? "local") !== f.source) return false;
    if (f.allDayOnly && !e.allDay) return false;
    const d = startDay(e);
    if (f.date && d !== f.date) return false;
    if (f.from && d < f.from) return false;
    if (f.to && d > f.to) return false;
    return true;
  });
}

const fingerprint = (events: readonly CalendarEvent[]) =>
  events
    .map((e) => `${e.id}@${e.updatedAt}`)
    .sort()
    .join("|");

function confirmationAnswer(found: CalendarEvent[], reason: string): string {
  const n = found.length;
  const listed = found
    .slice(0, 8)
    .map((e) => `"${e.title}" (${whenOf(e)})`)
    .join(", ");
  return json({
    ok: true,
    status: "confirmation_required",
    removed: 0,
    matched: n,
    reason,
    events: found.slice(0, 20).map((e) => ({ title: e.title, when: whenOf(e) })),
    message: `Would delete ${n} event(s): ${listed}. Show this to the user and get their confirmation, then call again with the SAME filter plus confirm:true. To target exactly one event, add title_contains together with the date.`,
  });
}

async function removeNow(frozen: CalendarEvent[]): Promise<string> {
  deletedOnGoogle.clear();
  removeMany(frozen.map((e) => e.id));
  let deleted = 0;
  const failed: string[] = [];
  for (const e of frozen) {
    if (e.source !== "google" || !e.googleId) continue;
    try {
      await pushEventDeleteToGoogle(e.googleId);
      deletedOnGoogle.add(e.id);
      deleted++;
    } catch (err) {
      failed.push(`"${e.title}": ${(err instanceof Error ? err.message : String(err)).slice(0, 90)}`);
    }
  }
  toast(`Removed ${frozen.length} event(s) — Undo`, 7000, { action: { label: "Undo", onClick: () => void bringBack(frozen) } });
  return json({
    ok: true,
    removed: frozen.length,
    google: { deleted, localOnly: frozen.length - deleted - failed.length, ...(failed.length ? { failed } : {}) },
    events: frozen.slice(0, 20).map((e) => ({ title: e.title, when: whenOf(e) })),
    sample: frozen.slice(0, 8).map((e) => e.title),
  });
}

/** Puts removed events back; the ones deleted on Google return as local events and are pushed again. */
function bringBack(events: readonly CalendarEvent[]): CalendarEvent[] {
  const again: string[] = [];
  const prepared = events.map((e) => {
    if (!deletedOnGoogle.has(e.id)) return e;
    again.push(e.id);
    const { googleId: _g, url: _u, ...rest } = e;
    return { ...rest, source: "local" as const };
  });
  const back = restore(prepared);
  if (back.length) useCalendar.setState({ lastRemoved: [] });
  for (const id of again) {
    deletedOnGoogle.delete(id);
    if (back.some((e) => e.id === id)) void mirrorLocalEventToGoogle(id);
  }
  return back;
}

async function removeTool(input: Record<string, unknown>, runtime: DispatchRuntime): Promise<string> {
  if (badDays(input, ["date", "from", "to"])) return fail(N.remove, BAD_DAY);
  const f: Filter = {
    title: str(input.title_contains) || undefined,
    source: input.source === "google" || input.source === "local" ? input.source : undefined,
    date: str(input.date) || undefined,
    from: str(input.from) || undefined,
    to: str(input.to) || undefined,
    allDayOnly: truthy(input.all_day_only),
  };
  const hasFilter = !!(f.title || f.source || f.date || f.from || f.to || f.allDayOnly);
  if (!hasFilter && !truthy(input.all))
    return fail(N.remove, "refusing to delete without a filter — pass title_contains/source/date/from+to/all_day_only, or all:true to clear everything");
  const found = matches(f);
  if (!found.length) return json({ ok: true, removed: 0, note: "No events matched that filter." });
  const confirmed = truthy(input.confirm);
  if (!confirmed && found.length > 1) return confirmationAnswer(found, `the filter matched ${found.length} events — confirm which to delete`);
  if (!confirmed && !f.title) return confirmationAnswer(found, "the filter has no title (matched by date/source alone) — confirm this is the right event");
  // A delete: asked on the card with these exact events; nothing goes before the answer.
  const ask = consentAsker();
  if (!ask) return NO_CARD(N.remove);
  const frozen = found;
  const print = fingerprint(frozen);
  const describe = `Deletes ${frozen.length} calendar event(s): ${frozen
    .slice(0, 8)
    .map((e) => `"${e.title}" (${whenOf(e)})`)
    .join(", ")}${frozen.length > 8 ? ", …" : ""}. Google events are deleted on Google too.`;
  const def = calendarToolTable().find((e) => e.def.name === N.remove)!.def;
  return ask({
    runId: runtime.runId ?? null,
    tool: { name: N.remove, description: describe, inputSchema: def.inputSchema },
    args: input,
    signal: runtime.signal,
    restage: async () => ({ refused: "the events to delete are fixed on this card — ask again with another filter to change them" }),
    dispatch: async () => {
      const now = matches(f);
      if (fingerprint(now.filter((e) => frozen.some((x) => x.id === e.id))) !== print || now.length !== frozen.length) {
        if (!now.length) return json({ ok: true, removed: 0, note: "The calendar changed before you answered, and nothing matches that filter any more — nothing was deleted." });
        return confirmationAnswer(now, `the calendar changed before you answered, so nothing was deleted — the filter now matches ${now.length} event(s)`);
      }
      return removeNow(frozen.map((e) => byId(e.id) ?? e));
    },
  });
}

async function updateTool(input: Record<string, unknown>): Promise<string> {
  const id = str(input.id);
  const f: Filter = {
    title: str(input.title_contains) || undefined,
    date: str(input.date) || undefined,
    source: input.source === "google" || input.source === "local" ? input.source : undefined,
  };
  if (!id && !f.title && !f.date && !f.source)
    return fail(N.update, "provide an `id` (from a list/search result), or title_contains/date/source, to find the event to update");
  const newTitle = str(input.new_title);
  const newLocation = str(input.new_location);
  const newNotes = typeof input.new_notes === "string" ? input.new_notes : undefined;
  const timed = !!(str(input.new_when) || str(input.new_start));
  if (!timed && !newTitle && !newLocation && newNotes === undefined)
    return fail(N.update, "nothing to change — pass new_when/new_start (reschedule), new_title, new_location, or new_notes");
  if (badDays(input, ["date"])) return fail(N.update, BAD_DAY);
  let time: ResolvedTime | null = null;
  if (timed) {
    const t = resolveTime(input, { when: "new_when", start: "new_start", end: "new_end", date: "__none", allDay: "__none" });
    if ("error" in t) return fail(N.update, t.error);
    time = t;
  }
  const change: string[] = [];
  if (newTitle) change.push(`title → "${newTitle}"`);
  if (time) change.push(`time → ${whenText(new Date(time.start))}`);
  if (newLocation) change.push(`location → "${newLocation}"`);
  if (newNotes !== undefined) change.push("notes updated");
  const changeText = change.join(", ");

  const found = id ? allEvents().filter((e) => e.id === id) : matches(f);
  if (!found.length) return json({ ok: true, updated: 0, note: "No event matched that filter." });
  const events = found.slice(0, 20).map((e) => ({ id: e.id, title: e.title, when: whenOf(e) }));
  if (found.length > 1)
    return json({
      ok: true,
      status: "confirmation_required",
      updated: 0,
      matched: found.length,
      reason: `the filter matched ${found.length} events — pass the exact id of the one to update`,
      change: changeText,
      events,
      message: `${found.length} events match. Ask the user which one, then call again with its id.`,
    });
  if (!id && !f.title && !truthy(input.confirm))
    return json({
      ok: true,
      status: "confirmation_required",
      updated: 0,
      matched: 1,
      reason: "the filter has no id/title (matched by date/source alone) — confirm this is the right event",
      change: changeText,
      events,
      message: `Would change "${found[0].title}" (${whenOf(found[0])}): ${changeText}. Show this to the user and get their confirmation, then call again with the SAME filter plus confirm:true.`,
    });
  const before = found[0];
  const patch: Partial<CalendarEvent> = {};
  if (newTitle) patch.title = newTitle;
  if (time) Object.assign(patch, { start: time.start, end: time.end, allDay: false });
  if (newLocation) patch.location = newLocation;
  if (newNotes !== undefined) patch.notes = newNotes;
  const after = update(before.id, patch)!;
  let google: string | undefined;
  if (after.source === "google") {
    try {
      await pushEventUpdateToGoogle(after.id);
      google = "synced to Google Calendar";
    } catch (e) {
      google = `NOT synced — Google Calendar still has the old details (${(e instanceof Error ? e.message : String(e)).slice(0, 120)})`;
    }
  }
  toast(`Updated "${after.title}" — Undo`, 6000, {
    action: {
      label: "Undo",
      onClick: () => {
        replaceEvent(before);
        if (before.source === "google") void mirrorEventUpdateToGoogle(before.id);
      },
    },
  });
  const brief = (e: CalendarEvent) => ({ title: e.title, start: e.start, end: e.end });
  return json({ ok: true, updated: 1, id: after.id, change: changeText, before: brief(before), after: brief(after), ...(google ? { google } : {}) });
}

function restoreTool(): string {
  const pending = lastRemoved();
  const back = pending.length ? bringBack(pending) : [];
  if (!back.length) return json({ ok: true, restored: 0, note: "Nothing new to restore — no recent calendar deletion is pending recovery (it may already be back)." });
  toast(`Restored ${back.length} event(s)`, 4000);
  return json({ ok: true, restored: back.length, events: back.map((e) => ({ id: e.id, title: e.title, start: e.start, end: e.end })) });
}

// ---- the table

const S = (type: string, description: string) => ({ type, description });
const def = (name: string, description: string, properties: ToolDef["inputSchema"]["properties"], required?: string[]): ToolDef => ({
  name,
  description,
  inputSchema: { type: "object", properties, ...(required ? { required } : {}) },
});

export function calendarToolTable(): ToolEntry[] {
  const DAY = "YYYY-MM-DD";
  return [
    {
      def: def(N.list, "List calendar events for a day or an inclusive range of days (today when nothing is given).", {
        date: S("string", DAY),
        from: S("string", DAY),
        to: S("string", `${DAY}; defaults to from`),
      }),
      dispatch: (i) => listTool(i),
    },
    {
      def: def(N.search, "Search calendar events by text in title, location and notes (default window: about a year back and ahead).", { query: S("string", "text to find"), from: S("string", DAY), to: S("string", DAY) }, ["query"]),
      dispatch: (i) => searchTool(i),
    },
    {
      def: def(N.slots, "Find free time slots in the working day.", {
        duration_minutes: S("number", "default 30"),
        count: S("number", "default 3, at most 10"),
        within_days: S("number", "default 7, at most 60"),
        workday_start: S("number", "hour, default 9"),
        workday_end: S("number", "hour, default 18"),
        include_weekends: S("boolean", "default false"),
        skip_lunch: S("boolean", "default true"),
      }),
      dispatch: (i) => slotsTool(i),
    },
    {
      def: def(
        N.create,
        "Create one calendar event. The user reviews it on a card unless Auto mode is on and it invites nobody.",
        {
          title: S("string", "the event's title"),
          when: S("string", "a time phrase such as 'tomorrow 3pm'"),
          start: S("string", "ISO 8601"),
          end: S("string", "ISO 8601; default start + 30 minutes"),
          date: S("string", `${DAY} for an all-day event`),
          all_day: S("boolean", "all-day event on date"),
          location: S("string", "place or video link"),
          attendees: { type: "array", items: { type: "string" }, description: "e-mail addresses" },
          notes: S("string", "description"),
        },
        ["title"],
      ),
      dispatch: (i, rt) => createTool(i, rt),
      consent: { kind: "own" },
    },
    {
      def: def(N.bulk, "Add several events at once (local only; same-day duplicates by title are skipped).", {
        events: { type: "array", items: { type: "object" }, description: "list of {title, date | start (+ end), location?, notes?}" },
      }, ["events"]),
      dispatch: (i, rt) => bulkTool(i, rt),
    },
    {
      def: def(N.ics, "Import the events of an iCalendar (.ics) text (local only; recurrences keep their first occurrence).", { ics_text: S("string", "the full .ics text") }, ["ics_text"]),
      dispatch: (i, rt) => icsTool(i, rt),
    },
    {
      def: def(N.remove, "Delete calendar events matching all the given filters. The user confirms the exact events on a card first.", {
        title_contains: S("string", "case-insensitive part of the title"),
        source: { type: "string", enum: ["google", "local"], description: "where the event lives" },
        date: S("string", DAY),
        from: S("string", DAY),
        to: S("string", DAY),
        all_day_only: S("boolean", "only all-day events"),
        all: S("boolean", "match every event"),
        confirm: S("boolean", "the user confirmed this set"),
      }),
      dispatch: (i, rt) => removeTool(i, rt),
      consent: { kind: "own" },
    },
    {
      def: def(N.update, "Change one calendar event, found by id or by filters.", {
        id: S("string", "event id from a list or search"),
        title_contains: S("string", "part of the title"),
        date: S("string", DAY),
        source: { type: "string", enum: ["google", "local"], description: "where the event lives" },
        new_when: S("string", "a time phrase"),
        new_start: S("string", "ISO 8601"),
        new_end: S("string", "ISO 8601"),
        new_title: S("string", "new title"),
        new_location: S("string", "new location"),
        new_notes: S("string", "new notes"),
        confirm: S("boolean", "the user confirmed this event"),
      }),
      dispatch: (i) => updateTool(i),
    },
    {
      def: def(N.restore, "Restore the events removed by the latest calendar deletion.", {}),
      dispatch: () => restoreTool(),
    },
  ];
}

// What tests take from here; they import it from ./tools.test-support.
declare global {
  interface HalmTestSeams {
    "calendar/tools": { CALENDAR_TOOL_NAMES: typeof N };
  }
}
testSeams("calendar/tools", { CALENDAR_TOOL_NAMES: N });
