// Prompts typed into the bar, routed by the real router kernel to the
// calendar's actions: which prompts reach which action, what stays with the
// agent, and what each action then does with auto mode on and off.
import { afterAll, afterEach, beforeEach, describe, expect, it, vi } from "vitest";

const savedTz = process.env.TZ;
process.env.TZ = "America/New_York";
afterAll(() => {
  process.env.TZ = savedTz;
});

const { registerAction, routePrompt, setForegroundRunner, setPromptLaneHost, dispatchByActionId } = await import("../router");

const { setupRouterKernel } = await import("../router/lane");

const { resetRouter } = await import("../router/lane.test-support");
const { setAutoModeProbe, setConsentAsker } = await import("../agent/tools");
const { useOAuthAccounts } = await import("../connections");
const { onDomAction, acted } = await import("../core/actionBus");
const model = await import("./model");
const { _resetCalendarForTests } = await import("./model.test-support");
const { setEventReviewOpener } = await import("./functions");
const { calendarPromptActions, SCHEDULE_CARD_OPENED } = await import("./promptActions");
const { NO_CALENDAR_OPEN } = await import("./actions");
type EventDraft = import("./functions").EventDraft;

const L = (y: number, mo: number, d: number, h = 0, mi = 0) => new Date(y, mo - 1, d, h, mi);
const NOW = L(2026, 3, 4, 10, 0); // a Wednesday

let scheduled: Array<{ prompt: string; selection: string }> = [];
let reviewed: EventDraft[] = [];
let agent: string[] = [];
let auto = false;
let undoAuto: () => void = () => {};

beforeEach(async () => {
  vi.useFakeTimers({ toFake: ["Date"] });
  vi.setSystemTime(NOW);
  localStorage.clear();
  _resetCalendarForTests();
  useOAuthAccounts.setState({ accounts: [] });
  scheduled = [];
  reviewed = [];
  agent = [];
  auto = false;
  undoAuto = setAutoModeProbe(() => auto);
  setEventReviewOpener((d) => (reviewed.push(d), true));
  resetRouter();
  setForegroundRunner((prompt) => void agent.push(prompt));
  setPromptLaneHost(null);
  for (const a of calendarPromptActions((prompt, selection) => (scheduled.push({ prompt, selection }), true))) registerAction(a);
  await setupRouterKernel();
});

afterEach(() => {
  vi.useRealTimers();
  undoAuto();
  setEventReviewOpener(null);
  setConsentAsker(null);
  setForegroundRunner(null);
  resetRouter();
});

const route = (prompt: string, surface = "home") => routePrompt(prompt, { surface });
const titles = () => model.allEvents().map((e) => e.title);

describe("which prompts reach the calendar", () => {
  it.each<[string, string]>([
    ["schedule a meeting with sam@example.com tomorrow 3pm", "calendar.create_event"],
    // The attendee list keeps its commas and "and": the card splits them.
    ["set up a call with Ann, Bo & Cy and Dee on friday at 2", "calendar.create_event"],
    ["add a meeting tomorrow 3pm", "calendar.create_event"],
    ["dentist friday 4pm", "calendar.quick_add"],
    ["lunch with Ana tomorrow at noon", "calendar.quick_add"],
    ["tomorrow at 9 standup", "calendar.quick_add"],
    ["checkup in 30 min", "calendar.quick_add"],
    ["add standup tomorrow 9am to my calendar", "calendar.quick_add"],
    ["put dentist on friday at 4pm on my calendar.", "calendar.quick_add"],
    ["what's on my calendar today?", "calendar.list_today"],
    ["show my meetings", "calendar.list_today"],
    ["today's agenda", "calendar.list_today"],
    ["week view", "calendar.view_week"],
    ["switch to month view", "calendar.view_month"],
    ["show the calendar by day", "calendar.view_day"],
    // Other requests that merely name a time stay with the agent.
    ["remind me to pay rent friday 4pm", "agent"],
    ["email bob tomorrow 9am", "agent"],
    ["show me the photos from friday", "agent"],
    ["what did sam say friday?", "agent"],
    ["dentist friday 4pm and email sam the address", "agent"],
    ["delete the dentist event on friday", "agent"],
    ["the quarterly report for the board meeting in march", "agent"],
    ["dentist appointment", "agent"],
  ])("%j → %s", async (prompt, expected) => {
    const r = await route(prompt);
    expect(r.kind === "ran" ? r.actionId : r.kind).toBe(expected);
  });
});

