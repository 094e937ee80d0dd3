import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

import type { Outcome } from "../core/actionBus";
import { useToast } from "../core/toast";
import { actionSpecErrors } from "../router/actions";
import type { ActionContext, ActionSpec } from "../router";
import { appActionTable } from "./appActions.test-support";
import { pickChoice, useChoiceOverlay } from "./choice";
import { callHost, setHostBridge, type HostBridge, type PageInfo } from "./hostBridge";
import { _resetHostBridgeForTests } from "./hostBridge.test-support";
import { whatCanISay } from "./navigationActions.test-support";
import { registerNavigationProvider } from "./navProvider";
import { registerAction, routePrompt, setupRouterKernel } from "../router/lane";
import { resetRouter } from "../router/lane.test-support";
import { setForegroundRunner } from "../router/seam";

const table = appActionTable();
const actionOf = (id: string) => table.find((a) => a.id === id)!;
const ctx = { surface: "*", depth: 0, runAction: vi.fn(async () => ({ kind: "acted" }) as Outcome) } as unknown as ActionContext;
const run = async (id: string, args: Record<string, unknown> = {}) => (await actionOf(id).handler!(args, ctx)) as Outcome;

/** The action and arguments the first matching pattern of the table gives a prompt. */
function route(prompt: string): [string, Record<string, unknown>] | null {
  for (const a of table) {
    for (const p of a.patterns ?? []) {
      const re = p instanceof RegExp ? p : typeof p === "string" ? new RegExp(p, "i") : p.pattern instanceof RegExp ? p.pattern : new RegExp(p.pattern, "i");
      const m = prompt.match(re);
      if (!m) continue;
      if (p instanceof RegExp || typeof p === "string" || !p.extract) return [a.id, {}];
      const args = p.extract(m);
      if (args) return [a.id, args];
    }
  }
  return null;
}

let pages: PageInfo[];
type Mocked = Record<string, ReturnType<typeof vi.fn>>;
let host: Mocked;

beforeEach(() => {
  vi.spyOn(console, "warn").mockImplementation(() => {});
  pages = [
    { id: "p1", title: "Budget 2024", canvasType: "sheet" },
    { id: "p2", title: "Budget 2025", canvasType: "sheet" },
    { id: "p3", title: "Plan", canvasType: "doc" },
  ];
  host = {
    currentFrame: vi.fn(() => ({ title: "Plan", canvasType: "doc", pageId: "p3" })),
    pages: vi.fn(() => pages),
    createPack: vi.fn(() => "new"),
    renamePack: vi.fn(() => true),
    deletePack: vi.fn(() => true),
    navigateTo: vi.fn(),
    workspaces: vi.fn(() => [
      { id: "w1", title: "Work" },
      { id: "w2", title: "Travel" },
    ]),
    currentWorkspace: vi.fn(() => ({ id: "w1", title: "Work" })),
    archiveWorkspace: vi.fn(async () => true),
    restoreWorkspace: vi.fn(async () => true),
    listArchived: vi.fn(async () => [{ id: "w9", title: "Old Travel", archivedAt: 0 }]),
  } as never;
  setHostBridge(host as Partial<HostBridge>);
});
afterEach(() => {
  _resetHostBridgeForTests();
  vi.restoreAllMocks();
});

describe("the table", () => {
  it.each(table.map((a) => [a.id, a] as [string, ActionSpec]))("%s is registrable", (_, a) => {
    expect(actionSpecErrors(a)).toEqual([]);
  });

  it.each([
    ["where am i", "app.where_am_i", {}],
    ["what can I say", "app.what_can_i_say", {}],
    ["go to calendar", "app.switch_canvas", { target: "calendar" }],
    ["open example.org", "external.open_url", { url: "example.org" }],
    ["open https://example.org/a", "external.open_url", { url: "https://example.org/a" }],
    ["restart halm", "system.restart", {}],
    ["new sheet", "pack.create", { type: "sheet" }],
    ['create a doc called Notes with the text "buy milk"', "pack.create", { type: "doc", title: "Notes", rest: 'with the text "buy milk"' }],
    ["rename this page to Q3 Plan", "pack.rename", { title: "Q3 Plan" }],
    ["delete the page Minutes", "pack.delete", { ref: "Minutes" }],
    ["delete this page", "pack.delete", {}],
    ["archive workspace Travel", "workspace.archive", { ref: "Travel" }],
    ["restore the travel workspace", "workspace.restore", { ref: "travel" }],
    ["mic off", "app.mic_stop", {}],
    ["show catalog actions", "catalog.show.action", {}],
    ["go to slide 3", "app.goto_inner", { target: "slide 3" }],
    ["previous tab", "app.nav_step", { dir: "prev", unit: "tab" }],
    ["list all mcp tools", "catalog.show.mcp", {}],
    ["never mind", "app.cancel_run", {}],
    ["what's queued?", "app.show_prompt_queue", {}],
    ["clear the queue", "app.clear_prompt_queue", {}],
    ["move this page up", "pack.reorder", { direction: "up" }],
    ["move the doc down one", "pack.reorder", { direction: "down" }],
    ["move this page to the Travel workspace", "pack.move", { target: "Travel" }],
    ["move the page Budget to workspace Finance", "pack.move", { ref: "Budget", target: "Finance" }],
    ["move Budget 2025 to the Travel workspace", "pack.move", { ref: "Budget 2025", target: "Travel" }],
    ["describe workspace Travel as trips and bookings", "workspace.describe_set", { ref: "Travel", description: "trips and bookings", joint: "Travel as trips and bookings" }],
    ["new", "pack.create_default", {}],
    ["create a new page", "pack.create_default", {}],
    ["list documents", "pack.open_picker", {}],
    ["open document", "pack.open_picker", {}],
    ["list workspaces", "workspace.list", {}],
    ["which workspaces do I have?", "workspace.list", {}],
    ["summarise this page in three sentences", "intent.ask", { question: "summarise this page in three sentences" }],
    ["describe the chart", "intent.ask", { question: "describe the chart" }],
    ["ask how many rows there are", "intent.ask", { question: "how many rows there are" }],
  ])("%j routes to %s", (prompt, id, args) => expect(route(prompt)).toEqual([id, args]));

  it("writing requests are not page creations", () => {
    for (const prompt of [
      "create a doc about the Q3 results",
      "create a doc called Report with the text summarising the meeting",
    ])
      expect(route(prompt)?.[0], prompt).not.toBe("pack.create");
  });
});

