// Approval gates of unattended runs: a run stopped at an irreversible act
// waits, across restarts, for the user to approve or deny it; approving
// performs the act once (the irreversible-act ledger keeps a second one out)
// and resumes the run from its journal. Also the runner's start-up passes and
// the stall check of scheduled fires.

import type { ChatMessage } from "../ai/types";
import { agentGate, agentNotice, resolveGate as closeGateCard } from "../agent/activity";
import type { RunManifest, RunRecord } from "../agent";
import { runApprovedAct, resultText } from "../agent/tools/dispatch";
import type { Suspension } from "../agent/tools/gate";
import type { ActGrant } from "../agent/tools/types";
import { toast, useNotifyPrefs } from "../core/toast";
import { agentById, failInterruptedRuns, recordRun, type Agent, type RunStatus } from "./store";
import { markFired, markRunInterrupted, reconcileStartedRuns, resolveSuspendedFire, useScheduleStore, INTERRUPTED_TEXT } from "./schedules";
import { realRunnerJournal, runNamedAgent, type RunnerJournal, type RunOptions } from "./runner";
import { testSeams } from "../core/testSeams";

const SUMMARY_MAX = 200;
const TOOL_RESULT_MAX = 131_072;
const UNREADABLE_EVENT_ACTS = 1_000_000;
export const STALL_MS = 30 * 60_000;
export const STALLED_TEXT = "stalled — no terminal after 30m";
export const DEFER_TEXT = "Could not read the run journal to resume safely — will retry. The approved action already fired and is protected from a duplicate.";

// ---- telling the user

let askedPermission = false;

let presenceOverride: boolean | null = null;
/** Test mode only: pretends the user is present or away. */
export function setAgentsPresence(present: boolean | null): void {
  presenceOverride = present;
}

/** Whether the user is away from the window (hidden or not focused). */
export const userAway = () => (presenceOverride === null ? typeof document !== "undefined" && (document.hidden || !document.hasFocus()) : !presenceOverride);

/**
 * An OS notification, when the page may show one. The permission is asked
 * once, and only while it is "default": WebKitGTK answers the request
 * "denied" even when it is granted, so the state is read instead.
 */
function osNotification(text: string, title: string): boolean {
  try {
    if (typeof Notification === "undefined") return false;
    if (Notification.permission === "granted") {
      new Notification(title, { body: text.slice(0, SUMMARY_MAX) });
      return true;
    }
    if (Notification.permission === "default" && !askedPermission) {
      askedPermission = true;
      void Notification.requestPermission();
    }
  } catch {
    // fall back to the in-app notice
  }
  return false;
}

/** An OS notification for a user who is away, else the in-app notice. */
export function notifyUser(text: string, title = "Halm"): void {
  if (userAway() && osNotification(text, title)) return;
  toast(text);
}

export type OutcomeChannel = "os" | "card" | "record";

export interface OutcomeNotice {
  agentName: string;
  status: string;
  result: string;
  /** The schedule's notify switch. */
  notify: boolean;
  /** The agent delivers nowhere ("silent" channel). */
  silent: boolean;
  /** The agent's delivery noise ("silent", "badge", …). */
  noise?: string;
}

/**
 * How an outcome reaches the user. Failures always notify; a success is only
 * recorded when the schedule does not notify, the agent is silent or
 * notifications are muted. Muted or "badge" keeps a failure in the window as
 * a card, never an OS notification; otherwise an away user gets one.
 */
export function outcomeChannel(o: { failed: boolean; notify: boolean; silent: boolean; noise?: string; muted: boolean; away: boolean }): OutcomeChannel {
  if (!o.failed && (!o.notify || o.silent || o.noise === "silent" || o.muted)) return "record";
  if (!o.away || o.muted || o.noise === "badge") return "card";
  return "os";
}

/** What a fire reports to the user; the notification service picks the channel. */
export type OutcomeNotifier = (o: OutcomeNotice) => void;
const notifier: OutcomeNotifier = ({ agentName, status, result, notify, silent, noise }) => {
  const failed = status !== "completed" && status !== "completed_with_gaps";
  const channel = outcomeChannel({ failed, notify, silent, noise, muted: useNotifyPrefs.getState().muted, away: userAway() });
  if (channel === "record") return;
  const text = result.slice(0, SUMMARY_MAX) || status;
  if (channel === "os" && osNotification(text, agentName)) return;
  // a failure's card shows through the mute
  toast(text, undefined, { important: failed });
};
export const notifyOutcome: OutcomeNotifier = (o) => notifier(o);

