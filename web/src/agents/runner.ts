// The agent runner: named agents run unattended on the background lane,
// inside their toolbox, grants and budgets; agent-to-agent calls go along a
// bounded chain; an irreversible act no grant covers parks the run on an
// approval gate until the user answers (see approvals.ts).

import { getActiveAdapter, noAdapterReason } from "../ai/active";
import type { ChatMessage, ModelAdapter } from "../ai/types";
import { activityIntake, agentEnd, agentStart } from "../agent/activity";
import {
  declareStanding,
  EffectLedger,
  finishRun,
  forbiddenKinds,
  refinishRun,
  getRun,
  getRunStrict,
  journalClient,
  listOpenRuns,
  listSuspendedRuns,
  openRun,
  registryHost,
  runAgent as runLoop,
  suspendRun,
  useBehaviorSettings,
  validateManifest,
  workspaceResearchDoor,
  type LoopRecords,
  type LoopResult,
  type LoopToolHost,
  type RunManifest,
  type RunMeta,
  type RunReceipt,
  type RunRecord,
  type StrictRun,
} from "../agent";
import { resultText } from "../agent/tools/dispatch";
import type { Suspension } from "../agent/tools/gate";
import type { ActGrant, GateSettings } from "../agent/tools/types";
import { TOOL_RENAMES } from "../agent/tools/families";
import type { ActLedger } from "../agent/tools/ledger";
import { registeredToolNames, toolTablesLoaded } from "../agent/tools/registry";
import { ownMailAddresses } from "../mail";
import {
  appendContext,
  applyContinuation,
  baseOutcome,
  clearContext,
  contextHistory,
  continueRun,
  durableProbe,
  globalSurfaceTitles,
  keepVisualVerdict,
  landedLines,
  ledgerLandingCount,
  livePage,
  logRunEnd,
  receiptText,
  reconcile,
  routeReply,
  thrownOutcome,
  unmetDeliverables,
  untag,
  writtenChars,
  type Outcome,
  type StageResult,
  type StageRunner,
  type ContinuationJournal,
} from "../prompt";
import { landingsOfFailure } from "../agent/loop";
import { memoryIndexBlock } from "../memory";
import { agentById, byNameForRun, knowledgeFor, mintGrants, recordRun, setAgentState, setToolGrants, type Agent, type AgentRunRecord, type RunStatus } from "./store";
import { notifyUser, resetGatesForTests, storeGate } from "./approvals";
import { testSeams } from "../core/testSeams";

// ---- run ids

const KIND_NAMES = ["prompt", "bg-agent", "tool", "action"] as const;
export type RunKind = 0 | 1 | 2 | 3;

export function newRunId(kind: RunKind, random: () => number = Math.random): string {
  let s = String(kind);
  for (let i = 0; i < 15; i++) s += Math.floor(random() * 16).toString(16);
  return s;
}
export const logPrefix = (runId: string) => `[${KIND_NAMES[Number(runId[0]) as RunKind] ?? "bg-agent"}:${runId}]`;

// ---- the chain of agent-to-agent calls

export const MAX_HOPS = 3;
export const MAX_CHAIN_CALLS = 8;
export const DEFAULT_USD_LIMIT = 1;

export interface CallContext {
  stack: string[];
  hopsRemaining: number;
  budget: { remaining: number; usdSpent: number; usdLimit: number };
  forbidKinds?: string[];
  rootRunId?: string | null;
  parentRunId?: string | null;
  parentNodeId?: string | null;
  opPathPrefix?: string | null;
}

export const rootCallContext = (agentId: string, usdLimit = DEFAULT_USD_LIMIT): CallContext => ({
  stack: [agentId],
  hopsRemaining: MAX_HOPS,
  budget: { remaining: MAX_CHAIN_CALLS, usdSpent: 0, usdLimit },
});

/** Why the chain refuses a call to that agent, or null when it may go ahead. */
export function chainRefusal(ctx: CallContext, agent: Agent): string | null {
  if (!agent.callable) return `agent "${agent.name}" is not callable — its owner hasn't exposed it for agent-to-agent calls`;
  if (ctx.stack.includes(agent.id)) return `cycle detected — "${agent.name}" is already in the active call chain`;
  if (ctx.hopsRemaining <= 0) return `hop limit reached (max call depth ${MAX_HOPS})`;
  if (ctx.budget.remaining <= 0) return `call budget exhausted (max ${MAX_CHAIN_CALLS} agent calls per chain)`;
  if (ctx.budget.usdSpent >= ctx.budget.usdLimit)
    return `cost budget exhausted (~$${ctx.budget.usdSpent.toFixed(2)} of $${ctx.budget.usdLimit} per chain) — raise the limit or simplify the task`;
  return null;
}