describe("the prompt queue", () => {
  let queued: string[];
  beforeEach(() => {
    queued = ["summarise the budget", "x".repeat(60)];
    host.queuedPrompts = vi.fn(() => [...queued]);
    host.dropQueuedPrompts = vi.fn(() => queued.splice(0).length);
    setHostBridge(host as Partial<HostBridge>);
  });

  it("reports what waits, then clears it; a second clear finds nothing", async () => {
    expect(await run("app.show_prompt_queue")).toEqual({ kind: "tell", msg: `2 prompts waiting: 1. “summarise the budget”, 2. “${"x".repeat(48)}…”.` });
    expect(await run("app.clear_prompt_queue")).toMatchObject({ kind: "acted", note: "dropped 2 queued prompts" });
    expect(await run("app.clear_prompt_queue")).toEqual({ kind: "tell", msg: "Nothing was queued." });
    expect(await run("app.show_prompt_queue")).toEqual({ kind: "tell", msg: "Nothing is queued." });
  });

  it("cancel clears the queue and stops the microphone, with its notice", async () => {
    const stops = vi.fn();
    window.addEventListener("halm:voice-stop", stops);
    expect(await run("app.cancel_run")).toMatchObject({ kind: "acted", note: "cleared 2 queued commands" });
    expect(useToast.getState().message).toBe("Cleared the queued commands.");
    expect(await run("app.cancel_run")).toMatchObject({ kind: "acted", note: "nothing was running" });
    expect(useToast.getState().message).toBe("Nothing is running.");
    expect(stops).toHaveBeenCalledTimes(2);
    window.removeEventListener("halm:voice-stop", stops);
  });
});

describe("page order and workspace descriptions", () => {
  beforeEach(() => {
    host.reorderPack = vi.fn(() => true);
    host.describeWorkspace = vi.fn();
    setHostBridge(host as Partial<HostBridge>);
  });

  it.each([
    ["p3", "up", { kind: "acted", note: "moved the pack up" }, ["p3", -1]],
    ["p3", "down", { kind: "tell", msg: "Already at the bottom." }, null],
    ["p1", "up", { kind: "tell", msg: "Already at the top." }, null],
    ["p1", "down", { kind: "acted", note: "moved the pack down" }, ["p1", 1]],
    [null, "up", { kind: "tell", msg: "No page of this workspace is on screen." }, null],
  ])("the page %s moved %s", async (pageId, direction, out, call) => {
    host.currentFrame.mockReturnValue({ title: "x", canvasType: "doc", pageId });
    expect(await run("pack.reorder", { direction })).toMatchObject(out);
    if (call) expect(host.reorderPack).toHaveBeenCalledWith(...call);
    else expect(host.reorderPack).not.toHaveBeenCalled();
  });

  it("saves a description by workspace name, and asks when the words are a workspace's whole title", async () => {
    expect(await run("workspace.describe_set", { ref: "travel", description: "trips and bookings" })).toMatchObject({ kind: "acted", note: "description saved for “Travel”" });
    expect(host.describeWorkspace).toHaveBeenCalledWith("w2", "trips and bookings");
    host.workspaces.mockReturnValue([
      { id: "w1", title: "Work" },
      { id: "w3", title: "Work as usual" },
    ]);
    expect(await run("workspace.describe_set", { ref: "Work", description: "usual", joint: "Work as usual" })).toMatchObject({ kind: "ask" });
    expect(await run("workspace.describe_set", { ref: "Nowhere", description: "x" })).toMatchObject({ kind: "ask", msg: expect.stringContaining("No workspace matches “Nowhere”") });
    expect(host.describeWorkspace).toHaveBeenCalledTimes(1);
  });
});

describe("a bare new", () => {
  it("makes a page of the kind on screen, and asks which kind where none is", async () => {
    expect(actionOf("pack.create_default").surface).toEqual(["doc", "sheet", "slides", "email"]);
    expect(await run("pack.create_default")).toMatchObject({ kind: "acted", note: "created an empty doc page “Untitled Document” — nothing has been written into it yet" });
    expect(host.createPack).toHaveBeenCalledWith("Untitled Document", "doc", null);
    host.currentFrame.mockReturnValue({ title: "Home", canvasType: "home", pageId: null });
    expect(await run("pack.create_default")).toMatchObject({ kind: "ask" });
  });
});

