import { afterAll, describe, expect, it } from "vitest";

const savedTz = process.env.TZ;
process.env.TZ = "America/New_York";
afterAll(() => {
  process.env.TZ = savedTz;
});

const { cardFields, withStartKept, applyTimeOffer } = await import("./EventCard");
const { emailSuggestions, dateOffers } = await import("./suggest");

const NOW = new Date(2026, 2, 6, 10, 7);

describe("the review card", () => {
  it.each<[Record<string, unknown>, Partial<ReturnType<typeof cardFields>>]>([
    [{ title: "A", start: new Date(2026, 2, 9, 14).toISOString() }, { title: "A", date: "2026-03-09", start: "14:00", end: "15:00" }],
    [{ summary: "B", startTime: new Date(2026, 2, 9, 14).toISOString(), endTime: new Date(2026, 2, 9, 14, 45).toISOString(), description: "d" }, { title: "B", end: "14:45", notes: "d" }],
    [{ title: "C", when: "tomorrow 3pm", attendees: "a@x.test, b@x.test" }, { date: "2026-03-07", start: "15:00", end: "16:00", attendees: "a@x.test, b@x.test" }],
    [{ title: "D", attendees: ["a@x.test"] }, { date: "2026-03-06", start: "11:00", end: "12:00", attendees: "a@x.test" }],
  ])("pre-fills from %j", (p, want) => {
    expect(cardFields(p, NOW)).toMatchObject(want);
  });

  it("moves the end with the start, and offers times that keep the length", () => {
    const f = cardFields({ title: "x", start: new Date(2026, 2, 9, 14).toISOString(), end: new Date(2026, 2, 9, 14, 45).toISOString() }, NOW);
    expect(withStartKept(f, { ...f, start: "16:30" })).toMatchObject({ start: "16:30", end: "17:15" });
    // the end edited at the same time is left as given
    expect(withStartKept(f, { ...f, start: "16:30", end: "18:00" })).toMatchObject({ end: "18:00" });
    expect(applyTimeOffer(f, "Tomorrow 9am", NOW)).toMatchObject({ date: "2026-03-07", start: "09:00", end: "09:45" });
    expect(applyTimeOffer(f, "In 1 hour", NOW)).toMatchObject({ date: "2026-03-06", start: "11:10", end: "11:55" });
  });
});

describe("suggestions", () => {
  const contacts = Array.from({ length: 10 }, (_, i) => ({ label: `Person ${i}`, address: `p${i}@example.test` }));
  it("offers the first 6 with nothing typed and at most 8 matches", () => {
    expect(emailSuggestions("", contacts)).toHaveLength(6);
    expect(emailSuggestions("example", contacts)).toHaveLength(8);
    expect(emailSuggestions("PERSON 3", contacts)).toEqual([contacts[3]]);
    expect(emailSuggestions("nobody", contacts)).toEqual([]);
  });

  it("offers today, tomorrow, +2, +3 and +7 days", () => {
    expect(dateOffers(NOW)).toEqual(["2026-03-06", "2026-03-07", "2026-03-08", "2026-03-09", "2026-03-13"]);
  });
});
