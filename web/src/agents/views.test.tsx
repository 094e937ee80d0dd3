import { act } from "react";
import { beforeEach, describe, expect, it } from "vitest";
import { mountEachTest } from "../test/mount";
import AgentsCanvas from "./AgentsCanvas";
import { SchedulesSettings } from "./SchedulesSettings";
import { agentById, createAgent, recordRun } from "./store";
import { useToast } from "../core/toast";
import { resetAgentStoreForTests } from "./store.test-support";
import { byAgentId, upsertForAgent, wireScheduleManifests } from "./schedules";
import { resetSchedulesForTests } from "./schedules.test-support";
import { setDeclarationSeams } from "../agent";
import { call, scriptedAdapter } from "../test/scriptedAdapter";
import { compactTrigger, NO_AGENT_LEFT } from "./scheduleResource";
import { AgentChips, MAX_PINNED_AGENTS, pinAgent, unpinAgent, usePinnedAgents } from "./pins";
import { AgentInstallReview, useInstallReview } from "./InstallReview";
import { focusAgentOnCanvas, focusNewAgentForm, listenForAgentFocus } from "./focus";
import { dispatchDomAction } from "../core/actionBus";
import { openAgentChat, useWorkspaceStore } from "../store/workspaceStore";

function click(el: Element | null | undefined) {
  act(() => (el as HTMLElement).click());
}
function pick(el: Element | null | undefined, value: string) {
  act(() => {
    const s = el as HTMLSelectElement;
    Object.getOwnPropertyDescriptor(HTMLSelectElement.prototype, "value")!.set!.call(s, value);
    s.dispatchEvent(new Event("change", { bubbles: true }));
  });
}
function type(el: Element | null | undefined, value: string) {
  act(() => {
    const e = el as HTMLInputElement | HTMLTextAreaElement;
    const proto = e instanceof HTMLTextAreaElement ? HTMLTextAreaElement.prototype : HTMLInputElement.prototype;
    Object.getOwnPropertyDescriptor(proto, "value")!.set!.call(e, value);
    e.dispatchEvent(new Event("input", { bubbles: true }));
  });
}
const button = (root: Element, text: string) => [...root.querySelectorAll("button")].find((b) => b.textContent === text);

const m = mountEachTest();
beforeEach(() => {
  resetAgentStoreForTests();
  resetSchedulesForTests();
});

describe("the Schedules page and the agents canvas", () => {
  it("say plainly what to do first without agents", () => {
    act(() => m.root.render(<SchedulesSettings />));
    expect(m.host.textContent).toContain("No agents yet — create one in the Agents canvas first, then schedule it.");
    act(() => m.root.render(<AgentsCanvas page={{} as never} readOnly={false} />));
    expect(m.host.textContent).toContain("No agents yet — create one below.");
  });

  it("list schedules and show an agent's row, schedule and history", () => {
    const a = createAgent({ name: "morning-news", instructions: "every morning email me the news", toolGrants: [] });
    upsertForAgent(a.id, { kind: "time", at: { hour: 7, minute: 30 } });
    recordRun(a.id, { id: "r1", ts: 1, prompt: "", result: "sent the news", durationMs: 5, status: "completed" });
    act(() => m.root.render(<SchedulesSettings />));
    expect(m.host.querySelector("tbody tr")?.textContent).toMatch(/^Morning Newsdaily at 07:30in /);
    expect(m.host.querySelector("button[type=submit]")?.textContent).toBe("Add schedule");
    act(() => m.root.render(<AgentsCanvas page={{} as never} readOnly={false} />));
    expect(m.host.textContent).toContain("morning-news: no apps pinned; toolbox 0 tools; not callable; runnable.");
    expect(m.host.textContent).toContain("daily at 07:30");
    expect(m.host.querySelector("[data-status=completed]")?.textContent).toContain("sent the news");
  });
});

