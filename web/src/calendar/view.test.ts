import { afterAll, describe, expect, it } from "vitest";

const savedTz = process.env.TZ;
process.env.TZ = "America/New_York";
afterAll(() => {
  process.env.TZ = savedTz;
});

const { eventsByDay, eventsOnDay, fitTitle, monthGrid, navigate, eventFromFields, newEventFields, calendarText, dayBlock, isWebLink } = await import("./view");
const { toIcs, parseIcs } = await import("./ics");
type Ev = import("./model").CalendarEvent;

const L = (y: number, mo: number, d: number, h = 0, mi = 0) => new Date(y, mo - 1, d, h, mi);
const ev = (id: string, start: string, end: string, extra: Partial<Ev> = {}): Ev => ({ id, title: id, start, end, source: "local", createdAt: 0, updatedAt: 0, ...extra });

describe("the month grid", () => {
  it("has 42 days from the Sunday on or before the 1st", () => {
    const g = monthGrid(L(2026, 3, 17));
    expect(g).toHaveLength(42);
    expect(g[0]).toEqual(L(2026, 3, 1)); // 1 March 2026 is a Sunday
    expect(monthGrid(L(2026, 4, 30))[0]).toEqual(L(2026, 3, 29));
  });

  it("buckets events by day in one pass the same way as day by day, across the change to summer time", () => {
    const events = [
      ev("timed", L(2026, 3, 8, 1, 30).toISOString(), L(2026, 3, 8, 3, 30).toISOString()),
      ev("multi", L(2026, 3, 6, 22).toISOString(), L(2026, 3, 9, 2).toISOString()),
      ev("allday", "2026-03-10T00:00:00", "2026-03-11T00:00:00", { allDay: true }),
      ev("before", L(2026, 2, 20).toISOString(), L(2026, 2, 20, 1).toISOString()),
      ev("late", L(2026, 3, 8, 23, 59).toISOString(), L(2026, 3, 9, 0, 0).toISOString()),
      ev("broken", "soon", "later"),
    ];
    const days = monthGrid(L(2026, 3, 1));
    const byDay = eventsByDay(events, days);
    days.forEach((d, i) => expect(byDay[i].map((e) => e.id), d.toDateString()).toEqual(eventsOnDay(events, d).map((e) => e.id)));
    expect(byDay[7].map((e) => e.id)).toEqual(["multi", "timed", "late"]);
    // The times read once are read again when an event's texts are not those read.
    const moved = events[0]!;
    moved.start = L(2026, 3, 9, 5).toISOString();
    moved.end = L(2026, 3, 9, 6).toISOString();
    expect(eventsByDay(events, days)[8].map((e) => e.id)).toEqual(["multi", "timed"]);
  });
});

describe("the views' readings of the store", () => {
  it("follow every change, undo included, while one array is read once", async () => {
    const { add, allEvents, undo, update } = await import("./model");
    const { _resetCalendarForTests } = await import("./model.test-support");
    _resetCalendarForTests();
    const days = monthGrid(L(2026, 3, 1));
    const read = () => eventsByDay(allEvents(), days).map((d) => d.map((e) => e.title).join(",")).filter(Boolean);
    add({ title: "a", start: L(2026, 3, 3, 9).toISOString(), end: L(2026, 3, 3, 10).toISOString() });
    const b = add({ title: "b", start: L(2026, 3, 4, 9).toISOString(), end: L(2026, 3, 4, 10).toISOString() });
    expect(read()).toEqual(["a", "b"]);
    expect(eventsByDay(allEvents(), days)).toBe(eventsByDay(allEvents(), days));
    update(b.id, { start: L(2026, 3, 3, 8).toISOString(), end: L(2026, 3, 3, 8, 30).toISOString() });
    expect(read()).toEqual(["b,a"]);
    expect(eventsOnDay(allEvents(), L(2026, 3, 3)).map((e) => e.title)).toEqual(["b", "a"]);
    undo();
    expect(read()).toEqual(["a", "b"]);
    expect(eventsOnDay(allEvents(), L(2026, 3, 3)).map((e) => e.title)).toEqual(["a"]);
    _resetCalendarForTests();
  });
});

describe("a month chip's title", () => {
  // "i" and the space are one unit wide, every other character two.
  const width = (t: string) => Array.from(t).reduce((w, c) => w + (c === "i" || c === " " ? 1 : 2), 0);
  it.each<[string, string, number, string, boolean]>([
    ["fits exactly", "abc", 6, "abc", false],
    ["room not known yet", "abcdef", 0, "abcdef", false],
    ["cut with its ellipsis inside the room", "abcdef", 7, "ab…", true],
    ["narrow letters let more in", "iiiiiiiiii", 8, "iiiiii…", true],
    ["no space before the ellipsis", "ab cdef", 8, "ab…", true],
    ["a single long word", "Supercalifragilistic", 20, "Supercali…", true],
    ["nothing fits: the ellipsis alone", "abcdef", 1, "…", true],
    ["never half a character", "😀😀😀😀", 6, "😀😀…", true],
  ])("%s", (_n, title, room, text, cut) => {
    const got = fitTitle(title, room, width);
    expect(got).toEqual({ text, cut });
    if (cut && room >= 2) expect(width(got.text)).toBeLessThanOrEqual(room);
  });
});