describe("scheduling from the bar", () => {
  it("opens the scheduling card pre-filled from the prompt, in auto mode too, and adds nothing by itself", async () => {
    for (const on of [false, true]) {
      auto = on;
      scheduled = [];
      const r = await route("schedule a meeting with sam@example.com tomorrow 3pm");
      expect(r).toMatchObject({ kind: "ran", outcome: { kind: "acted", note: SCHEDULE_CARD_OPENED } });
      expect(scheduled).toEqual([{ prompt: "schedule a meeting with sam@example.com tomorrow 3pm", selection: "" }]);
    }
    expect(titles()).toEqual([]);
  });

  it("a whole event is added at once only in auto mode without attendees; otherwise it is reviewed", async () => {
    const draft = { title: "Review", start: L(2026, 3, 5, 15).toISOString(), end: L(2026, 3, 5, 16).toISOString() };
    const cases: Array<{ auto: boolean; attendees?: string; added: boolean }> = [
      { auto: false, added: false },
      { auto: true, added: true },
      { auto: true, attendees: "sam@example.com", added: false },
    ];
    for (const c of cases) {
      _resetCalendarForTests();
      reviewed = [];
      auto = c.auto;
      const args = { ...draft, ...(c.attendees ? { attendees: c.attendees } : {}) };
      const out = await dispatchByActionId("calendar.create_event", args, { prompt: "schedule it" });
      expect(titles(), JSON.stringify(c)).toEqual(c.added ? ["Review"] : []);
      expect(reviewed.length, JSON.stringify(c)).toBe(c.added ? 0 : 1);
      expect(out?.kind).toBe("tell");
    }
  });

  it("confirming a reviewed event adds it with its attendees; typed into the bar it is reviewed first", async () => {
    const args = { title: "Sync", start: L(2026, 3, 5, 9).toISOString(), end: L(2026, 3, 5, 9, 30).toISOString(), attendees: "sam@example.com" };
    auto = true;
    await dispatchByActionId("calendar.confirm_event", args, { prompt: "add this event to my calendar" });
    expect(titles()).toEqual([]);
    expect(reviewed).toHaveLength(1);
    const out = await dispatchByActionId("calendar.confirm_event", args);
    expect(out).toMatchObject({ kind: "acted" });
    expect(model.allEvents().map((e) => [e.title, e.attendees])).toEqual([["Sync", ["sam@example.com"]]]);
  });
});

describe("quick add from the bar", () => {
  it("adds at once in auto mode, else shows the review card; the title and time come from the prompt", async () => {
    const off = await route("dentist friday 4pm");
    expect(off).toMatchObject({ kind: "ran", outcome: { kind: "tell", msg: "Ready to add “dentist” · Friday, March 6, 4:00 PM — confirm it on screen." } });
    expect(titles()).toEqual([]);
    expect(reviewed.map((d) => [d.title, new Date(d.start).getTime(), new Date(d.end).getTime()])).toEqual([["dentist", L(2026, 3, 6, 16).getTime(), L(2026, 3, 6, 16, 30).getTime()]]);

    auto = true;
    const on = await route("dentist friday 4pm");
    expect(on).toMatchObject({ kind: "ran", outcome: { kind: "tell", msg: "Added “dentist” · Friday, March 6, 4:00 PM" } });
    expect(model.allEvents().map((e) => [e.title, new Date(e.start).getTime()])).toEqual([["dentist", L(2026, 3, 6, 16).getTime()]]);
    expect(reviewed).toHaveLength(1);
  });

  it("asks for a title when the prompt names only a generic event", async () => {
    auto = true;
    const r = await route("add an event friday 4pm to my calendar");
    expect(r).toMatchObject({ kind: "ran", actionId: "calendar.quick_add", outcome: { kind: "tell", msg: "missing `title` — say what the event is" } });
    expect(titles()).toEqual([]);
  });
});

describe("reading and viewing from the bar", () => {
  it("lists today's events with their times", async () => {
    model.add({ title: "Standup", start: L(2026, 3, 4, 9).toISOString(), end: L(2026, 3, 4, 9, 15).toISOString(), source: "local" });
    model.add({ title: "Tomorrow thing", start: L(2026, 3, 5, 9).toISOString(), end: L(2026, 3, 5, 10).toISOString(), source: "local" });
    const r = await route("what do I have today");
    expect(r).toMatchObject({ kind: "ran", outcome: { kind: "tell", msg: expect.stringMatching(/^1 event on 2026-03-04: 9:00 AM Standup — Google Calendar is not connected\./) } });
  });

  it("switches the open calendar's view, or says none is open", async () => {
    expect(await route("week view")).toMatchObject({ kind: "ran", outcome: { kind: "tell", msg: NO_CALENDAR_OPEN } });
    const off = onDomAction<{ mode: string }>("halm:calendar-op", (ev) => acted(`view: ${ev.detail.mode}`));
    expect(await route("day view", "calendar")).toMatchObject({ kind: "ran", actionId: "calendar.view_day", outcome: { kind: "acted", note: "view: day" } });
    off();
  });
});
