// Per-page recovery gates: a write to a page waits until the workspace load
// has reconciled that page's unsettled records, for at most 30,000 ms.
import { testSeams } from "../core/testSeams";

export type GateOutcome = "none" | "recovered" | "failed" | "timed_out";
export interface GateResult {
  outcome: GateOutcome;
  error?: string;
}

export const GATE_WAIT_MS = 30_000;

interface Gate {
  promise: Promise<GateResult>;
  release(r: GateResult): void;
}

const gates = new Map<string, Gate>();

/** Opens a gate for each page; an earlier gate of the same page is released with "none". */
export function openGates(pageIds: readonly string[]): void {
  for (const id of pageIds) {
    gates.get(id)?.release({ outcome: "none" });
    let release!: (r: GateResult) => void;
    const promise = new Promise<GateResult>((resolve) => (release = resolve));
    const gate: Gate = {
      promise,
      release: (r) => {
        if (gates.get(id) === gate) gates.delete(id);
        release(r);
      },
    };
    gates.set(id, gate);
  }
}

export function releaseGate(pageId: string, result: GateResult): void {
  gates.get(pageId)?.release(result);
}

/** Releases every open gate with the result (a failed load releases them with "none"). */
export function releaseAllGates(result: GateResult): void {
  for (const g of [...gates.values()]) g.release(result);
}

const openGateIds = (): string[] => [...gates.keys()];

/** Waits for a page's gate: "none" when there is none, "timed_out" after 30,000 ms. */
export async function awaitGate(pageId: string, waitMs = GATE_WAIT_MS): Promise<GateResult> {
  const g = gates.get(pageId);
  if (!g) return { outcome: "none" };
  let timer: ReturnType<typeof setTimeout> | undefined;
  const timeout = new Promise<GateResult>((resolve) => {
    timer = setTimeout(() => resolve({ outcome: "timed_out" }), waitMs);
  });
  try {
    return await Promise.race([g.promise, timeout]);
  } finally {
    clearTimeout(timer);
  }
}

declare global {
  interface HalmTestSeams {
    "agent/gates": { openGateIds: typeof openGateIds };
  }
}
testSeams("agent/gates", { openGateIds });