/** An agent run's outcome, told as its schedule's switch and the agent's delivery say. */
export const notifyAgentOutcome = (agent: Agent, run: { status: string; result: string }, notify: boolean) =>
  notifyOutcome({ agentName: agent.name, status: run.status, result: run.result, notify, silent: agent.delivery?.channel === "silent", noise: agent.delivery?.noise });

// ---- open gates

/** What a resumed run needs besides its journal. */
export interface ResumeState {
  prompt: string;
  historyPrompt?: string;
  scheduleId: string | null;
  manifest: RunManifest | null;
  grants: ActGrant[];
  slot: string;
  firedAtMs?: number;
}

interface OpenGate {
  gate: Suspension;
  agentId: string;
  resume: ResumeState;
}

const openGates = new Map<string, OpenGate>();
const resolvedGates = new Set<string>();

const openGateIds = () => [...openGates.keys()];

export function gateSummary(g: Suspension): string {
  const target = String(g.toolInput.to ?? g.toolInput.recipient ?? g.toolInput.path ?? "");
  return `${g.actClass ?? g.kind}: ${g.toolName} → ${target} ($${g.estimatedSpend.toFixed(2)}) — ${g.reason}`;
}

function showCard(open: OpenGate, seams: Partial<RunOptions>): void {
  const g = open.gate;
  agentGate(open.agentId, g.runId, {
    gateId: g.gateId,
    summary: gateSummary(g),
    actClass: g.actClass,
    expiresAt: g.expiresAt,
    onApprove: () => void resolveGate(g.gateId, true, seams),
    onDeny: () => void resolveGate(g.gateId, false, seams),
  });
}

/** Parks a run on its gate: older gates of the same agent and act expire, the journal keeps the gate, the card shows. */
export async function storeGate(g: Suspension, agent: Agent, resume: ResumeState, journal: RunnerJournal = realRunnerJournal, seams: Partial<RunOptions> = {}): Promise<void> {
  for (const [id, open] of [...openGates])
    if (open.agentId === agent.id && open.gate.actClass === g.actClass) await expireGate(id, "superseded by a newer request for the same agent + action", journal);
  const open: OpenGate = { gate: g, agentId: agent.id, resume };
  openGates.set(g.gateId, open);
  if (g.runId)
    await journal
      .suspend(g.runId, { status: "suspended", receipt: `awaiting approval: ${g.reason}`, error: null, gate: g, resume })
      .catch((e) => console.warn("[gates] journal suspend failed (the gate lives until the app closes):", String(e)));
  showCard(open, { journal, ...seams });
  if (userAway()) notifyUser(`Needs your approval: ${gateSummary(g)}`);
}

/** The gate kept in a suspended run's journal receipt. */
function gateOfRecord(r: RunRecord): OpenGate | null {
  const receipt = (r.receipt ?? {}) as { gate?: Suspension; resume?: ResumeState };
  const g = receipt.gate;
  if (!g || typeof g.gateId !== "string" || typeof g.toolName !== "string") return null;
  const meta = (r.meta ?? {}) as { agentId?: string; prompt?: string; historyPrompt?: string; scheduleId?: string | null; manifest?: RunManifest | null };
  const agentId = g.agentId ?? meta.agentId ?? null;
  if (!agentId) return null;
  const resume: ResumeState = receipt.resume ?? { prompt: meta.prompt ?? "", historyPrompt: meta.historyPrompt, scheduleId: meta.scheduleId ?? null, manifest: meta.manifest ?? null, grants: [], slot: g.slot };
  return { gate: { ...g, toolInput: g.toolInput ?? {} }, agentId, resume };
}

/** Brings back the gates of suspended runs (after a restart), showing their cards again; returns how many are open. */
export async function reshowSuspendedGates(journal: RunnerJournal = realRunnerJournal, seams: Partial<RunOptions> = {}): Promise<number> {
  let records: RunRecord[] = [];
  try {
    records = await journal.listSuspended();
  } catch (e) {
    console.warn("[gates] listing suspended runs failed:", String(e));
  }
  for (const r of records) {
    const open = gateOfRecord(r);
    if (!open || resolvedGates.has(open.gate.gateId) || openGates.has(open.gate.gateId)) continue;
    openGates.set(open.gate.gateId, open);
    showCard(open, { journal, ...seams });
  }
  return openGates.size;
}

async function findGate(gateId: string, journal: RunnerJournal): Promise<OpenGate | null> {
  const open = openGates.get(gateId);
  if (open) return open;
  try {
    for (const r of await journal.listSuspended()) {
      const found = gateOfRecord(r);
      if (found?.gate.gateId === gateId) return found;
    }
  } catch {
    // not found
  }
  return null;
}

