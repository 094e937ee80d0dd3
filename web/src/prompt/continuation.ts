// Background runs that stopped on their step or money limit before their
// declared writes were done get up to three continuation stages; runs that
// ended while the program was closed get their reply in the conversation.

import type { RunManifest } from "../agent/declaration/manifest";
import { journalClient } from "../agent/journalClient";
import { TERMINAL_RUN_STATUSES } from "../agent/runStore";
import { recentRuns, type RunRecord } from "../agent/runJournal";
import { appendTurn, readLines, CONVERSATION_KEEP } from "./conversation";
import { routeReply } from "./replies";
import type { Outcome, OutcomeStatus } from "./outcome";

export const CONTINUATION_STAGES = 3;
export const STAGING_BUDGET = 0.5;
export const STAGE_TIMEOUT_MS = 15 * 60 * 1000;
export const RESTORE_DAYS_MS = 7 * 24 * 60 * 60 * 1000;
export const RESTORE_RUNS = 200;

// ---- replies restored at start-up

export interface RestoreEnv {
  recent(limit: number): Promise<RunRecord[]>;
  lines(pageId: string): Promise<Array<{ role: string; runId?: string }>>;
  append(pageId: string, t: Parameters<typeof appendTurn>[1]): Promise<void>;
  now(): number;
}

const defaultRestoreEnv: RestoreEnv = {
  recent: recentRuns,
  lines: (p) => readLines(p, CONVERSATION_KEEP),
  append: (p, t) => appendTurn(p, t, t.startedAt),
  now: () => Date.now(),
};

const obj = (v: unknown): Record<string, unknown> => (v && typeof v === "object" ? (v as Record<string, unknown>) : {});
const SPECIAL_LANES = new Set(["action", "research", "continuation", "memory"]);

/** Appends the replies of finished foreground runs their page never got; answers how many. */
export async function restoreReplies(env: RestoreEnv = defaultRestoreEnv): Promise<number> {
  const since = env.now() - RESTORE_DAYS_MS;
  const runs = (await env.recent(RESTORE_RUNS))
    .filter((r) => (TERMINAL_RUN_STATUSES as readonly string[]).includes(r.status))
    .filter((r) => {
      const m = obj(r.meta);
      return m.surface === "foreground" && !SPECIAL_LANES.has(String(m.lane ?? "")) && !m.isContinuationStage && typeof m.pageId === "string" && m.pageId !== "" && r.createdMs >= since;
    })
    .sort((a, b) => a.createdMs - b.createdMs);
  const known = new Map<string, Set<string>>();
  let n = 0;
  for (const r of runs) {
    const m = obj(r.meta);
    const page = m.pageId as string;
    let ids = known.get(page);
    if (!ids) {
      ids = new Set((await env.lines(page)).filter((l) => l.role === "assistant" && l.runId).map((l) => l.runId!));
      known.set(page, ids);
    }
    if (ids.has(r.runId)) continue;
    const rec = obj(r.receipt);
    const turn = routeReply("prompt", { kind: "recovered", status: r.status, receipt: typeof rec.receipt === "string" ? rec.receipt : null });
    if (!turn) continue;
    await env.append(page, { prompt: typeof m.prompt === "string" ? m.prompt : "", runId: r.runId, startedAt: r.createdMs, turn });
    ids.add(r.runId);
    n += 1;
  }
  return n;
}

// ---- continuation stages

export interface StageResult {
  stoppedReason: string;
  /** Characters of content the stage produced. */
  producedChars: number;
  spend: number;
  suspended?: boolean;
  /** The deliverables still unmet after the stage. */
  unmet: string[];
  /** Acts per grant class the stage used (the next stage starts from them). */
  grantUsage?: Record<string, number>;
  /** What the stage landed ("landed: …", "exported: …"). */
  landed?: string[];
}

export interface StageInput {
  runId: string;
  agentId: string;
  seed: string;
  manifest: RunManifest;
  stage: number;
  budgetLeft: number;
  signal: AbortSignal;
  /** The deliverables still unmet when the stage starts. */
  unmet: string[];
  /** Acts per grant class the run and its earlier stages already used. */
  priorGrantUsage: Record<string, number>;
}

export type StageRunner = (o: StageInput) => Promise<StageResult>;

let stageRunner: StageRunner | null = null;
/** The agent runner registers how a stage runs. */
export function setContinuationRunner(r: StageRunner | null): void {
  stageRunner = r;
}

export interface ContinuationInput {
  runId: string;
  agentId: string | null;
  isStage: boolean;
  manifest: RunManifest | null;
  stoppedReason: string;
  surface: string;
  unmet: string[];
  contentChars: number;
  remainingHint?: string;
}

export interface ContinuationJournal {
  open(id: string, meta: unknown): Promise<unknown>;
  append(id: string, kind: string, payload: unknown): Promise<unknown>;
  close(id: string, status: string, result: unknown): Promise<unknown>;
  listOpen(): Promise<Array<{ id: string }>>;
}

export interface ContinuationEnd {
  status: "done" | "partial" | "suspended";
  receipt: string;
  stages: number;
  unmet: string[];
  /** What the stages landed. */
  landed?: string[];
}

const cj = journalClient("continuation");
export const continuationJournal: ContinuationJournal = {
  open: (id, meta) => cj.open(id, meta, null),
  append: (id, kind, payload) => cj.append(id, kind, payload),
  close: (id, status, result) => cj.close(id, status, result),
  listOpen: async () => (await cj.listOpen()).map((e) => ({ id: e.id })),
};

