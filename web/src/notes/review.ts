// The "note-capture" review card's seam and its function: the shell lends an
// opener; `confirmCapture` saves what the user confirmed on it.

import { addCaptured, applyOverrides, interpretation, parseCapture, type CaptureKind } from "./capture";
import type { NoteSource } from "./model";

export interface CapturePrefill {
  text: string;
  kind: CaptureKind;
  list: string;
  source?: NoteSource;
}

export const NO_TIME_ON_CARD = "No time found in the text, so this reminder will not raise an alarm — add one like “friday 4pm”.";

type Opener = (p: CapturePrefill) => boolean;
let opener: Opener | null = null;
export function setCaptureCardOpener(f: Opener | null): void {
  opener = f;
}

/** Opens the card pre-filled; false when no card can be shown here. */
export const openCaptureCard = (p: CapturePrefill): boolean => opener?.(p) ?? false;

/** "Understood as: …", or the warning of a reminder that will not ring. */
export function cardHint(text: string, kind: CaptureKind, list: string): string {
  const c = applyOverrides(parseCapture(text), kind, list);
  if (c.kind === "reminder" && !c.remindAt) return NO_TIME_ON_CARD;
  const how = interpretation(c);
  return how ? `Understood as: ${how}` : "";
}

/** `notes.confirm_capture`: saves the reviewed text with the chosen kind and list. */
export function confirmCapture(input: { text?: unknown; kind?: unknown; list?: unknown; source?: NoteSource }): { ok: true; noteId: string; summary: string } | { ok: false; error: string } {
  const text = typeof input.text === "string" ? input.text.trim() : "";
  if (!text) return { ok: false, error: "Nothing to capture" };
  const c = applyOverrides(parseCapture(text), typeof input.kind === "string" ? input.kind : undefined, typeof input.list === "string" ? input.list : undefined);
  const item = addCaptured(c, input.source);
  return { ok: true, noteId: item.id, summary: "Saved to notes." };
}
