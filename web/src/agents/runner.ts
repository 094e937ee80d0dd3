// The agent runner: named agents run unattended on the background lane,
// inside their toolbox, grants and budgets; agent-to-agent calls go along a
// bounded chain; an irreversible act no grant covers parks the run on an
// approval gate until the user answers.

import { getActiveAdapter, noAdapterReason } from "../ai/active";
import type { ChatMessage, ModelAdapter } from "../ai/types";
import { agentEnd, agentGate, agentStart, resolveGate as closeGateCard, agentNotice } from "../agent/activity";
import { registryHost, runAgent as runLoop, type LoopRecords, type LoopResult, type LoopToolHost } from "../agent/loop";
import { runApprovedAct, resultText } from "../agent/tools/dispatch";
import type { Suspension } from "../agent/tools/gate";
import type { ActGrant, GateSettings } from "../agent/tools/types";
import { TOOL_RENAMES } from "../agent/tools/families";
import type { ActLedger } from "../agent/tools/ledger";
import { registeredToolNames } from "../agent/tools/registry";
import { toast } from "../core/toast";
import { ownMailAddresses } from "../mail";
import {
  agentById,
  byNameForRun,
  knowledgeFor,
  mintGrants,
  recordRun,
  setAgentState,
  setToolGrants,
  useAgentStore,
  type Agent,
  type AgentRunRecord,
  type RunStatus,
} from "./store";
import { markFired } from "./schedules";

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