/** The child's context: one call and one hop taken; the budget object is shared with the chain. */
export function childContext(ctx: CallContext, agentId: string, runId: string): CallContext {
  ctx.budget.remaining -= 1;
  return { ...ctx, stack: [...ctx.stack, agentId], hopsRemaining: ctx.hopsRemaining - 1, rootRunId: ctx.rootRunId ?? runId, parentRunId: runId };
}

// ---- the price table (dollars per million tokens, input / output)

const PRICES: ReadonlyArray<[RegExp, number, number]> = [
  [/opus/, 15, 75],
  [/sonnet/, 3, 15],
  [/haiku/, 0.8, 4],
  [/gpt/, 2.5, 10],
  [/gemini|imagen/, 1.25, 5],
  [/local|ollama|llm-local|qwen|gemma|moonshine/, 0, 0],
];
export function pricesFor(model: string): [number, number] {
  const m = model.toLowerCase();
  const hit = PRICES.find(([re]) => re.test(m));
  return hit ? [hit[1], hit[2]] : [5, 20];
}
export function roundPriceUsd(model: string, promptChars: number, outputChars: number): number {
  const [inP, outP] = pricesFor(model);
  return (Math.ceil(promptChars / 4) * inP + Math.ceil(outputChars / 4) * outP) / 1_000_000;
}

// ---- the unattended prompt

export function userIdentityLine(own: readonly string[] = ownMailAddresses()): string {
  if (!own.length)
    return "No mailbox is connected in this app: if your standing instructions need mail read or sent, say so plainly in your final message and stop — do not ask, do not invent an address.";
  return `You work for the user whose mailbox is ${own.join(", ")}. "me", "my", "email me", "send me" in your standing instructions mean THAT person and THAT address — never ask who to send to.`;
}

export function unattendedSystemPrompt(agent: Agent, own?: readonly string[], memory: string = memoryIndexBlock()): string {
  const lines = [
    memory,
    `You are an automated agent named "${agent.name}" running UNATTENDED.`,
    "Nobody is watching this run: tools that open confirmation overlays would block forever, so do not use them.",
    "This run happens now: a cadence in your instructions is when the scheduler starts you, not something to wait for.",
    "Never ask the user questions or offer options; make reasonable assumptions and state them.",
    userIdentityLine(own),
    "Send mail only with agent_tools_email_send_email_now_headless, passing agent_name; read mail with the inbox search and fetch tools (attachments are handles, read one window per call). \"email X\" means actually deliver it.",
    "Your final message is the result; it is delivered as a notification. Write a document only when your instructions explicitly ask for one (create it with agent_tools_pack_create_headless and grow it one section per call).",
    "Delegate with the callable-agent tools when another agent is better suited.",
  ];
  const c = agent.corpus;
  if (c && c.mode !== "none")
    lines.push(
      `You have a corpus (${c.mode}, ${c.source ?? "bot folder"}, ${c.chunkCount ?? 0} chunks). Query it before answering questions of fact, quote and cite file paths, and say plainly when it has nothing.`,
    );
  for (const k of knowledgeFor(agent.id)) lines.push(`Knowledge file "${k.name}":\n${k.text}`);
  lines.push("Your standing instructions:", agent.instructions);
  return lines.filter((l) => l !== "").join("\n");
}

// ---- refusals and the toolbox

export interface ToolboxCheck {
  tools: string[] | null;
  refusal: string | null;
}

/** Applies the rename table, writes renamed names back, and quarantines a toolbox naming removed tools. */
export function checkToolbox(agent: Agent, known: ReadonlySet<string> = registeredToolNames()): ToolboxCheck {
  if (agent.state === "paused") return { tools: null, refusal: `refused: agent "${agent.name}" is paused (${agent.stateReason ?? "paused"})` };
  if (agent.state === "quarantined")
    return { tools: null, refusal: `refused: agent "${agent.name}" is quarantined — ${agent.stateReason || "toolbox needs attention"}. Edit its toolbox to re-enable.` };
  if (!agent.toolGrants) {
    setAgentState(agent.id, "quarantined", "no toolbox set — pick the tools this agent may use");
    return { tools: null, refusal: `refused: agent "${agent.name}" has no toolbox — quarantined until one is set` };
  }
  const renamed = agent.toolGrants.map((t) => TOOL_RENAMES[t] ?? t);
  if (renamed.some((t, i) => t !== agent.toolGrants![i])) setToolGrants(agent.id, renamed);
  const missing = renamed.filter((t) => !known.has(t));
  if (missing.length) {
    const reason = `toolbox references removed tools: ${missing.join(", ")}`;
    setAgentState(agent.id, "quarantined", reason);
    return { tools: null, refusal: `refused: agent "${agent.name}" is quarantined — ${reason}. Edit its toolbox to re-enable.` };
  }
  return { tools: renamed, refusal: null };
}

