import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { dispatchQueued, dropNoticeText, installQueue, QUEUE_SPACING_MS, queuedText, type QueueDeps } from "./queue";
import { resetQueueClock } from "./queue.test-support";
import { enqueue, QUEUE_FULL, QUEUE_TTL_MS, startRun, endRun, usePromptCanvasStore, newRunId, type QueueEntry } from "./store";
import { resetPromptCanvas } from "./store.test-support";
import { cancelForeground, runForeground, type ForegroundDeps } from "./foreground";
import type { LoopResult, LoopToolHost, RunAgentOptions } from "../agent/loop";
import type { ModelAdapter } from "../ai/types";
import { requestConfirm, submitPending, useAgentActivityCenter } from "../agent/activity";
import { resetActivityCenter } from "../agent/activity/store.test-support";
import { memoryBackend, type ConversationBackend } from "./conversation";
import { setConversationBackend } from "./conversation.test-support";
import { followConsent } from "./install";
import { SUPERSEDED_TEXT } from "./outcome";
import { dropQueue, wireQueuedDeclarations } from "./queue";
import { bindQueuedEntry, setDeclarationSeams } from "../agent/declaration/declare";
import { call, scriptedAdapter } from "../test/scriptedAdapter";

function deps(now: () => number) {
  const fired: QueueEntry[] = [];
  const notes: Array<[string, number]> = [];
  const d: QueueDeps = { now, fire: (e) => fired.push(e), notify: (t, ms) => notes.push([t, ms]) };
  return { d, fired, notes };
}

beforeEach(() => {
  resetPromptCanvas();
  resetQueueClock();
  vi.useFakeTimers();
  vi.setSystemTime(1_700_000_000_000);
});
afterEach(() => vi.useRealTimers());

describe("the queue", () => {
  it("refuses a sixth prompt while five wait", () => {
    for (let i = 0; i < 5; i++) expect(enqueue(`p${i}`, null).ok).toBe(true);
    expect(enqueue("p5", null)).toEqual({ ok: false, error: QUEUE_FULL });
    expect(QUEUE_FULL).toBe('Queue full — run not queued (5 pending). Wait for one to finish, or say "cancel" to clear the current run.');
    expect(usePromptCanvasStore.getState().queue.map((e) => e.prompt)).toEqual(["p0", "p1", "p2", "p3", "p4"]);
  });

  it("drops a prompt that waited more than an hour, says so, and never runs it", () => {
    const { d, fired, notes } = deps(() => Date.now());
    const stop = installQueue(d);
    startRun({ id: "r1", prompt: "long job", originPageId: null });
    enqueue("write the quarterly summary for the board", null);
    vi.advanceTimersByTime(QUEUE_TTL_MS + 2_000);
    expect(usePromptCanvasStore.getState().queue).toEqual([]);
    expect(usePromptCanvasStore.getState().lastDrop?.reason).toBe("expired");
    expect(notes).toEqual([["Dropped “write the quarterly summary for the board” — it waited more than 60 minutes. Nothing was run.", 6000]]);
    endRun("r1", "accepted");
    vi.advanceTimersByTime(20_000);
    expect(fired).toEqual([]);
    stop();
  });

  it("hands entries over one at a time, 8 s apart, only while no run holds the lane", () => {
    const { d, fired } = deps(() => Date.now());
    startRun({ id: "r1", prompt: "first", originPageId: null });
    enqueue("second", "page-a");
    enqueue("third", null);
    expect(dispatchQueued(d)).toBeNull();
    endRun("r1", "accepted");
    expect(dispatchQueued(d)?.prompt).toBe("second");
    expect(fired[0]).toMatchObject({ prompt: "second", originPageId: "page-a" });
    vi.advanceTimersByTime(QUEUE_SPACING_MS - 1);
    expect(dispatchQueued(d)).toBeNull();
    vi.advanceTimersByTime(1);
    expect(dispatchQueued(d)?.prompt).toBe("third");
    expect(usePromptCanvasStore.getState().queueDispatched).toBe(2);
  });

  it("does not hand over while the run waits for a reply", () => {
    const { d } = deps(() => Date.now());
    startRun({ id: "r1", prompt: "q", originPageId: null });
    usePromptCanvasStore.setState((s) => ({ active: { ...s.active!, status: "awaiting-reply" } }));
    enqueue("next", null);
    expect(dispatchQueued(d)).toBeNull();
  });

  it("runs the next prompt by itself once the run ends", () => {
    const { d, fired } = deps(() => Date.now());
    const stop = installQueue(d);
    startRun({ id: "r1", prompt: "first", originPageId: null });
    enqueue("second", null);
    vi.advanceTimersByTime(4_000);
    expect(fired).toEqual([]);
    endRun("r1", "accepted");
    vi.advanceTimersByTime(200);
    expect(fired.map((e) => e.prompt)).toEqual(["second"]);
    stop();
  });

  it('"cancel" drops the whole queue as cancelled with the run, without announcing it as expired', () => {
    const { d, fired, notes } = deps(() => Date.now());
    const stop = installQueue(d);
    startRun({ id: "r1", prompt: "first", originPageId: null });
    enqueue("second", null);
    enqueue("third", null);
    expect(cancelForeground((r) => dropQueue(r))).toBe(true);
    const s = usePromptCanvasStore.getState();
    expect(s.queue).toEqual([]);
    expect(s.lastDrop).toMatchObject({ reason: "run-cancelled", prompts: ["second", "third"] });
    expect(s.active?.status).toBe("discarded");
    vi.advanceTimersByTime(30_000);
    expect(fired).toEqual([]);
    expect(notes).toEqual([]);
    stop();
  });
});