describe("lists of pages and workspaces", () => {
  it("opens the document list in a morphview, and says what is missing without the shell", async () => {
    host.openMorphview = vi.fn(() => "ov-1");
    setHostBridge(host as Partial<HostBridge>);
    expect(await run("pack.open_picker")).toMatchObject({ kind: "acted", note: "opened the document list" });
    expect(host.openMorphview).toHaveBeenCalledWith({ tool: "documents.list", uri: "morphserver://documents", render: "table", label: "Documents" });
    _resetHostBridgeForTests();
    expect(await run("pack.open_picker")).toEqual({ kind: "error", msg: "The document list is not available here." });
  });

  it("opens the overview of the user's work, or the numbered workspace list without it", async () => {
    host.switchToCanvas = vi.fn(() => ({ kind: "acted" }));
    host.openMorphview = vi.fn(() => "ov-1");
    setHostBridge(host as Partial<HostBridge>);
    expect(await run("workspace.list")).toMatchObject({ kind: "acted", note: "opened the overview of your workspaces" });
    expect(host.switchToCanvas).toHaveBeenCalledWith("atlas");
    _resetHostBridgeForTests();
    setHostBridge({ openMorphview: host.openMorphview } as Partial<HostBridge>);
    expect(await run("workspace.list")).toMatchObject({ kind: "acted", note: "showed the workspace list" });
    expect(host.openMorphview).toHaveBeenCalledWith(expect.objectContaining({ tool: "workspaces.list", uri: "morphserver://workspaces" }));
  });
});

describe("questions for the agent", () => {
  it.each([
    [{ question: "how many rows are there" }, "how many rows are there"],
    [{ text: "the total of column B" }, "What the total of column B"],
    [{ text: "ask is this final?" }, "is this final?"],
    [{ question: "describe this sheet in 2 bullets" }, "describe this sheet in 2 bullets"],
  ])("%j is handed over as %j", async (args, question) => {
    host.submitAgent = vi.fn(() => true);
    setHostBridge(host as Partial<HostBridge>);
    expect(await run("intent.ask", args)).toMatchObject({ kind: "acted", note: "handed the question to the agent" });
    expect(host.submitAgent).toHaveBeenCalledWith(question);
  });

  it("answers the usage without a question, and names what is missing without the agent", async () => {
    expect(await run("intent.ask", { text: "  " })).toEqual({ kind: "tell", msg: "Usage: /ask <question>" });
    expect(useToast.getState().message).toBe("Usage: /ask <question>");
    expect(await run("intent.ask", { question: "why" })).toEqual({ kind: "error", msg: "Asking the agent is not available here." });
  });
});

