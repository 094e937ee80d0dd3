import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { Outcome } from "../core/actionBus";
import { useToast } from "../core/toast";
import type { Embedder } from "../ai/embeddings";
import { actionSpecErrors } from "./actions";
import { resolverConstants } from "./constants";
import { Kernel, missingQuestion, spansOf } from "./kernel";
import { registerAction, routePrompt, setupRouterKernel, dispatchByActionId, setIdentifierSource, STILL_LINING_UP } from "./lane";
import { resetRouter } from "./lane.test-support";
import { resolve } from "./resolver";
import { TOO_DEEP, UNWIRED } from "./runner";
import { pickChoice, showChoices, useChoiceOverlay } from "../actions/choice";
import { setForegroundRunner, setPromptLaneHost } from "./seam";
import { migrateRouterSettings } from "./settings";
import { correctPrompt, isCompound } from "./text";
import type { ActionSpec, MergedCandidate } from "./types";

const read = [{ kind: "read" as const, reversibility: "free" as const }];

function action(id: string, over: Partial<ActionSpec> = {}): ActionSpec {
  return {
    id,
    surface: "*",
    label: id,
    description: `Does the ${id} thing for the user`,
    examples: [`${id} one`, `${id} two`, `${id} three`],
    flow: "in",
    effects: read,
    handler: () => ({ kind: "acted" }),
    ...over,
  };
}

const tasks = action("tasks.show", { label: "Show tasks", patterns: [/show (?:my )?tasks/i] });

describe("resolver on the edge cases of its thresholds", () => {
  const defs: Record<string, ActionSpec> = {
    "a.read": action("a.read"),
    "b.read": action("b.read"),
    "c.delete": action("c.delete", { effects: [{ kind: "delete", reversibility: "destructive" }] }),
  };
  const cand = (actionId: string, score: number, sources: MergedCandidate["sources"], fullMatch = false): MergedCandidate => ({ actionId, args: {}, score, sources, fullMatch });
  const cases: Array<{ name: string; prompt?: string; cands: MergedCandidate[]; mode: "semantic" | "hash"; kind: string; options?: string[] }> = [
    { name: "lone ANN 0.70 over 0.50 with a real embedder", cands: [cand("a.read", 0.7, ["ann"]), cand("b.read", 0.5, ["ann"])], mode: "semantic", kind: "dispatch" },
    { name: "lone ANN 0.70 over 0.50 with the hash embedder", cands: [cand("a.read", 0.7, ["ann"]), cand("b.read", 0.5, ["ann"])], mode: "hash", kind: "escalate" },
    { name: "lone ANN 0.70 over 0.55 is not decisive", cands: [cand("a.read", 0.7, ["ann"]), cand("b.read", 0.55, ["ann"])], mode: "semantic", kind: "escalate" },
    { name: "0.92 against 0.90 asks with both", cands: [cand("a.read", 0.92, ["regex"]), cand("b.read", 0.9, ["ann"])], mode: "semantic", kind: "ask", options: ["a.read", "b.read"] },
    { name: "0.92 against 0.90 asks with the hash embedder too", cands: [cand("a.read", 0.92, ["regex"]), cand("b.read", 0.9, ["regex"])], mode: "hash", kind: "ask", options: ["a.read", "b.read"] },
    { name: "a whole-prompt delete is previewed, never dispatched", cands: [cand("c.delete", 0.99, ["regex"], true)], mode: "semantic", kind: "preview" },
    { name: "below the preview floor escalates", cands: [cand("a.read", 0.6, ["regex", "ann"])], mode: "semantic", kind: "escalate" },
    { name: "between preview and dispatch previews", cands: [cand("a.read", 0.7, ["regex", "ann"])], mode: "semantic", kind: "preview" },
    { name: "a question escalates below 0.85", prompt: "what is a read?", cands: [cand("a.read", 0.8, ["regex", "ann"])], mode: "semantic", kind: "escalate" },
    { name: "one character is rejected", prompt: "x", cands: [cand("a.read", 0.99, ["regex"], true)], mode: "semantic", kind: "reject" },
    { name: "nothing found escalates", cands: [], mode: "semantic", kind: "escalate" },
  ];
  it.each(cases)("$name", ({ prompt, cands, mode, kind, options }) => {
    const r = resolve({ prompt: prompt ?? "do the thing", surface: "home", candidates: cands, action: (id) => defs[id], maturity: () => "mature", constants: resolverConstants(mode, { tauAnn: "", annFloor: "", surfaceAnn: "" }) });
    expect(r.kind).toBe(kind);
    if (options) expect(r.options).toEqual(options);
  });

  it("takes the build's lone-ANN bar over the embedder's", () => {
    expect(resolverConstants("hash", { tauAnn: "0.6", annFloor: "0.5", surfaceAnn: "" })).toMatchObject({ tauAnnDispatch: 0.6, annFloor: 0.5 });
  });
});

