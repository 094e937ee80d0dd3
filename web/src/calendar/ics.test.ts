import ICAL from "ical.js";
import { afterAll, beforeEach, describe, expect, it } from "vitest";

const savedTz = process.env.TZ;
process.env.TZ = "America/New_York";
afterAll(() => {
  process.env.TZ = savedTz;
});

const { parseIcs, icsTooLarge } = await import("./ics");
const { addEventPayloads } = await import("./list");
const { allEvents } = await import("./model");
const { _resetCalendarForTests } = await import("./model.test-support");

const FEED = [
  "BEGIN:VCALENDAR",
  "VERSION:2.0",
  "BEGIN:VEVENT",
  "UID:a",
  "SUMMARY:Board review\\, Q1",
  "DESCRIPTION:Line one\\nLine two\\; with \\\\ backslash and a long line th",
  " at was folded",
  "LOCATION:Room 4",
  "DTSTART:20260310T140000Z",
  "DTEND:20260310T150000Z",
  "END:VEVENT",
  "BEGIN:VEVENT",
  "UID:b",
  "SUMMARY:Holiday",
  "DTSTART;VALUE=DATE:20260316",
  "END:VEVENT",
  "BEGIN:VEVENT",
  "UID:c",
  "SUMMARY:Standup",
  "DTSTART;TZID=Europe/Berlin:20260311T090000",
  "DTEND;TZID=Europe/Berlin:20260311T091500",
  "RRULE:FREQ=DAILY;COUNT=5",
  "BEGIN:VALARM",
  "ACTION:DISPLAY",
  "DESCRIPTION:alarm text",
  "END:VALARM",
  "END:VEVENT",
  "BEGIN:VEVENT",
  "UID:d",
  "SUMMARY:Local lunch",
  "DTSTART:20260312T120000",
  "END:VEVENT",
  "BEGIN:VEVENT",
  "UID:e",
  "DTSTART;TZID=Mars/Olympus:20260313T080000",
  "URL:https://example.test/e",
  "END:VEVENT",
  "END:VCALENDAR",
].join("\r\n");

describe("parseIcs", () => {
  it("reads what ical.js reads: texts, folded lines, escapes, dates, UTC and zoned times", () => {
    const ours = parseIcs(FEED);
    const comp = new ICAL.Component(ICAL.parse(FEED));
    const theirs = comp.getAllSubcomponents("vevent").map((v) => new ICAL.Event(v));
    expect(ours).toHaveLength(theirs.length);
    // The oracle knows no Berlin zone without a VTIMEZONE, so zoned and floating times are checked by hand below.
    for (const i of [0, 1]) {
      expect(ours[i].title).toBe(theirs[i].summary);
      expect(Date.parse(ours[i].start)).toBe(theirs[i].startDate.toJSDate().getTime());
    }
    expect(ours[0].notes).toBe(theirs[0].description);
    expect(ours[0].location).toBe("Room 4");
    expect(ours[0].notes).toBe("Line one\nLine two; with \\ backslash and a long line that was folded");
  });

  it.each<[number, Partial<ReturnType<typeof parseIcs>[number]>]>([
    // a date alone: one all-day day, exclusive end
    [1, { title: "Holiday", allDay: true, start: "2026-03-16T00:00:00", end: "2026-03-17T00:00:00" }],
    // a known zone is converted; the rule is kept in the notes
    [2, { start: "2026-03-11T08:00:00.000Z", end: "2026-03-11T08:15:00.000Z", notes: "Recurring (first occurrence imported): FREQ=DAILY;COUNT=5" }],
    // no zone: local time, an hour long
    [3, { start: new Date(2026, 2, 12, 12).toISOString(), end: new Date(2026, 2, 12, 13).toISOString() }],
    // an unknown zone stays local; no summary
    [4, { title: "(untitled)", start: new Date(2026, 2, 13, 8).toISOString(), url: "https://example.test/e" }],
  ])("event %i", (i, want) => {
    expect(parseIcs(FEED)[i]).toMatchObject(want);
  });

  it("skips events without a usable start and text outside events", () => {
    expect(parseIcs("BEGIN:VEVENT\nSUMMARY:x\nDTSTART:tomorrow\nEND:VEVENT\nSUMMARY:stray")).toEqual([]);
  });

  it("refuses feeds above 5 MB or 5,000 events", () => {
    expect(icsTooLarge("x".repeat(5 * 1024 * 1024 + 1))).toBe(true);
    expect(icsTooLarge("x", 5001)).toBe(true);
    expect(icsTooLarge(FEED, 5)).toBe(false);
  });
});

describe("bulk add", () => {
  beforeEach(() => _resetCalendarForTests());

  it("skips same-day same-title events, so a re-import adds nothing", () => {
    const first = addEventPayloads(parseIcs(FEED));
    expect(first).toMatchObject({ added: 5, skipped: 0 });
    expect(first.sample).toHaveLength(5);
    expect(addEventPayloads(parseIcs(FEED))).toEqual({ added: 0, skipped: 5, sample: [] });
    expect(allEvents()).toHaveLength(5);
    expect(allEvents().every((e) => e.source === "local")).toBe(true);
  });
});
