import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { KEYS } from "../core/storage/registry";
import { acceptGhost, ghostFor, promptHistory } from "./completion";
import { decideEnter, decideEscape, placeholderFor, type KeyState } from "./keys";
import { promptLooksSensitive, recentPrompts, rememberPrompt } from "./prefs";
import { commandNamed, planSlash, slashMenu, ROUTE_USAGE } from "./slash";
import { runSlash, setBarText, submitBar, useBar, UNWIRED } from "./bar";
import { setPromptRouter } from "./route";
import { startRun, type ActiveRun } from "./store";
import { resetPromptCanvas } from "./store.test-support";
import { useAgentActivityCenter } from "../agent/activity";

beforeEach(() => {
  localStorage.clear();
  resetPromptCanvas();
  useBar.setState({ text: "", note: null });
});
afterEach(() => {
  setPromptRouter(null);
  vi.useRealTimers();
});

describe("recent prompts", () => {
  it("keeps 20, newest first, a repeat moving up with its count", () => {
    for (let i = 0; i < 22; i++) rememberPrompt(`prompt number ${i}`, 1000 + i);
    rememberPrompt("prompt number 5", 5000);
    const list = recentPrompts();
    expect(list).toHaveLength(20);
    expect(list[0]).toEqual({ text: "prompt number 5", ts: 5000, count: 2 });
    expect(list[1].text).toBe("prompt number 21");
    expect(list.some((e) => e.text === "prompt number 1")).toBe(false);
    expect(JSON.parse(localStorage.getItem(KEYS.recentPrompts)!)).toHaveLength(20);
  });

  it.each([
    ["use token sk_live_abc", true],
    ["my password is hunter2", true],
    ["set the API key", true],
    ["paste " + "Ab9_-".repeat(8), true],
    ["the passwords page", false],
    ["summarise this page", false],
  ])("%s looks sensitive: %s", (text, want) => {
    expect(promptLooksSensitive(text)).toBe(want);
    rememberPrompt(text);
    expect(recentPrompts().some((e) => e.text === text)).toBe(!want);
  });

  it("ignores a prompt of one character", () => {
    rememberPrompt(" x ");
    expect(recentPrompts()).toEqual([]);
  });
});

describe("completion", () => {
  const history = promptHistory(["Summarise the meeting notes", "draft a reply"], ["draft a reply", "summarise\nsecond line"]);

  it("merges the AI store's prompts before the recent ones, once each", () => {
    expect(history).toEqual(["Summarise the meeting notes", "draft a reply", "summarise\nsecond line"]);
  });

  it.each([
    ["sum", "marise the meeting notes"],
    ["SUMMARISE THE MEETING NOTES", ""],
    ["su", ""],
    ["/su", ""],
    ["@dra", ""],
    ["dra", "ft a reply"],
    ["transl", "ate this page to French"],
    ["tra", ""],
  ])("after %j the ghost is %j", (typed, want) => {
    expect(ghostFor(typed, history)).toBe(want);
  });

  it("shows a long entry up to its first line break, cut to 80 characters", () => {
    expect(ghostFor("abc", ["abc" + "d".repeat(100)])).toBe("d".repeat(80) + "…");
    expect(ghostFor("summarise", ["summarise it\nall"])).toBe(" it");
    expect(acceptGhost("abc", ["abc" + "d".repeat(100)])).toBe("abc" + "d".repeat(100));
  });
});

