import { afterAll, describe, expect, it } from "vitest";

// New York: the table below crosses the change to summer time on Sunday 8 March 2026.
const savedTz = process.env.TZ;
process.env.TZ = "America/New_York";
afterAll(() => {
  process.env.TZ = savedTz;
});

const { parseWhen } = await import("./when");
const { splitQuickAdd } = await import("./quickAdd");

const L = (y: number, mo: number, d: number, h = 0, mi = 0) => new Date(y, mo - 1, d, h, mi);
// Friday 6 March 2026, 10:00.
const NOW = L(2026, 3, 6, 10, 0);

describe("parseWhen", () => {
  it.each<[string, Date, Date | null, Date | null, boolean]>([
    // text, now, start, end (null: none given), explicit time
    ["lunch tomorrow 12-1", NOW, L(2026, 3, 7, 12), L(2026, 3, 7, 13), true],
    ["3-4pm", NOW, L(2026, 3, 6, 15), L(2026, 3, 6, 16), true],
    ["11-1pm", NOW, L(2026, 3, 6, 11), L(2026, 3, 6, 13), true],
    ["2pm till 3:30", NOW, L(2026, 3, 6, 14), L(2026, 3, 6, 15, 30), true],
    ["from 9 to 11am", NOW, L(2026, 3, 7, 9), L(2026, 3, 7, 11), true],
    ["9 thru 11", NOW, L(2026, 3, 7, 9), L(2026, 3, 7, 11), true],
    ["10–10", NOW, L(2026, 3, 6, 10), L(2026, 3, 6, 22), true],
    ["call at 5", NOW, L(2026, 3, 6, 17), null, true],
    ["call at 5", L(2026, 3, 6, 18), L(2026, 3, 7, 17), null, true],
    ["at 4 o'clock", NOW, L(2026, 3, 6, 16), null, true],
    ["at 7", NOW, L(2026, 3, 7, 7), null, true],
    ["friday", NOW, L(2026, 3, 13, 9), null, false],
    ["fri 4pm", NOW, L(2026, 3, 13, 16), null, true],
    ["weds at 9:15am", NOW, L(2026, 3, 11, 9, 15), null, true],
    // across the change to summer time the wall-clock hour stays
    ["sunday 3pm", NOW, L(2026, 3, 8, 15), null, true],
    ["in 3 days", NOW, L(2026, 3, 9, 9), null, false],
    ["next week", NOW, L(2026, 3, 13, 9), null, false],
    ["the 5th", NOW, L(2026, 4, 5, 9), null, false],
    ["the 20th at 2", NOW, L(2026, 3, 20, 14), null, true],
    ["3/10/27", NOW, L(2027, 3, 10, 9), null, false],
    ["12/25 10am", NOW, L(2026, 12, 25, 10), null, true],
    ["march 1", NOW, L(2027, 3, 1, 9), null, false],
    ["15th june 11:30", NOW, L(2026, 6, 15, 11, 30), null, true],
    ["2026-04-02 at 4pm", NOW, L(2026, 4, 2, 16), null, true],
    ["noon", NOW, L(2026, 3, 6, 12), null, true],
    ["midnight", NOW, L(2026, 3, 7, 0), null, true],
    ["tonight", NOW, L(2026, 3, 6, 18), null, true],
    ["tomorrow morning", NOW, L(2026, 3, 7, 9), null, true],
    ["eod", NOW, L(2026, 3, 6, 17), null, true],
    ["tomorrow for 2 hours", NOW, L(2026, 3, 7, 9), L(2026, 3, 7, 11), false],
    ["at 3pm for 45 min", NOW, L(2026, 3, 6, 15), L(2026, 3, 6, 15, 45), true],
    ["tomorrow 10am half an hour", NOW, L(2026, 3, 7, 10), L(2026, 3, 7, 10, 30), true],
    // "in N min" lands on a five-minute mark
    ["in 7 min", L(2026, 3, 6, 10, 3), L(2026, 3, 6, 10, 10), null, true],
    ["in 2 hours", L(2026, 3, 6, 22, 41), L(2026, 3, 7, 0, 45), null, true],
  ])("%s (now %s)", (text, now, start, end, explicit) => {
    const w = parseWhen(text, now);
    expect(w).not.toBeNull();
    expect(w!.start.getTime()).toBe(start!.getTime());
    expect(w!.end?.getTime() ?? null).toBe(end?.getTime() ?? null);
    expect(w!.hasExplicitTime).toBe(explicit);
  });

  it.each(["", "   ", "buy milk", "at 25", "3:75"])("%j names no time", (text) => {
    expect(parseWhen(text, NOW)).toBeNull();
  });

  it("gives 30 minutes by default and the stated length otherwise", () => {
    expect(parseWhen("tomorrow 3pm", NOW)!.defaultDurationMin).toBe(30);
    expect(parseWhen("tomorrow 3pm for 2h", NOW)!.defaultDurationMin).toBe(120);
  });
});

describe("the quick-add split", () => {
  it.each<[string, string, string]>([
    ["dentist friday 4pm", "dentist", "friday 4pm"],
    ["tomorrow at 9 standup", "standup", "tomorrow at 9"],
    ["lunch with Sam at noon", "lunch with Sam", "at noon"],
    ["dinner in 2 hours", "dinner", "in 2 hours"],
    ["project kickoff on the 12th", "project kickoff", "on the 12th"],
    ["review draft 2026-03-10", "review draft", "2026-03-10"],
    ["a meeting tomorrow 3pm", "", "tomorrow 3pm"],
    ["something next tuesday called Budget review", "Budget review", "next tuesday"],
    ["call mom", "call mom", ""],
    // a when-part that does not parse is dropped
    ["pick up parcel at 25", "pick up parcel", ""],
  ])("%j", (text, title, whenText) => {
    expect(splitQuickAdd(text, NOW)).toEqual({ title, whenText });
  });
});