describe("navigation targets", () => {
  const now = L(2026, 5, 14, 10);
  const at = { mode: "month" as const, cursor: L(2026, 5, 14) };
  it.each<[string, string | undefined, { mode: string; cursor: Date } | null]>([
    ["today", undefined, { mode: "month", cursor: L(2026, 5, 14) }],
    ["view:week", undefined, { mode: "week", cursor: L(2026, 5, 14) }],
    ["month:8", undefined, { mode: "month", cursor: L(2026, 9, 1) }],
    // a month already past this year is the coming one
    ["month:1", undefined, { mode: "month", cursor: L(2027, 2, 1) }],
    ["next", undefined, { mode: "month", cursor: L(2026, 6, 1) }],
    ["prev", "week", { mode: "month", cursor: L(2026, 5, 7) }],
    ["next", "day", { mode: "day", cursor: L(2026, 5, 15) }],
    ["up", undefined, { mode: "month", cursor: L(2026, 5, 14) }],
    ["month:12", undefined, null],
    ["sideways", undefined, null],
  ])("%s %s", (target, unit, want) => {
    expect(navigate(at, target, unit, now)).toEqual(want);
  });
});

describe("the event editor", () => {
  it("opens a clicked hour (9 for midnight) an hour long", () => {
    expect(newEventFields(L(2026, 3, 9), 0)).toMatchObject({ date: "2026-03-09", start: "09:00", end: "10:00" });
    expect(newEventFields(L(2026, 3, 9), 14)).toMatchObject({ start: "14:00", end: "15:00" });
  });

  it.each<[string, Partial<ReturnType<typeof newEventFields>>, unknown]>([
    ["no title", { title: "  " }, { error: "Give the event a title first." }],
    ["all day: local midnight to the next", { title: "Off", allDay: true }, { start: "2026-03-09T00:00:00", end: "2026-03-10T00:00:00", allDay: true }],
    ["timed", { title: "Call", start: "14:30", end: "15:00", attendees: "a@x.test, b@x.test" }, { start: L(2026, 3, 9, 14, 30).toISOString(), attendees: ["a@x.test", "b@x.test"] }],
    ["an end before the start runs past midnight", { title: "Late", start: "23:00", end: "01:00" }, { end: L(2026, 3, 10, 1).toISOString() }],
  ])("%s", (_n, patch, want) => {
    const r = eventFromFields({ ...newEventFields(L(2026, 3, 9)), ...patch });
    expect(r).toMatchObject(want as object);
  });
});

describe("texts and links", () => {
  it("lists events by start and blocks last at least 15 minutes", () => {
    const a = ev("B", L(2026, 3, 9, 14).toISOString(), L(2026, 3, 9, 14, 5).toISOString());
    const b = ev("A", L(2026, 3, 9, 9).toISOString(), L(2026, 3, 9, 10).toISOString());
    expect(calendarText([a, b])).toBe("3/9/2026, 9:00:00 AM — A\n3/9/2026, 2:00:00 PM — B");
    expect(dayBlock(a, L(2026, 3, 9))).toEqual({ top: 14 * 48, height: 12 });
  });

  it.each([
    ["https://meet.example.test/x", true],
    ["http://x.test", true],
    ["javascript:alert(1)", false],
    ["file:///etc/passwd", false],
    [undefined, false],
  ])("%s opens: %s", (u, want) => {
    expect(isWebLink(u)).toBe(want);
  });

  it("exports .ics that reads back the same", () => {
    const events = [
      ev("Standup, daily; notes", L(2026, 3, 9, 9).toISOString(), L(2026, 3, 9, 9, 15).toISOString(), { notes: "line one\nline two \\ with a very long tail ".repeat(4), location: "Room 4" }),
      ev("Holiday", "2026-03-10T00:00:00", "2026-03-11T00:00:00", { allDay: true }),
    ];
    const back = parseIcs(toIcs(events));
    expect(back).toEqual([
      { title: "Standup, daily; notes", start: events[0].start, end: events[0].end, location: "Room 4", notes: events[0].notes, source: "local" },
      { title: "Holiday", start: "2026-03-10T00:00:00", end: "2026-03-11T00:00:00", allDay: true, source: "local" },
    ]);
  });
});
