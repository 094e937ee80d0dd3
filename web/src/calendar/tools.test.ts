// The calendar tools through the real dispatcher: filters, confirmations, the
// consent card for deletes, background declines, bulk add and free slots.
import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it, vi } from "vitest";

const savedTz = process.env.TZ;
process.env.TZ = "America/New_York";
afterAll(() => {
  process.env.TZ = savedTz;
});

const { dispatchTool, registerToolTable, setConsentAsker, setAutoModeProbe } = await import("../agent/tools");
const { useToast } = await import("../core/toast");
const { useOAuthAccounts } = await import("../connections");
const model = await import("./model");
const { _resetCalendarForTests } = await import("./model.test-support");
const { calendarToolTable } = await import("./tools");
const { CALENDAR_TOOL_NAMES: N } = await import("./tools.test-support");
const { findFreeSlots } = await import("./slots");
const { setEventReviewOpener } = await import("./functions");
const { deletedOnGoogle } = await import("./google");
const { setMirrorEnv } = await import("./google.test-support");

type ConsentRequest = Parameters<NonNullable<Parameters<typeof setConsentAsker>[0]>>[0];

const L = (y: number, mo: number, d: number, h = 0, mi = 0) => new Date(y, mo - 1, d, h, mi);
const NOW = L(2026, 3, 6, 10, 0); // Friday

let asked: ConsentRequest[] = [];
let answer: "approve" | "refuse" | ((r: ConsentRequest) => Promise<string>) = "approve";
let undoAuto: () => void = () => {};

beforeAll(() => {
  registerToolTable("calendar", calendarToolTable);
});

beforeEach(() => {
  vi.useFakeTimers({ toFake: ["Date"] });
  vi.setSystemTime(NOW);
  _resetCalendarForTests();
  deletedOnGoogle.clear();
  useOAuthAccounts.setState({ accounts: [] });
  asked = [];
  answer = "approve";
  setConsentAsker(async (r) => {
    asked.push(r);
    if (typeof answer === "function") return answer(r);
    return answer === "approve" ? r.dispatch(r.args) : "(refused by the user — nothing was changed)";
  });
  undoAuto = setAutoModeProbe(() => false);
});

afterEach(() => {
  vi.useRealTimers();
  setConsentAsker(null);
  setEventReviewOpener(null);
  undoAuto();
  setMirrorEnv(null);
});

const run = async (name: string, input: Record<string, unknown>, context: "interactive" | "autonomous" = "interactive") => {
  const r = await dispatchTool(name, input, context, { context });
  return typeof r === "string" ? r : JSON.stringify(r);
};
const runJson = async (name: string, input: Record<string, unknown>, context?: "interactive" | "autonomous") => JSON.parse(await run(name, input, context));

function seed() {
  const at = (d: number, h: number, title: string, extra: Partial<import("./model").CalendarEvent> = {}) =>
    model.add({ title, start: L(2026, 3, d, h).toISOString(), end: L(2026, 3, d, h + 1).toISOString(), ...extra });
  return {
    standupFri: at(6, 9, "Standup"),
    standupMon: at(9, 9, "Standup"),
    dentist: at(9, 15, "Dentist"),
    offsite: model.add({ title: "Offsite", start: "2026-03-10T00:00:00", end: "2026-03-11T00:00:00", allDay: true }),
    review: at(10, 14, "Design review", { source: "google", googleId: "g-review", url: "https://calendar.example.test/event?eid=g-review" }),
  };
}

describe("reading", () => {
  it("lists a range and searches by text", async () => {
    seed();
    const listed = await runJson(N.list, { from: "2026-03-09", to: "2026-03-10" });
    expect(listed).toMatchObject({ ok: true, range: { from: "2026-03-09", to: "2026-03-10" }, count: 4 });
    expect(listed.events.map((e: { title: string }) => e.title)).toEqual(["Standup", "Dentist", "Offsite", "Design review"]);
    expect(listed.noticeKind).toBe("not-connected");
    const found = await runJson(N.search, { query: "REVIEW" });
    expect(found).toMatchObject({ query: "REVIEW", count: 1 });
    expect(await run(N.search, {})).toBe(`(${N.search}: missing \`query\` — pass the text to search for)`);
  });

  it.each([
    [N.list, { date: "03/09/2026" }],
    [N.list, { from: "2026-3-9" }],
    [N.search, { query: "x", to: "tomorrow" }],
    [N.remove, { title_contains: "Standup", date: "2026-02-30x" }],
    [N.update, { date: "next week", new_title: "x" }],
  ])("%s refuses a malformed day in %j", async (name, input) => {
    seed();
    expect(await run(name, input)).toBe(`(${name}: date must be YYYY-MM-DD)`);
    expect(model.allEvents()).toHaveLength(5);
  });
});