// ---- running an agent

export interface RunOptions {
  agent: Agent;
  prompt?: string;
  historyPrompt?: string;
  callContext?: CallContext;
  scheduleId?: string | null;
  /** The schedule's standing manifest, or the one a resumed run was declared with. */
  manifest?: RunManifest | null;
  grants?: ActGrant[];
  slot?: string;
  signal?: AbortSignal;
  firedAtMs?: number;
  /** A sub-run's id, chosen by its caller so that the spawn node names it. */
  runId?: string;
  /** Messages that continue a resumed run (the approved call and its result, and the note). */
  resumeMessages?: ChatMessage[];
  resumeGate?: Suspension;
  /** A continuation stage: it may not send, reply, delete, or write standing consent. */
  isContinuationStage?: boolean;
  /** Acts per class a resumed run already performed (from its journal). */
  priorGrantUsage?: Record<string, number>;
  /** The calls a resumed run already made with success, the approved act among them (from its journal). */
  priorTrace?: ReadonlyArray<{ name: string; result: string }>;
  /** Seams for tests: the model, the tools, the records and the journal. */
  adapter?: ModelAdapter | null;
  host?: LoopToolHost;
  records?: LoopRecords;
  journal?: RunnerJournal;
  declare?: (agent: Agent, prompt: string) => Promise<RunManifest | null>;
  knownTools?: ReadonlySet<string>;
  actLedger?: ActLedger;
  now?: () => number;
  /** Seams for tests: the durable probe and how a continuation stage runs. */
  durableCheck?: (pageId: string) => Promise<"present" | "absent" | "stalled" | "error" | "skipped">;
  stageRunner?: StageRunner | null;
  continuationJournal?: ContinuationJournal;
}

export interface RunOutcome {
  run: AgentRunRecord;
  outcome: Outcome | null;
  loopResult: LoopResult | null;
  usdSpent: number;
  grantUsage: Record<string, number>;
  gate?: Suspension;
}

/** What the runner writes to and reads from the agent-run journal. */
export interface RunnerJournal {
  open(runId: string, meta: RunMeta): Promise<unknown>;
  finish(runId: string, receipt: RunReceipt): Promise<void>;
  /** Finishes an already finished run again (after its continuation stages). */
  refinish?(runId: string, receipt: RunReceipt): Promise<void>;
  suspend(runId: string, receipt: RunReceipt): Promise<void>;
  append(runId: string, kind: string, payload: unknown): Promise<unknown>;
  getStrict(runId: string): Promise<StrictRun>;
  get(runId: string): Promise<{ record: RunRecord; events: Array<{ kind: string; payload: string }> } | null>;
  listOpen(): Promise<RunRecord[]>;
  listSuspended(): Promise<RunRecord[]>;
}

export const realRunnerJournal: RunnerJournal = {
  open: (runId, meta) => openRun(runId, meta),
  finish: finishRun,
  refinish: refinishRun,
  suspend: suspendRun,
  append: (runId, kind, payload) => journalClient("agent-run").append(runId, kind, payload),
  getStrict: getRunStrict,
  get: getRun,
  listOpen: listOpenRuns,
  listSuspended: () => listSuspendedRuns(),
};

const inFlight = new Set<string>();
const STAGE_FORBIDS = ["send", "reply", "delete", "meta", "schedule"];
const ITERATIONS = 20;
const DEFAULT_MAX_RUN_MS = 300_000;
const DEFAULT_MAX_TOOL_CALLS = 30;
const ANSWER_TOKENS = 16_384;

const errorText = (e: unknown) => (e instanceof Error ? e.message : String(e));
/** Journal failures never fail a run: they are logged. */
async function quietly(what: string, f: () => Promise<unknown>): Promise<void> {
  try {
    await f();
  } catch (e) {
    console.warn(`[agents] ${what} failed (the run goes on):`, errorText(e));
  }
}