/** Whether a finished run gets continuation stages. */
export function wantsContinuation(c: ContinuationInput): boolean {
  if (!c.agentId || c.isStage || !c.manifest) return false;
  if (c.stoppedReason !== "max_iterations" && c.stoppedReason !== "budget_exceeded") return false;
  return c.unmet.some((u) => u.startsWith("write") || u.startsWith("save"));
}

export function seedPrompt(c: ContinuationInput, stagesLeft: number): string {
  return [
    "You are CONTINUING a long run that reached its step limit before finishing.",
    `${c.contentChars} characters of content exist so far; build on them, do not start over.`,
    `Still to deliver: ${c.unmet.join(", ")}.`,
    c.remainingHint ?? "",
    `You have ${stagesLeft} continuation stage(s) left — finish the destination now.`,
  ]
    .filter(Boolean)
    .join("\n");
}

/** Runs the stages and closes the journal entry; the caller re-finishes the run with `applyContinuation`. */
export async function continueRun(
  c: ContinuationInput,
  o: { runner?: StageRunner | null; journal?: ContinuationJournal; timeoutMs?: number; grantUsage?: Record<string, number> } = {},
): Promise<ContinuationEnd | null> {
  const runner = o.runner ?? stageRunner;
  if (!runner || !wantsContinuation(c)) return null;
  const j = o.journal ?? continuationJournal;
  const id = `${c.runId}#cont`;
  await j.open(id, { runId: c.runId, agentId: c.agentId });
  await j.append(id, "recorded", { completedStages: 0, unmet: c.unmet, surface: c.surface });
  let budget = STAGING_BUDGET;
  let unmet = [...c.unmet];
  let chars = c.contentChars;
  let stages = 0;
  const usage: Record<string, number> = { ...(o.grantUsage ?? {}) };
  const landed: string[] = [];
  const close = async (status: ContinuationEnd["status"], receipt: string, extra: Record<string, unknown> = {}) => {
    await j.close(id, status, { receipt, stages, unmet, ...extra });
    return { status, receipt, stages, unmet, landed };
  };
  while (stages < CONTINUATION_STAGES) {
    if (budget <= 0) return close("partial", `⚠ partial — ${stages} stage(s), staging budget exhausted`);
    await j.append(id, "stage-start", { stage: stages + 1 });
    const ctl = new AbortController();
    const limit = o.timeoutMs ?? STAGE_TIMEOUT_MS;
    const timer = setTimeout(() => ctl.abort(`(continuation stage timed out after ${limit}ms — cancelled)`), limit);
    let r: StageResult;
    try {
      r = await runner({
        runId: c.runId,
        agentId: c.agentId!,
        seed: seedPrompt({ ...c, unmet, contentChars: chars }, CONTINUATION_STAGES - stages),
        manifest: c.manifest!,
        stage: stages + 1,
        budgetLeft: budget,
        signal: ctl.signal,
        unmet: [...unmet],
        priorGrantUsage: { ...usage },
      });
    } catch (e) {
      stages += 1;
      return close("partial", `⚠ partial — ${stages} stage(s), stage threw`, { error: e instanceof Error ? e.message : String(e) });
    } finally {
      clearTimeout(timer);
    }
    stages += 1;
    budget -= r.spend;
    for (const [k, n] of Object.entries(r.grantUsage ?? {})) usage[k] = n;
    landed.push(...(r.landed ?? []));
    if (r.suspended) return close("suspended", `⏸ paused after ${stages} stage(s) — a stage is awaiting your approval`);
    const progressed = r.producedChars > 0;
    chars += r.producedChars;
    unmet = r.unmet;
    await j.append(id, "stage-end", { stage: stages, stoppedReason: r.stoppedReason, producedChars: r.producedChars, progress: progressed });
    if (!unmet.length) return close("done", `completed after ${stages} continuation stage(s)`);
    if (!progressed) return close("partial", `⚠ partial — ${stages} stage(s), no new progress; stopping to avoid a runaway`);
    if (r.stoppedReason !== "max_iterations" && r.stoppedReason !== "budget_exceeded") return close("partial", `⚠ partial — ${stages} stage(s), destination still incomplete`);
  }
  if (budget <= 0) return close("partial", `⚠ partial — ${stages} stage(s), staging budget exhausted`);
  return close("partial", `⚠ partial — ${stages} stage(s), still incomplete (stage budget exhausted)`);
}

/** The outcome after the stages: their receipt first among the verdicts, and a failure while still unmet. */
export function applyContinuation(o: Outcome, end: ContinuationEnd): Outcome {
  const more = end.landed ?? [];
  const landed = [...o.landed, ...more.filter((l) => !o.landed.includes(l))];
  const next: Outcome = { ...o, verdicts: [end.receipt, ...o.verdicts], landed, receipts: [...o.receipts, ...more.filter((l) => !o.receipts.includes(l))] };
  // the stages delivered what the run stopped short of: its misses are met, and it did not fail for want of a closing answer
  if (end.status === "done") next.receipts = next.receipts.filter((l) => !l.startsWith("— declared but not produced: "));
  if (end.status === "done" && next.status === "failed" && (next.error ?? "").startsWith("agent loop ended without final answer")) {
    next.status = "completed";
    next.error = null;
    if (next.result.startsWith("(stopped: ")) next.result = "";
  }
  if (end.status === "partial" && end.unmet.length) {
    if (next.status !== "partial-irreversible") next.status = "failed" as OutcomeStatus;
    next.error = `continuation ${end.status === "partial" ? "stopped" : end.status} — declared destination not finished`;
  }
  return next;
}

/** At start-up: stages still open were cut short by the program closing. */
export async function closeInterruptedContinuations(j: ContinuationJournal = continuationJournal): Promise<number> {
  const open = await j.listOpen();
  for (const e of open) await j.close(e.id, "interrupted", { reason: "app closed mid-staging" });
  return open.length;
}

