// Fault points an end-to-end test arms through the test bridge, so that a
// cut stream or an unreachable core can be shown without breaking anything.

import { testSeams } from "../core/testSeams";

export type FaultPoint = "stream:cut" | "dispatch:unreachable";
export type FaultMode = "cut";

export const FAULT_POINTS: readonly FaultPoint[] = ["stream:cut", "dispatch:unreachable"];
const FAULT_MODES: readonly FaultMode[] = ["cut"];

interface Armed {
  mode: FaultMode;
  /** Checks left that fire; unused while `until` is set. */
  times: number;
  /** Fires on every check until this time, when armed for a duration. */
  until: number | null;
}

const armed = new Map<FaultPoint, Armed>();

const positive = (v: unknown): v is number => typeof v === "number" && Number.isFinite(v) && v > 0;

/** Arms a point; unknown points or modes, and counts that are not positive and finite, are refused (false). */
export function armFault(p: { point?: unknown; mode?: unknown; times?: unknown; forMs?: unknown }): boolean {
  if (!FAULT_POINTS.includes(p.point as FaultPoint) || !FAULT_MODES.includes(p.mode as FaultMode)) return false;
  if (p.times !== undefined && !positive(p.times)) return false;
  if (p.forMs !== undefined && !positive(p.forMs)) return false;
  armed.set(p.point as FaultPoint, {
    mode: p.mode as FaultMode,
    times: positive(p.times) ? Math.floor(p.times) : 1,
    until: positive(p.forMs) ? Date.now() + p.forMs : null,
  });
  return true;
}

/** One check of a point: true when it fires now in that mode. */
export function faultFires(point: FaultPoint, mode: FaultMode = "cut"): boolean {
  const a = armed.get(point);
  if (!a || a.mode !== mode) return false;
  if (a.until !== null) {
    if (Date.now() < a.until) return true;
    armed.delete(point);
    return false;
  }
  a.times -= 1;
  if (a.times <= 0) armed.delete(point);
  return true;
}

function disarmFaults(): void {
  armed.clear();
}

// What tests may reset here; they take it from ./faults.test-support.
declare global {
  interface HalmTestSeams {
    "net/faults": { disarmFaults: typeof disarmFaults };
  }
}
testSeams("net/faults", { disarmFaults });