// ---- the history caches and quiescence

export const chatCacheName = (agentId: string) => `agent_named_${agentId}`;
export const subRunCacheName = (rootRunId: string) => `__a2a_${rootRunId}`;

/** Sub-agent calls still running under each root agent. */
const pendingCalls = new Map<string, Set<Promise<unknown>>>();

function trackCall(rootAgentId: string, p: Promise<unknown>): void {
  const set = pendingCalls.get(rootAgentId) ?? new Set();
  set.add(p);
  pendingCalls.set(rootAgentId, set);
  const drop = () => {
    set.delete(p);
    if (!set.size && pendingCalls.get(rootAgentId) === set) pendingCalls.delete(rootAgentId);
  };
  p.then(drop, drop);
}

/** Waits until every sub-agent call started under that root agent has settled. */
export async function awaitQuiescence(rootAgentId: string): Promise<void> {
  for (;;) {
    const set = pendingCalls.get(rootAgentId);
    if (!set?.size) return;
    await Promise.allSettled([...set]);
  }
}

/** The run's status from its reconciled outcome and how the loop stopped. */
function statusOf(loop: LoopResult, o: Outcome): RunStatus {
  if (loop.stoppedReason === "aborted") return "cancelled";
  if (loop.stoppedReason === "spend_cap_reached") return "spend_cap_reached";
  return o.status === "suspended" ? "failed" : o.status;
}

