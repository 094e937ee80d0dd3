// Loop records that keep nothing, for tests that run the agent loop without
// the run journal.

import type { LoopRecords } from "../agent/loop";

export const silentRecords = (): LoopRecords => ({
  openRun: async () => null,
  journalManifest: async () => null,
  journalRound: async () => null,
  journalToolResult: async () => null,
  journalToolEnd: async () => null,
  noteRunActuals: () => undefined,
  effectLedger: () => null,
});