describe("answers", () => {
  it("says where the user is, and names what is missing when the shell is not wired", async () => {
    expect(await run("app.where_am_i")).toEqual({ kind: "tell", msg: "You're on “Plan” (doc)." });
    _resetHostBridgeForTests();
    expect(callHost("currentFrame")).toBe(false);
    expect(console.warn).toHaveBeenCalledWith('hostBridge: "currentFrame" not wired — handler will no-op');
    expect((await run("app.where_am_i")).kind).toBe("error");
  });

  it.each([
    [{ type: "sheet" }, "created an empty sheet page “Untitled Sheet” — nothing has been written into it yet", ["Untitled Sheet", "sheet", null]],
    [{ type: "deck", title: "Pitch" }, "created an empty slides page “Pitch” — nothing has been written into it yet", ["Pitch", "slides", null]],
    [{ type: "doc", title: "Notes", rest: 'with the text "buy milk"' }, "created a doc page “Notes” with the text you gave", ["Notes", "doc", "buy milk"]],
    [{}, "created an empty doc page “Untitled Document” — nothing has been written into it yet", ["Untitled Document", "doc", null]],
  ])("pack.create %j", async (args, note, call) => {
    expect(await run("pack.create", args)).toEqual({ kind: "acted", note, receipt: undefined });
    expect(host.createPack).toHaveBeenCalledWith(...call);
  });

  it("pack.create asks for a type when the page on screen has none to copy", async () => {
    host.currentFrame!.mockReturnValue({ title: "Home", canvasType: "home", pageId: null });
    expect((await run("pack.create")).kind).toBe("ask");
    expect(host.createPack).not.toHaveBeenCalled();
  });

  it.each([
    [{ title: "red" }, "ask", null],
    [{ title: '"red"' }, "acted", "red"],
    [{ title: "Q3 Plan" }, "acted", "Q3 Plan"],
    [{ title: "" }, "ask", null],
    [{ title: "X", from: "Budget 2024" }, "ask", null],
  ])("pack.rename %j", async (args, kind, renamed) => {
    expect((await run("pack.rename", args)).kind).toBe(kind);
    if (renamed) expect(host.renamePack).toHaveBeenCalledWith(renamed);
    else expect(host.renamePack).not.toHaveBeenCalled();
  });

  it.each([
    [{ ref: "Minutes" }, { kind: "ask", msg: "No pack in this workspace matches “Minutes”." }, null],
    [{ ref: "budget" }, { kind: "ask", msg: "Which one? 1. “Budget 2024”, 2. “Budget 2025” — say the number." }, null],
    [{ ref: "the second one" }, { kind: "acted", note: "deleted the page “Budget 2025”" }, "p2"],
    [{}, { kind: "acted", note: "deleted the page “Plan”" }, "p3"],
  ])("pack.delete %j never deletes the open page by mistake", async (args, outcome, deleted) => {
    expect(await run("pack.delete", args)).toMatchObject(outcome);
    if (deleted) expect(host.deletePack).toHaveBeenCalledWith(deleted);
    else expect(host.deletePack).not.toHaveBeenCalled();
  });

  it.each([
    [{ target: "Travel" }, { kind: "acted", note: "moved “Plan” to “Travel”" }, ["w1", "p3", "w2"]],
    [{ ref: "Budget 2025", target: "travel" }, { kind: "acted", note: "moved “Budget 2025” to “Travel”" }, ["w1", "p2", "w2"]],
    // Not here: found by its title in another workspace, a leading "the" aside.
    [{ ref: "the minutes", target: "Travel" }, { kind: "tell", msg: "“Minutes” is already in that workspace." }, null],
    [{ ref: "the minutes", target: "Home Office" }, { kind: "acted", note: "moved “Minutes” to “Home Office”" }, ["w2", "m1", "w3"]],
    [{ target: "Work" }, { kind: "tell", msg: "“Plan” is already in that workspace." }, null],
    [{ target: "Moon" }, { kind: "ask", msg: "No workspace matches “Moon”. Say “list workspaces” to see them." }, null],
    [{ ref: "Roadmap", target: "Travel" }, { kind: "ask", msg: "No pack in this workspace matches “Roadmap”." }, null],
  ])("pack.move %j", async (args, outcome, call) => {
    host.workspaces!.mockReturnValue([
      { id: "w1", title: "Work" },
      { id: "w2", title: "Travel" },
      { id: "w3", title: "Home Office" },
    ]);
    host.pagesElsewhere = vi.fn(async () => [{ id: "m1", title: "Minutes", canvasType: "doc", wsId: "w2" }]);
    host.movePage = vi.fn(async () => ({ ok: true }));
    setHostBridge(host as Partial<HostBridge>);
    expect(await run("pack.move", args)).toMatchObject(outcome);
    if (call) expect(host.movePage).toHaveBeenCalledWith(...call);
    else expect(host.movePage).not.toHaveBeenCalled();
  });

  it("pack.move asks before moving, naming what goes with the page, and reports a failed move", async () => {
    host.pagesElsewhere = vi.fn(async () => []);
    host.movePage = vi.fn(async () => ({ ok: false, reason: "the target workspace has not been saved yet" }));
    setHostBridge(host as Partial<HostBridge>);
    const a = actionOf("pack.move");
    expect(a.effects).toEqual([{ kind: "delete", reversibility: "destructive" }]);
    expect(await a.resolveTarget!({ target: "Travel" }, ctx)).toMatchObject({
      key: "w1/p3>w2",
      question: "Move “Plan” to the “Travel” workspace (with its comments, tags, and files)? Say “yes” to confirm.",
      options: ["Yes", "Cancel"],
    });
    expect(await run("pack.move", { target: "Travel" })).toEqual({ kind: "error", msg: "Couldn’t move it: the target workspace has not been saved yet." });
  });

  it("pack.delete reports a page the shell refused to remove", async () => {
    host.deletePack!.mockReturnValue(false);
    expect((await run("pack.delete")).kind).toBe("error");
  });

  it("archives then restores a workspace by name", async () => {
    expect(await run("workspace.archive", { ref: "Travel" })).toMatchObject({ kind: "acted", note: "archived “Travel” — restorable for 30 days" });
    expect(host.archiveWorkspace).toHaveBeenCalledWith("w2");
    expect(await run("workspace.restore", { ref: "travel" })).toMatchObject({ kind: "acted", note: "restored “Old Travel”" });
    expect(host.restoreWorkspace).toHaveBeenCalledWith("w9");
    expect(await run("workspace.restore", { ref: "moon" })).toEqual({
      kind: "error",
      msg: "Nothing in the trash matches “moon”. Restorable: Old Travel.",
    });
    host.listArchived!.mockResolvedValue([]);
    expect(await run("workspace.restore", { ref: "x" })).toEqual({ kind: "error", msg: "The trash is empty — nothing to restore." });
  });

  it("asks to confirm a workspace delete or archive in its own words, and refuses the only workspace before asking", async () => {
    resetRouter();
    setForegroundRunner(() => undefined);
    host.deleteWorkspace = vi.fn(async () => true);
    setHostBridge(host as Partial<HostBridge>);
    for (const id of ["workspace.delete", "workspace.archive", "pack.move"]) registerAction(actionOf(id));
    await setupRouterKernel();
    const cases: Array<{ prompt: string; question: string; yes: string; host: string; arg: string }> = [
      {
        prompt: "delete workspace Travel",
        question: "Delete “Travel” and everything in it? This can’t be undone. Say “yes, delete it” to confirm.",
        yes: "Yes, delete it.",
        host: "deleteWorkspace",
        arg: "w2",
      },
      {
        prompt: "archive workspace Travel",
        question: "Archive “Travel”? It moves to the trash and is restorable for 30 days. Say “yes, archive it” to confirm.",
        yes: "yes archive it",
        host: "archiveWorkspace",
        arg: "w2",
      },
    ];
    for (const c of cases) {
      expect(await routePrompt(c.prompt, { surface: "doc" })).toMatchObject({ kind: "staged", question: c.question });
      expect(useToast.getState().message).toBe(c.question);
      // The fuller yes the question asked for is not a new prompt: it answers it.
      expect(await routePrompt(c.yes, { surface: "doc" })).toMatchObject({ kind: "ran", outcome: { kind: "acted" } });
      expect(host[c.host]).toHaveBeenCalledWith(c.arg);
    }
    host.workspaces!.mockReturnValue([{ id: "w1", title: "Work" }]);
    for (const prompt of ["delete this workspace", "archive this workspace"]) {
      expect(await routePrompt(prompt, { surface: "doc" })).toMatchObject({ kind: "ran", outcome: { kind: "tell", msg: "That is your only workspace — create another before deleting this one." } });
    }
    // A page already in the named workspace is told so, with nothing to confirm.
    host.workspaces!.mockReturnValue([{ id: "w1", title: "Work" }, { id: "w2", title: "Travel" }]);
    expect(await routePrompt("move this page to the Work workspace", { surface: "doc" })).toMatchObject({ kind: "ran", outcome: { kind: "tell", msg: "“Plan” is already in that workspace." } });
    setForegroundRunner(null);
  });

  it("will not archive or delete the only workspace", async () => {
    host.workspaces!.mockReturnValue([{ id: "w1", title: "Work" }]);
    for (const id of ["workspace.archive", "workspace.delete"]) {
      expect(await run(id, { ref: "Work" })).toEqual({ kind: "tell", msg: "That is your only workspace — create another before deleting this one." });
    }
    expect(host.archiveWorkspace).not.toHaveBeenCalled();
  });

  it("on the browser canvas a web address navigates that canvas", async () => {
    const went: string[] = [];
    (globalThis as { __halmBrowserNavigate?: unknown }).__halmBrowserNavigate = (t: string) => (went.push(t), true);
    try {
      const onBrowser = { ...ctx, surface: "browser" } as ActionContext;
      const long = `https://example.org/${"a".repeat(60)}`;
      expect(await actionOf("external.open_url").handler!({ url: "example.org/docs" }, onBrowser)).toEqual({ kind: "acted", note: "Navigated to https://example.org/docs" });
      expect(await actionOf("external.open_url").handler!({ url: long }, onBrowser)).toEqual({ kind: "acted", note: `Navigated to ${long.slice(0, 57)}…` });
      expect(went).toEqual(["https://example.org/docs", long]);
    } finally {
      delete (globalThis as { __halmBrowserNavigate?: unknown }).__halmBrowserNavigate;
    }
  });

  it.each(["file:///etc/passwd", "tel:+441234"])("refuses %s before asking the core", async (url) => {
    const out = await run("external.open_url", { url });
    expect(out).toEqual({ kind: "error", msg: expect.stringMatching(/^Could not open the link — that is not a link/) });
    expect(useToast.getState()).toMatchObject({ message: (out as { msg: string }).msg, important: true, action: { label: "Copy link" } });
  });
});

