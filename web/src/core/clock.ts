// The page's wall clock for features that wait on time of day (focus blocks,
// the next-event chip). An end-to-end driver can move it forward without
// waiting; listeners hear of a move so that armed timers can fire early.

import { testSeams } from "./testSeams";
let offsetMs = 0;
const moved = new Set<() => void>();

export function now(): number {
  return Date.now() + offsetMs;
}

/** Moves the clock forward (test driver only) and tells the listeners. */
export function advanceClock(ms: number): void {
  if (!Number.isFinite(ms) || ms <= 0) return;
  offsetMs += ms;
  for (const f of [...moved]) f();
}

function resetClock(): void {
  offsetMs = 0;
}

export function onClockMoved(f: () => void): () => void {
  moved.add(f);
  return () => moved.delete(f);
}

// What tests may reset or replace here; they take it from ./clock.test-support.
declare global {
  interface HalmTestSeams {
    "core/clock": { resetClock: typeof resetClock };
  }
}
testSeams("core/clock", { resetClock });
