// The prompt canvas store: the foreground run shown under the canvas, the
// last finished runs, and the queue of prompts waiting for the run to end.

import { create } from "zustand";
import { testSeams } from "../core/testSeams";
import { useWorkspaceStore } from "../store/workspaceStore";

export const QUEUE_CAP = 5;
export const QUEUE_TTL_MS = 60 * 60 * 1000;
export const RECENT_RUNS = 10;

export type RunStatus = "running" | "awaiting-accept" | "auto-accepting" | "awaiting-reply" | "failed" | "accepted" | "discarded";
/** Statuses that keep the card on screen. */
export const CARD_STATUSES: readonly RunStatus[] = ["running", "awaiting-accept", "auto-accepting", "awaiting-reply", "failed"];

export interface RunTarget {
  kind: string;
  description: string;
}

export interface ActiveRun {
  id: string;
  prompt: string;
  startedAt: number;
  endedAt: number | null;
  status: RunStatus;
  origin: string;
  eventsStartIndex: number;
  originPageId: string | null;
  /** The workspace the prompt was typed in (pages of different workspaces may share an id). */
  originWorkspaceId?: string | null;
  target: RunTarget | null;
  receipt: string | null;
  output: { kind: "text"; text: string } | null;
  replyOptions: string[];
  error: string | null;
}

export type RecentRun = Pick<ActiveRun, "id" | "prompt" | "startedAt" | "endedAt" | "status" | "target" | "originPageId">;

export interface QueueEntry {
  id: string;
  prompt: string;
  enqueuedAt: number;
  originPageId: string | null;
  declared: boolean;
  manifest: unknown;
}

export type DropReason = "user-cleared" | "run-cancelled" | "ask-rejected" | "expired" | "run-expired";

export interface LastDrop {
  seq: number;
  reason: DropReason;
  prompts: string[];
  at: number;
}

const DROP_TEXTS: Readonly<Record<DropReason, string>> = {
  "user-cleared": "you cleared the queue",
  "run-cancelled": "the run was cancelled",
  "ask-rejected": "it needed a detail that could not be resolved",
  expired: "it waited more than 60 minutes",
  "run-expired": "the run it was waiting on timed out",
};

export const dropReasonText = (r: DropReason): string => DROP_TEXTS[r];

/** A run or queue id: "run-" + the time in base 36 + "-" + four base-36 characters. */
export function newRunId(now = Date.now(), rnd: () => number = Math.random): string {
  let tail = "";
  for (let i = 0; i < 4; i++) tail += Math.floor(rnd() * 36).toString(36);
  return `run-${now.toString(36)}-${tail}`;
}

export interface PromptCanvasState {
  active: ActiveRun | null;
  recent: RecentRun[];
  queue: QueueEntry[];
  lastDrop: LastDrop | null;
  threadOpen: boolean;
  pageHasConversation: boolean;
  unreadPages: string[];
  transcriptRev: number;
  trayVisible: boolean;
  queueDispatched: number;
  /** The run whose card was dismissed: it carries on out of sight. */
  dismissedRunId: string | null;
}

export function initialPromptCanvas(): PromptCanvasState {
  return {
    active: null,
    recent: [],
    queue: [],
    lastDrop: null,
    threadOpen: false,
    pageHasConversation: false,
    unreadPages: [],
    transcriptRev: 0,
    trayVisible: false,
    queueDispatched: 0,
    dismissedRunId: null,
  };
}

export const usePromptCanvasStore = create<PromptCanvasState>(() => initialPromptCanvas());

const set = (p: Partial<PromptCanvasState> | ((s: PromptCanvasState) => Partial<PromptCanvasState>)) => usePromptCanvasStore.setState(p);
const get = () => usePromptCanvasStore.getState();

/** Whether the card of this run stays on screen. */
export const runShowsCard = (r: ActiveRun | null): boolean => !!r && CARD_STATUSES.includes(r.status);
/** Whether a run holds the lane: a new prompt waits behind it. */
export const runHoldsLane = (r: ActiveRun | null): boolean => !!r && (r.status === "running" || r.status === "auto-accepting" || r.status === "awaiting-accept");
/** Whether the run's card is on screen: shown, and not dismissed. */
export const cardOnScreen = (s: Pick<PromptCanvasState, "active" | "dismissedRunId">): boolean => runShowsCard(s.active) && s.dismissedRunId !== s.active!.id;

/**
 * Dismisses the card of a running or waiting run: a question waiting for a
 * reply is discarded, as Escape in the bar does; a run that is working or
 * waits for consent carries on out of sight (the bar still takes its answer).
 */