describe("inner navigation", () => {
  let went: string[];
  let off: () => void;
  beforeEach(() => {
    went = [];
    const targets = ["Intro", "Budget 2024", "Budget 2025", "Summary"].map((label, i) => ({ id: `s${i + 1}`, label, kind: "slide" }));
    off = registerNavigationProvider({
      targets: () => targets,
      goto: (id) => (went.push(id), true),
      next: (unit) => unit !== "photo",
      prev: () => true,
      up: () => false,
    });
  });
  afterEach(() => off());

  it.each([
    [{ target: "slide 2" }, { kind: "acted", note: "went to Budget 2024" }, ["s2"]],
    [{ target: "#4" }, { kind: "acted", note: "went to Summary" }, ["s4"]],
    [{ target: "slide 9" }, { kind: "tell", msg: "No 9 here — there are 4." }, []],
    [{ target: "the summary slide" }, { kind: "acted", note: "went to Summary" }, ["s4"]],
    [{ target: "the budget tab" }, { kind: "acted", note: "showed the matching choices" }, []],
    [{ target: "the moon slide" }, { kind: "tell", msg: "Nothing named “moon” to go to on this canvas." }, []],
  ])("goto %j", async (args, outcome, ids) => {
    expect(await run("app.goto_inner", args)).toMatchObject(outcome);
    expect(went).toEqual(ids);
  });

  it("a several-way match becomes choices whose pick goes there", async () => {
    await run("app.goto_inner", { target: "the budget slide" });
    expect(useChoiceOverlay.getState().title).toBe("“budget” matches several — say a number or a name");
    expect(pickChoice("2")).toBe(true);
    expect(went).toEqual(["s3"]);
  });

  it.each([
    ["app.nav_step", { dir: "next", unit: "slide" }, { kind: "acted", note: "stepped next" }],
    ["app.nav_step", { dir: "next", unit: "photo" }, { kind: "tell", msg: "Can't step by photo on this canvas." }],
    ["app.go_up", {}, { kind: "tell", msg: "Nothing to go up from here." }],
  ])("%s %j", async (id, args, outcome) => expect(await run(id, args)).toMatchObject(outcome));

  it("says so on a canvas without a provider", async () => {
    off();
    expect(await run("app.go_up")).toEqual({ kind: "tell", msg: "This canvas has no inner navigation yet." });
  });
});

describe("what can I say", () => {
  it("offers the canvas's own first examples then three of everywhere, and picking dispatches the phrase", () => {
    const mk = (id: string, surface: ActionSpec["surface"], ex: string): ActionSpec =>
      ({ id, surface, label: id, description: "", examples: [ex], flow: "in" }) as ActionSpec;
    const actions = [
      mk("a.any", "*", "anywhere"),
      ...Array.from({ length: 7 }, (_, i) => mk(`d.${i}`, i === 2 ? ["doc", "sheet"] : "doc", `doc thing ${i}`)),
      mk("s.x", "sheet", "sheet thing"),
    ];
    const said: string[] = [];
    whatCanISay("doc", actions, (p) => said.push(p));
    const s = useChoiceOverlay.getState();
    expect(s.title).toBe("On this doc canvas you can say");
    expect(s.items.map((i) => i.label)).toEqual([
      ...[0, 1, 2, 3, 4, 5].map((i) => `doc thing ${i}`),
      "go back",
      "where am i",
      "open settings",
    ]);
    expect(pickChoice("three")).toBe(true);
    expect(said).toEqual(["doc thing 2"]);
  });
});

