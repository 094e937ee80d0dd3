import { beforeEach, describe, expect, it } from "vitest";
import { KEYS } from "../../core/storage/registry";
import { activityIntake, agentEnd, agentLayout, agentNotify, agentStart, agentTextDelta, initialActivityState, logPromptSubmit, removeEvent, setExpanded, setSilentMode, useAgentActivityCenter, type AgentEvent } from ".";
import { resetActivityCenter } from "./store.test-support";

const events = () => useAgentActivityCenter.getState().agentEvents;
const brief = (e: AgentEvent) => {
  switch (e.kind) {
    case "user":
    case "text":
      return `${e.kind}:${e.text}`;
    case "tool":
      return `tool:${e.name}${e.result !== undefined ? `=${e.result}` : ""}`;
    case "iteration":
      return `iter:${e.index}${e.retry ? `(retry ${e.retry.attempt})` : ""}`;
    default:
      return e.kind;
  }
};

beforeEach(() => {
  localStorage.clear();
  resetActivityCenter();
});

describe("the activity centre's intake of a turn", () => {
  it("posts iterations, merged text and tool calls with their results", () => {
    agentStart("summarise my day", null, "r1");
    const on = activityIntake("r1");
    on({ type: "iteration", index: 1, maxIterations: 20 });
    on({ type: "text", delta: "Let me " });
    on({ type: "text", delta: "look." });
    on({ type: "tool_start", call: { id: "c1", name: "agent_tools_calendar_list_events_both", input: { day: "today" } } });
    on({ type: "tool_end", entry: { id: "c1", name: "agent_tools_calendar_list_events_both", result: "3 events", tookMs: 12 } });
    on({ type: "text", delta: "You have 3 events." });
    expect(events().map(brief)).toEqual([
      "user:summarise my day",
      "iter:1",
      "text:Let me look.",
      "tool:agent_tools_calendar_list_events_both=3 events",
      "text:You have 3 events.",
    ]);
    expect(events()[3]).toMatchObject({ ok: true, tookMs: 12, args: { day: "today" }, isMcp: false });
    expect(useAgentActivityCenter.getState()).toMatchObject({ agentRunning: true, sessions: { r1: { agentId: null } } });
    agentEnd("r1");
    expect(useAgentActivityCenter.getState().agentRunning).toBe(false);
  });

  it("drops a retried round's events after its last marker, not other runs' events", () => {
    agentStart("a", null, "r1");
    agentStart("b", "ag", "r2");
    const one = activityIntake("r1");
    const two = activityIntake("r2", { agentId: "ag" });
    one({ type: "iteration", index: 1, maxIterations: 20 });
    one({ type: "text", delta: "first try" });
    two({ type: "text", delta: "other run" });
    one({ type: "tool_start", call: { name: "t" } });
    one({ type: "round_retry", index: 1, maxIterations: 20, attempt: 1, reason: "HTTP 429" });
    one({ type: "text", delta: "second try" });
    expect(events().map(brief)).toEqual(["user:a", "user:b", "iter:1", "text:other run", "iter:1(retry 1)", "text:second try"]);
  });

  it("takes argument progress of the same tool only at 512 more bytes or after 250 ms", () => {
    const on = activityIntake("r1", { now: () => clock });
    let clock = 1000;
    const seen: number[] = [];
    const step = (bytes: number, at: number, name = "t") => {
      clock = at;
      on({ type: "tool_arg_progress", name, bytes });
      seen.push(useAgentActivityCenter.getState().toolArgProgress!.bytes);
    };
    step(10, 1000);
    step(400, 1100); // neither enough bytes nor time
    step(522, 1200); // 512 more than the last taken
    step(600, 1449); // 249 ms after
    step(601, 1450); // 250 ms after
    step(5, 1451, "u"); // another tool
    expect(seen).toEqual([10, 10, 522, 522, 601, 5]);
  });

  it("waits on the model from a round's start until the model sends something", () => {
    const on = activityIntake("r1");
    const waiting = () => useAgentActivityCenter.getState().roundInFlight?.runId ?? null;
    on({ type: "iteration", index: 1, maxIterations: 20 });
    expect(waiting()).toBe("r1");
    activityIntake("r2")({ type: "text", delta: "other run" });
    expect(waiting()).toBe("r1");
    on({ type: "text", delta: "hello" });
    expect(waiting()).toBeNull();
    on({ type: "round_retry", index: 1, maxIterations: 20, attempt: 1, reason: "cut" });
    expect(waiting()).toBe("r1");
    on({ type: "tool_arg_progress", name: "t", bytes: 10 });
    expect(waiting()).toBeNull();
    on({ type: "iteration", index: 2, maxIterations: 20 });
    agentEnd("r1");
    expect(waiting()).toBeNull();
  });

  it("does not repeat the user's line when the run starts after the submit was logged", () => {
    logPromptSubmit("plan my week");
    agentStart("plan my week", null, "r1");
    expect(events().map(brief)).toEqual(["user:plan my week"]);
  });

  it.each([
    ["my password is hunter2", false],
    ["use this Bearer token please", false],
    ["key sk_live_abcdefghijklmnopqrstuvwxyz0123456789ABCD", false],
    ["my api key is here", false],
    ["what is on my calendar", true],
  ])("logs the submitted prompt %j: %s", (text, logged) => {
    logPromptSubmit(text);
    expect(events().length).toBe(logged ? 1 : 0);
  });
});