export function unattendedSystemPrompt(agent: Agent, own?: readonly string[]): string {
  const lines = [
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
  return lines.join("\n");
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

// ---- open gates

const openGates = new Map<string, { gate: Suspension; agentId: string; resume: ResumeState }>();
const resolvedGates = new Set<string>();

interface ResumeState {
  prompt: string;
  historyPrompt?: string;
  scheduleId?: string | null;
  grants: ActGrant[];
  slot: string;
  trace: Array<{ name: string }>;
  firedAtMs?: number;
}

export const openGateIds = () => [...openGates.keys()];
export const openGateFor = (gateId: string) => openGates.get(gateId)?.gate;

// ---- running an agent

export interface RunOptions {
  agent: Agent;
  prompt?: string;
  historyPrompt?: string;
  callContext?: CallContext;
  scheduleId?: string | null;
  grants?: ActGrant[];
  slot?: string;
  signal?: AbortSignal;
  firedAtMs?: number;
  /** Messages that continue a resumed run (the approved call and its result, and the note). */
  resumeMessages?: ChatMessage[];
  resumeRunId?: string;
  /** A continuation stage: it may not send, reply, delete, or write standing consent. */
  isContinuationStage?: boolean;
  /** Seams for tests: the model, the tools and the records. */
  adapter?: ModelAdapter | null;
  host?: LoopToolHost;
  records?: LoopRecords;
  knownTools?: ReadonlySet<string>;
  actLedger?: ActLedger;
  now?: () => number;
}

export interface RunOutcome {
  run: AgentRunRecord;
  loopResult: LoopResult | null;
  usdSpent: number;
  gate?: Suspension;
}

const inFlight = new Set<string>();
const STAGE_FORBIDS = ["send", "reply", "delete", "meta", "schedule"];
const ITERATIONS = 20;
const DEFAULT_MAX_RUN_MS = 300_000;
const DEFAULT_MAX_TOOL_CALLS = 30;
const ANSWER_TOKENS = 16_384;

const STATUS_OF: Partial<Record<string, RunStatus>> = {
  final: "completed",
  spend_cap_reached: "spend_cap_reached",
  budget_exceeded: "spend_cap_reached",
  aborted: "cancelled",
};

export async function runNamedAgent(o: RunOptions): Promise<RunOutcome> {
  const now = o.now ?? Date.now;
  const started = now();
  const agent = o.agent;
  const runId = o.resumeRunId ?? newRunId(1);
  const ctx = o.callContext ?? rootCallContext(agent.id);
  const topLevel = ctx.stack.length === 1;
  const prompt = (o.prompt ?? "").trim() || agent.instructions;
  const shown = o.historyPrompt ?? prompt;
  const record = (status: RunStatus, result: string, error?: string): AgentRunRecord => {
    const run: AgentRunRecord = { id: runId, ts: started, prompt: shown, result, durationMs: now() - started, status, ...(error ? { error } : {}) };
    if (agentById(agent.id)) recordRun(agent.id, run);
    return run;
  };

  const check = checkToolbox(agent, o.knownTools);
  if (check.refusal) return { run: record("skipped", check.refusal), loopResult: null, usdSpent: 0 };
  if (topLevel && !o.resumeRunId && inFlight.has(agent.id)) return { run: record("skipped", "skipped: previous run still in flight"), loopResult: null, usdSpent: 0 };

  const adapter = o.adapter === undefined ? getActiveAdapter() : o.adapter;
  if (topLevel) inFlight.add(agent.id);
  try {
    record("running", "");
    if (!adapter) return { run: record("failed", noAdapterReason(), noAdapterReason()), loopResult: null, usdSpent: 0 };
    const grants = [...(o.grants ?? []), ...(agent.grants ?? mintGrants(agent))];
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
    };
    const model = adapter.model ?? adapter.name ?? "";
    if (topLevel) agentStart(shown, agent.id, runId);
    const messages: ChatMessage[] = [{ role: "user", content: prompt }, ...(o.resumeMessages ?? [])];
    let loop: LoopResult;
    try {
      loop = await runLoop(adapter, messages, {
        system: unattendedSystemPrompt(agent),
        context: "autonomous",
        callContext: ctx,
        invokeAgent: (name: string, input: string) => invokeAgent(name, input, ctx, runId, { adapter: o.adapter, host: o.host, records: o.records, knownTools: o.knownTools, now: o.now }),
        agentId: agent.id,
        toolGrants: check.tools!,
        systemAgent: !!agent.system,
        homeFamilies: check.tools!.length > 20 ? agent.appTags : undefined,
        maxIterations: ITERATIONS,
        deadlineMs: agent.budget?.maxRunMs ?? DEFAULT_MAX_RUN_MS,
        maxToolCalls: agent.budget?.maxToolCalls ?? DEFAULT_MAX_TOOL_CALLS,
        maxTokens: ANSWER_TOKENS,
        gate,
        forbidKinds: [...(ctx.forbidKinds ?? []), ...(o.isContinuationStage ? STAGE_FORBIDS : [])],
        signal: o.signal,
        journal: { runId, agentId: agent.id, scheduleId: o.scheduleId ?? null, surface: "background", prompt, historyPrompt: shown, trigger: o.scheduleId ? "schedule_fire" : topLevel ? "prompt" : "a2a" },
        onRoundCost: (p, out) => {
          ctx.budget.usdSpent += roundPriceUsd(model, p, out);
          return { overBudget: ctx.budget.usdSpent >= ctx.budget.usdLimit };
        },
        host: o.host ?? registryHost(),
        records: o.records,
        now: o.now,
      });
    } catch (e) {
      const msg = e instanceof Error ? e.message : String(e);
      return { run: record("failed", `(failed: ${msg.slice(0, 100)})`, msg), loopResult: null, usdSpent: ctx.budget.usdSpent };
    }
    if (loop.stoppedReason === "suspended") {
      const g = (loop.gate as { gate?: Suspension } | undefined)?.gate;
      if (g) storeGate(g, agent, { prompt, historyPrompt: o.historyPrompt, scheduleId: o.scheduleId, grants: o.grants ?? [], slot, trace: loop.trace.filter((t) => t.ok).map((t) => ({ name: t.call.name })), firedAtMs: o.firedAtMs });
      return { run: record("suspended", `suspended — awaiting approval: ${g?.reason ?? "approval needed"}`), loopResult: loop, usdSpent: ctx.budget.usdSpent, gate: g };
    }
    if (loop.stoppedReason === "no_tool_support" && topLevel) {
      toast(`Agent skipped — selected model can't call tools`);
      return { run: record("skipped", `"${agent.name}" needs a tool-capable model. The current Intelligent model (${model}) doesn't support tool calls.`), loopResult: loop, usdSpent: ctx.budget.usdSpent };
    }
    const status = STATUS_OF[loop.stoppedReason] ?? (loop.text ? "completed_with_gaps" : "failed");
    let result = loop.text;
    if (status === "completed" && topLevel) result += await deliver(agent, loop.text, runId);
    return { run: record(status, result, status === "failed" ? loop.abortReason ?? loop.stoppedReason : undefined), loopResult: loop, usdSpent: ctx.budget.usdSpent };
  } finally {
    if (topLevel) {
      inFlight.delete(agent.id);
      agentEnd(runId);
    }
  }
}

/** The delivery line appended to a completed run's result ("" for notify and silent). */
async function deliver(agent: Agent, result: string, runId: string): Promise<string> {
  const d = agent.delivery;
  if (!d || d.channel === "notify" || d.channel === "silent") return "";
  if (d.channel === "email") {
    const to = d.emailTo?.length ? d.emailTo : ownMailAddresses().slice(0, 1);
    if (!to.length) return "\n⚠ email exit configured but no recipient (no email account connected) — result kept as receipt only";
    const subject = `[${agent.name}] ${result.split("\n")[0]}`.slice(0, 90);
    const body = `${result}\n\n—\nDelivered by agent "${agent.name}" (run ${runId})`;
    const { dispatchTool } = await import("../agent/tools/dispatch");
    const out = resultText(await dispatchTool("agent_tools_email_send_email_now_headless", { to: to.join(", "), subject, body, agent_name: agent.name }, "autonomous", { runId, agentId: agent.id }));
    return out.startsWith("(") ? `\n⚠ email exit failed: ${out.slice(0, 120)}` : `\n→ emailed to ${to.join(", ")}`;
  }
  return "";
}

/** How a continuation stage runs: the agent again on the seed, inside what is left of the staging budget. */
export async function runContinuationStage(o: { runId: string; agentId: string; seed: string; stage: number; budgetLeft: number; signal: AbortSignal }, seams: Partial<RunOptions> = {}) {
  const agent = agentById(o.agentId);
  if (!agent) return { stoppedReason: "exception", producedChars: 0, spend: 0, unmet: [`agent ${o.agentId} no longer exists`] };
  const ctx = rootCallContext(agent.id, Math.max(0, o.budgetLeft));
  const out = await runNamedAgent({ ...seams, agent, prompt: o.seed, callContext: ctx, signal: o.signal, isContinuationStage: true });
  return {
    stoppedReason: out.loopResult?.stoppedReason ?? out.run.status,
    producedChars: out.run.result.length,
    spend: out.usdSpent,
    suspended: out.run.status === "suspended",
    unmet: [] as string[],
  };
}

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
  const child = childContext(ctx, agent.id, parentRunId);
  const limit = mode === "quick" ? QUICK_CALL_MS : STAGE_CALL_MS;
  const ac = new AbortController();
  const go = async () => {
    const timer = setTimeout(() => ac.abort(), limit);
    try {
      const out = await runNamedAgent({ ...seams, agent, prompt, callContext: child, signal: ac.signal });
      if (ac.signal.aborted) return `(${tool}: sub-agent "${agent.name}" timed out after ${limit}ms — cancelled)`;
      return out.run.status === "completed" ? out.run.result : `(sub-agent "${agent.name}" ${out.run.status}: ${out.run.error ?? out.run.result})`;
    } finally {
      clearTimeout(timer);
    }
  };
  if (agent.concurrency !== "single-flight") return go();
  const prior = queues.get(agent.id) ?? Promise.resolve();
  const next = prior.then(go, go);
  queues.set(agent.id, next);
  return next;
}