export function dismissRunPopup(): boolean {
  const s = get();
  const a = s.active;
  if (!a || !cardOnScreen(s) || a.status === "failed") return false;
  if (a.status === "awaiting-reply") endRun(a.id, "discarded");
  else set({ dismissedRunId: a.id });
  return true;
}

// ---- the active run

export function startRun(r: { id: string; prompt: string; origin?: string; originPageId: string | null; eventsStartIndex?: number }, now = Date.now()): void {
  retireActive(now);
  set({ threadOpen: false });
  set({
    active: {
      id: r.id,
      prompt: r.prompt,
      startedAt: now,
      endedAt: null,
      status: "running",
      origin: r.origin ?? "prompt",
      eventsStartIndex: r.eventsStartIndex ?? 0,
      originPageId: r.originPageId,
      originWorkspaceId: useWorkspaceStore.getState().loadedDocId,
      target: null,
      receipt: null,
      output: null,
      replyOptions: [],
      error: null,
    },
  });
}

export function patchRun(id: string, patch: Partial<ActiveRun>): void {
  set((s) => (s.active && s.active.id === id ? { active: { ...s.active, ...patch } } : {}));
}

export function endRun(id: string, status: "accepted" | "failed" | "discarded", patch: Partial<ActiveRun> = {}, now = Date.now()): void {
  patchRun(id, { ...patch, status, endedAt: now });
}

/** Moves a finished active run into `recent`. */
function retireActive(now: number): void {
  const a = get().active;
  if (!a) return;
  const r: RecentRun = { id: a.id, prompt: a.prompt, startedAt: a.startedAt, endedAt: a.endedAt ?? now, status: a.status, target: a.target, originPageId: a.originPageId };
  set((s) => ({ recent: [r, ...s.recent.filter((x) => x.id !== r.id)].slice(0, RECENT_RUNS), active: null }));
}

// ---- the abort controller of the active run

let controller: { runId: string; ctl: AbortController } | null = null;

export function setRunAbortController(runId: string, ctl: AbortController | null): void {
  controller = ctl ? { runId, ctl } : controller?.runId === runId ? null : controller;
}

/** Aborts the active run's loop with a reason ("cancelled", "superseded" …). */
export function abortActiveRun(reason = "cancelled"): boolean {
  const c = controller;
  if (!c || c.ctl.signal.aborted) return false;
  c.ctl.abort(reason);
  return true;
}

// ---- the queue

let dropSeq = 0;

export function dropEntries(ids: readonly string[] | "all", reason: DropReason, now = Date.now()): QueueEntry[] {
  const q = get().queue;
  const gone = ids === "all" ? q : q.filter((e) => ids.includes(e.id));
  if (!gone.length) return [];
  dropSeq += 1;
  set({ queue: q.filter((e) => !gone.includes(e)), lastDrop: { seq: dropSeq, reason, prompts: gone.map((e) => e.prompt), at: now } });
  return gone;
}

export type EnqueueResult = { ok: true; entry: QueueEntry } | { ok: false; error: string };

export const QUEUE_FULL = `Queue full — run not queued (${QUEUE_CAP} pending). Wait for one to finish, or say "cancel" to clear the current run.`;

export function enqueue(prompt: string, originPageId: string | null, now = Date.now(), manifest: unknown = null): EnqueueResult {
  if (get().queue.length >= QUEUE_CAP) return { ok: false, error: QUEUE_FULL };
  const entry: QueueEntry = { id: newRunId(now), prompt, enqueuedAt: now, originPageId, declared: manifest != null, manifest };
  set((s) => ({ queue: [...s.queue, entry] }));
  return { ok: true, entry };
}

export function setEntryManifest(id: string, manifest: unknown): void {
  set((s) => ({ queue: s.queue.map((e) => (e.id === id ? { ...e, declared: true, manifest } : e)) }));
}

/** Drops the entries that waited longer than the queue's time to live. */
export function expireQueue(now = Date.now()): QueueEntry[] {
  const old = get().queue.filter((e) => now - e.enqueuedAt > QUEUE_TTL_MS);
  return old.length ? dropEntries(old.map((e) => e.id), "expired", now) : [];
}

function resetPromptCanvas(): void {
  controller = null;
  usePromptCanvasStore.setState(initialPromptCanvas(), true);
}

// What tests may reset or replace here; they take it from ./store.test-support.
declare global {
  interface HalmTestSeams {
    "prompt/store": { resetPromptCanvas: typeof resetPromptCanvas };
  }
}
testSeams("prompt/store", { resetPromptCanvas });