describe("removing events", () => {
  it("takes a layout's following text of the same agent along, up to that agent's next user line", () => {
    agentStart("chart it", "a", "r1");
    agentLayout("a", "r1", { kind: "bar" });
    agentTextDelta("r1", "Here is the chart.", "a");
    agentTextDelta("r9", "unrelated", "b");
    agentStart("again", "a", "r2");
    agentTextDelta("r2", "later text", "a");
    const layout = events().find((e) => e.kind === "layout")!;
    removeEvent(layout.id);
    expect(events().map(brief)).toEqual(["user:chart it", "text:unrelated", "user:again", "text:later text"]);
  });
});

describe("quiet mode", () => {
  it("keeps the centre closed when a run starts or notifies, unless it is off", () => {
    agentStart("a", null, "r1");
    agentNotify(null, "r1", { title: "T", body: "B", agentName: "A", color: "#000", glyph: "A" });
    expect(useAgentActivityCenter.getState().isOpen).toBe(false);
    setSilentMode(false);
    agentStart("b", null, "r2");
    expect(useAgentActivityCenter.getState().isOpen).toBe(true);
  });
});

describe("the centre's remembered flags", () => {
  it("reads expanded (default off) and silent (default on) from local storage", () => {
    expect(initialActivityState()).toMatchObject({ expanded: false, silentMode: true });
    setExpanded(true);
    setSilentMode(false);
    expect(localStorage.getItem(KEYS.activityExpanded)).toBe("true");
    expect(localStorage.getItem(KEYS.activitySilent)).toBe("false");
    expect(initialActivityState()).toMatchObject({ expanded: true, silentMode: false });
    localStorage.setItem(KEYS.activitySilent, "garbage");
    expect(initialActivityState().silentMode).toBe(true);
  });
});

describe("a live run and the clean-up of empty pages", () => {
  beforeEach(() => resetActivityCenter());

  it("the clean-up waits while a run is live", async () => {
    const { installAgentTools } = await import("./install");
    const { agentWorkPending, startCleanup, AGENT_RUNNING_TEXT } = await import("../../ops/atlas");
    installAgentTools("main");
    agentStart("tidy my notes", null, "run-live");
    expect(await startCleanup()).toEqual({ text: AGENT_RUNNING_TEXT });
    agentEnd("run-live");
    expect(agentWorkPending()).toBe(false);
  });
});
