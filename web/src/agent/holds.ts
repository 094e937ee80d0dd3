// Which runs hold which pages, for the interface: a held page shows the agent
// banner and takes no typing until the run stops.

import { create } from "zustand";

export interface Hold {
  runId: string;
  /** A take-over was asked and the run is on its way to its boundary. */
  stopping: boolean;
}

export const useHolds = create<{ holds: Record<string, Hold> }>(() => ({ holds: {} }));

/** Publishes the pages a run holds now (replacing what it held before). */
export function publishHolds(runId: string, pageIds: readonly string[]): void {
  useHolds.setState((s) => {
    const holds: Record<string, Hold> = {};
    for (const [page, h] of Object.entries(s.holds)) if (h.runId !== runId) holds[page] = h;
    for (const page of pageIds) holds[page] = { runId, stopping: s.holds[page]?.runId === runId ? s.holds[page]!.stopping : false };
    return { holds };
  });
}

export function markStopping(runId: string): void {
  useHolds.setState((s) => ({
    holds: Object.fromEntries(Object.entries(s.holds).map(([p, h]) => [p, h.runId === runId ? { ...h, stopping: true } : h])),
  }));
}

export const holdOf = (pageId: string): Hold | undefined => useHolds.getState().holds[pageId];