describe("the canvas, place and conversion actions", () => {
  const notes = () => useToast.getState().message;

  it.each([
    ["generate an image of a lighthouse at dusk", "app.generate_image", { subject: "a lighthouse at dusk" }],
    ["select A1:C10", "app.select_range", { range: "A1:C10" }],
    ["select all", "app.select_range", { range: "all" }],
    ['select "quarterly results"', "app.select_text", { query: "quarterly results" }],
    ["show activity", "app.show_activity", { open: true }],
    ["hide the activity", "app.show_activity", { open: false }],
    ["mute notifications", "app.notifications", { muted: true }],
    ["allow notifications", "app.notifications", { muted: false }],
    ["rebuild caches", "app.rebuild_caches", {}],
    ["open the playground", "playground.open", {}],
    ["go home", "home.open", {}],
    ["open integrations", "app.open_settings", { section: "integrations" }],
    ["configure the github integration", "app.open_settings", { section: "integrations", integration: "github" }],
    ["open the settings map", "settingsmap.show", {}],
    ["open my inbox", "comms.open", {}],
    ["open the web browser", "browser.open", {}],
    ["show browser", "browser.open", {}],
    ["show web", "browser.open", {}],
    ["open repo torvalds/linux", "external.open_dev", { ref: "torvalds/linux" }],
    ["open pr 42 of acme/site", "external.open_dev", { ref: "acme/site pr 42" }],
    ["directions to the train station", "external.maps", { place: "the train station", directions: true }],
    ["show Berlin on the map", "external.maps", { place: "Berlin" }],
    ["duplicate this page", "pack.duplicate", {}],
    ["generate book index", "pack.generate_index", {}],
    ["turn this into an email", "cross.create_email", {}],
    ["make a sheet from this page", "cross.create_sheet", {}],
    ["convert this to a presentation", "cross.create_slides", {}],
  ])("“%s” → %s", (prompt, id, args) => {
    expect(route(prompt)).toEqual([id, args]);
  });

  it("never routes /goto and /find from a prompt", () => {
    expect(actionOf("intent.goto").patterns).toBeUndefined();
    expect(actionOf("intent.find").patterns).toBeUndefined();
  });

  it("asks the tool for an image, or for the dialog without a subject", async () => {
    host.activateTool = vi.fn(() => true);
    setHostBridge(host as Partial<HostBridge>);
    expect(await run("app.generate_image", { subject: "a fox" })).toEqual({ kind: "acted", note: "generating an image of a fox", receipt: undefined });
    expect(host.activateTool).toHaveBeenLastCalledWith("insert-ai-image:a fox");
    expect((await run("app.generate_image")) as { note: string }).toMatchObject({ note: "opened the image dialog — no subject parsed from the prompt" });
    expect(host.activateTool).toHaveBeenLastCalledWith("insert-ai-image");
  });

  it("hands selections to the open canvas, and says so when none listens", async () => {
    const seen: unknown[] = [];
    const on = (e: Event) => {
      seen.push((e as CustomEvent).detail);
      (e as CustomEvent).detail.__handled?.();
    };
    expect(await run("app.select_range", { range: "a1:b2" })).toMatchObject({ kind: "tell", msg: "No sheet is open to select in." });
    expect(await run("app.select_text", { query: "budget" })).toMatchObject({ kind: "tell", msg: "No document is open to select in." });
    window.addEventListener("halm:sheet-op", on);
    await run("app.select_range", { range: "a1:b2" });
    await run("app.select_range", { range: "everything" });
    window.removeEventListener("halm:sheet-op", on);
    expect(seen).toMatchObject([{ op: "select-range", range: "A1:B2" }, { op: "select-all" }]);
    expect(await run("app.select_text", { query: "the second paragraph" })).toMatchObject({ kind: "tell" });
  });

  it("shows the live run's conversation, else the recent runs, else all quiet", async () => {
    const now = Date.now();
    host.showActivity = vi.fn(() => true);
    host.recentRuns = vi.fn(() => []);
    setHostBridge(host as Partial<HostBridge>);
    expect(await run("app.show_activity", { open: true })).toMatchObject({ kind: "tell", msg: "All quiet — no recent runs." });
    host.recentRuns.mockReturnValue([
      { runId: "r2", prompt: "summarise the budget for the quarter and list every overspend by team", status: "done", startedAt: now - 5 * 60000, running: false },
      { runId: "r1", prompt: "", status: "done", startedAt: now - 2 * 3600000, running: false },
    ]);
    await run("app.show_activity", { open: true });
    const s = useChoiceOverlay.getState();
    expect(s.title).toBe("Recent activity — say a number for details");
    expect(s.items.map((i) => [i.label, i.hint])).toEqual([
      ["summarise the budget for the quarter and list ev", "done · 5m ago"],
      ["(empty prompt)", "done · 2h ago"],
    ]);
    pickChoice("one");
    expect(notes()).toBe("“summarise the budget for the quarter and list every overspend by team” — done, 5m ago");
    host.recentRuns.mockReturnValue([{ runId: "r3", prompt: "x", status: "running", startedAt: now, running: true }]);
    expect(await run("app.show_activity", { open: true })).toMatchObject({ note: "opened the conversation" });
    expect(host.showActivity).toHaveBeenLastCalledWith(true, "r3");
    expect(await run("app.show_activity", { open: false })).toMatchObject({ note: "closed the activity view" });
  });

  it("silences notices yet says so, and lets them back", async () => {
    const { useNotifyPrefs } = await import("../core/toast");
    expect(await run("app.notifications", { muted: true })).toMatchObject({ note: "notifications muted" });
    expect(useNotifyPrefs.getState().muted).toBe(true);
    expect(notes()).toBe("Notifications silenced — say 'allow notifications' to undo.");
    expect(await run("app.notifications", { muted: false })).toMatchObject({ note: "notifications unmuted" });
    expect(notes()).toBe("Notifications back on.");
    expect(useNotifyPrefs.getState().muted).toBe(false);
  });

  it("rebuilds the registered caches and writes their meta, skipping one that fails", async () => {
    const { registerCache } = await import("../core/storage/caches");
    vi.spyOn(console, "error").mockImplementation(() => {});
    registerCache({ name: "t-good", cacheVersion: 3, rebuild: () => {}, inputFingerprint: () => "fp" });
    registerCache({ name: "t-bad", cacheVersion: 1, rebuild: () => Promise.reject(new Error("no")), inputFingerprint: () => "x" });
    const out = (await run("app.rebuild_caches")) as { note: string };
    expect(out.note).toMatch(/^rebuilt \d+ caches?: .*t-good/);
    expect(out.note).not.toContain("t-bad");
    expect(JSON.parse(localStorage.getItem("halm.cache.meta.t-good")!)).toEqual({ cacheVersion: 3, fingerprint: "fp" });
  });

  it.each([
    ["playground.open", {}, "switchToCanvas", ["playground"], "opened the playground"],
    ["home.open", {}, "switchToCanvas", ["home"], "opened home"],
    ["sheet.open", {}, "switchToCanvas", ["sheet"], "opened the sheet canvas"],
    ["browser.open", {}, "switchToCanvas", ["browser"], "opened the browser"],
    ["slides.open", {}, "switchToCanvas", ["slides"], "opened the slides canvas"],
    ["comms.open", {}, "switchToCanvas", ["email"], "opened mail"],
    ["app.open_settings", {}, "openSettings", [undefined], "opened settings"],
    ["app.open_settings", { section: "integrations", integration: "github" }, "openSettings", ["integrations"], "opened the integrations to configure github"],
    ["settingsmap.show", {}, "openSettings", ["map"], "opened the settings map"],
  ])("%s %o opens its place through %s", async (id, args, hostName, hostArgs, note) => {
    host[hostName] = vi.fn(() => true);
    setHostBridge(host as Partial<HostBridge>);
    expect(await run(id, args)).toMatchObject({ kind: "acted", note });
    expect(host[hostName]).toHaveBeenCalledWith(...hostArgs);
  });

  it.each([
    ["torvalds/linux", "https://github.com/torvalds/linux"],
    ["acme/site pr 42", "https://github.com/acme/site/pull/42"],
    ["acme/site issue 7", "https://github.com/acme/site/issues/7"],
    ["acme/site#9", "https://github.com/acme/site/pull/9"],
    ["abc-123", "https://linear.app/issue/ABC-123"],
    ["AWS", "https://console.aws.amazon.com/"],
    ["nonsense words", null],
  ])("the developer page of %s is %s", async (ref, url) => {
    const { devUrl } = await import("./devActions.test-support");
    expect(devUrl(ref)).toBe(url);
  });

  it("duplicates the page, and says when there is none to copy", async () => {
    host.duplicatePack = vi.fn(() => "copy");
    setHostBridge(host as Partial<HostBridge>);
    expect(await run("pack.duplicate")).toMatchObject({ kind: "acted", note: "duplicated the page" });
    host.duplicatePack.mockReturnValue(null);
    expect(await run("pack.duplicate")).toMatchObject({ kind: "tell" });
  });

  it("creates the converted page with its notice, and composes the selection", async () => {
    expect(await run("cross.create_sheet")).toMatchObject({ kind: "acted", note: "created “Data from Plan”" });
    expect(host.createPack).toHaveBeenLastCalledWith("Data from Plan", "sheet", null);
    expect(notes()).toBe("Created spreadsheet — AI will populate with data");
    expect(await run("cross.create_slides")).toMatchObject({ note: "created “Slides from Plan”" });
    expect(notes()).toBe("Created presentation — AI will generate slides");
    host.openComposeOverlay = vi.fn(() => true);
    host.pageText = vi.fn(() => "the whole page");
    setHostBridge(host as Partial<HostBridge>);
    await actionOf("cross.create_email").handler!({}, { ...ctx, selection: "just this" });
    expect(host.openComposeOverlay).toHaveBeenLastCalledWith({ subject: "Plan", body: "just this" });
    await run("cross.create_email");
    expect(host.openComposeOverlay).toHaveBeenLastCalledWith({ subject: "Plan", body: "the whole page" });
  });

  it("navigates the browser through its hook, else opens the browser canvas", async () => {
    host.switchToCanvas = vi.fn(() => true);
    setHostBridge(host as Partial<HostBridge>);
    expect(await run("intent.goto", { target: "news" })).toMatchObject({ note: "switched to the browser" });
    const nav = vi.fn(() => true);
    (globalThis as Record<string, unknown>).__halmBrowserNavigate = nav;
    try {
      expect(await run("intent.find", { text: "invoices" })).toMatchObject({ note: "found invoices" });
      expect(nav).toHaveBeenCalledWith("invoices", "find");
    } finally {
      delete (globalThis as Record<string, unknown>).__halmBrowserNavigate;
    }
    expect(await run("intent.goto")).toMatchObject({ kind: "tell", msg: "Usage: /goto <tab or address>" });
  });

  it("answers “not available” for the book index until a host does it", async () => {
    expect(await run("pack.generate_index")).toMatchObject({ kind: "error" });
  });
});