// ---- gates

function storeGate(g: Suspension, agent: Agent, resume: ResumeState): void {
  for (const [id, open] of openGates)
    if (open.agentId === agent.id && open.gate.actClass === g.actClass) expireGate(id, "superseded by a newer request for the same agent + action");
  openGates.set(g.gateId, { gate: g, agentId: agent.id, resume });
  const target = String(g.toolInput.to ?? g.toolInput.recipient ?? g.toolInput.path ?? "");
  const summary = `${g.actClass ?? g.kind}: ${g.toolName} → ${target} ($${g.estimatedSpend.toFixed(2)}) — ${g.reason}`;
  agentGate(agent.id, g.runId, { gateId: g.gateId, summary, actClass: g.actClass, expiresAt: g.expiresAt, onApprove: () => void resolveGate(g.gateId, true), onDeny: () => void resolveGate(g.gateId, false) });
  notifyUser(`Needs your approval: ${summary}`);
}

let askedPermission = false;

/**
 * An OS notification for a user who is away, else the in-app notice. The
 * permission is asked once, and only while it is "default": WebKitGTK answers
 * the request "denied" even when it is granted, so the state is read instead.
 */
export function notifyUser(text: string, title = "Halm"): void {
  const away = typeof document !== "undefined" && (document.hidden || !document.hasFocus());
  try {
    if (away && typeof Notification !== "undefined") {
      if (Notification.permission === "granted") {
        new Notification(title, { body: text.slice(0, 200) });
        return;
      }
      if (Notification.permission === "default" && !askedPermission) {
        askedPermission = true;
        void Notification.requestPermission();
      }
    }
  } catch {
    // fall back to the in-app notice
  }
  toast(text);
}