describe("queue texts", () => {
  it.each([
    [["a".repeat(60)], "expired", `Dropped “${"a".repeat(48)}” — it waited more than 60 minutes. Nothing was run.`],
    [["x", "y"], "run-expired", "Dropped 2 queued prompts — the run it was waiting on timed out. Nothing was run."],
  ] as const)("%j %s", (prompts, reason, want) => {
    expect(dropNoticeText({ prompts: [...prompts], reason })).toBe(want);
  });

  it("names the queued prompt by its first 48 characters", () => {
    expect(queuedText("b".repeat(50))).toBe(`Queued: “${"b".repeat(48)}…” — say "cancel" to interrupt.`);
  });

  it("makes run ids of the time in base 36 and four random characters", () => {
    expect(newRunId(36 ** 3, () => 0.5)).toBe("run-1000-iiii");
    expect(newRunId()).toMatch(/^run-[0-9a-z]+-[0-9a-z]{4}$/);
  });
});

describe("a run waiting for its approval when a queued prompt comes up", () => {
  const adapter = { id: "scripted", name: "Scripted", supportsVision: false, listModels: async () => [], complete: async function* () {}, completeWithTools: async function* () {} } as unknown as ModelAdapter;
  const loop = (p: Partial<LoopResult>): LoopResult => ({ text: "", trace: [], stoppedReason: "final", binding: null, ...p });
  let backend: ConversationBackend;
  let offs: Array<() => void>;

  function fgDeps(run: ForegroundDeps["run"]): ForegroundDeps {
    return {
      adapter: () => adapter,
      noAdapterReason: () => "",
      declare: async () => ({ manifest: { deliverables: [{ kind: "show" }] }, unresolved: [], fetchable: [], raw: "" }),
      run,
      host: () => ({ menu: () => ({ all: () => [], hot: () => [] }) }) as unknown as LoopToolHost,
      finish: async () => {},
      history: () => false,
      hostComplete: async () => "",
      pageExists: () => true,
      currentPageId: () => "page-1",
      now: () => Date.now(),
    };
  }

  beforeEach(() => {
    backend = memoryBackend();
    setConversationBackend(backend);
    vi.spyOn(console, "info").mockImplementation(() => {});
    offs = [followConsent()];
  });
  afterEach(() => {
    offs.forEach((f) => f());
    resetActivityCenter();
    setConversationBackend(null);
    vi.restoreAllMocks();
  });

  it("lets the queue dispatch past it: its card expires unrun and it ends superseded, with the superseded reply", async () => {
    const dispatch = vi.fn(async () => "written");
    // The loop's side of a consent card: it waits on the card and stops "aborted" with the signal's reason.
    const waitsForCard = vi.fn(async (_a: ModelAdapter, _m: unknown, o: RunAgentOptions): Promise<LoopResult> => {
      const got = await requestConfirm({ runId: o.journal!.runId, tool: { name: "agent_tools_doc_write", description: "Rewrite the page", inputSchema: { type: "object", properties: {} } }, args: {}, dispatch, restage: async (a) => ({ args: a, description: "" }), signal: o.signal });
      return o.signal?.aborted ? loop({ stoppedReason: "aborted", abortReason: String(o.signal.reason) }) : loop({ text: got });
    });
    const answers = vi.fn(async () => loop({ text: "<reply>Done." }));
    const fd = { first: fgDeps(waitsForCard), next: fgDeps(answers) };
    const fire = (e: QueueEntry) => void runForeground({ prompt: e.prompt, originPageId: e.originPageId, queueId: e.id }, fd.next);
    offs.push(installQueue({ now: () => Date.now(), fire, notify: () => {} }));

    void runForeground({ prompt: "rewrite the intro" }, fd.first);
    await vi.advanceTimersByTimeAsync(0);
    const first = usePromptCanvasStore.getState().active!;
    expect(first.status).toBe("awaiting-accept");

    // Typed meanwhile, the prompt is queued as while the run is running …
    expect((await runForeground({ prompt: "what is on my calendar?" }, fd.next)).kind).toBe("queued");
    await vi.advanceTimersByTimeAsync(QUEUE_SPACING_MS - 2_000);
    expect(answers).not.toHaveBeenCalled();
    // … and handed over once the spacing since the waiting run's start has passed.
    await vi.advanceTimersByTimeAsync(2_000);
    await vi.advanceTimersByTimeAsync(0);

    expect(answers).toHaveBeenCalledOnce();
    expect(dispatch).not.toHaveBeenCalled();
    expect(useAgentActivityCenter.getState().pending).toBeNull();
    const s = usePromptCanvasStore.getState();
    expect(s.active).toMatchObject({ prompt: "what is on my calendar?", status: "accepted" });
    expect(s.recent[0]).toMatchObject({ id: first.id, status: "discarded" });
    const lines = (await backend.tail("page-1", 50)).map((l) => JSON.parse(l));
    expect(lines.filter((l) => l.role === "assistant").map((l) => [l.kind, l.reply])).toEqual([
      ["cancelled", SUPERSEDED_TEXT],
      ["reply", "Done."],
    ]);
  });

  it("holds the queue while the approved call is being carried out", async () => {
    let finishCall: (v: string) => void = () => {};
    const dispatch = vi.fn(() => new Promise<string>((r) => (finishCall = r)));
    startRun({ id: "r1", prompt: "rewrite", originPageId: null });
    const answer = requestConfirm({ runId: "r1", tool: { name: "t", description: "d", inputSchema: { type: "object", properties: {} } }, args: {}, dispatch, restage: async (a) => ({ args: a, description: "d" }) });
    expect(usePromptCanvasStore.getState().active?.status).toBe("awaiting-accept");
    enqueue("next", null);
    const { d, fired } = deps(() => Date.now());
    const p = useAgentActivityCenter.getState().pending!;
    const approving = submitPending(p.id, p.args);
    expect(dispatchQueued(d)).toBeNull();
    finishCall("ok");
    await approving;
    await answer;
    expect(fired).toEqual([]);
  });
});