describe("remove", () => {
  it.each<[string, Record<string, unknown>, string | number]>([
    ["no filter", {}, "refuse"],
    ["two matches, unconfirmed", { title_contains: "standup" }, "the filter matched 2 events — confirm which to delete"],
    ["one match without a title", { date: "2026-03-10", source: "local" }, "the filter has no title (matched by date/source alone) — confirm this is the right event"],
    ["AND of filters with nothing left", { title_contains: "standup", source: "google" }, 0],
  ])("%s changes nothing", async (_n, input, want) => {
    seed();
    const text = await run(N.remove, input);
    if (want === "refuse") expect(text).toMatch(/refusing to delete without a filter/);
    else if (want === 0) expect(JSON.parse(text)).toEqual({ ok: true, removed: 0, note: "No events matched that filter." });
    else expect(JSON.parse(text)).toMatchObject({ status: "confirmation_required", removed: 0, reason: want });
    expect(model.allEvents()).toHaveLength(5);
    expect(asked).toHaveLength(0);
  });

  it("asks on the card with the frozen events; refused removes nothing", async () => {
    seed();
    answer = "refuse";
    expect(await run(N.remove, { title_contains: "dentist" })).toBe("(refused by the user — nothing was changed)");
    expect(asked).toHaveLength(1);
    expect(asked[0].tool.description).toContain('"Dentist"');
    expect(model.allEvents()).toHaveLength(5);
  });

  it("approved, removes the set, deletes Google events on Google, and restore brings them back as local events pushed again", async () => {
    const s = seed();
    const deletes: string[] = [];
    const posts: string[] = [];
    useOAuthAccounts.setState({
      accounts: [{ id: "google-calendar:t", providerId: "google-calendar", displayName: "t", tokens: { accessToken: "at", expiresAt: Date.now() + 3_600_000, scopes: "", raw: {} }, status: "connected", connectedAt: 1 }],
    });
    setMirrorEnv({
      token: async () => "at",
      fetch: async (url, init) => {
        if (init?.method === "DELETE") deletes.push(url);
        if (init?.method === "POST") {
          posts.push(String(init.body));
          return new Response(JSON.stringify({ id: "g-new", htmlLink: "https://calendar.example.test/event?eid=g-new" }), { status: 200 });
        }
        return new Response(null, { status: 204 });
      },
    });
    const r = await runJson(N.remove, { all: true, confirm: true });
    expect(r).toMatchObject({ ok: true, removed: 5, google: { deleted: 1, localOnly: 4 } });
    expect(deletes).toEqual([expect.stringMatching(/\/events\/g-review$/)]);
    expect(model.allEvents()).toHaveLength(0);
    expect(useToast.getState().message).toBe("Removed 5 event(s) — Undo");

    const back = await runJson(N.restore, {});
    expect(back).toMatchObject({ ok: true, restored: 5 });
    const review = model.byId(s.review.id)!;
    expect(review).toMatchObject({ title: "Design review" });
    await vi.waitFor(() => expect(posts).toHaveLength(1));
    expect(JSON.parse(posts[0])).toMatchObject({ summary: "Design review" });
    expect(await runJson(N.restore, {})).toMatchObject({ restored: 0 });
  });

  it("deletes nothing when the set changed before the click, and answers the new set", async () => {
    seed();
    answer = async (r) => {
      model.add({ title: "Standup", start: L(2026, 3, 11, 9).toISOString(), end: L(2026, 3, 11, 10).toISOString() });
      return r.dispatch(r.args);
    };
    const r = await runJson(N.remove, { title_contains: "standup", confirm: true });
    expect(r).toMatchObject({ status: "confirmation_required", removed: 0, matched: 3 });
    expect(model.allEvents()).toHaveLength(6);
  });
});

