import { describe, expect, it, vi } from "vitest";
import type { RunRecord } from "../agent/runJournal";
import { applyContinuation, closeInterruptedContinuations, continueRun, restoreReplies, RESTORE_DAYS_MS, seedPrompt, type ContinuationInput, type ContinuationJournal, type StageResult } from "./continuation";
import { baseOutcome } from "./outcome";

function journal() {
  const log: Array<[string, string, unknown]> = [];
  const open = new Set<string>();
  const j: ContinuationJournal = {
    open: async (id) => void open.add(id),
    append: async (id, kind, payload) => void log.push([id, kind, payload]),
    close: async (id, status, result) => {
      open.delete(id);
      log.push([id, `close:${status}`, result]);
    },
    listOpen: async () => [...open].map((id) => ({ id })),
  };
  return { j, log, open };
}

const input = (p: Partial<ContinuationInput> = {}): ContinuationInput => ({
  runId: "r1",
  agentId: "ag1",
  isStage: false,
  manifest: { deliverables: [{ kind: "write", target: "named:Report" }] },
  stoppedReason: "max_iterations",
  surface: "background",
  unmet: ["write:named:Report"],
  contentChars: 1200,
  ...p,
});

const stage = (p: Partial<StageResult> = {}): StageResult => ({ stoppedReason: "max_iterations", producedChars: 500, spend: 0.1, unmet: ["write:named:Report"], ...p });

describe("continuation stages", () => {
  it.each<[string, StageResult[], string, number]>([
    ["met after two stages", [stage(), stage({ unmet: [], stoppedReason: "final" })], "completed after 2 continuation stage(s)", 2],
    ["all three used", [stage(), stage(), stage()], "⚠ partial — 3 stage(s), still incomplete (stage budget exhausted)", 3],
    ["no new content", [stage({ producedChars: 0 })], "⚠ partial — 1 stage(s), no new progress; stopping to avoid a runaway", 1],
    ["stopped for another reason", [stage({ stoppedReason: "budget_time" })], "⚠ partial — 1 stage(s), destination still incomplete", 1],
    ["the 0.5 budget spent", [stage({ spend: 0.3 }), stage({ spend: 0.3 })], "⚠ partial — 2 stage(s), staging budget exhausted", 2],
    ["a suspended stage", [stage({ suspended: true })], "⏸ paused after 1 stage(s) — a stage is awaiting your approval", 1],
  ])("%s", async (_n, results, receipt, stages) => {
    const { j, log } = journal();
    const runner = vi.fn(async () => results.shift()!);
    const end = await continueRun(input(), { runner, journal: j });
    expect(end).toMatchObject({ receipt, stages });
    expect(runner).toHaveBeenCalledTimes(stages);
    expect(log[0]).toEqual(["r1#cont", "recorded", { completedStages: 0, unmet: ["write:named:Report"], surface: "background" }]);
    expect(log.at(-1)?.[1]).toMatch(/^close:/);
  });

  it("hands each stage the budget left and a seed naming what is still due", async () => {
    const { j } = journal();
    const seen: Array<{ budgetLeft: number; seed: string }> = [];
    await continueRun(input(), { journal: j, runner: async (o) => (seen.push(o), stage({ spend: 0.2 })) });
    expect(seen.map((s) => Number(s.budgetLeft.toFixed(2)))).toEqual([0.5, 0.3, 0.1]);
    expect(seen[0].seed).toContain("You are CONTINUING a long run that reached its step limit before finishing.");
    expect(seen[0].seed).toContain("Still to deliver: write:named:Report.");
    expect(seen[2].seed).toContain("You have 1 continuation stage(s) left");
  });

  it("closes a stage that throws as partial", async () => {
    const { j, log } = journal();
    const end = await continueRun(input(), { journal: j, runner: async () => Promise.reject(new Error("boom")) });
    expect(end?.status).toBe("partial");
    expect(log.at(-1)).toEqual(["r1#cont", "close:partial", expect.objectContaining({ error: "boom" })]);
  });

  it.each([
    ["no agent", { agentId: null }],
    ["already a stage", { isStage: true }],
    ["no manifest", { manifest: null }],
    ["a final stop", { stoppedReason: "final" }],
    ["only a send unmet", { unmet: ["send:bob"] }],
  ])("does not continue with %s", async (_n, p) => {
    const runner = vi.fn();
    expect(await continueRun(input(p), { runner, journal: journal().j })).toBeNull();
    expect(runner).not.toHaveBeenCalled();
  });

  it("puts the receipt first and fails a run still unmet", () => {
    const o = baseOutcome({ text: "partial report", trace: [], stoppedReason: "max_iterations", binding: null });
    const next = applyContinuation({ ...o, verdicts: ["⚠ x"] }, { status: "partial", receipt: "⚠ partial — 3 stage(s), still incomplete (stage budget exhausted)", stages: 3, unmet: ["write:new"] });
    expect(next.verdicts[0]).toBe("⚠ partial — 3 stage(s), still incomplete (stage budget exhausted)");
    expect(next.status).toBe("failed");
    expect(next.error).toBe("continuation stopped — declared destination not finished");
    expect(applyContinuation({ ...o, status: "partial-irreversible" }, { status: "partial", receipt: "r", stages: 1, unmet: ["x"] }).status).toBe("partial-irreversible");
  });

  it("closes stages left open when the program closed", async () => {
    const { j, log, open } = journal();
    open.add("r7#cont");
    expect(await closeInterruptedContinuations(j)).toBe(1);
    expect(log).toEqual([["r7#cont", "close:interrupted", { reason: "app closed mid-staging" }]]);
    expect(seedPrompt(input(), 2)).toContain("1200 characters");
  });
});

describe("replies restored at start-up", () => {
  const now = 1_800_000_000_000;
  const rec = (runId: string, p: Partial<RunRecord> & { meta?: Record<string, unknown> }): RunRecord => ({
    runId,
    status: "completed",
    receipt: { receipt: `receipt of ${runId}` },
    createdMs: now - 1000,
    updatedMs: now,
    ...p,
    meta: { surface: "foreground", pageId: "p1", prompt: `prompt ${runId}`, ...p.meta },
  });

  it("appends, oldest first, the replies of finished foreground runs their page lacks", async () => {
    const appended: Array<[string, string, string]> = [];
    const n = await restoreReplies({
      now: () => now,
      recent: async () => [
        rec("new", { createdMs: now - 10 }),
        rec("old", { createdMs: now - 5000, status: "failed", receipt: {} }),
        rec("known", {}),
        rec("open", { status: "open" }),
        rec("bg", { meta: { surface: "background" } }),
        rec("action", { meta: { lane: "action" } }),
        rec("nopage", { meta: { pageId: null } }),
        rec("stale", { createdMs: now - RESTORE_DAYS_MS - 1 }),
        rec("paused", { status: "suspended" }),
      ],
      lines: async () => [{ role: "assistant", runId: "known" }],
      append: async (page, t) => void appended.push([page, t.runId, `${t.turn.kind}:${t.turn.reply}`]),
    });
    expect(appended).toEqual([
      ["p1", "old", "error:(the agent could not complete this request)"],
      ["p1", "new", "silent:receipt of new"],
    ]);
    expect(n).toBe(2);
  });
});
