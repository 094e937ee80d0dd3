// The queue's dispatcher: while prompts wait, a timer expires old ones and
// hands the next to the foreground lane once the lane is free and the last
// queued dispatch is far enough behind.

import { useAgentActivityCenter } from "../agent/activity";
import { dispatchDomAction } from "../core/actionBus";
import { toast } from "../core/toast";
import { setDeclarationSeams } from "../agent/declaration/declare";
import { dropEntries, dropReasonText, expireQueue, setEntryManifest, usePromptCanvasStore, type DropReason, type LastDrop, type QueueEntry } from "./store";
import { testSeams } from "../core/testSeams";

export const QUEUE_TICK_MS = 2_000;
export const QUEUE_SETTLE_MS = 150;
export const QUEUE_SPACING_MS = 8_000;

const cut48 = (s: string) => Array.from(s).slice(0, 48).join("");

export const queuedText = (prompt: string) => `Queued: “${cut48(prompt)}…” — say "cancel" to interrupt.`;

/** The notice of a drop; drops of other reasons are told where they happen. */
export function dropNoticeText(d: Pick<LastDrop, "reason" | "prompts">): string {
  const why = dropReasonText(d.reason);
  return d.prompts.length === 1 ? `Dropped “${cut48(d.prompts[0])}” — ${why}. Nothing was run.` : `Dropped ${d.prompts.length} queued prompts — ${why}. Nothing was run.`;
}

const ANNOUNCED: readonly DropReason[] = ["expired", "run-expired"];

export interface QueueDeps {
  now: () => number;
  /** Hands a queued prompt to the foreground lane. */
  fire: (e: QueueEntry) => void;
  notify: (text: string, ms: number) => void;
}

const defaultDeps: QueueDeps = {
  now: () => Date.now(),
  fire: (e) => dispatchDomAction("halm:run-prompt", { prompt: e.prompt, originPageId: e.originPageId, manifest: e.manifest, queueId: e.id }),
  notify: (text, ms) => toast(text, ms),
};

let lastDispatchAt = Number.NEGATIVE_INFINITY;

/** A run started: the spacing counts from now. */
export function noteRunStarted(now = Date.now()): void {
  lastDispatchAt = now;
}

function approvalInFlight(runId: string): boolean {
  const { pending, dispatching } = useAgentActivityCenter.getState();
  return !!pending && pending.runId === runId && dispatching === pending.id;
}

/** One dispatch step: answers the entry handed over, if any. */
export function dispatchQueued(deps: QueueDeps = defaultDeps): QueueEntry | null {
  const now = deps.now();
  expireQueue(now);
  const s = usePromptCanvasStore.getState();
  const a = s.active;
  const st = a?.status;
  if (st === "running" || st === "auto-accepting" || st === "awaiting-reply") return null;
  // A run waiting for an approval does not hold the queue: the next prompt
  // supersedes it. Once its approved call is being carried out it is running.
  if (a && st === "awaiting-accept" && approvalInFlight(a.id)) return null;
  if (now - lastDispatchAt < QUEUE_SPACING_MS) return null;
  const next = s.queue[0];
  if (!next) return null;
  usePromptCanvasStore.setState((x) => ({ queue: x.queue.filter((e) => e.id !== next.id), queueDispatched: x.queueDispatched + 1 }));
  lastDispatchAt = now;
  deps.fire(next);
  return next;
}

/** Starts the queue's timers; answers the stop function. */
export function installQueue(deps: QueueDeps = defaultDeps): () => void {
  let tick: ReturnType<typeof setInterval> | null = null;
  let settle: ReturnType<typeof setTimeout> | null = null;
  let seenDrop = usePromptCanvasStore.getState().lastDrop?.seq ?? 0;
  const syncTick = () => {
    const want = usePromptCanvasStore.getState().queue.length > 0;
    if (want && !tick) tick = setInterval(() => dispatchQueued(deps), QUEUE_TICK_MS);
    if (!want && tick) {
      clearInterval(tick);
      tick = null;
    }
  };
  const off = usePromptCanvasStore.subscribe((s) => {
    const d = s.lastDrop;
    if (d && d.seq !== seenDrop) {
      seenDrop = d.seq;
      if (ANNOUNCED.includes(d.reason)) deps.notify(dropNoticeText(d), 6_000);
    }
    syncTick();
    if (settle) clearTimeout(settle);
    settle = setTimeout(() => {
      settle = null;
      if (usePromptCanvasStore.getState().queue.length) dispatchQueued(deps);
    }, QUEUE_SETTLE_MS);
  });
  syncTick();
  return () => {
    off();
    if (tick) clearInterval(tick);
    if (settle) clearTimeout(settle);
    tick = null;
  };
}

/** A queued prompt's declaration binds its manifest to the entry, or drops an entry that needs a detail. */
export function wireQueuedDeclarations(): void {
  setDeclarationSeams({
    bindQueued: (id, manifest) => setEntryManifest(id, manifest),
    dropQueued: (id, reason) => dropEntries([id], reason as DropReason).length > 0,
  });
}

/** Drops the whole queue (the run was cancelled, or the user cleared it). */
export function dropQueue(reason: DropReason, now = Date.now()): QueueEntry[] {
  return dropEntries("all", reason, now);
}

/** The user cleared the queue: the waiting prompts go, the running one stays; answers how many went. */
export const dropQueuedPrompts = (): number => dropQueue("user-cleared").length;


/** Test reset of the spacing clock. */
function resetQueueClock(): void {
  lastDispatchAt = Number.NEGATIVE_INFINITY;
}

// What tests may reset or replace here; they take it from ./queue.test-support.
declare global {
  interface HalmTestSeams {
    "prompt/queue": { resetQueueClock: typeof resetQueueClock };
  }
}
testSeams("prompt/queue", { resetQueueClock });
