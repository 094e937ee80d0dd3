// The focus block: a timed stretch with notices muted. It is kept in local
// storage so that a reload mid-block carries on, and the mute state from
// before the block comes back when it ends.

import { create } from "zustand";
import { now, onClockMoved } from "../core/clock";
import { localGet, localRemove, localSet } from "../core/storage/local";
import { KEYS } from "../core/storage/registry";
import { toast, useNotifyPrefs } from "../core/toast";
import { testSeams } from "../core/testSeams";

export interface FocusBlock {
  endsAt: number;
  durationMin: number;
  mutedBefore: boolean;
}

export const FOCUS_PRESETS = [25, 50] as const;
export const FOCUS_MIN = 1;
export const FOCUS_MAX = 240;
export const FOCUS_DONE_TEXT = "Focus session complete";
export const FOCUS_DONE_MS = 4000;

export const useFocusBlock = create<{ block: FocusBlock | null }>()(() => ({ block: null }));

/** A custom length as typed: a whole number of minutes from 1 to 240, else null. */
export function customMinutes(text: string): number | null {
  const t = text.trim();
  if (!/^\d+$/.test(t)) return null;
  const n = Number(t);
  return n >= FOCUS_MIN && n <= FOCUS_MAX ? n : null;
}

/** The time left as m:ss (never negative). */
export function remainingText(ms: number): string {
  const s = Math.max(0, Math.ceil(ms / 1000));
  return `${Math.floor(s / 60)}:${String(s % 60).padStart(2, "0")}`;
}

function parseBlock(text: string | null): FocusBlock | null {
  if (!text) return null;
  try {
    const v = JSON.parse(text) as Partial<FocusBlock>;
    if (typeof v.endsAt !== "number" || !Number.isFinite(v.endsAt)) return null;
    return {
      endsAt: v.endsAt,
      durationMin: typeof v.durationMin === "number" ? v.durationMin : 25,
      mutedBefore: v.mutedBefore === true,
    };
  } catch {
    return null;
  }
}

let timer: ReturnType<typeof setTimeout> | null = null;
let offClock: (() => void) | null = null;

function disarm(): void {
  if (timer) clearTimeout(timer);
  timer = null;
  offClock?.();
  offClock = null;
}

function arm(b: FocusBlock): void {
  disarm();
  // setTimeout holds at most 2^31-1 ms; a longer wait re-arms when it fires.
  timer = setTimeout(checkEnd, Math.min(Math.max(0, b.endsAt - now()), 2 ** 31 - 1));
  offClock = onClockMoved(checkEnd);
}

function setMuted(muted: boolean): void {
  useNotifyPrefs.setState({ muted });
}

function store(b: FocusBlock | null): void {
  if (b) localSet(KEYS.focus, JSON.stringify(b));
  else localRemove(KEYS.focus);
  useFocusBlock.setState({ block: b });
}

function checkEnd(): void {
  const b = useFocusBlock.getState().block;
  if (!b) return disarm();
  if (now() >= b.endsAt) finish(b, true);
  else arm(b);
}

function finish(b: FocusBlock, complete: boolean): void {
  disarm();
  store(null);
  setMuted(b.mutedBefore);
  if (complete) toast(FOCUS_DONE_TEXT, FOCUS_DONE_MS, { important: true });
}

/** Reads the stored block at start: one that already ended is cleared (and its mute undone). */
export function loadFocusBlock(): FocusBlock | null {
  const b = parseBlock(localGet(KEYS.focus));
  if (!b) {
    localRemove(KEYS.focus);
    useFocusBlock.setState({ block: null });
    return null;
  }
  if (now() >= b.endsAt) {
    store(null);
    setMuted(b.mutedBefore);
    return null;
  }
  useFocusBlock.setState({ block: b });
  arm(b);
  return b;
}

export function startFocusBlock(minutes: number): void {
  const min = Math.round(minutes);
  if (!(min >= FOCUS_MIN && min <= FOCUS_MAX)) return;
  const running = useFocusBlock.getState().block;
  // A block started over a running one keeps the mute state from before the first.
  const mutedBefore = running ? running.mutedBefore : useNotifyPrefs.getState().muted;
  const b: FocusBlock = { endsAt: now() + min * 60000, durationMin: min, mutedBefore };
  setMuted(true);
  store(b);
  arm(b);
}

export function extendFocusBlock(minutes: number): void {
  const b = useFocusBlock.getState().block;
  if (!b) return;
  const next = { ...b, endsAt: b.endsAt + minutes * 60000, durationMin: b.durationMin + minutes };
  store(next);
  arm(next);
}

/** Ends the block now, without the completion notice. */
export function endFocusBlock(): void {
  const b = useFocusBlock.getState().block;
  if (b) finish(b, false);
}

export function muteUntilTurnedOff(): void {
  setMuted(true);
}

export function turnOnNotifications(): void {
  setMuted(false);
}

/** Test isolation: forgets the block and its timer. */
function resetFocusBlockForTests(): void {
  disarm();
  useFocusBlock.setState({ block: null });
}

// What tests may reset or replace here; they take it from ./focusBlock.test-support.
declare global {
  interface HalmTestSeams {
    "shell/focusBlock": { resetFocusBlockForTests: typeof resetFocusBlockForTests };
  }
}
testSeams("shell/focusBlock", { resetFocusBlockForTests });
