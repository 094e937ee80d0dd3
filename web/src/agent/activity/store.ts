// The agent activity centre: what runs are doing (the user's line, streamed
// text, tool calls, rounds, notifications, layouts, approval gates), the
// consent request being asked and the answers given. Runs post into it; the
// centre, its pop-out and the chips read it.

import { create } from "zustand";
import { localGet, localSet } from "../../core/storage/local";
import { KEYS } from "../../core/storage/registry";
import { STOPPED_BEFORE_ANSWER, type ConsentRequest } from "../tools/consent";
import { testSeams } from "../../core/testSeams";

export const HISTORY_CAP = 50;
export const PROGRESS_BYTES = 512;
export const PROGRESS_MS = 250;
export const CANCELLED_BY_USER = "(user cancelled this tool call)";
export const RUN_ENDED = "(the run ended before you answered — nothing was changed)";

/** "mcp-" + time in base 36 + "-" + 5 random characters. */
export function activityId(now = Date.now()): string {
  return `mcp-${now.toString(36)}-${Math.random().toString(36).slice(2, 7).padEnd(5, "0")}`;
}

export interface PendingRequest {
  id: string;
  runId: string | null;
  tool: ConsentRequest["tool"];
  args: Record<string, unknown>;
  /** Why the last edit was refused (shown on the card). */
  editError?: string | null;
}

export interface HistoryEntry {
  id: string;
  toolName: string;
  toolDescription: string;
  args: Record<string, unknown>;
  result: string;
  ok: boolean;
  startedAt: number;
  finishedAt: number;
}

interface EventBase {
  id: string;
  ts: number;
  agentId: string | null;
  runId: string | null;
}
export type AgentEvent = EventBase &
  (
    | { kind: "user"; text: string }
    | { kind: "text"; text: string }
    | { kind: "tool"; name: string; args: unknown; isMcp: boolean; callId?: string; result?: string; tookMs?: number; ok?: boolean }
    | { kind: "iteration"; index: number; max: number; retry?: { attempt: number; reason: string } }
    | { kind: "layout"; payload: unknown }
    | {
        kind: "agent_tools_output_notify_both";
        title: string;
        body: string;
        preview?: string;
        navSurface?: string | null;
        agentName: string;
        color: string;
        glyph: string;
      }
    | {
        kind: "gate";
        gateId: string;
        summary: string;
        actClass: string | null;
        expiresAt: number;
        onApprove?: () => void;
        onDeny?: () => void;
        resolved?: "approved" | "denied" | null;
      }
    | { kind: "notice"; text: string }
  );

type Distribute<T> = T extends unknown ? Omit<T, keyof EventBase> : never;
export type AgentEventBody = Distribute<AgentEvent>;

export interface Session {
  agentId: string | null;
  startedAt: number;
}

export interface ActivityState {
  pending: PendingRequest | null;
  dispatching: string | null;
  history: HistoryEntry[];
  isOpen: boolean;
  expanded: boolean;
  dismissed: boolean;
  isPoppedOut: boolean;
  silentMode: boolean;
  agentEvents: AgentEvent[];
  sessions: Record<string, Session>;
  currentAgentId: string | null;
  agentRunning: boolean;
  toolArgProgress: { name: string; bytes: number; at: number; runId: string | null } | null;
  roundInFlight: { since: number; runId: string | null } | null;
  agentConversation: { role: "user" | "assistant"; content: string }[];
}

const readFlag = (key: string, fallback: boolean) => {
  const v = localGet(key);
  return v === "true" ? true : v === "false" ? false : fallback;
};

export function initialActivityState(): ActivityState {
  return {
    pending: null,
    dispatching: null,
    history: [],
    isOpen: false,
    expanded: readFlag(KEYS.activityExpanded, false),
    dismissed: false,
    isPoppedOut: false,
    silentMode: readFlag(KEYS.activitySilent, true),
    agentEvents: [],
    sessions: {},
    currentAgentId: null,
    agentRunning: false,
    toolArgProgress: null,
    roundInFlight: null,
    agentConversation: [],
  };
}

export const useAgentActivityCenter = create<ActivityState>(() => initialActivityState());

const set = (patch: Partial<ActivityState> | ((s: ActivityState) => Partial<ActivityState>)) => useAgentActivityCenter.setState(patch);
const get = () => useAgentActivityCenter.getState();

// ---- consent requests (their callbacks stay out of the state, which is mirrored)

interface Waiting {
  pending: PendingRequest;
  req: ConsentRequest;
  resolve: (result: string) => void;
  startedAt: number;
}
const waiting: Waiting[] = [];

