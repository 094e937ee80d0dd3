// Drafts of overlays closed with unsaved state: one per plug-in in local
// storage, kept 24 hours, offered again from Home and the palette.

import { toast } from "../core/toast";
import { testSeams } from "../core/testSeams";

export const DRAFTS_KEY = "halm:overlay-drafts:v1";
export const DRAFT_TTL_MS = 24 * 60 * 60 * 1000;

export interface OverlayDraft {
  pluginId: string;
  state: unknown;
  baseFrame: unknown;
  savedAt: number;
}

const predicates = new Map<string, (state: unknown) => boolean>();

/** A plug-in says which of its states are worth keeping; without one nothing is kept. */
export const registerDraftPredicate = (pluginId: string, worth: (state: unknown) => boolean) =>
  void predicates.set(pluginId, worth);

export function isDraftWorthSaving(pluginId: string, state: unknown): boolean {
  const p = predicates.get(pluginId);
  try {
    return p ? p(state) : false;
  } catch {
    return false;
  }
}

let storage: () => Storage | null = () => (typeof localStorage === "undefined" ? null : localStorage);
const setDraftStorage = (s: () => Storage | null) => void (storage = s);

let now = () => Date.now();
const setDraftClock = (f: () => number) => void (now = f);

/** The stored drafts without the stale ones; `unreadable` when the stored text could not be read. */
function readAll(): { drafts: Record<string, OverlayDraft>; unreadable: boolean } {
  const raw = storage()?.getItem(DRAFTS_KEY);
  if (!raw) return { drafts: {}, unreadable: false };
  let parsed: unknown;
  try {
    parsed = JSON.parse(raw);
  } catch {
    return { drafts: {}, unreadable: true };
  }
  if (!parsed || typeof parsed !== "object" || Array.isArray(parsed)) return { drafts: {}, unreadable: true };
  const drafts: Record<string, OverlayDraft> = {};
  for (const [k, d] of Object.entries(parsed as Record<string, OverlayDraft>)) {
    if (d && typeof d === "object" && typeof d.savedAt === "number" && now() - d.savedAt < DRAFT_TTL_MS) drafts[k] = d;
  }
  return { drafts, unreadable: false };
}

function shortcut(): string {
  const mac = typeof navigator !== "undefined" && /Mac/.test(navigator.platform ?? "");
  return mac ? "⌘K" : "Ctrl+K";
}

/** Answers whether the draft is stored. */
export function saveDraft(pluginId: string, state: unknown, baseFrame: unknown): boolean {
  const { drafts, unreadable } = readAll();
  drafts[pluginId] = { pluginId, state, baseFrame, savedAt: now() };
  try {
    const s = storage();
    if (!s) throw new Error("no local storage");
    s.setItem(DRAFTS_KEY, JSON.stringify(drafts));
  } catch {
    toast(
      "Couldn’t save this draft — local storage is full or blocked. Copy the text out before closing this window.",
      9000,
      { important: true },
    );
    return false;
  }
  const lines = [`Saved to Drafts — reopen it from Home → Continue, or <${shortcut()}> → Restore draft.`];
  if (unreadable) lines.push("Your earlier saved drafts couldn’t be read and have been replaced. Only this one is in Drafts now.");
  toast(lines.join("\n"), 5000 + 2000 * lines.length);
  return true;
}

export const getDraft = (pluginId: string): OverlayDraft | null => readAll().drafts[pluginId] ?? null;

function writeAll(drafts: Record<string, OverlayDraft>): void {
  try {
    storage()?.setItem(DRAFTS_KEY, JSON.stringify(drafts));
  } catch {
    // Removing a draft that cannot be written away leaves it to expire.
  }
}

export function clearDraft(pluginId: string): void {
  const { drafts } = readAll();
  if (!(pluginId in drafts)) return;
  delete drafts[pluginId];
  writeAll(drafts);
}

/** Drafts of registered plug-ins, newest first. */
export const listDrafts = (): OverlayDraft[] =>
  Object.values(readAll().drafts)
    .filter((d) => predicates.has(d.pluginId))
    .sort((a, b) => b.savedAt - a.savedAt);

/**
 * Whether an overlay may leave the stack: its state is not worth keeping, or
 * its draft was stored just now.
 */
export function mayDropAfterSave(pluginId: string, state: unknown, baseFrame: unknown): boolean {
  if (!isDraftWorthSaving(pluginId, state)) return true;
  return saveDraft(pluginId, state, baseFrame);
}

// What tests may reset or replace here; they take it from ./drafts.test-support.
declare global {
  interface HalmTestSeams {
    "actions/drafts": { setDraftClock: typeof setDraftClock; setDraftStorage: typeof setDraftStorage };
  }
}
testSeams("actions/drafts", { setDraftClock, setDraftStorage });
