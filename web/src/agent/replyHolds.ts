// A tool whose result needs the user's decision before anything happens (an
// outline to approve, say) puts it on its run's reply surface. The foreground
// lane offers a surface while its run is on screen; the run then waits for a
// reply, and the user's reply goes to the holder, never to the model.

import { testSeams } from "../core/testSeams";
export interface ReplyStep {
  /** What the run's card shows now. */
  text: string;
  /** Another round: the run keeps waiting with these options. */
  wait: boolean;
  options?: string[];
}

export interface ReplyHolder {
  /** The card's text and options while the run waits. */
  text: () => string;
  options: () => string[];
  /** When an unanswered hold lapses (it moves on with each revision). */
  expiresAt: () => number;
  /** What the card says once the hold lapsed. */
  expiredText: string;
  /** The user's reply; progress lines show on the card while it works. */
  reply(text: string, o: { progress: (line: string) => void; signal: AbortSignal }): Promise<ReplyStep>;
}

export type OfferOutcome = "shown" | "no-surface" | "off-screen";

const surfaces = new Map<string, { onScreen: () => boolean }>();
const holds = new Map<string, ReplyHolder>();

/** The lane offers its run a reply surface; the answer takes it back (a standing hold stays). */
export function provideReplySurface(runId: string, onScreen: () => boolean): () => void {
  const s = { onScreen };
  surfaces.set(runId, s);
  return () => {
    if (surfaces.get(runId) === s) surfaces.delete(runId);
  };
}

/** Whether the run could show a hold now, without offering one. */
export function replySurfaceOf(runId: string | undefined): OfferOutcome {
  const s = runId ? surfaces.get(runId) : undefined;
  if (!s) return "no-surface";
  return s.onScreen() ? "shown" : "off-screen";
}

/** Puts a holder on the run's surface; a run already holding one has it replaced. */
export function offerReply(runId: string | undefined, h: ReplyHolder): OfferOutcome {
  const where = replySurfaceOf(runId);
  if (where === "shown" && runId) holds.set(runId, h);
  return where;
}

export const heldReply = (runId: string): ReplyHolder | null => holds.get(runId) ?? null;

export function dropHeldReply(runId: string, h?: ReplyHolder): void {
  if (!h || holds.get(runId) === h) holds.delete(runId);
}

function _resetReplyHoldsForTests(): void {
  surfaces.clear();
  holds.clear();
}

// What tests may reset or replace here; they take it from ./replyHolds.test-support.
declare global {
  interface HalmTestSeams {
    "agent/replyHolds": { _resetReplyHoldsForTests: typeof _resetReplyHoldsForTests };
  }
}
testSeams("agent/replyHolds", { _resetReplyHoldsForTests });
