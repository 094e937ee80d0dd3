import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { dispatchQueued, dropNoticeText, installQueue, QUEUE_SPACING_MS, queuedText, resetQueueClock, type QueueDeps } from "./queue";
import { enqueue, QUEUE_FULL, QUEUE_TTL_MS, resetPromptCanvas, startRun, endRun, usePromptCanvasStore, consequenceOf, newRunId, type QueueEntry } from "./store";
import { cancelForeground } from "./foreground";
import { dropQueue } from "./queue";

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

  it("sorts targets by what undoing them would take", () => {
    expect([null, { kind: "doc", description: "" }, { kind: "page-new", description: "" }, { kind: "email", description: "" }, { kind: "mcp", description: "" }, { kind: "review", description: "" }, { kind: "inspect", description: "" }].map(consequenceOf)).toEqual([
      "reversible-in-app",
      "reversible-in-app",
      "reversible-in-app",
      "external-one-way",
      "external-one-way",
      "external-one-way",
      "inspect-only",
    ]);
  });

  it("makes run ids of the time in base 36 and four random characters", () => {
    expect(newRunId(36 ** 3, () => 0.5)).toBe("run-1000-iiii");
    expect(newRunId()).toMatch(/^run-[0-9a-z]+-[0-9a-z]{4}$/);
  });
});