export async function runNamedAgent(o: RunOptions): Promise<RunOutcome> {
  const now = o.now ?? Date.now;
  const started = now();
  const agent = o.agent;
  const journal = o.journal ?? realRunnerJournal;
  const runId = o.resumeGate?.runId ?? o.runId ?? newRunId(1);
  const ctx = o.callContext ?? rootCallContext(agent.id);
  const topLevel = ctx.stack.length === 1;
  const given = (o.prompt ?? "").trim();
  const prompt = given || agent.instructions;
  const shown = o.historyPrompt ?? prompt;
  const rootRunId = ctx.rootRunId ?? null;
  const relation: RunMeta["relationKind"] = !topLevel && rootRunId ? "continue" : "new";
  const trigger = !topLevel ? "a2a" : o.scheduleId ? "schedule_fire" : "prompt";
  const usage: Record<string, number> = { ...(o.priorGrantUsage ?? {}) };
  const record = (status: RunStatus, result: string, error?: string): AgentRunRecord => {
    const run: AgentRunRecord = { id: runId, ts: started, prompt: shown, result, durationMs: now() - started, status, ...(error ? { error } : {}) };
    if (agentById(agent.id)) recordRun(agent.id, run);
    return run;
  };
  const bare = (run: AgentRunRecord, extra: Partial<RunOutcome> = {}): RunOutcome => ({ run, outcome: null, loopResult: null, usdSpent: ctx.budget.usdSpent, grantUsage: usage, ...extra });
  const baseMeta: RunMeta = { surface: "background", agentId: agent.id, scheduleId: o.scheduleId ?? null, trigger, relationKind: relation, ownerRunId: rootRunId, prompt, historyPrompt: shown };
  const skip = async (text: string) => {
    await quietly("journal of a refused run", async () => {
      await journal.open(runId, baseMeta);
      await journal.finish(runId, { status: "skipped", stoppedReason: "admission", receipt: text, error: null });
    });
    return bare(record("skipped", text));
  };

  // refusals and single flight
  const check = checkToolbox(agent, o.knownTools);
  if (check.refusal) return skip(check.refusal);
  // a continuation stage runs inside its own run's slot
  const holdsSlot = topLevel && !o.isContinuationStage;
  if (holdsSlot && !o.resumeGate && inFlight.has(agent.id)) return skip("skipped: previous run still in flight");

  const adapter = o.adapter === undefined ? getActiveAdapter() : o.adapter;
  if (holdsSlot) inFlight.add(agent.id);
  let suspended = false;
  try {
    record("running", "");
    if (!adapter) {
      const why = noAdapterReason();
      await quietly("journal of a run without a model", async () => {
        await journal.open(runId, baseMeta);
        await journal.finish(runId, { status: "failed", stoppedReason: "no_adapter", receipt: why, error: why });
      });
      return bare(record("failed", why, why));
    }

    // the manifest: the schedule's when it is valid and no prompt is given, else a fresh standing declaration
    let manifest: RunManifest | null = o.manifest && validateManifest(o.manifest).length === 0 && (!given || o.resumeGate || o.isContinuationStage) ? o.manifest : null;
    if (!manifest && !o.resumeGate) {
      try {
        manifest = await (o.declare ?? standingManifest)(agent, given);
      } catch (e) {
        console.warn(`${logPrefix(runId)} standing declaration failed — the run goes on undeclared:`, errorText(e));
      }
    }

    // grants, with what this run already used of them
    const grants = [...(o.grants ?? []), ...(agent.grants ?? mintGrants(agent))].map((g) => ({ ...g, used: usage[g.capability] ?? 0 }));
    const slot = o.slot ?? o.scheduleId ?? runId;
    const gate: GateSettings & Record<string, unknown> = {
      agentName: agent.name,
      grants,
      remainingBudgetUsd: ctx.budget.usdLimit - ctx.budget.usdSpent,
      subRun: !topLevel,
      scheduleId: o.scheduleId ?? null,
      runId,
      agentId: agent.id,
      lane: "headless",
      slot,
      consumed: 0,
      onGrantConsumed: (actClass: string, acts: number) => {
        usage[actClass] = (usage[actClass] ?? 0) + acts;
        for (const g of grants) if (g.capability === actClass) g.used = usage[actClass];
        (gate.consumed as number) += 1;
      },
    };
    const model = adapter.model ?? adapter.name ?? "";

    // the conversation: the agent's own cache in chat mode, the chain's for a sub-run
    const cache = !topLevel && rootRunId ? subRunCacheName(rootRunId) : agent.mode === "chat" ? chatCacheName(agent.id) : null;
    const history = cache && !o.resumeGate ? await contextHistory(cache).catch(() => [] as ChatMessage[]) : [];
    const messages: ChatMessage[] = [...history, { role: "user", content: prompt }];
    const resumeMessages = o.resumeMessages ? [{ role: "user" as const, content: prompt }, ...o.resumeMessages] : undefined;

    if (topLevel) agentStart(shown, agent.id, runId);
    const behaviour = useBehaviorSettings.getState();
    const forbid = [...(ctx.forbidKinds ?? []), ...forbiddenKinds(manifest), ...(o.isContinuationStage ? STAGE_FORBIDS : [])];
    let loop: LoopResult;
    const tablesLoading = toolTablesLoaded();
    if (tablesLoading) await tablesLoading;
    try {
      loop = await runLoop(adapter, messages, {
        system: unattendedSystemPrompt(agent),
        context: "autonomous",
        callContext: ctx,
        invokeAgent: (name: string, input: string) =>
          invokeAgent(name, input, ctx, runId, { adapter: o.adapter, host: o.host, records: o.records, journal: o.journal, declare: o.declare, knownTools: o.knownTools, now: o.now }),
        agentId: agent.id,
        researchRunDoor: topLevel ? workspaceResearchDoor("background") : undefined,
        journal: {
          runId,
          agentId: agent.id,
          scheduleId: o.scheduleId ?? null,
          surface: "background",
          prompt,
          historyPrompt: shown,
          manifest,
          isContinuationStage: !!o.isContinuationStage,
          relation,
          ownerRunId: rootRunId,
          trigger,
          parentRunId: ctx.parentRunId ?? null,
          parentNodeId: ctx.parentNodeId ?? null,
          opPathPrefix: ctx.opPathPrefix ?? null,
        },
        forbidKinds: forbid,
        toolGrants: check.tools!,
        homeFamilies: check.tools!.length > 20 ? agent.appTags : undefined,
        systemAgent: !!agent.system,
        onRoundCost: (p, out) => {
          ctx.budget.usdSpent += roundPriceUsd(model, p, out);
          return { overBudget: ctx.budget.usdSpent >= ctx.budget.usdLimit };
        },
        maxIterations: ITERATIONS,
        deadlineMs: agent.budget?.maxRunMs ?? DEFAULT_MAX_RUN_MS,
        maxToolCalls: agent.budget?.maxToolCalls ?? DEFAULT_MAX_TOOL_CALLS,
        maxTokens: ANSWER_TOKENS,
        gate,
        signal: o.signal,
        resumeMessages,
        verify: { visual: behaviour.visual && behaviour.visualScope !== "fg" },
        onEvent: topLevel ? (activityIntake(runId, { agentId: agent.id }) as (e: unknown) => void) : undefined,
        host: o.host ?? registryHost(),
        records: o.records,
        now: o.now,
      });
    } catch (e) {
      const msg = errorText(e);
      const left = landingsOfFailure(e);
      const thrown = thrownOutcome(msg, landedLines(left.landings, left.exports, livePage));
      const status: RunStatus = thrown.status === "completed_with_gaps" ? "completed_with_gaps" : "failed";
      const receipt = receiptText(thrown);
      logRunEnd(runId, thrown, 0, false);
      await quietly("journal finish", () => journal.finish(runId, { status, stoppedReason: "exception", receipt, error: msg }));
      return bare(record(status, status === "completed_with_gaps" ? receipt : `(failed: ${msg.slice(0, 100)})`, msg), { outcome: thrown });
    }

    if (loop.stoppedReason === "suspended") {
      const g = (loop.gate as { gate?: Suspension } | undefined)?.gate;
      const reason = g?.reason ?? "approval needed";
      if (g) {
        suspended = true;
        await storeGate(g, agent, { prompt, historyPrompt: o.historyPrompt, scheduleId: o.scheduleId ?? null, manifest, grants: o.grants ?? [], slot, firedAtMs: o.firedAtMs }, journal);
      }
      return bare(record("suspended", `suspended — awaiting approval: ${reason}`), { loopResult: loop, gate: g });
    }
    if (loop.stoppedReason === "no_tool_support" && topLevel) {
      const text = `"${agent.name}" needs a tool-capable model. The current Intelligent model (${model}) doesn't support tool calls. Open Settings → AI Models and pick a Zanu/Claude model, or a recent Ollama model (Qwen 2.5, Gemma 3, Llama 3.1+).`;
      notifyUser(text, "Agent skipped — selected model can't call tools");
      await quietly("journal finish", () => journal.finish(runId, { status: "skipped", stoppedReason: "no_tool_support", receipt: text, error: null }));
      return bare(record("skipped", text), { loopResult: loop });
    }

    // the outcome: sub-agent calls settle first, then it is checked against the manifest,
    // a resumed run together with what it did before its gate (else a mail it sent then reads as never sent)
    if (topLevel) await awaitQuiescence(agent.id);
    const base = baseOutcome(loop, { adapterName: adapter.name });
    const checked = o.priorTrace?.length ? { ...loop, trace: [...o.priorTrace.map(priorEntry), ...loop.trace] } : loop;
    let outcome = await reconcile(checked, base, {
      lane: "background",
      manifest,
      originExists: false,
      aimedSurface: "background",
      // the checks over landings and the durable probe belong to the top-level run, not to a sub-run
      analytical: behaviour.analytical && topLevel,
      durableCheck: behaviour.analytical && topLevel ? (o.durableCheck ?? durableProbe) : undefined,
      pageOf: livePage,
      globalTitles: globalSurfaceTitles,
      ledgerLandings: await ledgerLandingCount(runId),
      keepVisual: keepVisualVerdict(runId),
    });
    logRunEnd(runId, outcome, loop.trace.length, false);
    let finished = false;
    const finish = (status: RunStatus, receipt: string, error: string | undefined) =>
      quietly("journal finish", () => {
        const r = { status, stoppedReason: loop.stoppedReason, receipt, error: error ?? null, verification: outcome.verification ?? null };
        const again = finished && journal.refinish;
        finished = true;
        return again ? journal.refinish!(runId, r) : journal.finish(runId, r);
      });
    const errorOf = (st: RunStatus) => (st === "failed" || st === "cancelled" ? (outcome.error ?? loop.abortReason ?? loop.stoppedReason) : undefined);
    // a run that ran out of steps before its declared writes gets continuation stages, then is finished again
    const unmet = manifest ? unmetDeliverables(checked.trace, manifest.deliverables) : [];
    const cont = { runId, agentId: agent.id, isStage: !!o.isContinuationStage, manifest, stoppedReason: loop.stoppedReason, surface: "background", unmet, contentChars: writtenChars(checked.trace) };
    if (topLevel && !o.isContinuationStage && agentById(agent.id)) {
      const first = statusOf(loop, outcome);
      const end = await continueRun(cont, { runner: o.stageRunner, journal: o.continuationJournal, grantUsage: usage }).catch((e: unknown) => {
        console.warn(`${logPrefix(runId)} continuation failed — the run keeps its first outcome:`, errorText(e));
        return null;
      });
      if (end) {
        await finish(first, receiptText(outcome) || loop.text, errorOf(first));
        outcome = applyContinuation(outcome, end);
      }
    }
    const status = statusOf(loop, outcome);
    let result = receiptText(outcome) || loop.text;
    if (status === "completed" && topLevel && !o.isContinuationStage) result += await deliver(agent, untag(outcome.result).body || result, runId, o);
    const error = errorOf(status);
    const run = record(status, result, error);
    await finish(status, result, error);
    // the reply goes through the background door into the agent's cache
    if (cache) {
      const turn = routeReply("background", { kind: "outcome", outcome, answer: loop.text, asked: false });
      if (turn) await quietly("the agent's context cache", () => appendContext(cache, shown, turn.reply));
    }
    return { run, outcome, loopResult: loop, usdSpent: ctx.budget.usdSpent, grantUsage: usage };
  } finally {
    if (topLevel) {
      if (holdsSlot) inFlight.delete(agent.id);
      agentEnd(runId);
      if (!suspended) void clearContext(subRunCacheName(runId)).catch(() => undefined);
    }
  }
}