describe("registration", () => {
  it.each([
    [{ id: "Notes.Add" }, 'id: must match [a-z0-9_.]+, got "Notes.Add"'],
    [{ id: "notesadd" }, "id: must be namespaced ('source.name'), got \"notesadd\""],
    [{ description: "too short here" }, "description: need at least 5 words, got 3"],
    [{ examples: ["a", "b"] }, "examples: need at least 3, got 2"],
    [{ flow: "sideways" as never }, "flow: required ('in' | 'out' | 'both' | 'fetch')"],
  ])("refuses %j", (over, text) => {
    expect(actionSpecErrors({ ...action("x.y"), ...over })).toEqual([text]);
  });

  it("names the action and every failure when it refuses", () => {
    const k = new Kernel();
    expect(() => k.register({ ...action("bad"), examples: [] })).toThrow(/^quorin\.register: invalid ActionSpec for "bad":\n {2}- id: must be namespaced.*\n {2}- examples: need at least 3, got 0$/s);
  });

  it("quarantines actions without effects and promotes a probationary one after 25 signals at 0.85", () => {
    const k = new Kernel();
    k.register(action("a.none", { effects: [] }));
    k.register(action("a.new", { probationary: true }));
    expect(k.maturity.get("a.none")).toBe("quarantined");
    for (let i = 0; i < 21; i++) k.maturity.signal("a.new", true);
    for (let i = 0; i < 3; i++) k.maturity.signal("a.new", false);
    expect(k.maturity.get("a.new")).toBe("probationary"); // 24 signals
    k.maturity.signal("a.new", true); // 25 signals, 22/25 = 0.88
    expect(k.maturity.get("a.new")).toBe("mature");
  });

  it("ingests outside tools with effects read from their words, quarantining untrusted sources", () => {
    const k = new Kernel();
    const cases: Array<[string, boolean, string, string]> = [
      ["delete_issue", true, "delete", "mature"],
      ["send_message", true, "side_effect", "mature"],
      ["update_page", false, "write", "quarantined"],
      ["list_issues", true, "read", "mature"],
    ];
    for (const [tool, trusted, kind, maturity] of cases) {
      const def = k.ingestDiscoveredTool({ sourceId: "jira", toolId: tool }, trusted);
      expect(def.id).toBe(`jira.${tool}`);
      expect(def.examples[0]).toBe(tool.replace(/_/g, " "));
      expect(def.effects!.map((e) => e.kind)).toContain(kind);
      expect(k.maturity.get(def.id)).toBe(maturity);
    }
  });
});

describe("prompt text", () => {
  const vocab = new Set(["calendar", "open", "notes", "tasks", "show"]);
  it.each([
    ["open the calender", "open the calendar"],
    ["um open like the Calender", "open the Calendar"],
    ["open the CALENDER pls", "open the CALENDAR"],
    ["open the schedule", "open the schedule"],
  ])("%s → %s", (input, out) => {
    expect(correctPrompt(input, vocab).text).toBe(out);
  });

  it.each([
    ["forward this to sam@studio.example", false],
    ["email the plan to ann@mail.co.uk", false],
    ["open plan.pdf", false],
    ["open notes.backup then archive", true],
    ["rename agent.mailer now", true],
  ])("%s is compound: %s", (prompt, compound) => {
    expect(isCompound(prompt)).toBe(compound);
  });
});