describe("the agents canvas's compact schedule form", () => {
  it.each<[string, Parameters<typeof compactTrigger>[0], unknown]>([
    ["every 2 hours", { kind: "repeat", every: 2, unit: "hours", hour: 0, minute: 0 }, { kind: "interval", everyMs: 7_200_000 }],
    ["every 3 days", { kind: "repeat", every: 3, unit: "days", hour: 0, minute: 0 }, { kind: "interval", everyMs: 259_200_000 }],
    ["0 is refused", { kind: "repeat", every: 0, unit: "minutes", hour: 0, minute: 0 }, "repeat every 1 to 1,000,000"],
    ["past a million is refused", { kind: "repeat", every: 1_000_001, unit: "minutes", hour: 0, minute: 0 }, "repeat every 1 to 1,000,000"],
    ["daily at 18:05", { kind: "daily", every: 1, unit: "minutes", hour: 18, minute: 5 }, { kind: "time", at: { hour: 18, minute: 5 } }],
    ["24:00 is refused", { kind: "daily", every: 1, unit: "minutes", hour: 24, minute: 0 }, "time of day must be 00:00–23:59"],
  ])("%s", (_n, form, want) => expect(compactTrigger(form)).toEqual(want));

  it("offers only agents without a schedule, saves one bound to its standing manifest, and says so when none is left", async () => {
    const a = createAgent({ name: "digest", instructions: "x", toolGrants: [] });
    const b = createAgent({ name: "watcher", instructions: "y", toolGrants: [] });
    upsertForAgent(a.id, { kind: "interval", everyMs: 3_600_000 });
    act(() => m.root.render(<AgentsCanvas page={{} as never} readOnly={false} />));
    const panel = m.host.querySelector("[aria-label=Schedules]")!;
    expect(button(panel, "Pause")).toBeTruthy();
    click(button(panel, "Add schedule"));
    const form = panel.querySelector("form")!;
    expect([...form.querySelectorAll("select")[0].options].map((o) => o.textContent)).toEqual(["Watcher"]);
    pick(form.querySelectorAll("select")[2], "hours");
    wireScheduleManifests();
    setDeclarationSeams({ adapter: () => scriptedAdapter([call({ name: "declare_manifest", input: { deliverables: [{ kind: "show" }] } })]) });
    click(button(form, "Save schedule"));
    expect(byAgentId(b.id)?.trigger).toEqual({ kind: "interval", everyMs: 3_600_000 * 60 });
    await expect.poll(() => byAgentId(b.id)?.manifest?.deliverables).toEqual([{ kind: "show" }]);
    setDeclarationSeams({ adapter: () => null });
    click(button(panel, "Add schedule"));
    expect(panel.textContent).toContain(NO_AGENT_LEFT);
    click(button(panel, "Pause"));
    expect(byAgentId(a.id)?.enabled).toBe(false);
    click(button(panel, "Resume"));
    expect(byAgentId(a.id)?.enabled).toBe(true);
  });
});

describe("the agent the canvas shows", () => {
  const shown = () => m.host.querySelector(".agents-list button.active")?.getAttribute("data-agent");

  it("follows an opener naming an agent, the rail's page event and a chat opened from outside", () => {
    const a = createAgent({ name: "first", instructions: "x", toolGrants: [] });
    const b = createAgent({ name: "second", instructions: "y", toolGrants: [] });
    const c = createAgent({ name: "third", instructions: "z", toolGrants: [] });
    // asked before the canvas is mounted: it waits for it
    focusAgentOnCanvas(b.id);
    act(() => m.root.render(<AgentsCanvas page={{} as never} readOnly={false} />));
    expect(shown()).toBe("second");
    const off = listenForAgentFocus();
    act(() => void dispatchDomAction("halm:agent-canvas-focus-agent", { id: c.id }));
    off();
    expect(shown()).toBe("third");
    act(() => openAgentChat(a.id));
    expect(shown()).toBe("first");
    act(() => focusAgentOnCanvas(b.id));
    expect(shown()).toBe("second");
    expect(useWorkspaceStore.getState().activeChatAgentId).toBeNull();
    // taken once: a later visit keeps the user's own pick
    act(() => m.root.render(<div />));
    act(() => m.root.render(<AgentsCanvas page={{} as never} readOnly={false} />));
    expect(shown()).toBe("first");
  });

  it("opens on the new-agent form when asked, before or after it is mounted, once", () => {
    createAgent({ name: "first", instructions: "x", toolGrants: [] });
    const nameBox = () => m.host.querySelector(".agents-new input[aria-label=Name]");
    focusNewAgentForm();
    act(() => m.root.render(<AgentsCanvas page={{} as never} readOnly={false} />));
    expect(document.activeElement).toBe(nameBox());
    (document.activeElement as HTMLElement).blur();
    act(() => focusNewAgentForm());
    expect(document.activeElement).toBe(nameBox());
    // an agent asked for after the form shows that agent and leaves the form alone
    (document.activeElement as HTMLElement).blur();
    const b = createAgent({ name: "second", instructions: "y", toolGrants: [] });
    act(() => focusAgentOnCanvas(b.id));
    expect(shown()).toBe("second");
    expect(document.activeElement).not.toBe(nameBox());
    act(() => m.root.render(<div />));
    act(() => m.root.render(<AgentsCanvas page={{} as never} readOnly={false} />));
    expect(document.activeElement).not.toBe(nameBox());
  });
});

