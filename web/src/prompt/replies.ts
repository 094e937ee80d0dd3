// Which reply a finished run leaves behind, by the door it came through and
// how it ended, and where a foreground answer is meant to go.

import { CANCELLED_TEXT, OUTCOME_FALLBACK, SUPERSEDED_TEXT, receiptText, type Outcome } from "./outcome";
import type { Turn, TurnKind } from "./conversation";

export type Door = "prompt" | "background";

export type Terminal =
  | { kind: "outcome"; outcome: Outcome; answer: string; asked: boolean }
  | { kind: "cancelled" }
  | { kind: "aborted"; reason: "cancelled" | "watchdog" | "superseded"; message?: string }
  | { kind: "thrown"; message: string }
  | { kind: "recovered"; status: string; receipt: string | null };

export const SILENT_FALLBACK = "(finished without a reply)";

const TAG = /^\s*<(reply|answer|ask)>\s*/i;

/** The answer without its leading tag, and the kind the tag sets. */
export function untag(answer: string): { body: string; tag: "reply" | "answer" | "ask" | null } {
  const m = TAG.exec(answer);
  if (!m) return { body: answer.trim(), tag: null };
  return { body: answer.slice(m[0].length).replace(/<\/(reply|answer|ask)>\s*$/i, "").trim(), tag: m[1].toLowerCase() as "reply" | "answer" | "ask" };
}

const turn = (kind: TurnKind, reply: string, o?: Outcome): Turn => ({ kind, reply, receipts: o?.receipts ?? [], verdicts: o?.verdicts ?? [] });

/** The turn a run leaves for its door; null when it leaves none. */
export function routeReply(door: Door, t: Terminal): Turn | null {
  if (door === "background") {
    if (t.kind !== "outcome") return null;
    const body = untag(t.answer).body || t.outcome.result;
    return body.trim() ? turn("reply", body, t.outcome) : null;
  }
  switch (t.kind) {
    case "outcome": {
      const o = t.outcome;
      const { body, tag } = untag(t.answer);
      const text = body || o.result;
      if (t.asked || tag === "ask") return turn("ask", text || SILENT_FALLBACK, o);
      const kind: TurnKind = tag ?? "reply";
      if (o.status === "completed" || o.status === "completed_with_gaps") return text ? turn(kind, text, o) : turn("silent", SILENT_FALLBACK, o);
      const shown = receiptText({ verdicts: [], result: text, receipts: [] });
      return shown ? turn(kind, shown, o) : turn("error", OUTCOME_FALLBACK, o);
    }
    case "cancelled":
      return turn("cancelled", CANCELLED_TEXT);
    case "aborted":
      if (t.reason === "cancelled") return null;
      if (t.reason === "watchdog") return turn("error", `(stopped: ${t.message ?? "watchdog"})`);
      return turn("cancelled", SUPERSEDED_TEXT);
    case "thrown":
      return turn("error", `(failed: ${t.message})`);
    case "recovered": {
      if (t.status === "suspended") return null;
      const kind: TurnKind = t.status === "completed" || t.status === "completed_with_gaps" ? "silent" : t.status === "cancelled" ? "cancelled" : "error";
      const fb = kind === "cancelled" ? CANCELLED_TEXT : kind === "silent" ? SILENT_FALLBACK : OUTCOME_FALLBACK;
      return turn(kind, t.receipt?.trim() || fb);
    }
  }
}

const ASKS_QUESTION = /\?\s*$|^\s*(what|who|whom|whose|when|where|why|how|which|is|are|was|were|do|does|did|can|could|should|would|will)\b/i;

/** Whether a foreground answer belongs in the prompt panel rather than a document. */
export function answerGoesToPanel(prompt: string, answer: string): boolean {
  const { body, tag } = untag(answer);
  if (tag === "reply" || tag === "answer" || tag === "ask") return true;
  const n = Array.from(body).length;
  if (n <= 280 && body.trim().endsWith("?")) return true;
  return ASKS_QUESTION.test(prompt) && n < 600;
}