describe("the prompt lane", () => {
  let agent: Array<{ prompt: string; reason: string }>;
  beforeEach(() => {
    resetRouter();
    localStorage.clear();
    agent = [];
    setForegroundRunner((prompt, hint) => void agent.push({ prompt, reason: hint.reason }));
    setPromptLaneHost(null);
  });
  afterEach(() => {
    setForegroundRunner(null);
    vi.useRealTimers();
  });

  it("dispatches a whole-pattern match and sends the compound form to the agent", async () => {
    const ran = vi.fn(() => ({ kind: "acted" }) as Outcome);
    registerAction({ ...tasks, handler: ran });
    const k = await setupRouterKernel();
    const r = await routePrompt("show my tasks", { surface: "home" });
    expect(r).toMatchObject({ kind: "ran", actionId: "tasks.show" });
    expect(ran).toHaveBeenCalledTimes(1);
    expect(k.recentTraces(1)[0].decision.confidence).toBeGreaterThanOrEqual(0.99);
    const c = await routePrompt("show my tasks and email them to Sam", { surface: "home" });
    expect(c.kind).toBe("agent");
    expect(agent[0].reason).toMatch(/^compound prompt/);
    expect(ran).toHaveBeenCalledTimes(1);
  });

  it("shows each decision over the bar only while debug tracing is on", async () => {
    registerAction({ ...tasks, handler: () => ({ kind: "acted" }) as Outcome });
    await setupRouterKernel();
    const shown: string[] = [];
    const traced = vi.spyOn(console, "debug").mockImplementation(() => {});
    const listen = (e: Event) => shown.push((e as CustomEvent<{ text: string }>).detail.text);
    window.addEventListener("halm:prompt-stats", listen);
    try {
      localStorage.setItem("halm:debug", "0");
      await routePrompt("show my tasks", { surface: "home" });
      expect(shown).toEqual([]);
      expect(traced).not.toHaveBeenCalled();
      localStorage.setItem("halm:debug", "1");
      await routePrompt("show my tasks", { surface: "home" });
      expect(shown).toHaveLength(1);
      expect(shown[0]).toMatch(/^route dispatch tasks\.show · conf 0\.99 /);
      expect(traced).toHaveBeenCalledWith(expect.stringMatching(/^\[router\] alternates: /));
    } finally {
      window.removeEventListener("halm:prompt-stats", listen);
      traced.mockRestore();
    }
  });

  it("stages a delete, and a yes after the page went refuses without running", async () => {
    let page: string | null = "p1";
    const del = vi.fn(() => ({ kind: "acted" }) as Outcome);
    registerAction(
      action("page.delete", {
        label: "Delete page",
        patterns: [/^delete (?:this|the) page$/i],
        effects: [{ kind: "delete", reversibility: "destructive" }],
        resolveTarget: () => (page ? { key: page, summary: `“${page}”` } : null),
        handler: del,
      }),
    );
    await setupRouterKernel();
    const staged = await routePrompt("delete this page", { surface: "doc" });
    expect(staged).toMatchObject({ kind: "staged", options: ["Yes", "No"] });
    page = null;
    const refused = await routePrompt("yes", { surface: "doc" });
    expect(refused).toMatchObject({ kind: "ran", outcome: { kind: "error" } });
    expect(del).not.toHaveBeenCalled();

    page = "p2";
    await routePrompt("delete this page", { surface: "doc" });
    expect(await routePrompt("no", { surface: "doc" })).toMatchObject({ kind: "cancelled", message: "Cancelled." });
    await routePrompt("delete this page", { surface: "doc" });
    await routePrompt("yes", { surface: "doc" });
    expect(del).toHaveBeenCalledWith(expect.objectContaining({ confirm: true }), expect.anything());
  });

  it("answers a yes that comes while the target is still being resolved", async () => {
    let release: (v: { key: string; summary: string }) => void = () => undefined;
    const del = vi.fn(() => ({ kind: "acted" }) as Outcome);
    registerAction(
      action("page.delete", {
        patterns: [/^delete this page$/i],
        effects: [{ kind: "delete", reversibility: "destructive" }],
        resolveTarget: () => new Promise((r) => (release = r)),
        handler: del,
      }),
    );
    await setupRouterKernel();
    const staging = routePrompt("delete this page", { surface: "doc" });
    await vi.waitFor(() => expect(release).not.toBe(undefined));
    await new Promise((r) => setTimeout(r, 0));
    expect(await routePrompt("yes", { surface: "doc" })).toEqual({ kind: "settled" });
    expect(useToast.getState().message).toBe(STILL_LINING_UP);
    expect(del).not.toHaveBeenCalled();
    release({ key: "p", summary: "p" });
    expect((await staging).kind).toBe("staged");
  });

  it("shows every question it waits on, and hands a prompt whose target does not exist to the agent", async () => {
    const names = ["mailer"];
    const del = vi.fn(() => ({ kind: "acted" }) as Outcome);
    registerAction(
      action("agent.delete", {
        label: "Delete an agent",
        effects: [{ kind: "delete", reversibility: "destructive" }],
        patterns: [{ pattern: /^delete (?:the )?(?<name>[\w ]+?)(?: agent)?$/i }],
        resolveTarget: (a) => (names.includes(String(a.name)) ? { key: String(a.name), summary: `agent "${String(a.name)}"` } : null),
        handler: del,
      }),
    );
    registerAction(action("note.rename", { label: "Rename note", patterns: [/^rename the note$/i], inputSchema: { properties: { title: { type: "string" } }, required: ["title"] } }));
    await setupRouterKernel();
    const cases: Array<[string, string, string]> = [
      ["delete the Lisbon plan", "agent", ""],
      ["delete the mailer agent", "staged", 'Delete an agent: agent "mailer"? Answer yes to go ahead or no to cancel.'],
      ["rename the note", "asked", "Rename note — what should the title be?"],
    ];
    for (const [prompt, kind, shown] of cases) {
      useToast.setState({ message: "" });
      const r = await routePrompt(prompt, { surface: "home" });
      expect([prompt, r.kind]).toEqual([prompt, kind]);
      expect([prompt, useToast.getState().message]).toEqual([prompt, shown]);
      setPromptLaneHost(null);
      await routePrompt("no", { surface: "home" });
    }
    expect(agent.map((a) => [a.prompt, a.reason])).toContainEqual(["delete the Lisbon plan", "no-target"]);
    expect(del).not.toHaveBeenCalled();
    // The yes/no question can be answered on the notice.
    await routePrompt("delete the mailer agent", { surface: "home" });
    useToast.getState().action!.onClick();
    await vi.waitFor(() => expect(del).toHaveBeenCalledWith(expect.objectContaining({ name: "mailer", confirm: true }), expect.anything()));
  });

  it("passes named groups to actions without an input schema, and skips a match its extract refuses", async () => {
    const got = vi.fn((args: Record<string, unknown>) => ({ kind: "acted", note: JSON.stringify(args) }) as Outcome);
    registerAction(action("mail.forward", { patterns: [/^forward this(?: to (?<to>\S+))?$/i], handler: got }));
    registerAction(action("agent.run", { patterns: [{ pattern: /^run (\w+)$/i, extract: (m) => (m[1] === "mailer" ? { name: m[1] } : null) }], handler: got }));
    await setupRouterKernel();
    await routePrompt("forward this to x@y.example", { surface: "home" });
    expect(got).toHaveBeenLastCalledWith({ to: "x@y.example" }, expect.anything());
    await routePrompt("run mailer", { surface: "home" });
    expect(got).toHaveBeenLastCalledWith({ name: "mailer" }, expect.anything());
    expect(await routePrompt("run errands", { surface: "home" })).toMatchObject({ kind: "agent" });
    expect(got).toHaveBeenCalledTimes(2);
  });

  it("drops a router-made confirm argument", async () => {
    const got = vi.fn((args: Record<string, unknown>) => ({ kind: "acted", note: JSON.stringify(args) }) as Outcome);
    registerAction(action("note.clear", { patterns: [{ pattern: /^clear notes( now)?$/i, extract: () => ({ confirm: true, scope: "all" }) }], inputSchema: { properties: { confirm: { type: "boolean" }, scope: { type: "string" } } }, handler: got }));
    await setupRouterKernel();
    await routePrompt("clear notes", { surface: "home" });
    expect(got).toHaveBeenCalledWith({ scope: "all" }, expect.anything());
  });

  it("refuses the second hop with the depth set to 2, and an unwired id", async () => {
    localStorage.setItem("halm.actionRunner.maxDepth", "2");
    const third = vi.fn(() => ({ kind: "acted" }) as Outcome);
    registerAction(action("chain.one", { handler: (_a, ctx) => ctx.runAction("chain.two") }));
    registerAction(action("chain.two", { handler: (_a, ctx) => ctx.runAction("chain.three") }));
    registerAction(action("chain.three", { handler: third }));
    registerAction(action("chain.ghost", { handler: (_a, ctx) => ctx.runAction("chain.nowhere") }));
    await setupRouterKernel();
    expect(await dispatchByActionId("chain.one")).toMatchObject({ kind: "error", msg: TOO_DEEP });
    expect(third).not.toHaveBeenCalled();
    expect(await dispatchByActionId("chain.ghost")).toMatchObject({ kind: "error", msg: UNWIRED });
    expect(await dispatchByActionId("chain.unknown")).toBeNull();
  });

  it("maps handler answers to outcomes", async () => {
    const cases: Array<[unknown, Outcome["kind"], string?]> = [
      [{ ok: true }, "acted"],
      [{ ok: false }, "tell", "That didn't run — it couldn't use that input. Try rephrasing."],
      [{ kind: "unhandled" }, "tell", "Nothing is open here that can do that — open the right canvas and try again."],
      [{ kind: "noop", reason: "x" }, "tell", "Tried to save note — nothing changed. Logged as a possible bug."],
      [{ kind: "noop", reason: "x", deliberate: true }, "noop"],
    ];
    for (const [i, [answer]] of cases.entries()) {
      registerAction(action(`map.a${i}`, { label: "Save note", effects: [{ kind: "write", reversibility: "undo_within_s" }], handler: () => answer as Outcome }));
    }
    registerAction(action("map.thrower", { handler: () => { throw new Error("boom"); } }));
    await setupRouterKernel();
    for (const [i, [, kind, msg]] of cases.entries()) {
      const o = await dispatchByActionId(`map.a${i}`);
      expect(o?.kind).toBe(kind);
      if (msg) expect(o).toMatchObject({ msg });
    }
    expect(await dispatchByActionId("map.thrower")).toMatchObject({ kind: "error", msg: '"map.thrower" failed: boom' });
  });

  it("sends long prose and the shortcut shapes straight to the agent", async () => {
    const ran = vi.fn(() => ({ kind: "acted" }) as Outcome);
    registerAction({ ...tasks, patterns: [/show (?:my )?tasks/i], handler: ran });
    await setupRouterKernel();
    const cases: Array<[string, string]> = [
      [`show my tasks ${"x".repeat(150)}`, "long-prompt"],
      [`show my tasks ${Array.from({ length: 21 }, () => "w").join(" ")}`, "long-prompt"],
      ["summarise show my tasks", "summarise"],
      ["import @plan.docx please", "file-import"],
      ["delete the meeting tomorrow", "calendar-removal"],
    ];
    for (const [prompt, reason] of cases) {
      agent = [];
      setForegroundRunner((p, h) => void agent.push({ prompt: p, reason: h.reason }));
      await routePrompt(prompt, { surface: "home" });
      expect(agent).toEqual([{ prompt, reason }]);
    }
    // Just under both limits, the router still decides.
    await routePrompt(`show my tasks ${Array.from({ length: 20 }, () => "w").join(" ")}`.slice(0, 159), { surface: "home" });
    expect(agent.map((a) => a.reason)).not.toContain("long-prompt");
  });

  it("routes a corrected prompt by its correction at 0.99", async () => {
    registerAction(action("notes.open", { patterns: [/^open notes$/i] }));
    registerAction(action("sheets.open", { patterns: [/^open sheets$/i] }));
    const k = await setupRouterKernel();
    expect((await routePrompt("my numbers please", { surface: "home" })).kind).toBe("agent");
    k.recordCorrection({ promptHash: "  My Numbers Please ", surface: "home", correctActionId: "sheets.open" });
    const r = await routePrompt("my numbers please", { surface: "home" });
    expect(r).toMatchObject({ kind: "ran", actionId: "sheets.open" });
    expect(k.recentTraces(1)[0].decision.primary).toMatchObject({ score: 0.99, sources: ["exact"] });
    expect((await routePrompt("my numbers please", { surface: "doc" })).kind).toBe("agent");
  });

  it("asks for a missing argument and commits with the reply", async () => {
    const add = vi.fn(() => ({ kind: "acted" }) as Outcome);
    registerAction(action("notes.quick_add", { label: "Add a note", patterns: [/^add a note$/i], inputSchema: { properties: { text: { type: "string" } }, required: ["text"] }, handler: add }));
    await setupRouterKernel();
    expect(await routePrompt("add a note", { surface: "home" })).toMatchObject({ kind: "asked", question: "Add a note — what should the text be?" });
    await routePrompt("buy milk", { surface: "home" });
    expect(add).toHaveBeenCalledWith({ text: "buy milk" }, expect.anything());
  });

  it("checks identifier arguments against the live names", async () => {
    const open = vi.fn(() => ({ kind: "acted" }) as Outcome);
    setIdentifierSource("workspace", () => ["Work", "Work archive", "Home"]);
    registerAction(action("workspace.open", { patterns: [{ pattern: /^open workspace (?<name>.+)$/i }], inputSchema: { properties: { name: { type: "string", "x-identifier": "workspace" } } }, handler: open }));
    await setupRouterKernel();
    await routePrompt("open workspace home", { surface: "home" });
    expect(open).toHaveBeenLastCalledWith({ name: "Home" }, expect.anything());
    expect(await routePrompt("open workspace wor", { surface: "home" })).toMatchObject({ kind: "asked", options: ["Work", "Work archive"] });
    await routePrompt("Work archive", { surface: "home" });
    expect(open).toHaveBeenLastCalledWith({ name: "Work archive" }, expect.anything());
    setIdentifierSource("workspace", null);
  });

  it("queues or cancels while a run is active, and drops noise", async () => {
    const host = { isRunActive: () => true, cancelRun: vi.fn(), enqueue: vi.fn(), rememberPrompt: vi.fn() };
    setPromptLaneHost(host);
    await setupRouterKernel();
    expect(await routePrompt("[inaudible] um", { surface: "home" })).toEqual({ kind: "dropped", reason: "noise" });
    expect(await routePrompt("open notes", { surface: "home" })).toEqual({ kind: "queued" });
    expect(await routePrompt("cancel", { surface: "home" })).toMatchObject({ kind: "cancelled" });
    expect(host.enqueue).toHaveBeenCalledWith("open notes");
    expect(host.cancelRun).toHaveBeenCalledTimes(1);
    expect(host.rememberPrompt).toHaveBeenCalledTimes(2);
  });

  it("offers prompts to an open choice overlay before routing, even while a run is active", async () => {
    const host = { isRunActive: () => true, cancelRun: vi.fn(), enqueue: vi.fn(), rememberPrompt: vi.fn(), pickChoice };
    setPromptLaneHost(host);
    await setupRouterKernel();
    const ran: number[] = [];
    const items = [1, 2, 3, 4, 5].map((n) => ({ label: `item ${n}`, run: () => void ran.push(n) }));
    showChoices("Pick one", items);
    expect(await routePrompt("three", { surface: "home" })).toEqual({ kind: "settled" });
    expect(ran).toEqual([3]);
    expect(useChoiceOverlay.getState().open).toBe(false);
    showChoices("Pick one", items);
    expect(await routePrompt("never mind", { surface: "home" })).toEqual({ kind: "settled" });
    expect(ran).toEqual([3]);
    // Closed, the same word is an ordinary prompt again.
    expect(await routePrompt("three", { surface: "home" })).toEqual({ kind: "queued" });
    expect(host.enqueue).toHaveBeenCalledWith("three");
    expect(host.rememberPrompt).toHaveBeenCalledTimes(1);
  });

  it("sends everything to the agent at once when switched off", async () => {
    vi.useFakeTimers();
    localStorage.setItem("halm:quorin", "off");
    const r = await routePrompt("open notes", { surface: "home" });
    expect(r).toMatchObject({ kind: "agent", hint: { reason: "router-off" } });
  });

  it("tells the user it is starting when the kernel is not ready within 4 s", async () => {
    vi.useFakeTimers();
    const r = routePrompt("open notes", { surface: "home" });
    await vi.advanceTimersByTimeAsync(4000);
    expect(await r).toEqual({ kind: "dropped", reason: "not-ready" });
    expect(useToast.getState().message).toBe("Halm is still starting up — try that again in a second.");
  });
});

