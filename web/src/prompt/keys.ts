// What Enter and Escape do in the bar, decided from the bar's text and the
// state of the foreground run. Only the foreground run's own consent card is
// ever approved from the bar; a background agent's gate is resolved only by
// its card's buttons, and a typed "yes" is a prompt like any other. The one
// exception is a review card open on top of the canvas (an event to add, for
// instance): the user's yes or Enter confirms it as its own button does.

import { isCancelWord, isNoWord, isYesWord } from "../router";
import type { ActiveRun } from "./store";

export interface KeyState {
  text: string;
  active: ActiveRun | null;
  /** The consent request waiting for an answer, with the run it belongs to. */
  pending: { id: string; runId: string | null } | null;
  menuOpen: boolean;
  /** The overlay on top of the canvas, when it awaits acceptance. */
  overlay?: { action: string } | null;
}

export type EnterAction =
  | { kind: "menu" }
  | { kind: "approve"; pendingId: string }
  | { kind: "confirm-overlay" }
  | { kind: "close-overlay" }
  | { kind: "nothing" }
  | { kind: "cancel-run" }
  | { kind: "reply"; text: string }
  | { kind: "slash"; text: string }
  | { kind: "route"; text: string };

const CANCEL = /^\s*(cancel|stop)\s*[.!]?\s*$/i;

const foregroundPending = (s: KeyState) => (s.pending && s.active && s.pending.runId === s.active.id ? s.pending : null);

export function decideEnter(s: KeyState): EnterAction {
  if (s.menuOpen) return { kind: "menu" };
  const text = s.text.trim();
  const st = s.active?.status;
  // The review card on top is what the user is looking at: it takes Enter, yes and no first.
  if (s.overlay) {
    if (!text || isYesWord(text)) return { kind: "confirm-overlay" };
    if (isCancelWord(text) || isNoWord(text)) return { kind: "close-overlay" };
  }
  if (!text) {
    const p = foregroundPending(s);
    if (p && st !== "awaiting-reply") return { kind: "approve", pendingId: p.id };
    return { kind: "nothing" };
  }
  if (CANCEL.test(text) && (st === "running" || st === "awaiting-accept" || st === "auto-accepting" || st === "awaiting-reply")) return { kind: "cancel-run" };
  if (st === "awaiting-reply") return { kind: "reply", text };
  if (text.startsWith("/")) return { kind: "slash", text };
  return { kind: "route", text };
}

export type EscapeAction = { kind: "close-menu" } | { kind: "close-overlay" } | { kind: "discard-reply" } | { kind: "deny"; pendingId: string } | { kind: "cancel-stream" } | { kind: "blur" };

export function decideEscape(s: KeyState & { streaming: boolean }): EscapeAction {
  if (s.menuOpen) return { kind: "close-menu" };
  if (!s.text.trim()) {
    if (s.overlay) return { kind: "close-overlay" };
    if (s.active?.status === "awaiting-reply") return { kind: "discard-reply" };
    const p = foregroundPending(s);
    if (p) return { kind: "deny", pendingId: p.id };
  }
  if (s.streaming) return { kind: "cancel-stream" };
  return { kind: "blur" };
}

export const PLACEHOLDER_IDLE = "Ask AI anything… or type / for commands";
export const PLACEHOLDER_FOLLOW_UP = "Ask a follow-up…";
export const PLACEHOLDER_RUNNING = "working — you can queue the next ask…";
export const PLACEHOLDER_READ_ONLY = "Review mode — canvas is read-only. Exit to edit or use AI tools.";

export function placeholderFor(o: { active: ActiveRun | null; readOnly: boolean; currentPageTitle: string | null; originPageTitle: string | null; completed: boolean; overlayAction?: string | null }): string {
  if (o.readOnly) return PLACEHOLDER_READ_ONLY;
  if (o.overlayAction) return `↵ to ${o.overlayAction} · esc to close`;
  const st = o.active?.status;
  if (st === "running" || st === "auto-accepting") return PLACEHOLDER_RUNNING;
  if (st === "awaiting-accept") return "↵ to accept · esc to cancel";
  if (st === "awaiting-reply") {
    const elsewhere = o.originPageTitle && o.originPageTitle !== o.currentPageTitle;
    return elsewhere ? `Reply to the question from “${o.originPageTitle}”… (esc to dismiss)` : "Type your reply… (esc to dismiss)";
  }
  return o.completed ? PLACEHOLDER_FOLLOW_UP : PLACEHOLDER_IDLE;
}