describe("menus and clicking by name", () => {
  const ran: string[] = [];
  beforeEach(() => {
    ran.length = 0;
    host.activateTool = vi.fn((id: string) => void ran.push(`tool ${id}`));
    host.clickSources = vi.fn(() => ({
      tools: [
        { id: "bold", label: "Bold", run: () => ran.push("bold") },
        { id: "font", label: "Font size", options: [{ id: "12", label: "12 pt", run: () => ran.push("12 pt") }, { id: "14", label: "14 pt", run: () => ran.push("14 pt") }] },
        { id: "comment", label: "Comment", requiresSelection: true },
      ],
      aiTools: [{ id: "sum", label: "Summarise", run: () => ran.push("summarise") }],
      builtInAgents: [],
      agents: [{ id: "a1", label: "Mailer", run: () => ran.push("mailer") }],
      apps: [{ id: "calendar.page", label: "Calendar", say: "open calendar" }],
    }));
    setHostBridge(host as Partial<HostBridge>);
  });

  it.each([
    ["click bold", { name: "bold" }],
    ["press the summarise button", { name: "summarise" }],
    ["click on calendar", { name: "calendar" }],
  ])("“%s” is a click", (prompt, args) => {
    expect(route(prompt)).toEqual(["app.click", args]);
  });

  it.each(["press enter", "press escape", "click tab", "press the up arrow", "press f5"])("“%s” is a key, not a click", (prompt) => {
    expect(route(prompt)?.[0]).not.toBe("app.click");
  });

  it("collects the targets in order with their hints", async () => {
    const { clickTargetsHere } = await import("./menuActions.test-support");
    expect(clickTargetsHere()!.map((t) => [t.label, t.hint ?? ""])).toEqual([
      ["Bold", ""],
      ["Font size", ""],
      ["12 pt", "font size"],
      ["14 pt", "font size"],
      ["Comment", ""],
      ["Summarise", "ai tools"],
      ["Mailer", "agent"],
      ["Calendar", "app"],
      ["tools", "panel"],
      ["search", "panel"],
      ["comments", "panel"],
      ["context", "panel"],
    ]);
  });

  it("clicks one, offers several, and says when none", async () => {
    expect(await run("app.click", { name: "bold" })).toMatchObject({ kind: "acted", note: "clicked Bold" });
    expect(await run("app.click", { name: "comment" })).toMatchObject({ note: "clicked Comment" });
    expect(host.activateTool).toHaveBeenLastCalledWith("comment", { requiresSelection: true });
    expect(await run("app.click", { name: "14" })).toMatchObject({ note: "clicked 14 pt" });
    expect(await run("app.click", { name: "co" })).toMatchObject({ note: "showed the matching choices" });
    expect(useChoiceOverlay.getState().title).toBe("“co” matches several — say a number or a name");
    expect(await run("app.click", { name: "frobnicate" })).toMatchObject({
      kind: "tell",
      msg: `Nothing named “frobnicate” to click here. Try "show tools" to see what's clickable.`,
    });
    expect(await run("app.click", { name: "enter" })).toMatchObject({ kind: "tell" });
    expect(ran).toEqual(["bold", "tool comment", "14 pt"]);
  });

  it("clicking an entry with options opens them; an app runs its phrase", async () => {
    await run("app.click", { name: "font size" });
    expect(useChoiceOverlay.getState()).toMatchObject({ title: "Font size — say a number or a name" });
    pickChoice("two");
    expect(ran).toEqual(["14 pt"]);
    const prompts: unknown[] = [];
    const on = (e: Event) => prompts.push((e as CustomEvent).detail.prompt);
    window.addEventListener("halm:run-prompt", on);
    await run("app.click", { name: "calendar" });
    window.removeEventListener("halm:run-prompt", on);
    expect(prompts).toEqual(["open calendar"]);
  });

  it.each([
    [{ section: "tools" }, "Tools", ["Bold", "Font size", "Comment"]],
    [{ section: "ai tools" }, "AI Tools", ["Summarise"]],
    [{ section: "agents" }, "Agents — say a number or a name", ["Mailer"]],
  ])("shows the %o menu", async (args, title, labels) => {
    expect(await run("app.show_menu", args)).toMatchObject({ note: "showed the menu" });
    const s = useChoiceOverlay.getState();
    expect(s.title).toBe(title);
    expect(s.items.map((i) => i.label)).toEqual(labels);
  });

  it.each([
    ["show the menu", "tools"],
    ["show tools", "tools"],
    ["show ai tools", "ai tools"],
    ["show the agents menu", "agents"],
  ])("“%s” shows the %s menu", (prompt, section) => {
    expect(route(prompt)).toEqual(["app.show_menu", { section }]);
  });
});