describe("the kernel's nearest-neighbour source", () => {
  // Three fixed directions, so the scores are known exactly.
  const vec: Record<string, number[]> = { "find flights": [1, 0, 0], "book a trip": [0.8, 0.6, 0], "weather report": [0, 0, 1] };
  const embedder: Embedder = {
    dimension: 3,
    embed: async (t) => Float32Array.from(vec[t] ?? [0, 1, 0]),
    embedBatch: async (ts) => ts.map((t) => Float32Array.from(vec[t] ?? [0, 1, 0])),
  };

  it("dispatches a decisive semantic match and leaves a far one to the agent", async () => {
    const k = new Kernel({ embedder, embedderKind: "semantic" });
    k.register(action("travel.book", { examples: ["book a trip", "book travel", "reserve a trip"] }));
    k.register(action("weather.show", { examples: ["weather report", "weather today", "forecast"] }));
    await k.settled();
    const near = await k.dispatch({ prompt: "find flights", context: { surface: "home" } });
    expect(near.decision).toMatchObject({ kind: "dispatch", primary: { actionId: "travel.book", sources: ["ann"] } });
    expect(near.trace.registryVersion).toMatch(/^rv_[0-9a-z]+$/);
    expect(near.trace.id).toMatch(/^t_[0-9a-z]+_[0-9a-z]+$/);
    const far = await k.dispatch({ prompt: "sing a song", context: { surface: "home" } });
    expect(far.decision.kind).toBe("escalate");
  });

  it("redacts a sensitive prompt in memory and in the trace file", async () => {
    const lines: string[] = [];
    const k = new Kernel({ traceSink: (l) => lines.push(l) });
    await k.dispatch({ prompt: "my password is hunter2", context: { surface: "home" } });
    expect(k.recentTraces(1)[0].prompt).toBe("[redacted]");
    expect(lines.join("\n")).not.toContain("hunter2");
    expect(JSON.parse(lines[0])).toMatchObject({ kind: "trace", prompt: "[redacted]" });
  });
});