/** A call read back from the journal as a trace entry (the journal keeps no inputs). */
const priorEntry = (t: { name: string; result: string }, i: number): LoopResult["trace"][number] => ({
  call: { id: `prior-${i}`, name: t.name, input: {} },
  result: t.result,
  tookMs: 0,
  ok: true,
});

/** A fresh standing declaration of the agent (its instructions and the prompt). */
async function standingManifest(agent: Agent, prompt: string): Promise<RunManifest | null> {
  const d = await declareStanding({ id: agent.id, instructions: agent.instructions, grants: agent.toolGrants }, prompt);
  return d.manifest;
}

const localStamp = (t: number) => new Date(t).toLocaleString(undefined, { year: "numeric", month: "2-digit", day: "2-digit", hour: "2-digit", minute: "2-digit" });

/** The delivery line appended to a completed run's result ("" for notify and silent). */
async function deliver(agent: Agent, result: string, runId: string, o: Pick<RunOptions, "now">): Promise<string> {
  const d = agent.delivery;
  if (!d || d.channel === "notify" || d.channel === "silent") return "";
  const { dispatchTool } = await import("../agent/tools/dispatch");
  const rt = { runId, agentId: agent.id };
  if (d.channel === "email") {
    const to = d.emailTo?.length ? d.emailTo : ownMailAddresses().slice(0, 1);
    if (!to.length) return "\n⚠ email exit configured but no recipient (no email account connected) — result kept as receipt only";
    const subject = `[${agent.name}] ${result.split("\n")[0]}`.slice(0, 90);
    const body = `${result}\n\n—\nDelivered by agent "${agent.name}" (run ${runId})`;
    const out = resultText(await dispatchTool("agent_tools_email_send_email_now_headless", { to: to.join(", "), subject, body, agent_name: agent.name }, "autonomous", rt));
    return out.startsWith("(") ? `\n⚠ email exit failed: ${out.slice(0, 120)}` : `\n→ emailed to ${to.join(", ")}`;
  }
  if (d.channel === "doc") {
    const title = d.docTarget?.title?.trim() || `${agent.name} journal`;
    const stamp = localStamp((o.now ?? Date.now)());
    try {
      if (d.docTarget?.mode === "append") {
        const out = resultText(await dispatchTool("agent_tools_doc_append_headless", { title, markdown: `## ${stamp}\n\n${result}` }, "autonomous", rt));
        if (!out.startsWith("(")) return `\n→ appended to doc "${title}"`;
        const made = resultText(await dispatchTool("agent_tools_pack_create_headless", { title, markdown: `## ${stamp}\n\n${result}` }, "autonomous", rt));
        return made.startsWith("(") ? `\n⚠ doc exit failed: ${made.slice(0, 120)}` : `\n→ created doc "${title}"`;
      }
      const name = `${title} — ${stamp}`;
      const made = resultText(await dispatchTool("agent_tools_pack_create_headless", { title: name, markdown: result }, "autonomous", rt));
      return made.startsWith("(") ? `\n⚠ doc exit failed: ${made.slice(0, 120)}` : `\n→ new doc "${name}"`;
    } catch (e) {
      return `\n⚠ doc exit failed: ${errorText(e).slice(0, 120)}`;
    }
  }
  return "";
}