// ---- the journal of a suspended run

export interface Rehydrated {
  priorTrace: Array<{ name: string; result: string }>;
  priorGrantUsage: Record<string, number>;
}

/**
 * What a run already did, from its "tool_end" events: the successful calls in
 * order, and the acts per class. An approved act counts once per gate; an
 * event that cannot be read counts as a million sends, so that a resumed run
 * with a damaged journal can never send past its cap unasked.
 */
export function rehydrateFromJournal(events: ReadonlyArray<{ kind: string; payload: string }>, gateId?: string): Rehydrated {
  const priorTrace: Rehydrated["priorTrace"] = [];
  const usage: Record<string, number> = {};
  const gatesSeen = new Set<string>();
  const add = (cls: string, n: number) => (usage[cls] = (usage[cls] ?? 0) + n);
  for (const ev of events) {
    if (ev.kind !== "tool_end") continue;
    let p: { name?: unknown; resultHead?: unknown; acts?: unknown; kind?: unknown; actClass?: unknown; gateId?: unknown };
    try {
      p = JSON.parse(ev.payload);
      if (!p || typeof p !== "object") throw new Error("not an object");
    } catch {
      add("send", UNREADABLE_EVENT_ACTS);
      continue;
    }
    if (typeof p.gateId === "string") {
      if (gatesSeen.has(p.gateId)) continue;
      gatesSeen.add(p.gateId);
    }
    const result = typeof p.resultHead === "string" ? p.resultHead : "";
    const ok = !result.startsWith("(");
    if (ok && typeof p.name === "string" && (gateId === undefined || p.gateId !== gateId)) priorTrace.push({ name: p.name, result });
    const acts = typeof p.acts === "number" && Number.isFinite(p.acts) ? p.acts : 0;
    const cls = typeof p.actClass === "string" ? p.actClass : typeof p.kind === "string" ? p.kind : null;
    if (ok && cls && acts > 0) add(cls, acts);
  }
  return { priorTrace, priorGrantUsage: usage };
}

export function alreadyPerformedNote(names: readonly string[]): string {
  const counts = new Map<string, number>();
  for (const n of names) counts.set(n, (counts.get(n) ?? 0) + 1);
  const done = [...counts].map(([n, k]) => `${n} ×${k}`).join(", ") || "nothing";
  return `NOTE: before this approval this run ALREADY performed: ${done}. Do NOT repeat these actions — continue from here to finish the task.`;
}

// ---- resolving

async function finishRunAs(journal: RunnerJournal, open: OpenGate, status: RunStatus, text: string, error?: string): Promise<void> {
  const g = open.gate;
  if (agentById(open.agentId))
    recordRun(open.agentId, { id: g.runId ?? g.gateId, ts: g.createdAt, prompt: open.resume.historyPrompt ?? open.resume.prompt, result: text, durationMs: 0, status, ...(error ? { error } : {}) });
  if (g.runId) await journal.finish(g.runId, { status, stoppedReason: status, receipt: text, error: error ?? null }).catch(() => undefined);
}

/**
 * Approves or denies a gate. Approving runs the act once (the act ledger keeps
 * a second run out) and resumes the run with a note of what it already did.
 */