const sameArgs = (a: unknown, b: unknown) => JSON.stringify(a) === JSON.stringify(b);

/** A result counts as ok unless it is a refusal or carries an MCP error flag. */
export const historyOk = (result: string) => !result.startsWith("(") && !result.includes('"isError":true');

function showHead(): void {
  set({ pending: waiting[0]?.pending ?? null });
}

function settle(w: Waiting, result: string, record: boolean): void {
  const i = waiting.indexOf(w);
  if (i >= 0) waiting.splice(i, 1);
  if (record) {
    const entry: HistoryEntry = {
      id: w.pending.id,
      toolName: w.pending.tool.name,
      toolDescription: w.pending.tool.description,
      args: w.pending.args,
      result,
      ok: historyOk(result),
      startedAt: w.startedAt,
      finishedAt: Date.now(),
    };
    set((s) => ({ history: [entry, ...s.history].slice(0, HISTORY_CAP) }));
  }
  if (get().dispatching === w.pending.id) set({ dispatching: null });
  showHead();
  w.resolve(result);
}

/** Places a consent request; answers the tool's result, or why nothing ran. */
export function requestConfirm(req: ConsentRequest): Promise<string> {
  return new Promise<string>((resolve) => {
    const pending: PendingRequest = { id: activityId(), runId: req.runId, tool: req.tool, args: req.args, editError: null };
    const w: Waiting = { pending, req, resolve, startedAt: Date.now() };
    if (req.signal?.aborted) return resolve(STOPPED_BEFORE_ANSWER);
    req.signal?.addEventListener(
      "abort",
      () => {
        if (waiting.includes(w) && get().dispatching !== pending.id) settle(w, STOPPED_BEFORE_ANSWER, false);
      },
      { once: true },
    );
    waiting.push(w);
    set({ isOpen: true, expanded: true, dismissed: false });
    showHead();
  });
}

/**
 * Runs the pending request with the arguments shown on its card. Arguments
 * other than those shown are taken as an edit: re-validated and re-aimed,
 * and shown for approval again instead of being run.
 */
export async function submitPending(id: string, finalArgs: Record<string, unknown>): Promise<void> {
  const w = waiting[0];
  if (!w || w.pending.id !== id || get().dispatching) return;
  if (!sameArgs(finalArgs, w.pending.args)) {
    await updatePendingArgs(finalArgs);
    return;
  }
  set({ dispatching: id });
  let result: string;
  try {
    result = await w.req.dispatch(w.pending.args);
  } catch (e) {
    result = `(tool error: ${e instanceof Error ? e.message : String(e)})`;
  }
  settle(w, result, true);
}

export function cancelPending(id?: string): void {
  const w = waiting[0];
  if (!w || (id !== undefined && w.pending.id !== id) || get().dispatching === w.pending.id) return;
  settle(w, CANCELLED_BY_USER, true);
}

/** An edit of the pending arguments: re-validated and re-aimed before it can be approved. */
export async function updatePendingArgs(args: Record<string, unknown>): Promise<boolean> {
  const w = waiting[0];
  if (!w || get().dispatching) return false;
  const got = await w.req.restage(args);
  if (waiting[0] !== w) return false;
  if ("refused" in got) {
    w.pending = { ...w.pending, editError: got.refused };
    showHead();
    return false;
  }
  w.pending = { ...w.pending, args: got.args, tool: { ...w.pending.tool, description: got.description }, editError: null };
  showHead();
  return true;
}

/** A run ended: its waiting requests answer that nothing was changed (one being dispatched is left alone). */
export function expirePendingForRun(runId: string): void {
  for (const w of [...waiting]) {
    if (w.pending.runId === runId && get().dispatching !== w.pending.id) settle(w, RUN_ENDED, false);
  }
}

// ---- events

function push(agentId: string | null, runId: string | null, body: AgentEventBody): AgentEvent {
  const ev = { id: activityId(), ts: Date.now(), agentId, runId, ...body } as AgentEvent;
  set((s) => ({ agentEvents: [...s.agentEvents, ev] }));
  return ev;
}

function sessionsPatch(sessions: Record<string, Session>): Partial<ActivityState> {
  let newest: Session | null = null;
  for (const s of Object.values(sessions)) if (!newest || s.startedAt >= newest.startedAt) newest = s;
  return { sessions, agentRunning: Object.keys(sessions).length > 0, currentAgentId: newest?.agentId ?? get().currentAgentId };
}