describe("update", () => {
  it.each<[string, Record<string, unknown>, Record<string, unknown>]>([
    ["two matches even with confirm", { title_contains: "standup", new_title: "Daily", confirm: true }, { status: "confirmation_required", updated: 0, matched: 2 }],
    ["one match by date alone", { date: "2026-03-09", source: "google", new_title: "x" }, { updated: 0, note: "No event matched that filter." }],
    ["one match without title or id", { date: "2026-03-10", source: "google", new_title: "x" }, { status: "confirmation_required", updated: 0, matched: 1 }],
  ])("%s changes nothing", async (_n, input, want) => {
    seed();
    const before = JSON.stringify(model.allEvents());
    expect(await runJson(N.update, input)).toMatchObject(want);
    expect(JSON.stringify(model.allEvents())).toBe(before);
  });

  it("changes one event, says what changed, and undoes from the toast", async () => {
    const s = seed();
    const r = await runJson(N.update, { id: s.dentist.id, new_when: "tuesday 4pm", new_location: "Main St" });
    expect(r).toMatchObject({ ok: true, updated: 1, id: s.dentist.id, change: 'time → Tuesday, March 10, 4:00 PM, location → "Main St"' });
    expect(model.byId(s.dentist.id)).toMatchObject({ start: L(2026, 3, 10, 16).toISOString(), end: L(2026, 3, 10, 16, 30).toISOString(), location: "Main St" });
    useToast.getState().action!.onClick();
    expect(model.byId(s.dentist.id)).toEqual(s.dentist);
  });

  it("needs a target and a change", async () => {
    expect(await run(N.update, { new_title: "x" })).toMatch(/provide an `id`/);
    expect(await run(N.update, { id: "evt-1" })).toMatch(/nothing to change/);
  });
});

