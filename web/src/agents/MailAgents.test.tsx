import { act } from "react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { agentById, createAgent, useAgentStore } from "../agents";
import { resetAgentStoreForTests } from "../agents/store.test-support";
import { useToast } from "../core/toast";
import { useWorkspaceStore } from "../store/workspaceStore";
import { mountEachTest } from "../test/mount";
import { HOLD_MS, MailAgents } from "./MailAgents";
import type { CachedMessage } from "../mail";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;
const m = mountEachTest();
const message = {
  id: "3",
  messageId: "<3@example.com>",
  threadId: "3",
  from: "Ann <ann@example.com>",
  to: ["me@example.com"],
  cc: [],
  date: "",
  subject: "Lunch on Friday",
  bodyHtml: "",
  bodyText: "Shall we meet at noon?",
  attachments: [],
} as CachedMessage;

const button = (name: string) => m.host.querySelector<HTMLButtonElement>(`[data-agent="${name}"]`);
const names = () => [...m.host.querySelectorAll("[data-agent]")].map((b) => b.getAttribute("data-agent"));
const pointer = (el: Element, type: string) => el.dispatchEvent(new MouseEvent(type, { bubbles: true }));
const render = () => act(() => m.root.render(<MailAgents message={message} />));

beforeEach(() => {
  resetAgentStoreForTests();
  useWorkspaceStore.setState({ activeChatAgentId: null });
});
afterEach(() => vi.useRealTimers());

describe("the rail's mail agents", () => {
  it("lists the agents tagged for mail or for every canvas, not those of another canvas", () => {
    createAgent({ name: "triage", instructions: "sort my mail", appTags: ["email"] });
    createAgent({ name: "anywhere", instructions: "help" });
    createAgent({ name: "planner", instructions: "plan my week", appTags: ["calendar"] });
    render();
    expect(names()).toEqual(["triage", "anywhere"]);
  });

  it("a click runs the agent over the open email; a 450 ms hold opens it in Agents instead", async () => {
    vi.useFakeTimers();
    const a = createAgent({ name: "triage", instructions: "sort my mail", appTags: ["email"] });
    render();
    const b = button("triage")!;
    // A short press is a click.
    await act(async () => {
      pointer(b, "pointerdown");
      vi.advanceTimersByTime(HOLD_MS - 100);
      pointer(b, "pointerup");
      b.click();
    });
    await act(async () => {
      await vi.runAllTimersAsync();
    });
    expect(agentById(a.id)!.history[0]?.prompt).toBe("Current email — Subject: Lunch on Friday");
    expect(useWorkspaceStore.getState().activeChatAgentId).toBeNull();
    // A hold opens it and the click that ends the hold runs nothing.
    await act(async () => {
      pointer(b, "pointerdown");
      vi.advanceTimersByTime(HOLD_MS);
      pointer(b, "pointerup");
      b.click();
    });
    expect(useWorkspaceStore.getState().activeChatAgentId).toBe(a.id);
    expect(agentById(a.id)!.history).toHaveLength(1);
  });

  it("the small form makes a new agent tagged for mail, and refuses a name in use", async () => {
    createAgent({ name: "triage", instructions: "sort my mail", appTags: ["email"] });
    render();
    const add = [...m.host.querySelectorAll("button")].find((x) => x.textContent === "+ New mail agent")!;
    act(() => add.click());
    const type = (sel: string, text: string, proto: typeof HTMLInputElement | typeof HTMLTextAreaElement) => {
      const el = m.host.querySelector<HTMLInputElement | HTMLTextAreaElement>(sel)!;
      Object.getOwnPropertyDescriptor(proto.prototype, "value")!.set!.call(el, text);
      el.dispatchEvent(new Event("input", { bubbles: true }));
    };
    const submit = () => m.host.querySelector<HTMLFormElement>("form")!.requestSubmit();
    act(() => {
      type('input[aria-label="Agent name"]', "Triage", HTMLInputElement);
      type('textarea[aria-label="Agent instructions"]', "file receipts", HTMLTextAreaElement);
    });
    act(() => submit());
    expect(useToast.getState().message).toBe('An agent named "Triage" already exists.');
    act(() => type('input[aria-label="Agent name"]', "receipts", HTMLInputElement));
    act(() => submit());
    const made = useAgentStore.getState().agents.find((x) => x.name === "receipts")!;
    expect(made.appTags).toContain("email");
    expect(made.instructions).toBe("file receipts");
    expect(names()).toEqual(["triage", "receipts"]);
    expect(m.host.querySelector("form")).toBeNull();
  });
});
