// Undo and redo typed into the prompt bar are handled here, without a run.

import { toast } from "../core/toast";
import { resolveHistory } from "./undo";

const UNDO = /^\s*(please\s+)?(undo|revert)(\s+(that|this|it|the\s+last\s+(change|edit)|last\s+(change|edit)))?\s*[.!]?\s*$/i;
const REDO = /^\s*(please\s+)?redo(\s+(that|this|it|the\s+last\s+(change|edit)))?\s*[.!]?\s*$/i;

/** The operation an undo or redo phrase asks for, or null for any other prompt. */
export function historyPhrase(prompt: string): "undo" | "redo" | null {
  if (UNDO.test(prompt)) return "undo";
  if (REDO.test(prompt)) return "redo";
  return null;
}

export function promptHistoryCommand(prompt: string, pageId: string | null): boolean {
  const op = historyPhrase(prompt);
  if (!op) return false;
  const out = resolveHistory({ op, pageId: pageId ?? undefined, aim: "last-write" });
  if (out.kind === "tell" || out.kind === "error") toast(out.msg, 3500);
  else if (out.kind === "acted" && out.note) toast(out.note, 2500);
  return true;
}