describe("slash commands", () => {
  it.each([
    ["img", "image"],
    ["codeblock", "code"],
    ["vid", "video"],
    ["inline", "math"],
    ["eq", "equation"],
    ["cols", "columns"],
    ["layout", "columns"],
    ["grid", "table"],
    ["new", "create"],
    ["docs", "list"],
    ["apps", "listapps"],
    ["settings", "config"],
    ["q", "ask"],
    ["question", "ask"],
    ["go", "goto"],
    ["switch", "goto"],
    ["where", "find"],
    ["search", "find"],
    ["imggen", "imagegen"],
    ["whichapp", "route"],
  ])("/%s is /%s", (alias, id) => {
    expect(commandNamed(alias)?.id).toBe(id);
  });

  it("filters the menu by prefix only while the text has no blank", () => {
    expect(slashMenu("/li").map((c) => c.id)).toEqual(["list", "listapps"]);
    expect(slashMenu("/list ")).toEqual([]);
    expect(slashMenu("list")).toEqual([]);
  });

  it.each([
    ["/route go to sheets", { kind: "route-dry", text: "go to sheets" }],
    ["/route", { kind: "usage", text: ROUTE_USAGE }],
    ["/go sheets", { kind: "prompt", prompt: "go to sheets" }],
    ["/create budget plan", { kind: "prompt", prompt: "create budget plan" }],
    ["/create", { kind: "action", actionId: "pack.create", text: "" }],
    ["/listapps", { kind: "prompt", prompt: "list apps" }],
    ["/tldr", { kind: "prompt", prompt: "tldr this page" }],
    ["/bogus", { kind: "unknown", name: "bogus" }],
  ])("%s plans %j", (line, want) => {
    expect(planSlash(line)).toEqual(want);
  });

  it.each([
    ["/goto tides", "browser", { kind: "action", actionId: "intent.goto", text: "tides" }],
    ["/where invoices", "browser", { kind: "action", actionId: "intent.find", text: "invoices" }],
    ["/goto tides", "sheet", { kind: "prompt", prompt: "go to tides" }],
    ["/find tides", null, { kind: "prompt", prompt: "find tab tides" }],
    ["/create budget", "browser", { kind: "prompt", prompt: "create budget" }],
  ] as const)("%s with the %s canvas current plans %j (the tab commands act only on the browser)", (line, kind, want) => {
    expect(planSlash(line, kind)).toEqual(want);
  });

  it("/route shows the router's decision for 9 s and runs nothing; without text its usage for 4 s", async () => {
    vi.useFakeTimers();
    const route = vi.fn();
    setPromptRouter({ route, explain: (t) => `navigate to "${t.slice(6)}" (tier 0, 0.99)` });
    setBarText("/route go to sheets");
    await submitBar();
    expect(useBar.getState().note?.text).toBe('/route “go to sheets” → navigate to "sheets" (tier 0, 0.99)');
    expect(useBar.getState().text).toBe("");
    expect(route).not.toHaveBeenCalled();
    vi.advanceTimersByTime(9_000);
    expect(useBar.getState().note).toBeNull();
    setBarText("/route");
    await submitBar();
    expect(useBar.getState().note?.text).toBe("Usage: /route <prompt>  — e.g. /route go to sheets");
    expect(useBar.getState().text).toBe("/route");
    vi.advanceTimersByTime(4_000);
    expect(useBar.getState().note).toBeNull();
  });

  it("a slash action with nothing to run it says it isn't wired up", async () => {
    const warn = vi.spyOn(console, "error").mockImplementation(() => {});
    const toasts: string[] = [];
    const { useToast } = await import("../core/toast");
    const off = useToast.subscribe((s) => toasts.push(JSON.stringify(s)));
    expect(await runSlash("/create")).toBe(true);
    off();
    expect(toasts.join("\n")).toContain(UNWIRED);
    warn.mockRestore();
  });
});

const run = (status: ActiveRun["status"]): ActiveRun => ({
  id: "fg",
  prompt: "p",
  startedAt: 0,
  endedAt: null,
  status,
  origin: "prompt",
  eventsStartIndex: 0,
  originPageId: null,
  target: null,
  receipt: null,
  output: null,
  replyOptions: [],
  error: null,
});