/** How a continuation stage runs: the agent again on the seed, with the run's manifest, inside what is left of the staging budget and of its grants. */
export async function runContinuationStage(
  o: { runId: string; agentId: string; seed: string; manifest: RunManifest; stage: number; budgetLeft: number; signal: AbortSignal; unmet: string[]; priorGrantUsage: Record<string, number> },
  seams: Partial<RunOptions> = {},
): Promise<StageResult> {
  const agent = agentById(o.agentId);
  if (!agent) return { stoppedReason: `(continuation: agent ${o.agentId} no longer exists)`, producedChars: 0, spend: 0, unmet: [...o.unmet] };
  const ctx = rootCallContext(agent.id, Math.max(0, o.budgetLeft));
  const out = await runNamedAgent({ ...seams, agent, prompt: o.seed, callContext: ctx, signal: o.signal, isContinuationStage: true, manifest: o.manifest, priorGrantUsage: o.priorGrantUsage });
  const loop = out.loopResult;
  // only what is still unmet counts: each one met by a write or save of this stage drops out
  const still = loop ? unmetDeliverables(loop.trace, o.unmet.map(deliverableOf)).filter((u) => o.unmet.includes(u)) : [...o.unmet];
  const reason = typeof o.signal.reason === "string" ? o.signal.reason : null;
  return {
    stoppedReason: o.signal.aborted && reason ? reason : (loop?.stoppedReason ?? out.run.status),
    producedChars: loop ? writtenChars(loop.trace) : 0,
    spend: out.usdSpent,
    suspended: out.run.status === "suspended",
    unmet: still,
    grantUsage: out.grantUsage,
    landed: out.outcome?.landed ?? [],
  };
}