/**
 * Approves or denies a gate. Approving runs the act once (the act ledger keeps
 * a second run out) and resumes the run with a note of what it already did.
 */
export async function resolveGate(gateId: string, approve: boolean, seams: Partial<RunOptions> = {}): Promise<string> {
  if (resolvedGates.has(gateId)) return `gate ${gateId} already resolved`;
  const open = openGates.get(gateId);
  if (!open) return `gate ${gateId} not found (already resolved or expired)`;
  resolvedGates.add(gateId);
  openGates.delete(gateId);
  closeGateCard(gateId, approve ? "approved" : "denied");
  const { gate, resume } = open;
  const agent = agentById(open.agentId);
  if (!approve && gate.kind === "spend") {
    const text = `⚠ spend cap reached — ${gate.reason} (denied; budget not extended)`;
    if (agent) recordRun(agent.id, { id: gate.runId ?? gateId, ts: gate.createdAt, prompt: resume.historyPrompt ?? resume.prompt, result: text, durationMs: 0, status: "spend_cap_reached" });
    toast(`The run stopped at its budget ceiling: ${gate.reason}.`);
    return text;
  }
  const answer = approve ? resultText(await runApprovedAct(gate, { runId: gate.runId ?? undefined, agentId: gate.agentId, context: "autonomous", actLedger: seams.actLedger })) : "(user denied this action)";
  const performed = approve && !answer.startsWith("(");
  if (!agent) {
    const text = performed
      ? `Approved action performed (${gate.toolName}), but the agent was deleted before the run could continue.`
      : `Approved action FAILED (${gate.toolName}) and the agent was deleted before the run could continue.`;
    return text;
  }
  const done = [...resume.trace.map((t) => t.name), ...(performed ? [gate.toolName] : [])];
  const counts = new Map<string, number>();
  for (const n of done) counts.set(n, (counts.get(n) ?? 0) + 1);
  const note = `NOTE: before this approval this run ALREADY performed: ${[...counts].map(([n, k]) => `${n} ×${k}`).join(", ") || "nothing"}. Do NOT repeat these actions — continue from here to finish the task.`;
  const resumeMessages: ChatMessage[] = [
    { role: "assistant", content: "", toolCalls: [{ id: `resume-${gateId}`, name: gate.toolName, input: gate.toolInput }] },
    { role: "tool_result", content: answer.slice(0, 131_072), toolCallId: `resume-${gateId}` },
    { role: "user", content: note },
  ];
  const out = await runNamedAgent({
    ...seams,
    agent,
    prompt: resume.prompt,
    historyPrompt: resume.historyPrompt,
    scheduleId: resume.scheduleId,
    grants: resume.grants,
    slot: resume.slot,
    resumeMessages,
    resumeRunId: gate.runId ?? undefined,
  });
  if (resume.scheduleId && out.run.status !== "suspended" && out.run.status !== "skipped")
    markFired(resume.scheduleId, { ok: out.run.status === "completed", firedAtMs: resume.firedAtMs ?? gate.createdAt, error: out.run.error, summary: out.run.result.slice(0, 200) });
  return answer;
}

/** Expires every open gate past its time; returns how many. */
export function expireGates(now = Date.now()): number {
  let n = 0;
  for (const [id, open] of [...openGates]) if (now >= open.gate.expiresAt) (expireGate(id, "timed out awaiting approval"), n++);
  return n;
}

function expireGate(gateId: string, reason: string): void {
  const open = openGates.get(gateId);
  if (!open) return;
  openGates.delete(gateId);
  resolvedGates.add(gateId);
  const { gate, resume } = open;
  const text = `⚠ approval expired: ${gate.reason} — ${reason}`;
  if (agentById(open.agentId))
    recordRun(open.agentId, { id: gate.runId ?? gateId, ts: gate.createdAt, prompt: resume.historyPrompt ?? resume.prompt, result: text, durationMs: 0, status: "expired" });
  if (resume.scheduleId) markFired(resume.scheduleId, { ok: false, firedAtMs: resume.firedAtMs ?? gate.createdAt, error: text, summary: text.slice(0, 200) });
  agentNotice(gate.runId, `The action awaiting your approval expired: ${gate.reason} (${reason}).`, open.agentId);
}

export function resetRunnerForTests(): void {
  inFlight.clear();
  openGates.clear();
  resolvedGates.clear();
  queues.clear();
  useAgentStore.getState();
}
