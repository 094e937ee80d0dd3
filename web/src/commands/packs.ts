// The sealed packs store: door writes, reads and maintenance.

import { invoke } from "../core/shell";

export interface PackRowWire {
  ws_id: string;
  pack_id: string;
  canvas_type: string;
  title: string;
  updated_at: number;
  save_seq: number;
  content: string;
  revision: number;
  deleted: number;
}

export interface WorkspaceRowWire {
  ws_id: string;
  title: string;
  canvas_type: string;
  item_order: string;
  context_files: string;
  files: string;
  save_seq: number;
  saved_at: number;
  updated_at: number;
  schema_version: number;
  current_pack_id: string;
  trail: string;
  revision?: number;
}

export interface PackSnapshotWire {
  ws_id: string;
  pack_id: string;
  revision: number;
  deleted: boolean;
  content: string;
  title: string;
  canvas_type: string;
  updated_at: number;
  save_seq: number;
  last_effect_id: string | null;
  schema_version: number;
  min_reader_version: number;
}

export type ModeWire =
  | { mode: "update"; expected_rev: number }
  | { mode: "resurrect"; expected_rev: number }
  | { mode: "create_absent" }
  | { mode: "tombstone"; expected_rev: number };

export interface LeaseWire {
  run_id: string;
  fencing_token: number;
}

/** The write a commit carries: its slot and the plan version's number. */
export interface EffectWire {
  owner_run_id: string;
  op_id: string;
  plan_version: number;
}

export interface EnvelopeItemWire {
  pack_id: string;
  mode: ModeWire;
  content: string | null;
  meta_delta: { title?: string | null; canvas_type?: string | null; updated_at?: number | null };
  next_seq: number;
  lease: LeaseWire | null;
}

export interface EnvelopeRecordWire {
  row: WorkspaceRowWire;
  expected_rev: number | null;
}

export type EnvelopeOutcomeWire =
  | { outcome: "applied"; snapshots: PackSnapshotWire[]; records: Array<{ ws_id: string; revision: number }> }
  | { outcome: "conflict"; pack_id: string | null; current_rev: number; snapshot: PackSnapshotWire | null }
  | { outcome: "refused"; pack_id: string | null; reason: string; snapshot: PackSnapshotWire | null };

export type CommitOutcomeWire =
  | { outcome: "applied"; snapshot: PackSnapshotWire; generation: number }
  | { outcome: "already_applied"; committed_rev: number; snapshot: PackSnapshotWire }
  | { outcome: "superseded"; current_rev: number; snapshot: PackSnapshotWire }
  | { outcome: "conflict"; current_rev: number; snapshot: PackSnapshotWire | null }
  | { outcome: "refused"; reason: string; snapshot: PackSnapshotWire | null };

export const packEnvelope = (request: {
  ws_id: string;
  writer_version: number;
  items: EnvelopeItemWire[];
  record?: EnvelopeRecordWire | null;
}) => invoke<EnvelopeOutcomeWire>("pack_envelope", { request });

export const packCommit = (request: {
  ws_id: string;
  pack_id: string;
  writer_version: number;
  mode: ModeWire;
  next_seq: number;
  content?: string | null;
  effect?: EffectWire | null;
  meta_delta?: { title?: string | null; canvas_type?: string | null; updated_at?: number | null };
  lease?: LeaseWire | null;
}) => invoke<CommitOutcomeWire>("pack_commit", { request });

export const packMove = (request: {
  from_ws_id: string;
  from_pack_id: string;
  to_ws_id: string;
  to_pack_id: string;
  save_seq: number;
  expected_rev: number;
  body?: { title: string; canvas_type: string; updated_at: number; content: string } | null;
  from_meta?: EnvelopeRecordWire | null;
  to_meta?: EnvelopeRecordWire | null;
}) => invoke<EnvelopeOutcomeWire>("pack_move", { request });

export const packDeleteWorkspace = (request: { ws_id: string; expected_rev: number; next_seq: number }) =>
  invoke<EnvelopeOutcomeWire>("pack_delete_workspace", { request });

export const packsRouteActive = () => invoke<boolean>("packs_route_active");
export const packsLoadWorkspaces = () => invoke<WorkspaceRowWire[]>("packs_load_workspaces");
export const packsLoadAll = () => invoke<PackRowWire[]>("packs_load_all");
export const packsLoadWorkspace = (wsId: string) =>
  invoke<{ meta: WorkspaceRowWire | null; packs: PackRowWire[] }>("packs_load_workspace", { wsId });
export const packsProbeRow = (wsId: string, packId: string) =>
  invoke<[number, number] | null>("packs_probe_row", { wsId, packId });
export const packsPragmas = () => invoke<Record<string, unknown>>("packs_pragmas");
export const packsCommitCount = () => invoke<number>("packs_commit_count");
export const packsGcCycle = () => invoke<null>("packs_gc_cycle");
export const packsSweepOrphanRows = () =>
  invoke<{ orphan_rows: number; workspaces: string[]; parked: string | null }>("packs_sweep_orphan_rows");
export const packsLocate = (packId: string) => invoke<string | null>("packs_locate", { packId });

export interface EffectRowWire {
  effect_id: string;
  plan_version: number;
  revision: number;
  superseded: boolean;
}
export const packEffectLookup = (wsId: string, packId: string, ownerRunId: string, opId: string) =>
  invoke<EffectRowWire[]>("pack_effect_lookup", { wsId, packId, ownerRunId, opId });

export interface LeaseRowWire {
  ws_id: string;
  pack_id: string;
  run_id: string | null;
  instance_id: string | null;
  fencing_token: number;
  acquired_at_ms: number | null;
  expires_at_ms: number | null;
}
export type LeaseAcquireWire =
  | { outcome: "held"; fencing_token: number; expires_at_ms: number }
  | { outcome: "held_by_other"; holder: LeaseRowWire | null }
  | { outcome: "refused"; reason: string };
export type LeaseRenewWire =
  | { outcome: "ok"; expires_at_ms: number }
  | { outcome: "lost"; holder: LeaseRowWire | null }
  | { outcome: "refused"; reason: string };
export type LeaseReleaseWire =
  | { outcome: "released" }
  | { outcome: "not_holder"; holder: LeaseRowWire | null }
  | { outcome: "refused"; reason: string };

export const packLeaseAcquire = (request: {
  ws_id: string;
  pack_id: string;
  run_id: string;
  instance_id: string;
  ttl_ms: number;
  now_ms: number;
}) => invoke<LeaseAcquireWire>("pack_lease_acquire", { request });
export const packLeaseRenew = (request: {
  ws_id: string;
  pack_id: string;
  run_id: string;
  fencing_token: number;
  ttl_ms: number;
  now_ms: number;
}) => invoke<LeaseRenewWire>("pack_lease_renew", { request });
export const packLeaseRelease = (request: { ws_id: string; pack_id: string; run_id: string; fencing_token: number }) =>
  invoke<LeaseReleaseWire>("pack_lease_release", { request });
export const packLeasesHeld = (wsId: string) => invoke<LeaseRowWire[]>("pack_leases_held", { wsId });