export async function resolveGate(gateId: string, approve: boolean, seams: Partial<RunOptions> = {}): Promise<string> {
  const journal = seams.journal ?? realRunnerJournal;
  if (resolvedGates.has(gateId)) return `gate ${gateId} already resolved`;
  const open = await findGate(gateId, journal);
  if (!open) return `gate ${gateId} not found (already resolved or expired)`;
  resolvedGates.add(gateId);
  openGates.delete(gateId);
  closeGateCard(gateId, approve ? "approved" : "denied");
  const { gate, resume } = open;
  const summary = gateSummary(gate);

  if (!approve && gate.kind === "spend") {
    const text = `⚠ spend cap reached — ${summary} (denied; budget not extended)`;
    await finishRunAs(journal, open, "spend_cap_reached", text);
    if (resume.scheduleId) resolveSuspendedFire(resume.scheduleId, { firedAtMs: resume.firedAtMs ?? gate.createdAt, error: text, summary: text.slice(0, SUMMARY_MAX) });
    notifyUser(`The run stopped at its budget ceiling: ${summary}.`);
    return text;
  }

  let answer = "(user denied this action)";
  if (approve) {
    const out = await runApprovedAct(gate, {
      runId: gate.runId ?? undefined,
      agentId: gate.agentId,
      context: "autonomous",
      actLedger: seams.actLedger,
      gate: { agentName: agentById(open.agentId)?.name ?? "", grants: resume.grants, scheduleId: resume.scheduleId, suppressSuspension: true },
    } as Parameters<typeof runApprovedAct>[1]);
    answer = typeof out === "string" ? out : resultText(out);
    if (typeof out !== "string" && !answer) answer = "(gate re-suspended on approve — treated as not performed)";
    if (answer.startsWith("(") && gate.staged) console.warn(`[gates] approved act REFUSED ${gate.toolName}: ${answer}`);
    if (gate.runId)
      await journal
        .append(gate.runId, "tool_end", { name: gate.toolName, gateId, resultHead: Array.from(answer).slice(0, 200).join(""), tookMs: 0, acts: answer.startsWith("(") ? 0 : 1, actClass: gate.actClass })
        .catch(() => undefined);
  }
  const performed = approve && !answer.startsWith("(");

  const agent = agentById(open.agentId);
  if (!agent) {
    const text = performed
      ? `Approved action performed (${gate.toolName}), but the agent was deleted before the run could continue.`
      : `Approved action FAILED (${gate.toolName}) and the agent was deleted before the run could continue.`;
    if (gate.runId) await journal.finish(gate.runId, { status: "failed", stoppedReason: "agent_deleted", receipt: text, error: text }).catch(() => undefined);
    return text;
  }

  // the run's own history, read strictly: a resume never goes ahead blind
  let prior: Rehydrated = { priorTrace: [], priorGrantUsage: {} };
  let prompt = resume.prompt;
  let historyPrompt = resume.historyPrompt;
  let manifest = resume.manifest;
  if (gate.runId) {
    const read = await journal.getStrict(gate.runId);
    if (read.kind === "read-error") {
      resolvedGates.delete(gateId);
      openGates.set(gateId, open);
      showCard(open, seams);
      recordRun(agent.id, { id: gate.runId, ts: gate.createdAt, prompt: historyPrompt ?? prompt, result: DEFER_TEXT, durationMs: 0, status: "failed", error: DEFER_TEXT });
      return answer;
    }
    if (read.kind === "ok") {
      const meta = (read.record.meta ?? {}) as { prompt?: string; historyPrompt?: string; manifest?: RunManifest | null };
      prompt = meta.prompt ?? prompt;
      historyPrompt = meta.historyPrompt ?? historyPrompt;
      manifest = meta.manifest ?? manifest;
      prior = rehydrateFromJournal(read.events, gateId);
    }
  }
  const done = [...(performed ? [gate.toolName] : []), ...prior.priorTrace.map((t) => t.name)];
  const resumeMessages: ChatMessage[] = [
    { role: "assistant", content: "", toolCalls: [{ id: `resume-${gateId}`, name: gate.toolName, input: gate.toolInput }] },
    { role: "tool_result", content: answer.slice(0, TOOL_RESULT_MAX), toolCallId: `resume-${gateId}` },
    { role: "user", content: alreadyPerformedNote(done) },
  ];
  const usage = { ...prior.priorGrantUsage };
  const out = await runNamedAgent({
    ...seams,
    agent,
    prompt,
    historyPrompt,
    manifest,
    scheduleId: resume.scheduleId,
    grants: resume.grants,
    slot: resume.slot,
    resumeMessages,
    resumeGate: gate,
    priorGrantUsage: usage,
    priorTrace: [...prior.priorTrace, ...(performed ? [{ name: gate.toolName, result: answer }] : [])],
  });
  if (out.run.status !== "suspended" && out.run.status !== "skipped") {
    const ok = out.run.status === "completed" || out.run.status === "completed_with_gaps" || out.run.status === "partial-irreversible";
    if (resume.scheduleId)
      markFired(resume.scheduleId, { ok, firedAtMs: resume.firedAtMs ?? gate.createdAt, error: ok ? undefined : out.run.error, summary: out.run.result.slice(0, SUMMARY_MAX) });
    const s = resume.scheduleId ? useScheduleStore.getState().schedules.find((x) => x.id === resume.scheduleId) : undefined;
    notifyAgentOutcome(agent, out.run, s?.agent_tools_output_notify_both ?? true);
  }
  return answer;
}

// ---- expiry

/** Expires every open gate past its time; returns how many. */
export async function expireGates(now = Date.now(), journal: RunnerJournal = realRunnerJournal): Promise<number> {
  let n = 0;
  for (const [id, open] of [...openGates])
    if (now >= open.gate.expiresAt) {
      await expireGate(id, "timed out awaiting approval", journal);
      n++;
    }
  return n;
}