export function agentStart(prompt: string, agentId: string | null, runId: string): string {
  const last = get().agentEvents.at(-1);
  if (!(last && last.kind === "user" && last.text === prompt && last.agentId === agentId)) push(agentId, runId, { kind: "user", text: prompt });
  set((s) => sessionsPatch({ ...s.sessions, [runId]: { agentId, startedAt: Date.now() } }));
  // Out of quiet mode the centre shows itself when a run starts.
  if (!get().silentMode) set({ isOpen: true, dismissed: false });
  return runId;
}

const SENSITIVE_WORDS = /\b(password|passwd|secret|token|api[ _-]?key|bearer)\b/i;
const OPAQUE_RUN = /[A-Za-z0-9_-]{40,}/;

/** Whether a prompt looks like it carries a secret (it is then not logged). */
export const looksSensitive = (text: string) => SENSITIVE_WORDS.test(text) || OPAQUE_RUN.test(text);

export function logPromptSubmit(text: string, agentId: string | null = null): void {
  if (!text.trim() || looksSensitive(text)) return;
  push(agentId, null, { kind: "user", text });
}

export function agentTextDelta(runId: string | null, delta: string, agentId: string | null = sessionAgent(runId)): void {
  if (!delta) return;
  const events = get().agentEvents;
  const last = events.at(-1);
  if (last && last.kind === "text" && last.runId === runId && last.agentId === agentId) {
    const merged = { ...last, text: last.text + delta };
    set({ agentEvents: [...events.slice(0, -1), merged] });
    return;
  }
  push(agentId, runId, { kind: "text", text: delta });
}

function sessionAgent(runId: string | null): string | null {
  return (runId && get().sessions[runId]?.agentId) || null;
}

/** Streamed argument size of the tool being written; an update of the same tool is taken at 512 more bytes or after 250 ms. */
export function agentToolArgProgress(runId: string | null, name: string, bytes: number, now = Date.now()): void {
  const prev = get().toolArgProgress;
  if (prev && prev.name === name && prev.runId === runId && bytes - prev.bytes < PROGRESS_BYTES && now - prev.at < PROGRESS_MS) return;
  set({ toolArgProgress: { name, bytes, at: now, runId } });
}

export function agentToolStart(runId: string | null, call: { id?: string; name: string; input?: unknown }, agentId: string | null = sessionAgent(runId)): void {
  set({ toolArgProgress: null });
  push(agentId, runId, { kind: "tool", name: call.name, args: call.input ?? {}, isMcp: call.name.includes("__"), callId: call.id });
}

export interface ToolEndEntry {
  id?: string;
  callId?: string;
  name: string;
  input?: unknown;
  result?: unknown;
  ok?: boolean;
  tookMs?: number;
}

export function agentToolEnd(runId: string | null, entry: ToolEndEntry, agentId: string | null = sessionAgent(runId)): void {
  const result = typeof entry.result === "string" ? entry.result : entry.result === undefined ? "" : JSON.stringify(entry.result);
  const ok = entry.ok ?? historyOk(result);
  const callId = entry.callId ?? entry.id;
  const events = get().agentEvents;
  let at = -1;
  for (let i = events.length - 1; i >= 0; i--) {
    const e = events[i]!;
    if (e.kind === "tool" && e.runId === runId && e.result === undefined && (callId ? e.callId === callId : e.name === entry.name)) {
      at = i;
      break;
    }
  }
  if (at < 0) {
    push(agentId, runId, { kind: "tool", name: entry.name, args: entry.input ?? {}, isMcp: entry.name.includes("__"), callId, result, tookMs: entry.tookMs, ok });
    return;
  }
  const updated = { ...events[at]!, result, tookMs: entry.tookMs, ok } as AgentEvent;
  set({ agentEvents: [...events.slice(0, at), updated, ...events.slice(at + 1)] });
}

export function agentIteration(runId: string | null, index: number, max: number, agentId: string | null = sessionAgent(runId)): void {
  push(agentId, runId, { kind: "iteration", index, max });
}

/** A round is retried: the run's events after its last iteration marker are dropped and a new marker added. */
export function agentRoundRetry(runId: string | null, r: { index: number; maxIterations: number; attempt: number; reason: string }, agentId: string | null = sessionAgent(runId)): void {
  const events = get().agentEvents;
  let marker = -1;
  for (let i = events.length - 1; i >= 0; i--) {
    const e = events[i]!;
    if (e.runId === runId && e.kind === "iteration") {
      marker = i;
      break;
    }
  }
  const kept = marker < 0 ? events : events.filter((e, i) => i <= marker || e.runId !== runId);
  set({ agentEvents: kept, toolArgProgress: null });
  push(agentId, runId, { kind: "iteration", index: r.index, max: r.maxIterations, retry: { attempt: r.attempt, reason: Array.from(r.reason).slice(0, 200).join("") } });
}

