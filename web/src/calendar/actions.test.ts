import { describe, expect, it } from "vitest";
import { onDomAction, acted } from "../core/actionBus";
import { NO_CALENDAR_OPEN, queryRows, switchView } from "./actions";
import { queryPatternOf } from "./actions.test-support";
import { SCHEDULE_PATTERNS, schedulePrefill } from "./functions";

describe("prompt-bar actions", () => {
  it("switch the open calendar's view, or say none is open", () => {
    expect(switchView("week")).toBe(NO_CALENDAR_OPEN);
    const off = onDomAction<{ mode: string }>("halm:calendar-op", (ev) => acted(`view: ${ev.detail.mode}`));
    expect(switchView("week")).toBe("view: week");
    off();
  });

  it.each<[string, string | null]>([
    ["calendar", "calendar.calendar_today"],
    ["show my meetings", "calendar.list_agenda"],
    ["what's on my calendar today?", "calendar.whats_on"],
    ["today's agenda", "calendar.todays_x"],
    ["schedule", "calendar.bare_schedule"],
    ["what do I have today", "calendar.what_do_i_have"],
    ["schedule a call with Ann", null],
    ["write a calendar app", null],
  ])("%j opens today's list: %s", (prompt, id) => {
    expect(queryPatternOf(prompt)).toBe(id);
  });
});

describe("scheduling from a prompt", () => {
  const NOW = new Date(2026, 2, 6, 10, 7);
  it.each<[string, string, string[] | undefined]>([
    ["schedule a meeting with sam@example.com tomorrow 3pm", "Meeting with sam@example.com", ["sam@example.com"]],
    ["set up a call with Ann, Bo & Cy and Dee on friday at 2", "Meeting with Ann, Bo, Cy, Dee", ["Ann", "Bo", "Cy", "Dee"]],
    ["book a meeting with Monica monday", "Meeting with Monica", ["Monica"]],
    ["schedule a standup", "New meeting", undefined],
  ])("%j", (prompt, title, attendees) => {
    expect(SCHEDULE_PATTERNS.some((re) => re.test(prompt))).toBe(true);
    const d = schedulePrefill(prompt, "", NOW);
    expect(d.title).toBe(title);
    expect(d.attendees).toEqual(attendees);
  });

  it("starts at the phrase's time, else the next quarter hour, for 30 minutes; the selection becomes notes", () => {
    const timed = schedulePrefill("schedule a meeting with sam tomorrow 3pm", "", NOW);
    expect(new Date(timed.start)).toEqual(new Date(2026, 2, 7, 15));
    expect(new Date(timed.end)).toEqual(new Date(2026, 2, 7, 15, 30));
    const bare = schedulePrefill("schedule a meeting", "  agenda: budget ", NOW);
    expect(new Date(bare.start)).toEqual(new Date(2026, 2, 6, 10, 15));
    expect(bare.notes).toBe("agenda: budget");
  });
});

describe("the query view's rows", () => {
  it("marks what is happening now and what is over, and links only http(s)", () => {
    const now = new Date(2026, 2, 6, 10).getTime();
    const rows = queryRows(
      [
        { id: "a", title: "Early", start: new Date(2026, 2, 6, 8).toISOString(), end: new Date(2026, 2, 6, 9).toISOString(), source: "local", url: "javascript:x" },
        { id: "b", title: "Now", start: new Date(2026, 2, 6, 9, 30).toISOString(), end: new Date(2026, 2, 6, 10, 30).toISOString(), source: "google", attendees: ["x@y.z"], url: "https://meet.test/b" },
        { id: "c", title: "Off", start: "2026-03-06T00:00:00", end: "2026-03-07T00:00:00", allDay: true, source: "local" },
      ],
      now,
    );
    expect(rows.map((r) => [r.id, r.now, r.over, r.join ?? null, r.attendees ?? 0])).toEqual([
      ["a", false, true, null, 0],
      ["b", true, false, "https://meet.test/b", 1],
      ["c", true, false, null, 0],
    ]);
    expect(rows[2].when).toBe("All day");
  });
});