describe("router settings", () => {
  const base = { quorinRegexEnabled: true, quorinAnnEnabled: true };
  it.each([
    ["an older set-up outside the shell moves local-only to remote", { ...base, quorinLocalLlmEnabled: true, quorinRemoteLlmEnabled: false, agentFallbackEnabled: false }, false, { quorinLocalLlmEnabled: false, quorinRemoteLlmEnabled: true }],
    ["inside the shell it stays as it was", { ...base, quorinLocalLlmEnabled: true, quorinRemoteLlmEnabled: false }, true, { quorinLocalLlmEnabled: true, quorinRemoteLlmEnabled: false }],
    ["without ANN it stays as it was", { ...base, quorinAnnEnabled: false, quorinLocalLlmEnabled: true, quorinRemoteLlmEnabled: false }, false, { quorinLocalLlmEnabled: true, quorinRemoteLlmEnabled: false }],
    ["version 2 is read as stored", { ...base, version: 2, quorinLocalLlmEnabled: true, quorinRemoteLlmEnabled: false }, false, { quorinLocalLlmEnabled: true, quorinRemoteLlmEnabled: false }],
    ["nothing stored gives the defaults", null, true, { quorinLocalLlmEnabled: true, quorinRemoteLlmEnabled: false, tier0Enabled: true }],
  ])("%s", (_name, stored, inShell, expected) => {
    const s = migrateRouterSettings(stored, inShell);
    expect(s).toMatchObject({ version: 2, engine: "quorin", ...expected });
    expect(Object.keys(s)).not.toContain("agentFallbackEnabled");
  });
});

