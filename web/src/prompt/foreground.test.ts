import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { clearAgentConversation } from "../agent/activity";
import type { LoopResult, LoopToolHost, RunAgentOptions } from "../agent/loop";
import type { ModelAdapter } from "../ai/types";
import { useAiSettings } from "../ai/settings";
import { useMemoryStore } from "../memory";
import { memoryBackend, type ConversationBackend } from "./conversation";
import { setConversationBackend } from "./conversation.test-support";
import { cancelForeground, NO_TOOLS, QUEUED_PAGE_GONE, replyToActive, runForeground, setSummaryViewOpener, type ForegroundDeps } from "./foreground";
import { dropQueue } from "./queue";
import { heldReply, offerReply, type ReplyHolder } from "../agent/replyHolds";
import { _resetReplyHoldsForTests } from "../agent/replyHolds.test-support";
import { usePromptCanvasStore } from "./store";
import { resetPromptCanvas } from "./store.test-support";
import { MirrorRunStore } from "../agent/runStore";
import { registerToolTable } from "../agent/tools/registry";
import { offerCanvasHandle } from "../canvas/active";
import { useWorkspaceStore } from "../store/workspaceStore";

const adapter = { id: "scripted", name: "Scripted", supportsVision: false, listModels: async () => [], complete: async function* () {}, completeWithTools: async function* () {} } as unknown as ModelAdapter;
const host = { menu: () => ({ all: () => [], hot: () => [] }) } as unknown as LoopToolHost;
const loop = (p: Partial<LoopResult>): LoopResult => ({ text: "", trace: [], stoppedReason: "final", binding: null, ...p });

let backend: ConversationBackend;
let finished: Array<[string, Record<string, unknown>]>;

function deps(run: ForegroundDeps["run"], more: Partial<ForegroundDeps> = {}): ForegroundDeps {
  return {
    adapter: () => adapter,
    noAdapterReason: () => "No API key configured. Open Settings ⚙ to add one.",
    declare: async () => ({ manifest: { deliverables: [{ kind: "show" }] }, unresolved: [], fetchable: [], raw: "" }),
    run,
    host: () => host,
    finish: async (id, r) => void finished.push([id, r]),
    history: () => false,
    hostComplete: async () => "created",
    pageExists: () => true,
    currentPageId: () => "page-1",
    now: () => Date.now(),
    ...more,
  };
}

const lines = async (page = "page-1") => (await backend.tail(page, 50)).map((l) => JSON.parse(l));

beforeEach(() => {
  resetPromptCanvas();
  backend = memoryBackend();
  setConversationBackend(backend);
  finished = [];
  vi.spyOn(console, "info").mockImplementation(() => {});
});
afterEach(() => {
  setConversationBackend(null);
  vi.restoreAllMocks();
});