describe("duplicating a workspace", () => {
  it.each([
    ["duplicate this workspace", { ref: "this" }],
    ["duplicate workspace Travel", { ref: "Travel" }],
    ["make a copy of the travel workspace", { ref: "travel" }],
  ])("“%s” → workspace.duplicate", (prompt, args) => {
    expect(route(prompt)).toEqual(["workspace.duplicate", args]);
  });

  it("answers the copy's title, or why it failed", async () => {
    host.duplicateWorkspace = vi.fn(async () => ({ ok: true, title: "Travel (copy)" }));
    setHostBridge(host as Partial<HostBridge>);
    expect(await run("workspace.duplicate", { ref: "travel" })).toMatchObject({ kind: "acted", note: "created “Travel (copy)”" });
    expect(host.duplicateWorkspace).toHaveBeenCalledWith("w2");
    expect(await run("workspace.duplicate")).toMatchObject({ kind: "acted" });
    expect(host.duplicateWorkspace).toHaveBeenLastCalledWith("w1");
    host.duplicateWorkspace.mockResolvedValue({ ok: false, reason: "the disk is full" });
    expect(await run("workspace.duplicate", { ref: "travel" })).toMatchObject({ kind: "error", msg: "Couldn’t duplicate “Travel” — the disk is full." });
    expect(await run("workspace.duplicate", { ref: "nowhere" })).toMatchObject({ kind: "ask" });
  });
});