/** "kind:target" back into the deliverable it names. */
const deliverableOf = (s: string): RunManifest["deliverables"][number] => {
  const at = s.indexOf(":");
  return (at < 0 ? { kind: s } : { kind: s.slice(0, at), target: s.slice(at + 1) }) as RunManifest["deliverables"][number];
};

// ---- agent-to-agent calls

export const QUICK_CALL_MS = 120_000;
export const STAGE_CALL_MS = 15 * 60_000;
const queues = new Map<string, Promise<unknown>>();

export async function invokeAgent(name: string, prompt: string, ctx: CallContext, parentRunId: string, seams: Partial<RunOptions> = {}, mode: "quick" | "stage" = "quick"): Promise<string> {
  const tool = "agent_tools_agent_call_agent_headless";
  const agent = byNameForRun(name);
  if (!agent) return `(${tool}: no agent named "${name}")`;
  const refusal = chainRefusal(ctx, agent);
  if (refusal) return `(${tool} refused: ${refusal})`;
  const childRunId = newRunId(1);
  const child = childContext(ctx, agent.id, parentRunId);
  // with an effect ledger, the call is a committed spawn node of the parent run
  const ledger = seams.records ? seams.records.effectLedger(parentRunId) : new EffectLedger(parentRunId);
  const node = ledger instanceof EffectLedger || (ledger && typeof (ledger as EffectLedger).spawn === "function") ? await (ledger as EffectLedger).spawn(childRunId) : null;
  if (node) Object.assign(child, { parentNodeId: node.nodeId, opPathPrefix: node.opPathPrefix });
  const limit = mode === "quick" ? QUICK_CALL_MS : STAGE_CALL_MS;
  const ac = new AbortController();
  const go = async () => {
    const timer = setTimeout(() => ac.abort(), limit);
    try {
      const out = await runNamedAgent({ ...seams, agent, prompt, callContext: child, signal: ac.signal, runId: childRunId });
      if (ac.signal.aborted) return `(${tool}: sub-agent "${agent.name}" timed out after ${limit}ms — cancelled)`;
      return out.run.status === "completed" ? out.run.result : `(sub-agent "${agent.name}" ${out.run.status}: ${out.run.error ?? out.run.result})`;
    } finally {
      clearTimeout(timer);
    }
  };
  let answer: Promise<string>;
  if (agent.concurrency !== "single-flight") answer = go();
  else {
    const prior = queues.get(agent.id) ?? Promise.resolve();
    answer = prior.then(go, go);
    queues.set(agent.id, answer);
  }
  trackCall(ctx.stack[0], answer);
  return answer;
}

function resetRunnerForTests(): void {
  inFlight.clear();
  queues.clear();
  pendingCalls.clear();
  resetGatesForTests();
}

// What tests may reset or replace here; they take it from ./runner.test-support.
declare global {
  interface HalmTestSeams {
    "agents/runner": { resetRunnerForTests: typeof resetRunnerForTests };
  }
}
testSeams("agents/runner", { resetRunnerForTests });