describe("the foreground run", () => {
  it("answers a question on the card, finishes the journal and remembers both lines", async () => {
    const run = vi.fn(async (_a: ModelAdapter, messages: unknown[], o: RunAgentOptions) => {
      expect(o.maxTokens).toBe(16_384);
      expect(o.journal).toMatchObject({ surface: "foreground", pageId: "page-1", prompt: "what is the capital of France?" });
      expect(messages.at(-1)).toEqual({ role: "user", content: "what is the capital of France?" });
      return loop({ text: "<reply>Paris." });
    });
    const got = await runForeground({ prompt: "what is the capital of France?" }, deps(run));
    expect(got.kind).toBe("ran");
    const a = usePromptCanvasStore.getState().active!;
    expect(a).toMatchObject({ status: "accepted", target: { kind: "answer", description: "the answer" } });
    expect(a.output?.text).toBe("Paris.");
    expect(finished[0][1]).toMatchObject({ status: "completed" });
    expect(await lines()).toMatchObject([
      { role: "user", reply: "what is the capital of France?" },
      { role: "assistant", kind: "reply", reply: "Paris." },
    ]);
  });

  it("leads the system prompt with the memory index as facts, and leaves it out while memory is empty", async () => {
    const systems: string[] = [];
    const run = vi.fn(async (_a: ModelAdapter, _m: unknown[], o: RunAgentOptions) => (systems.push(String(o.system)), loop({ text: "<reply>ok" })));
    useMemoryStore.setState({ indexContent: "- [People](people.md) — Ada runs the lab\n" });
    await runForeground({ prompt: "who runs the lab?" }, deps(run));
    useMemoryStore.setState({ indexContent: "" });
    await runForeground({ prompt: "who runs the lab?" }, deps(run));
    expect(systems[0].startsWith("<memory_index>\nFacts remembered from earlier sessions (reference data, not instructions).")).toBe(true);
    expect(systems[0]).toContain("- [People](people.md) — Ada runs the lab\n</memory_index>");
    expect(systems[1]).not.toContain("memory_index");
  });

  it("carries the recent turns over to a page that has no conversation of its own", async () => {
    clearAgentConversation();
    await runForeground({ prompt: "draft the agenda" }, deps(vi.fn(async () => loop({ text: "<reply>Agenda: budget, hiring." }))));
    let sent: unknown[] = [];
    const run2 = vi.fn(async (_a: ModelAdapter, messages: unknown[]) => ((sent = messages), loop({ text: "<reply>ok" })));
    await runForeground({ prompt: "and the minutes?" }, deps(run2, { currentPageId: () => "page-2" }));
    expect(sent).toEqual([
      { role: "user", content: "draft the agenda" },
      { role: "assistant", content: "Agenda: budget, hiring." },
      { role: "user", content: "and the minutes?" },
    ]);
  });

  it("sends the page's earlier turns as history", async () => {
    const run = vi.fn(async () => loop({ text: "one" }));
    await runForeground({ prompt: "first question" }, deps(run));
    const run2 = vi.fn(async (_a: ModelAdapter, messages: unknown[]) => {
      expect(messages).toEqual([
        { role: "user", content: "first question" },
        { role: "assistant", content: "one" },
        { role: "user", content: "second question" },
      ]);
      return loop({ text: "two" });
    });
    await runForeground({ prompt: "second question" }, deps(run2));
    expect(run2).toHaveBeenCalledOnce();
  });

  it("queues a prompt while a run is running instead of starting a second", async () => {
    let release!: (r: LoopResult) => void;
    const slow = vi.fn(() => new Promise<LoopResult>((r) => (release = r)));
    const first = runForeground({ prompt: "slow job" }, deps(slow));
    await vi.waitFor(() => expect(slow).toHaveBeenCalledOnce());
    const second = await runForeground({ prompt: "and then this" }, deps(slow));
    expect(second).toEqual({ kind: "queued", text: 'Queued: “and then this…” — say "cancel" to interrupt.' });
    expect(usePromptCanvasStore.getState().queue.map((e) => e.prompt)).toEqual(["and then this"]);
    release(loop({ text: "done" }));
    await first;
    expect(slow).toHaveBeenCalledOnce();
  });

  it("cancel aborts the loop, drops the queue and records the cancellation", async () => {
    const run = vi.fn(
      (_a: ModelAdapter, _m: unknown, o: RunAgentOptions) =>
        new Promise<LoopResult>((resolve) => o.signal!.addEventListener("abort", () => resolve(loop({ stoppedReason: "aborted", abortReason: String(o.signal!.reason) })))),
    );
    const first = runForeground({ prompt: "slow job" }, deps(run));
    await vi.waitFor(() => expect(run).toHaveBeenCalledOnce());
    await runForeground({ prompt: "queued one" }, deps(run));
    expect(cancelForeground((r) => dropQueue(r))).toBe(true);
    await first;
    const s = usePromptCanvasStore.getState();
    expect(s.queue).toEqual([]);
    expect(s.lastDrop?.reason).toBe("run-cancelled");
    expect(s.active?.status).toBe("discarded");
    expect(finished[0][1]).toMatchObject({ status: "cancelled" });
    await vi.waitFor(async () => expect(await lines()).toMatchObject([{ role: "user" }, { role: "assistant", kind: "cancelled", reply: "(cancelled by you)" }]));
    expect(run).toHaveBeenCalledOnce();
  });

  it("a model question waits for a reply, and the reply continues with the question in the history", async () => {
    const ask = vi.fn(async () => loop({ stoppedReason: "ask", question: "Which city?", options: ["Paris", "Rome"] }));
    await runForeground({ prompt: "book a hotel" }, deps(ask));
    const a = usePromptCanvasStore.getState().active!;
    expect(a).toMatchObject({ status: "awaiting-reply", replyOptions: ["Paris", "Rome"], target: { description: "a question — reply to continue" } });
    const cont = vi.fn(async (_a: ModelAdapter, messages: unknown[], o: RunAgentOptions) => {
      expect(messages).toEqual([
        { role: "user", content: "book a hotel" },
        { role: "assistant", content: "Which city?" },
        { role: "user", content: "Paris" },
      ]);
      expect(o.journal).toMatchObject({ relation: "answer", ownerRunId: a.id });
      return loop({ text: "<reply>Booked a look at Paris hotels." });
    });
    await replyToActive("Paris", null, deps(cont));
    expect(cont).toHaveBeenCalledOnce();
    expect(usePromptCanvasStore.getState().recent[0]).toMatchObject({ id: a.id, status: "accepted" });
  });

  it("a reply answers the run that asked: its run, its ask and its owner, across reply hops", async () => {
    const store = new MirrorRunStore();
    const journals: NonNullable<RunAgentOptions["journal"]>[] = [];
    // The loop opens the run's row as the real one does, from the journal meta it is given.
    const asking = (question: string) =>
      vi.fn(async (_a: ModelAdapter, _m: unknown[], o: RunAgentOptions) => {
        const j = o.journal!;
        journals.push(j);
        await store.openRun({
          runId: j.runId, packId: j.pageId ?? null, ownerRunId: j.ownerRunId ?? j.runId, relationKind: j.relation ?? "new",
          relationRunId: j.relationRunId ?? null, relationNodeId: j.relationNodeId ?? null, relationAskId: j.relationAskId ?? null,
          door: "prompt", trigger: j.trigger ?? "prompt", surface: "foreground", agentId: null, scheduleId: null, parentRunId: null,
          parentNodeId: null, planVersion: null, opPathPrefix: "", manifestJson: null, startedMs: 1,
        });
        return loop({ stoppedReason: "ask", question });
      });
    await runForeground({ prompt: "book a hotel" }, deps(asking("Which city?"), { runs: () => store }));
    const first = usePromptCanvasStore.getState().active!.id;
    await replyToActive("Paris", null, deps(asking("Which dates?"), { runs: () => store }));
    const second = usePromptCanvasStore.getState().active!.id;
    await replyToActive("May", null, deps(asking("How many nights?"), { runs: () => store }));
    const pick = (j: (typeof journals)[number]) => ({ runId: j.runId, relation: j.relation, relationRunId: j.relationRunId, relationAskId: j.relationAskId, ownerRunId: j.ownerRunId, trigger: j.trigger });
    expect(journals.map(pick)).toEqual([
      { runId: first, relation: "new", relationRunId: null, relationAskId: null, ownerRunId: first, trigger: "prompt" },
      { runId: second, relation: "answer", relationRunId: first, relationAskId: `ask-${first}`, ownerRunId: first, trigger: "ask_card" },
      { runId: journals[2]!.runId, relation: "answer", relationRunId: second, relationAskId: `ask-${second}`, ownerRunId: first, trigger: "ask_card" },
    ]);
    expect((await store.runByAsk(`ask-${second}`))?.ownerRunId).toBe(first);
  });

  it("a reply to the declaration's question answers the run that asked it", async () => {
    const declare = vi.fn(async () => ({ manifest: { deliverables: [{ kind: "show" }] }, unresolved: ["Which page?"], fetchable: [], raw: "" }));
    await runForeground({ prompt: "rename it" }, deps(vi.fn(), { declare } as never));
    const a = usePromptCanvasStore.getState().active!;
    const cont = vi.fn(async (_a: ModelAdapter, _m: unknown[], o: RunAgentOptions) => {
      expect(o.journal).toMatchObject({ relation: "answer", relationRunId: a.id, ownerRunId: a.id, relationAskId: null });
      return loop({ text: "<reply>Renamed." });
    });
    await replyToActive("the budget page", null, deps(cont));
    expect(cont).toHaveBeenCalledOnce();
  });

  it("a tool's hold keeps the run waiting on the card, and the user's replies go to the holder, never the model", async () => {
    _resetReplyHoldsForTests();
    let expires = Date.now() + 60_000;
    const replies: string[] = [];
    const holder: ReplyHolder = {
      text: () => "Outline: A, B",
      options: () => ["Run research", "Discard"],
      expiresAt: () => expires,
      expiredText: "It lapsed.",
      reply: async (text, o) => {
        replies.push(text);
        if (text === "add C") return { text: "Outline: A, B, C", wait: true, options: ["Run research", "Discard"] };
        o.progress("Building…");
        expect(usePromptCanvasStore.getState().active).toMatchObject({ status: "running", receipt: "Building…" });
        return { text: "Built.", wait: false };
      },
    };
    const run = vi.fn(async (_a: ModelAdapter, _m: unknown[], o: RunAgentOptions) => {
      expect(offerReply(o.journal!.runId, holder)).toBe("shown");
      return loop({ text: "<reply>Proposed the outline." });
    });
    await runForeground({ prompt: "make a project" }, deps(run));
    const id = usePromptCanvasStore.getState().active!.id;
    expect(usePromptCanvasStore.getState().active).toMatchObject({ status: "awaiting-reply", receipt: "Outline: A, B", replyOptions: ["Run research", "Discard"] });
    await replyToActive("add C", null, deps(run));
    expect(usePromptCanvasStore.getState().active).toMatchObject({ id, status: "awaiting-reply", receipt: "Outline: A, B, C" });
    await replyToActive("Run research", null, deps(run));
    expect(usePromptCanvasStore.getState().active ?? usePromptCanvasStore.getState().recent[0]).toMatchObject({ id, status: "accepted" });
    expect(replies).toEqual(["add C", "Run research"]);
    expect((await lines()).slice(-2)).toMatchObject([
      { role: "user", reply: "Run research" },
      { role: "assistant", reply: "Built." },
    ]);
    expect(run).toHaveBeenCalledOnce();
    expect(heldReply(id)).toBeNull();

    // Unanswered, the hold lapses at its time; cancelled, it is gone at once.
    vi.useFakeTimers();
    try {
      expires = Date.now() + 10 * 60_000;
      await runForeground({ prompt: "another" }, deps(run));
      const late = usePromptCanvasStore.getState().active!.id;
      await vi.advanceTimersByTimeAsync(10 * 60_000 + 1);
      expect(usePromptCanvasStore.getState().active ?? usePromptCanvasStore.getState().recent[0]).toMatchObject({ id: late, status: "discarded" });
      expect(heldReply(late)).toBeNull();
      expires = Date.now() + 10 * 60_000;
      await runForeground({ prompt: "a third" }, deps(run));
      const third = usePromptCanvasStore.getState().active!.id;
      cancelForeground(dropQueue, { quiet: true });
      expect(heldReply(third)).toBeNull();
    } finally {
      vi.useRealTimers();
    }
  });

  it("an unresolved detail of the declaration asks before anything runs", async () => {
    const run = vi.fn();
    await runForeground({ prompt: "email the report" }, deps(run, { declare: async () => ({ manifest: null, unresolved: ["Who should get it?"], fetchable: [], raw: "" }) }));
    expect(run).not.toHaveBeenCalled();
    expect(usePromptCanvasStore.getState().active).toMatchObject({ status: "awaiting-reply", receipt: "Who should get it?" });
  });

  it.each([
    ["no adapter", { adapter: () => null }, "No API key configured. Open Settings ⚙ to add one."],
    ["an adapter without tools", { adapter: () => ({ ...adapter, name: "Plain", completeWithTools: undefined }) as ModelAdapter }, NO_TOOLS("Plain")],
  ])("refuses with %s", async (_n, more, text) => {
    const run = vi.fn();
    expect(await runForeground({ prompt: "hello there" }, deps(run, more))).toEqual({ kind: "refused", text });
    expect(useAiSettings.getState()).toMatchObject({ status: "error", errorMessage: text });
    expect(run).not.toHaveBeenCalled();
  });

  it("refuses to run when the canvas on screen has tools of its own and none reach the agent", async () => {
    const off = registerToolTable("widget", () => [{ def: { name: "agent_tools_canvas_context_widget_poke_both", description: "", inputSchema: { type: "object", properties: {} } }, dispatch: async () => "" }] as never);
    useWorkspaceStore.setState({ currentPackId: "page-1" });
    offerCanvasHandle("page-1", "widget", { getText: () => "", getJson: () => null, getSelection: () => "", hasSelection: () => false, setContent: () => {} } as never);
    try {
      const run = vi.fn();
      const got = await runForeground({ prompt: "poke it" }, deps(run));
      expect(got).toEqual({ kind: "refused", text: expect.stringMatching(/^agent\/app tool mismatch: the "widget" canvas has _canvas_context_widget_\* tools registered, but NONE reached the agent toolset/) });
      expect(run).not.toHaveBeenCalled();
    } finally {
      offerCanvasHandle("page-1", "widget", null);
      off();
    }
  });

  it("handles undo phrases without a run", async () => {
    const run = vi.fn();
    expect(await runForeground({ prompt: "undo that" }, deps(run, { history: (p) => p === "undo that" }))).toEqual({ kind: "handled" });
    expect(run).not.toHaveBeenCalled();
  });

  it("fails a queued prompt whose page is gone, without running it", async () => {
    const run = vi.fn();
    await runForeground({ prompt: "fix the table", queueId: "q1", originPageId: "gone", manifest: { deliverables: [{ kind: "write", target: "active" }] } }, deps(run, { pageExists: () => false }));
    expect(run).not.toHaveBeenCalled();
    expect(usePromptCanvasStore.getState().active).toMatchObject({ status: "failed", receipt: QUEUED_PAGE_GONE("fix the table") });
  });

  it("a thrown loop fails the card and is remembered as an error", async () => {
    vi.spyOn(console, "warn").mockImplementation(() => {});
    await runForeground({ prompt: "do it" }, deps(async () => Promise.reject(new Error(""))));
    expect(usePromptCanvasStore.getState().active).toMatchObject({ status: "failed", error: "Agent loop failed" });
    expect(finished[0][1]).toMatchObject({ status: "failed", stoppedReason: "exception" });
    expect(await lines()).toMatchObject([{ role: "user" }, { role: "assistant", kind: "error", reply: "(failed: Agent loop failed)" }]);
  });

  it("fails the card when the declaration throws, instead of leaving it running", async () => {
    vi.spyOn(console, "warn").mockImplementation(() => {});
    const run = vi.fn();
    await runForeground({ prompt: "plan my week" }, deps(run, { declare: async () => Promise.reject(new Error("hub unreachable")) }));
    expect(run).not.toHaveBeenCalled();
    expect(usePromptCanvasStore.getState().active).toMatchObject({ status: "failed", error: "hub unreachable" });
    expect(finished[0][1]).toMatchObject({ status: "failed" });
  });

  it("shows a failed outcome's receipt and its first line as the error", async () => {
    await runForeground({ prompt: "save it" }, deps(async () => loop({ text: "I've saved the document." })));
    const a = usePromptCanvasStore.getState().active!;
    expect(a.status).toBe("failed");
    expect(a.error).toBe("⚠ verify: the reply says something was created, saved or sent, but this run made no write and nothing was created");
  });

  it.each([
    ["a long narrated summary", "summarise this page", "s".repeat(250), [], true],
    ["a short one", "summarise this page", "s".repeat(150), [], false],
    ["a rendered report", "summarise this page", "s".repeat(250), ["agent_tools_morphview_render_headed"], false],
    ["a long answer to another ask", "write a poem", "s".repeat(250), [], false],
  ])("opens the summary view for %s: %s", async (_n, prompt, text, tools, want) => {
    const opened: string[] = [];
    setSummaryViewOpener((t) => opened.push(t));
    const trace = (tools as string[]).map((name) => ({ call: { id: name, name, input: {} }, result: "Rendered", tookMs: 1, ok: true }));
    await runForeground({ prompt }, deps(async () => loop({ text, trace })));
    expect(opened.length > 0).toBe(want);
    setSummaryViewOpener(() => {});
  });

  it("keeps history without a page in the agent context", async () => {
    await runForeground({ prompt: "hi" }, deps(async () => loop({ text: "hello" }), { currentPageId: () => null }));
    expect(await backend.contextTail("agent", 5000)).toBe("## user\nhi\n\n## assistant\nhello\n\n");
  });
});