describe("a prompt declared as it is queued", () => {
  const declaring = (input: unknown) => scriptedAdapter([call({ name: "declare_manifest", input })]);
  const shown: string[] = [];
  const quiet = { manifest: null, unresolved: [], fetchable: [], raw: "" };
  const fd = (): ForegroundDeps => ({
    adapter: () => ({ id: "scripted", name: "Scripted", completeWithTools: async function* () {} }) as unknown as ModelAdapter,
    noAdapterReason: () => "",
    declare: async () => quiet,
    run: vi.fn(),
    host: () => ({ menu: () => ({ all: () => [], hot: () => [] }) }) as unknown as LoopToolHost,
    finish: async () => {},
    history: () => false,
    hostComplete: async () => "",
    pageExists: () => true,
    currentPageId: () => "page-1",
    now: () => Date.now(),
    declareQueued: (id, prompt) => void bindQueuedEntry(id, prompt),
  });
  beforeEach(() => {
    resetPromptCanvas();
    shown.length = 0;
    wireQueuedDeclarations();
    setDeclarationSeams({ tools: () => [], show: (t) => void shown.push(t) });
    startRun({ id: "r1", prompt: "rewrite the intro", originPageId: "page-1" });
  });
  afterEach(() => setDeclarationSeams({ adapter: () => null, bindQueued: () => {}, dropQueued: () => {} }));

  it("is dropped as ask-rejected, with the question, when it needs a detail", async () => {
    setDeclarationSeams({ adapter: () => declaring({ deliverables: [{ kind: "send" }], unresolved: ["the client"] }) });
    expect((await runForeground({ prompt: "Send the client the deck" }, fd())).kind).toBe("queued");
    await vi.waitFor(() => expect(usePromptCanvasStore.getState().queue).toEqual([]));
    expect(usePromptCanvasStore.getState().lastDrop).toMatchObject({ reason: "ask-rejected", prompts: ["Send the client the deck"] });
    expect(shown).toEqual(['Need one detail before running: the client — "Send the client the deck" was not queued. Submit it again to run anyway.']);
  });

  it("carries its manifest to the run when it is declared", async () => {
    setDeclarationSeams({ adapter: () => declaring({ deliverables: [{ kind: "show" }] }) });
    await runForeground({ prompt: "what is on my calendar?" }, fd());
    await vi.waitFor(() => expect(usePromptCanvasStore.getState().queue[0]).toMatchObject({ declared: true, manifest: { deliverables: [{ kind: "show" }] } }));
    expect(shown).toEqual([]);
  });
});