async function expireGate(gateId: string, reason: string, journal: RunnerJournal): Promise<void> {
  const open = openGates.get(gateId);
  if (!open) return;
  openGates.delete(gateId);
  resolvedGates.add(gateId);
  closeGateCard(gateId, "denied");
  const { gate, resume } = open;
  const summary = gateSummary(gate);
  const text = `⚠ approval expired: ${summary} — ${reason}`;
  await finishRunAs(journal, open, "expired", text);
  if (resume.scheduleId) resolveSuspendedFire(resume.scheduleId, { firedAtMs: resume.firedAtMs ?? gate.createdAt, error: text, summary: text.slice(0, SUMMARY_MAX) });
  const notice = `The action awaiting your approval expired: ${summary} (${reason}).`;
  agentNotice(gate.runId, notice, open.agentId);
  notifyUser(notice);
}

// ---- start-up passes and the stall check

const num = (v: unknown) => (typeof v === "number" && Number.isFinite(v) ? v : null);

/** The receipt of a run the app's closing cut short: its last round and tool. */
async function interruptedReceipt(journal: RunnerJournal, runId: string): Promise<string> {
  try {
    const got = await journal.get(runId);
    if (!got) return INTERRUPTED_TEXT;
    let round: number | null = null;
    let tool: string | null = null;
    for (const ev of got.events) {
      const p = JSON.parse(ev.payload) as { index?: unknown; name?: unknown };
      if (ev.kind === "round") round = num(p.index);
      if (ev.kind === "tool_end" && typeof p.name === "string") tool = p.name;
    }
    if (round === null) return INTERRUPTED_TEXT;
    return `interrupted at round ${round + 1} — app closed mid-run${tool ? ` — last tool: ${tool}` : ""}`;
  } catch {
    return INTERRUPTED_TEXT;
  }
}

/**
 * At start-up: every agent-run entry a previous session left open is closed
 * "interrupted" (one notice per agent), so are schedule fires left started
 * and history entries left running; then the gates of suspended runs come
 * back and those past their time expire.
 */
export async function runnerStartupPasses(now = Date.now(), journal: RunnerJournal = realRunnerJournal, seams: Partial<RunOptions> = {}): Promise<{ closed: number; gates: number }> {
  let open: RunRecord[] = [];
  try {
    open = await journal.listOpen();
  } catch (e) {
    console.warn("[agents] listing open runs failed:", String(e));
  }
  const perAgent = new Map<string, number>();
  for (const r of open) {
    const receipt = await interruptedReceipt(journal, r.runId);
    await journal.finish(r.runId, { status: "interrupted", stoppedReason: "interrupted", receipt, error: "interrupted (app closed mid-run)" }).catch(() => undefined);
    const agentId = ((r.meta ?? {}) as { agentId?: string | null }).agentId;
    if (agentId) {
      perAgent.set(agentId, (perAgent.get(agentId) ?? 0) + 1);
      const a = agentById(agentId);
      const h = a?.history.find((x) => x.id === r.runId);
      if (a && h) recordRun(agentId, { ...h, status: "interrupted", result: receipt, error: "interrupted (app closed mid-run)" });
    }
  }
  for (const [agentId, n] of perAgent) {
    const name = agentById(agentId)?.name ?? agentId;
    notifyUser(`Agent "${name}": ${n > 1 ? `${n} runs were` : "a run was"} ${INTERRUPTED_TEXT}.`);
  }
  failInterruptedRuns("interrupted (app closed mid-run)", "interrupted", INTERRUPTED_TEXT);
  reconcileStartedRuns(now);
  const gates = await reshowSuspendedGates(journal, seams);
  await expireGates(now, journal);
  return { closed: open.length, gates };
}

/** Fires started at least 30 minutes ago whose run's entry is open and unchanged as long are marked interrupted. */
export async function checkStalledFires(now = Date.now(), journal: RunnerJournal = realRunnerJournal): Promise<number> {
  let n = 0;
  for (const f of useScheduleStore.getState().recentRuns) {
    if (f.status !== "started" || !f.runId || now - f.startedAt < STALL_MS) continue;
    const got = await journal.get(f.runId).catch(() => null);
    if (!got || got.record.status !== "open" || now - got.record.updatedMs < STALL_MS) continue;
    markRunInterrupted(f.id, STALLED_TEXT, now);
    n++;
  }
  return n;
}

export function resetGatesForTests(): void {
  openGates.clear();
  resolvedGates.clear();
  askedPermission = false;
  presenceOverride = null;
}

// Which gates are open, for tests to follow a run through its gates; they take
// it from ./approvals.test-support.
declare global {
  interface HalmTestSeams {
    "agents/approvals": { openGateIds: typeof openGateIds };
  }
}
testSeams("agents/approvals", { openGateIds });