describe("resources bound before the handler runs", () => {
  it("binds context files, the capped page text, recent actions and fallbacks, leaving given arguments alone", async () => {
    const { setResourceReader } = await import("./resources");
    setResourceReader((source) => ({ "style.md": "Short sentences.", "notes.md": "Ship Friday.", "page:current": "p".repeat(13000), "page:title": "Plan" })[source] ?? null);
    try {
      const k = new Kernel();
      k.register(
        action("doc.polish", {
          patterns: [{ pattern: /^polish (?<title>.+)$/i }],
          resources: [
            { source: "*", binding: "context" },
            { source: "page:current", binding: "text" },
            { source: "page:title", binding: "title" },
            { source: "author.md", binding: "author", fallback: "unknown" },
            { source: "recent", binding: "recent", maxLen: 9 },
          ],
        }),
      );
      const r = await k.dispatch({ prompt: "polish the intro", context: { surface: "doc", recent: ["doc.open", "doc.save"] } });
      const args = r.decision.primary!.args;
      expect(args.context).toBe("## style.md\nShort sentences.\n\n## notes.md\nShip Friday.");
      expect((args.text as string).length).toBe(12000);
      expect(args.title).toBe("the intro");
      expect(args.author).toBe("unknown");
      expect(args.recent).toBe("doc.open\n");
    } finally {
      setResourceReader(null);
    }
  });
});