describe("Enter and Escape", () => {
  const fgCard = { id: "card-1", runId: "fg" };
  const bgGate = { id: "gate-1", runId: "bg-run" };
  const state = (text: string, active: ActiveRun | null, pending: KeyState["pending"], menuOpen = false): KeyState => ({ text, active, pending, menuOpen });
  const card = { action: "add to calendar" };
  const withCard = (s: KeyState): KeyState => ({ ...s, overlay: card });

  it.each([
    ["empty, no run", state("", null, null), "nothing"],
    ["empty, the run's card waits", state("", run("awaiting-accept"), fgCard), "approve"],
    ["empty, a background gate waits", state("", run("running"), bgGate), "nothing"],
    ["empty, a background gate and no run", state("", null, bgGate), "nothing"],
    ["empty, awaiting a reply", state("", run("awaiting-reply"), null), "nothing"],
    ['"yes" with the card waiting', state("yes", run("awaiting-accept"), fgCard), "route"],
    ['"yes" with a background gate', state("yes", null, bgGate), "route"],
    ['"cancel" while running', state("cancel", run("running"), null), "cancel-run"],
    ['"cancel" with nothing running', state("cancel", null, null), "route"],
    ["text while running", state("next thing", run("running"), null), "route"],
    ["text awaiting a reply", state("Paris", run("awaiting-reply"), null), "reply"],
    ["slash line", state("/route x", null, null), "slash"],
    ["menu open", state("/ro", null, null, true), "menu"],
    ["empty, a review card open", withCard(state("", null, null)), "confirm-overlay"],
    ["empty, a review card over the run's waiting card", withCard(state("", run("awaiting-accept"), fgCard)), "confirm-overlay"],
    ['"yes", a review card open', withCard(state("yes", null, null)), "confirm-overlay"],
    ['"go ahead", a review card open', withCard(state("go ahead", run("running"), null)), "confirm-overlay"],
    ['"no", a review card open', withCard(state("no", null, null)), "close-overlay"],
    ['"never mind", a review card open', withCard(state("never mind", null, null)), "close-overlay"],
    ['"cancel that", a review card open', withCard(state("cancel that", null, null)), "close-overlay"],
    ['"cancel" while running, a review card open', withCard(state("cancel", run("running"), null)), "close-overlay"],
    ["other text, a review card open", withCard(state("what else is on friday", null, null)), "route"],
    ["menu open over a review card", withCard(state("/ro", null, null, true)), "menu"],
  ])("Enter, %s → %s", (_name, s, want) => {
    expect(decideEnter(s).kind).toBe(want);
  });

  it.each([
    ["menu open", { ...state("/ro", null, null, true), streaming: false }, "close-menu"],
    ["empty, awaiting a reply", { ...state("", run("awaiting-reply"), null), streaming: false }, "discard-reply"],
    ["empty, the run's card waits", { ...state("", run("awaiting-accept"), fgCard), streaming: true }, "deny"],
    ["empty, a background gate waits", { ...state("", run("running"), bgGate), streaming: true }, "cancel-stream"],
    ["text while streaming", { ...state("abc", run("running"), null), streaming: true }, "cancel-stream"],
    ["idle", { ...state("", null, bgGate), streaming: false }, "blur"],
    ["empty, a review card open", { ...withCard(state("", run("awaiting-accept"), fgCard)), streaming: false }, "close-overlay"],
    ["text, a review card open", { ...withCard(state("abc", null, null)), streaming: false }, "blur"],
  ])("Escape, %s → %s", (_name, s, want) => {
    expect(decideEscape(s).kind).toBe(want);
  });

  it("Enter on the empty bar runs the foreground card's tool and leaves a background gate's card alone", async () => {
    startRun({ id: "fg", prompt: "p", originPageId: null });
    const dispatch = vi.fn(async () => "done");
    const { requestConfirm } = await import("../agent/activity");
    const answer = requestConfirm({ runId: "bg-run", tool: { name: "t", description: "d" }, args: {}, dispatch, restage: async (a: Record<string, unknown>) => ({ args: a, description: "d" }) } as never);
    await submitBar();
    expect(dispatch).not.toHaveBeenCalled();
    expect(useAgentActivityCenter.getState().pending?.runId).toBe("bg-run");
    const { cancelPending } = await import("../agent/activity");
    cancelPending();
    await answer;
  });
});

describe("a choice list open over the page", () => {
  it("takes a typed pick of one of its items instead of routing it; other text is routed", async () => {
    const { showChoices, dismissChoices, useChoiceOverlay } = await import("../actions/choice");
    const routed: string[] = [];
    setPromptRouter({ route: (t) => void routed.push(t), explain: () => "" });
    const ran: string[] = [];
    const offer = () => showChoices("Which page?", ["Budget", "Trip plan"].map((label) => ({ label, run: () => ran.push(label) })));
    for (const [typed, picked] of [
      ["2", "Trip plan"],
      ["budget", "Budget"],
    ] as const) {
      offer();
      setBarText(typed, false);
      await submitBar();
      expect(ran.at(-1)).toBe(picked);
      expect(useChoiceOverlay.getState().open).toBe(false);
      expect(useBar.getState().text).toBe("");
    }
    offer();
    setBarText("what is on my calendar", false);
    await submitBar();
    expect(routed).toEqual(["what is on my calendar"]);
    expect(ran).toEqual(["Trip plan", "Budget"]);
    dismissChoices();
  });
});

describe("placeholders", () => {
  it.each([
    [{ active: null, completed: false }, "Ask AI anything… or type / for commands"],
    [{ active: null, completed: true }, "Ask a follow-up…"],
    [{ active: run("running"), completed: false }, "working — you can queue the next ask…"],
    [{ active: run("awaiting-accept"), completed: false }, "↵ to accept · esc to cancel"],
    [{ active: null, completed: true, overlayAction: "add to calendar" }, "↵ to add to calendar · esc to close"],
    [{ active: run("running"), completed: false, overlayAction: "add to calendar" }, "↵ to add to calendar · esc to close"],
    [{ active: null, completed: false, readOnly: true }, "Review mode — canvas is read-only. Exit to edit or use AI tools."],
  ])("%j", (o, want) => {
    expect(placeholderFor({ readOnly: false, currentPageTitle: null, originPageTitle: null, ...o })).toBe(want);
  });

  it("names the page a question came from when it is not the current one", () => {
    const p = placeholderFor({ active: run("awaiting-reply"), readOnly: false, completed: false, currentPageTitle: "Budget", originPageTitle: "Trip plan" });
    expect(p).toContain("Trip plan");
  });
});