describe("create, bulk and import", () => {
  it("declines in a background run, and stages on the review card otherwise", async () => {
    // the dispatcher turns the {error, next} answer into its tool-error form
    expect(await run(N.create, { title: "Call", when: "tomorrow 3pm" }, "autonomous")).toMatch(/^\(tool error: not added — creating a calendar event needs the user to confirm it/);
    const shown: unknown[] = [];
    setEventReviewOpener((d) => {
      shown.push(d);
      return true;
    });
    model.add({ title: "Busy", start: L(2026, 3, 7, 15).toISOString(), end: L(2026, 3, 7, 16).toISOString() });
    const staged = await runJson(N.create, { title: "Call", when: "tomorrow 3pm" });
    expect(staged).toMatchObject({ staged: true, event: { title: "Call", start: L(2026, 3, 7, 15).toISOString() }, conflicts: [{ title: "Busy" }] });
    expect(staged.next).toContain("clashes");
    expect(shown).toHaveLength(1);
    expect(model.allEvents()).toHaveLength(1);
  });

  it("in auto mode adds an event without attendees at once, but one with attendees still goes to the card", async () => {
    undoAuto();
    undoAuto = setAutoModeProbe(() => true);
    const added = await runJson(N.create, { title: "Dentist", date: "2026-03-13" });
    expect(added).toMatchObject({ ok: true, allDay: true, start: "2026-03-13T00:00:00", end: "2026-03-14T00:00:00" });
    const r = await run(N.create, { title: "Sync", start: "2026-03-13T15:00:00Z", attendees: ["sam@example.com"] });
    expect(asked).toHaveLength(1);
    expect(r).toMatch(/^Scheduled "Sync"/);
    expect(model.allEvents()).toHaveLength(2);
  });

  it.each<[Record<string, unknown>, string]>([
    [{ title: "x", start: "soon" }, "start must be ISO 8601"],
    [{ title: "x", start: "2026-03-13T15:00:00Z", end: "later" }, "end must be ISO 8601"],
    [{ title: "x", when: "whenever" }, 'couldn\'t understand the time "whenever" — try an ISO start/end or a clearer phrase'],
    [{ title: "x" }, "provide a start (ISO), a `when` phrase, or a `date` for an all-day event"],
    [{ when: "tomorrow" }, "missing title"],
  ])("create refuses %j", async (input, msg) => {
    expect(await run(N.create, input)).toBe(`(${N.create}: ${msg})`);
  });

  it("bulk adds, reports bad rows, and adds nothing the second time", async () => {
    const events = [{ title: "A", date: "2026-03-12" }, { title: "B", start: "2026-03-12T15:00:00Z" }, { date: "2026-03-12" }, { title: "C", when: "gibberish" }];
    const first = await runJson(N.bulk, { events }, "autonomous");
    expect(first).toMatchObject({ ok: true, added: 2, skipped: 0, errors: ["an event was missing a title", expect.stringMatching(/^"C": couldn't understand/)] });
    expect(await runJson(N.bulk, { events })).toMatchObject({ added: 0, skipped: 2 });
    expect(await run(N.bulk, { events: [] })).toBe(`(${N.bulk}: no events provided)`);
  });

  it("imports .ics text and refuses what is not one", async () => {
    const ics = "BEGIN:VCALENDAR\nBEGIN:VEVENT\nSUMMARY:Talk\nDTSTART:20260312T150000Z\nEND:VEVENT\nEND:VCALENDAR";
    expect(await runJson(N.ics, { ics_text: ics }, "autonomous")).toMatchObject({ ok: true, parsed: 1, added: 1, skipped: 0 });
    expect(await run(N.ics, { ics_text: "hello" })).toMatch(/no VEVENT found/);
    expect(await runJson(N.ics, { ics_text: "BEGIN:VEVENT\nEND:VEVENT" })).toEqual({ ok: true, added: 0, skipped: 0, note: "No events found in the .ics." });
    expect(await run(N.ics, { ics_text: `BEGIN:VEVENT\n${"x".repeat(5 * 1024 * 1024)}` })).toBe(`(${N.ics}: this .ics is too large to import (at most 5 MB and 5,000 events))`);
  });
});

describe("free slots", () => {
  const busy = [model.add({ title: "Busy", start: L(2026, 3, 9, 9).toISOString(), end: L(2026, 3, 9, 10).toISOString() })];
  const starts = (r: ReturnType<typeof findFreeSlots>) => r.slots.map((s) => new Date(s.start).toString().slice(0, 21));
  it.each<[string, Date, Parameters<typeof findFreeSlots>[1], string[]]>([
    ["Friday 17:45 skips the weekend to Monday, around a meeting", L(2026, 3, 6, 17, 45), {}, ["Mon Mar 09 2026 10:00", "Mon Mar 09 2026 10:30", "Mon Mar 09 2026 11:00"]],
    ["Thursday 17:45 gives Friday 9:00", L(2026, 3, 5, 17, 45), { count: 1 }, ["Fri Mar 06 2026 09:00"]],
    ["weekends included", L(2026, 3, 6, 17, 45), { count: 1, includeWeekends: true }, ["Sat Mar 07 2026 09:00"]],
    ["lunch is skipped", L(2026, 3, 6, 11, 10), { count: 2, durationMinutes: 60 }, ["Fri Mar 06 2026 13:00", "Fri Mar 06 2026 13:30"]],
    ["lunch allowed", L(2026, 3, 6, 11, 10), { count: 1, durationMinutes: 60, skipLunch: false }, ["Fri Mar 06 2026 11:30"]],
    ["clamps: count to 10, duration to 5 min", L(2026, 3, 6, 8, 0), { count: 50, durationMinutes: 1, skipLunch: false }, Array.from({ length: 10 }, (_, i) => `Fri Mar 06 2026 ${String(9 + Math.floor(i / 2)).padStart(2, "0")}:${i % 2 ? "30" : "00"}`)],
    ["workday end clamps above start", L(2026, 3, 6, 8, 0), { count: 3, workdayStart: 20, workdayEnd: 3 }, ["Fri Mar 06 2026 20:00", "Fri Mar 06 2026 20:30", "Mon Mar 09 2026 20:00"]],
  ])("%s", (_n, now, o, want) => {
    const r = findFreeSlots(busy, o, now);
    expect(starts(r)).toEqual(want);
    expect(r.slots[0].label).toMatch(/^\w{3}, \w{3} \d+ · \d+:\d\d [AP]M–\d+:\d\d [AP]M$/);
  });
});