describe("pinned agents and the install review", () => {
  it("pins at most six and shows their chips", () => {
    for (const id of usePinnedAgents.getState().ids) unpinAgent(id);
    const ids = Array.from({ length: 7 }, (_, i) => createAgent({ name: `a${i}`, instructions: "x", toolGrants: [] }).id);
    expect(ids.map((id) => pinAgent(id))).toEqual([...Array(MAX_PINNED_AGENTS).fill(true), false]);
    expect(JSON.parse(localStorage.getItem("halm:pinned-agents")!)).toEqual(ids.slice(0, 6));
    act(() => m.root.render(<AgentChips />));
    expect([...m.host.querySelectorAll(".agent-chip")].map((c) => c.textContent)).toEqual(["A0", "A1", "A2", "A3", "A4", "A5"]);
    for (const id of ids) unpinAgent(id);
  });

  it("installs only the ticked, available tools", () => {
    useInstallReview.setState({
      review: { hubId: "h-1", name: "Helper", instructions: "Do things.", mode: "chat", requestedTools: ["agent_tools_a_both", "agent_tools_b_both"], unavailableTools: ["agent_tools_gone"], stripped: ["corpus binding (re-attach your own folder after install)"] },
    });
    act(() => m.root.render(<AgentInstallReview />));
    expect(m.host.textContent).toContain("agent_tools_gone — unavailable in this build");
    expect(m.host.textContent).toContain("corpus binding (re-attach your own folder after install)");
    expect(m.host.querySelectorAll("input[type=checkbox]")).toHaveLength(2);
    click(button(m.host, "Cancel"));
    expect(useInstallReview.getState().review).toBeNull();
  });
});

describe("an agent's settings in the agents canvas", () => {
  const field = (label: string) => m.host.querySelector(`[aria-label="${label}"]`);
  const open = () => {
    act(() => m.root.render(<AgentsCanvas page={{} as never} readOnly={false} />));
    (m.host.querySelector(".agents-settings") as HTMLDetailsElement).open = true;
  };

  it("renames it and sets its greeting, questions, MCP flag, limits and delivery; its chat greets with them", () => {
    const a = createAgent({ name: "helper", instructions: "Answer questions about my notes.", mode: "chat", toolGrants: [] });
    open();
    type(field("Agent name"), "notes-helper");
    type(field("Welcome message"), "Hi — ask me about your notes.");
    type(field("Suggested questions"), "What did I write yesterday?\n\n  What is due this week?  ");
    click(field("Expose as MCP tool"));
    type(field("Longest run"), "120");
    type(field("Most tool calls"), "12");
    pick(field("Delivery"), "email");
    type(field("Email to"), "me@example.com; boss@example.com");
    click(button(m.host, "Save settings"));
    expect(useToast.getState().message).toBe("Saved Notes Helper.");
    expect(agentById(a.id)).toMatchObject({
      name: "notes-helper",
      welcomeMessage: "Hi — ask me about your notes.",
      suggestedQuestions: ["What did I write yesterday?", "What is due this week?"],
      exposeMcp: true,
      budget: { maxRunMs: 120_000, maxToolCalls: 12 },
      delivery: { channel: "email", emailTo: ["me@example.com", "boss@example.com"] },
    });
    expect(m.host.querySelector(".agents-welcome")?.textContent).toBe("Hi — ask me about your notes.");
    expect([...m.host.querySelectorAll(".agents-suggested button")].map((b) => b.textContent)).toEqual(["What did I write yesterday?", "What is due this week?"]);

    pick(field("Delivery"), "doc");
    type(field("Document title"), "Notes digest");
    pick(field("Document mode"), "append");
    type(field("Longest run"), "");
    type(field("Most tool calls"), "");
    click(button(m.host, "Save settings"));
    expect(agentById(a.id)).toMatchObject({ budget: undefined, delivery: { channel: "doc", docTarget: { title: "Notes digest", mode: "append" } } });
  });

  it.each<[string, (f: typeof field) => void, string]>([
    ["a name another agent has", (f) => type(f("Agent name"), "Other"), 'An agent named "Other" already exists.'],
    ["no name", (f) => type(f("Agent name"), "  "), "An agent needs a name."],
    ["a run time that is not a whole number", (f) => type(f("Longest run"), "1.5"), "The run time is a whole number of seconds above 0."],
    ["a tool-call limit of 0", (f) => type(f("Most tool calls"), "0"), "The tool-call limit is a whole number above 0."],
    ["an address that is not one", (f) => (pick(f("Delivery"), "email"), type(f("Email to"), "me@example.com, boss")), '"boss" is not an email address.'],
  ])("saves nothing for %s", (_n, change, why) => {
    createAgent({ name: "other", instructions: "x", toolGrants: [] });
    const a = createAgent({ name: "helper", instructions: "y", toolGrants: [] });
    act(() => m.root.render(<AgentsCanvas page={{} as never} readOnly={false} />));
    click([...m.host.querySelectorAll(".agents-list li button")].find((b) => b.textContent === "Helper"));
    (m.host.querySelector(".agents-settings") as HTMLDetailsElement).open = true;
    type(field("Welcome message"), "Hello");
    change(field);
    const before = JSON.stringify(agentById(a.id));
    click(button(m.host, "Save settings"));
    expect(useToast.getState().message).toBe(why);
    expect(JSON.stringify(agentById(a.id))).toBe(before);
  });
});