export function agentNotice(runId: string | null, text: string, agentId: string | null = sessionAgent(runId)): void {
  push(agentId, runId, { kind: "notice", text });
}

export function modelCallOpened(runId: string | null): void {
  set({ roundInFlight: { since: Date.now(), runId } });
}

export function modelCallSettled(runId: string | null): void {
  // Called on every streamed piece: only a change of state notifies the views.
  if (get().roundInFlight?.runId === runId) set({ roundInFlight: null });
}

export function agentEnd(runId: string): void {
  const { [runId]: _gone, ...rest } = get().sessions;
  void _gone;
  const progress = get().toolArgProgress;
  set({ ...sessionsPatch(rest), ...(progress?.runId === runId ? { toolArgProgress: null } : {}), ...(get().roundInFlight?.runId === runId ? { roundInFlight: null } : {}) });
  expirePendingForRun(runId);
}

export function purgeAgent(agentId: string): void {
  const sessions = Object.fromEntries(Object.entries(get().sessions).filter(([, s]) => s.agentId !== agentId));
  set((s) => ({ ...sessionsPatch(sessions), agentEvents: s.agentEvents.filter((e) => e.agentId !== agentId) }));
}

export function agentLayout(agentId: string | null, runId: string | null, payload: unknown): void {
  push(agentId, runId, { kind: "layout", payload });
}

export function agentNotify(
  agentId: string | null,
  runId: string | null,
  n: { title: string; body: string; preview?: string; navSurface?: string | null; agentName: string; color: string; glyph: string },
): void {
  push(agentId, runId, { kind: "agent_tools_output_notify_both", ...n });
  if (!get().silentMode) set({ isOpen: true, dismissed: false });
}

export function agentGate(
  agentId: string | null,
  runId: string | null,
  g: { gateId: string; summary: string; actClass: string | null; expiresAt: number; onApprove?: () => void; onDeny?: () => void },
): void {
  push(agentId, runId, { kind: "gate", ...g, resolved: null });
  set({ isOpen: true, expanded: true, dismissed: false });
}

export function resolveGate(gateId: string, how: "approved" | "denied"): void {
  set((s) => ({ agentEvents: s.agentEvents.map((e) => (e.kind === "gate" && e.gateId === gateId ? { ...e, resolved: how } : e)) }));
}

/** Removes an event; a layout takes its agent's text after it along, up to that agent's next "user" event. */
export function removeEvent(id: string): void {
  set((s) => ({ agentEvents: dropWithText(s.agentEvents, (e) => e.id === id) }));
}

function dropWithText(events: AgentEvent[], pick: (e: AgentEvent) => boolean): AgentEvent[] {
  const drop = new Set<number>();
  events.forEach((e, i) => {
    if (!pick(e)) return;
    drop.add(i);
    if (e.kind !== "layout" && e.kind !== "agent_tools_output_notify_both") return;
    for (let j = i + 1; j < events.length; j++) {
      const f = events[j]!;
      if (f.agentId !== e.agentId) continue;
      if (f.kind === "user") break;
      if (f.kind === "text") drop.add(j);
    }
  });
  return events.filter((_, i) => !drop.has(i));
}

export const setOpen = (isOpen: boolean) => set({ isOpen, ...(isOpen ? { dismissed: false } : {}) });
export function setExpanded(expanded: boolean): void {
  localSet(KEYS.activityExpanded, expanded ? "true" : "false");
  set({ expanded });
}
export const dismiss = () => set({ dismissed: true, isOpen: false });
export function setSilentMode(silentMode: boolean): void {
  localSet(KEYS.activitySilent, silentMode ? "true" : "false");
  set({ silentMode });
}
export const setPoppedOut = (isPoppedOut: boolean) => set({ isPoppedOut });
export const clearHistory = () => set({ history: [] });
export const clearAgentConversation = () => set({ agentConversation: [] });
export function rememberConversationTurn(role: "user" | "assistant", content: string): void {
  set((s) => ({ agentConversation: [...s.agentConversation, { role, content }].slice(-40) }));
}

/** Back to the first state (tests); waiting requests answer that the run ended. */
function resetActivityCenter(): void {
  for (const w of [...waiting]) settle(w, RUN_ENDED, false);
  set(initialActivityState());
}

// What tests may reset or replace here; they take it from ./store.test-support.
declare global {
  interface HalmTestSeams {
    "agent/activity/store": { resetActivityCenter: typeof resetActivityCenter };
  }
}
testSeams("agent/activity/store", { resetActivityCenter });
