// The run journal's records: runs, plan nodes, attempts, outputs and asks.

import { invoke } from "../core/shell";

export interface RunActuals {
  tokensIn: number;
  tokensOut: number;
  cacheRead: number;
  cacheWrite: number;
  rounds: number;
  attempts: number;
  elapsedMs: number;
}

export interface RunOpen {
  runId: string;
  packId: string | null;
  ownerRunId: string;
  relationKind: string;
  relationRunId: string | null;
  relationNodeId: string | null;
  relationAskId: string | null;
  door: string;
  trigger: string;
  surface: string;
  agentId: string | null;
  scheduleId: string | null;
  parentRunId: string | null;
  parentNodeId: string | null;
  planVersion: string | null;
  opPathPrefix: string;
  manifestJson: string | null;
  startedMs: number;
}

export interface RunRow {
  runId: string;
  packId: string | null;
  ownerRunId: string;
  relationKind: string;
  relationRunId: string | null;
  relationNodeId: string | null;
  relationAskId: string | null;
  door: string;
  trigger: string;
  surface: string;
  agentId: string | null;
  scheduleId: string | null;
  parentRunId: string | null;
  parentNodeId: string | null;
  planVersion: string;
  opPathPrefix: string;
  manifestHash: string | null;
  manifestSchemaVersion: number | null;
  status: string;
  errorClass: string | null;
  startedMs: number;
  terminalMs: number | null;
  actuals: RunActuals | null;
  createdMs: number;
  updatedMs: number;
}

export interface NodePrepare {
  runId: string;
  nodeId: string;
  packId: string | null;
  ownerRunId: string;
  opId: string | null;
  opPathPrefix: string;
  planVersion: string;
  kind: string;
  targetKind: string | null;
  targetId: string | null;
  baseRevision: number | null;
  remoteOpId: string | null;
  contentJson: string | null;
  contentSchemaVersion: number | null;
}

export interface NodeRow {
  runId: string;
  nodeId: string;
  packId: string | null;
  ownerRunId: string;
  opId: string | null;
  planVersion: string;
  effectKey: string | null;
  kind: string;
  targetKind: string | null;
  targetId: string | null;
  baseRevision: number | null;
  observedRevision: number | null;
  remoteOpId: string | null;
  contentBlobHash: string | null;
  contentSchemaVersion: number | null;
  state: string;
  errorClass: string | null;
  attemptCount: number;
  reconcileCount: number;
  receipt: string | null;
  preparedMs: number | null;
  committingMs: number | null;
  terminalMs: number | null;
  createdMs: number;
  updatedMs: number;
}

export interface AttemptRow {
  packId: string | null;
  runId: string;
  nodeId: string;
  attemptNo: number;
  byRunId: string;
  toolCallId: string | null;
  kind: string;
  state: string;
  startedMs: number;
  endedMs: number | null;
  inputBlobHash: string | null;
  inputSchemaVersion: number | null;
  resultBlobHash: string | null;
  resultSchemaVersion: number | null;
  receiptBlobHash: string | null;
  errorClass: string | null;
  effectMayHaveCommitted: boolean;
}

export interface OutputRow {
  packId: string | null;
  runId: string;
  seq: number;
  outputKind: string;
  nodeId: string | null;
  attemptNo: number | null;
  toolCallId: string | null;
  name: string;
  blobHash: string;
  schemaVersion: number;
  bytes: number;
  createdMs: number;
}

export interface RunSnapshot {
  run: RunRow;
  nodes: NodeRow[];
  attempts: AttemptRow[];
  outputs: OutputRow[];
  parkedAskId: string | null;
}

export interface BlobRef {
  hash: string;
  bytes: number;
  schemaVersion: number;
}

export interface OutputPut {
  packId: string | null;
  runId: string;
  seq: number | null;
  outputKind: string;
  nodeId: string | null;
  attemptNo: number | null;
  toolCallId: string | null;
  name: string;
  schemaVersion: number;
  content: string;
}

export interface PruneReport {
  runs: number;
  nodes: number;
  attempts: number;
  outputs: number;
  entries: number;
  events: number;
  blobs: number;
}

export const runOpen = (open: RunOpen) => invoke<RunRow>("run_open", { open });
export const runFinish = (runId: string, status: string, errorClass: string | null, actuals: RunActuals | null) =>
  invoke<null>("run_finish", { runId, status, errorClass, actuals });
export const runRefinish = (runId: string, status: string, errorClass: string | null) =>
  invoke<null>("run_refinish", { runId, status, errorClass });
export const runGet = (runId: string) => invoke<RunSnapshot | null>("run_get", { runId });
export const runsForPack = (packId: string, sinceMs: number | null, status: string | null, limit: number) =>
  invoke<RunRow[]>("runs_for_pack", { packId, sinceMs, status, limit });
export const nodePrepare = (prepare: NodePrepare) => invoke<NodeRow>("node_prepare", { prepare });
export const nodeCommitting = (a: {
  runId: string;
  nodeId: string;
  byRunId: string;
  toolCallId: string | null;
  kind: string;
  inputHash: string | null;
  inputSchemaVersion: number | null;
}) => invoke<number>("node_committing", a);
export const nodeCommitted = (a: {
  runId: string;
  nodeId: string;
  attemptNo: number | null;
  receipt: string;
  observedRevision: number | null;
  resultHash: string | null;
  resultSchemaVersion: number | null;
}) => invoke<null>("node_committed", a);
export const nodeFailed = (a: { runId: string; nodeId: string; attemptNo: number; errorClass: string; klass: string }) =>
  invoke<null>("node_failed", a);
export const nodeSetState = (a: {
  runId: string;
  nodeId: string;
  state: string;
  errorClass: string | null;
  observedRevision: number | null;
}) => invoke<null>("node_set_state", a);
export const nodeReconcileTick = (runId: string, nodeId: string) =>
  invoke<number>("node_reconcile_tick", { runId, nodeId });
export const nodesByState = (state: string, packIds: string[]) => invoke<NodeRow[]>("nodes_by_state", { state, packIds });
export const nodeReopenBudget = (runId: string) => invoke<number>("node_reopen_budget", { runId });
export const nodesForSlot = (ownerRunId: string, opId: string) =>
  invoke<NodeRow[]>("nodes_for_slot", { ownerRunId, opId });
export const nodeFind = (packId: string, runId: string, nodeId: string) =>
  invoke<NodeRow | null>("node_find", { packId, runId, nodeId });
export const runParkAsk = (packId: string | null, runId: string, askId: string) =>
  invoke<null>("run_park_ask", { packId, runId, askId });
export const runByAsk = (askId: string) => invoke<RunRow | null>("run_by_ask", { askId });
export const runOutputPut = (put: OutputPut) => invoke<{ seq: number; ref: BlobRef }>("run_output_put", { ...put });
export const runPrunePack = (packId: string) => invoke<PruneReport>("run_prune_pack", { packId });
export const runPruneOrphans = (livePackIds: string[]) => invoke<PruneReport>("run_prune_orphans", { livePackIds });