describe("kernel set-up", () => {
  it("discards a set-up that a reset overtook", async () => {
    resetRouter();
    registerAction(tasks);
    const building = setupRouterKernel();
    resetRouter({ keepActions: true });
    await expect(building).rejects.toThrow("router set-up was reset");
    const { routerKernel } = await import("./lane");
    expect(routerKernel()).toBeNull();
  });

  it("refuses and counts example vectors of the wrong dimension", async () => {
    const warn = vi.spyOn(console, "warn").mockImplementation(() => undefined);
    const odd: Embedder = { dimension: 3, embed: async () => Float32Array.from([1, 0, 0]), embedBatch: async (ts) => ts.map((t) => Float32Array.from(t.endsWith("two") ? [1, 0, 0, 0] : [1, 0, 0])) };
    const k = new Kernel({ embedder: odd, embedderKind: "semantic" });
    k.register(action("odd.one"));
    await k.settled();
    expect(k.refusedVectors).toBe(1);
    expect(warn).toHaveBeenCalledWith("quorin: ANN index refused a 4-dim vector (embedder is 3-dim) — dropped, not stored; further drops are counted silently");
    warn.mockRestore();
  });
});

describe("the tiers behind Tier 0", () => {
  const notes = action("notes.open", { label: "Open notes", examples: ["open my notes", "go to notes", "notes please"] });

  it("lets the LLM tier decide an escalated prompt, and keeps the decision when it fails", async () => {
    const seen: string[][] = [];
    const k = new Kernel({
      tier1: async (req) => {
        seen.push(req.candidates.map((c) => c.id));
        return { posterior: { "notes.open": 0.9, "ghost.action": 0.99 } };
      },
    });
    k.register(notes);
    k.register(action("quiet.none", { effects: [] }));
    const r = await k.dispatch({ prompt: "pull up the jottings", context: { surface: "home" } });
    expect(r.usedTier1).toBe(true);
    expect(r.decision).toMatchObject({ kind: "dispatch", primary: { actionId: "notes.open", sources: ["llm"] } });
    expect(seen[0]).toEqual(["notes.open"]); // quarantined actions are never offered
    expect(k.stats().byTier["tier1-llm"].count).toBe(1);

    const off = await k.dispatch({ prompt: "pull up the jottings", context: { surface: "home" } }, { tiers: { llm: false } });
    expect(off.decision.kind).toBe("escalate");
    const compound = await k.dispatch({ prompt: "pull up the jottings and mail them", context: { surface: "home" } });
    expect(compound.usedTier1).toBe(false);

    const failing = new Kernel({ tier1: async () => Promise.reject(new Error("hub down")) });
    failing.register(notes);
    const warn = vi.spyOn(console, "warn").mockImplementation(() => undefined);
    const kept = await failing.dispatch({ prompt: "pull up the jottings", context: { surface: "home" } });
    expect(kept.decision.kind).toBe("escalate");
    expect(warn).toHaveBeenCalledWith("quorin: tier-1 classifier failed:", "hub down");
    warn.mockRestore();
  });

  it("fills empty arguments with the extractor without overwriting given ones, restoring what the user typed", async () => {
    const k = new Kernel({ extractor: async () => ({ title: "from the model", folder: "Archive" }) });
    k.register(action("notes.file", { patterns: [{ pattern: /^file (?<title>.+) note$/i }], examples: ["file the note", "archive note", "store note"], inputSchema: { properties: { title: { type: "string" }, folder: { type: "string" } } } }));
    const r = await k.dispatch({ prompt: "file Archiv note", context: { surface: "home" } });
    // "Archiv" was read as the vocabulary's "Archive" to match; the argument keeps what was typed.
    expect(r.decision.primary!.args).toEqual({ title: "Archiv", folder: "Archive" });
  });
});

describe("questions and spans", () => {
  it.each([
    ["Add a note", ["text"], {}, "Add a note — what should the text be?"],
    ["", ["to", "subject"], {}, "What should the to and subject be?"],
    ["Send mail", ["to"], { subject: "Hi", body: "Later", urgent: true, cc: "x" }, "Send mail — what should the to be? I have subject: “Hi”, body: “Later”, urgent: “true”."],
  ])("asks %j for %j", (label, missing, known, text) => {
    expect(missingQuestion(label as string, missing as string[], known as Record<string, unknown>)).toBe(text);
  });

  it("marks a string argument found exactly once at word boundaries", () => {
    expect(spansOf({ name: "plan", twice: "the", short: "ab", inside: "lan" }, "open the plan from the shelf")).toEqual({ name: { start: 9, end: 13 } });
  });
});
