// The lease store: the packs store's lease rows inside the shell, an in-memory
// table with the same answers outside it. Fencing tokens stay in this module's
// callers' private fields; they are never logged.

import { isShell } from "../core/shell";
import * as packs from "../commands/packs";
import type { LeaseAcquireWire, LeaseReleaseWire, LeaseRenewWire, LeaseRowWire } from "../commands/packs";
import { testSeams } from "../core/testSeams";

export type { LeaseRowWire };

export const LEASE_TTL_MS = 360_000;
export const LEASE_POLL_MS = 500;
export const LEASE_WAIT_MS = 120_000;

export interface LeaseStore {
  acquire(r: { ws_id: string; pack_id: string; run_id: string; instance_id: string; ttl_ms: number; now_ms: number }): Promise<LeaseAcquireWire>;
  renew(r: { ws_id: string; pack_id: string; run_id: string; fencing_token: number; ttl_ms: number; now_ms: number }): Promise<LeaseRenewWire>;
  release(r: { ws_id: string; pack_id: string; run_id: string; fencing_token: number }): Promise<LeaseReleaseWire>;
  packExists(wsId: string, packId: string): Promise<boolean>;
  locate(packId: string): Promise<string | null>;
  held(wsId: string): Promise<LeaseRowWire[]>;
}

export class CommandLeaseStore implements LeaseStore {
  acquire = packs.packLeaseAcquire;
  renew = packs.packLeaseRenew;
  release = packs.packLeaseRelease;
  packExists = async (wsId: string, packId: string) => (await packs.packsProbeRow(wsId, packId)) !== null;
  locate = packs.packsLocate;
  held = packs.packLeasesHeld;
}

/** The lease table in memory; `pages` says which workspace holds which page. */
export class MemoryLeaseStore implements LeaseStore {
  rows = new Map<string, LeaseRowWire>();
  pages = new Map<string, string>();

  // One row per page, wherever the page lives.
  private key(_ws: string, pack: string) {
    return pack;
  }
  private invalid(ids: string[], ttl: number | null, times: number[]): boolean {
    return ids.some((s) => s === "") || (ttl !== null && !(ttl > 0)) || times.some((t) => t < 0);
  }
  private misplaced(ws: string, pack: string): boolean {
    const home = this.pages.get(pack);
    return home !== undefined && home !== ws;
  }

  async acquire(r: Parameters<LeaseStore["acquire"]>[0]): Promise<LeaseAcquireWire> {
    if (this.invalid([r.ws_id, r.pack_id, r.run_id, r.instance_id], r.ttl_ms, [r.now_ms])) return { outcome: "refused", reason: "invalid" };
    if (this.misplaced(r.ws_id, r.pack_id)) return { outcome: "refused", reason: "lease_workspace_mismatch" };
    const k = this.key(r.ws_id, r.pack_id);
    const row = this.rows.get(k);
    const heldByOther = !!row && row.run_id !== null && row.run_id !== r.run_id && (row.expires_at_ms ?? 0) >= r.now_ms;
    if (heldByOther) return { outcome: "held_by_other", holder: { ...row! } };
    const token = row ? row.fencing_token + 1 : 1;
    const next: LeaseRowWire = {
      ws_id: r.ws_id,
      pack_id: r.pack_id,
      run_id: r.run_id,
      instance_id: r.instance_id,
      fencing_token: token,
      acquired_at_ms: r.now_ms,
      expires_at_ms: r.now_ms + r.ttl_ms,
    };
    this.rows.set(k, next);
    return { outcome: "held", fencing_token: token, expires_at_ms: next.expires_at_ms! };
  }

  async renew(r: Parameters<LeaseStore["renew"]>[0]): Promise<LeaseRenewWire> {
    if (this.invalid([r.ws_id, r.pack_id, r.run_id], r.ttl_ms, [r.now_ms, r.fencing_token])) return { outcome: "refused", reason: "invalid" };
    const row = this.rows.get(this.key(r.ws_id, r.pack_id));
    if (!row || row.run_id !== r.run_id || row.fencing_token !== r.fencing_token) {
      return { outcome: "lost", holder: row ? { ...row } : null };
    }
    row.expires_at_ms = r.now_ms + r.ttl_ms;
    return { outcome: "ok", expires_at_ms: row.expires_at_ms };
  }

  async release(r: Parameters<LeaseStore["release"]>[0]): Promise<LeaseReleaseWire> {
    if (this.invalid([r.ws_id, r.pack_id, r.run_id], null, [r.fencing_token])) return { outcome: "refused", reason: "invalid" };
    const row = this.rows.get(this.key(r.ws_id, r.pack_id));
    if (!row || row.run_id !== r.run_id || row.fencing_token !== r.fencing_token) {
      return { outcome: "not_holder", holder: row ? { ...row } : null };
    }
    Object.assign(row, { run_id: null, instance_id: null, expires_at_ms: null });
    return { outcome: "released" };
  }

  async packExists(wsId: string, packId: string): Promise<boolean> {
    return this.pages.get(packId) === wsId;
  }
  async locate(packId: string): Promise<string | null> {
    return this.pages.get(packId) ?? null;
  }
  async held(wsId: string): Promise<LeaseRowWire[]> {
    return [...this.rows.values()].filter((r) => r.ws_id === wsId && r.run_id !== null).map((r) => ({ ...r }));
  }
}

let shared: LeaseStore | null = null;
export function leaseStore(): LeaseStore {
  if (!shared) shared = isShell() ? new CommandLeaseStore() : new MemoryLeaseStore();
  return shared;
}
function setLeaseStore(store: LeaseStore | null): void {
  shared = store;
}

let instance: string | null = null;
/** This page process's instance id, made once. */
export function instanceId(): string {
  if (instance === null) {
    const uuid = typeof crypto !== "undefined" && typeof crypto.randomUUID === "function" ? crypto.randomUUID() : null;
    instance = uuid
      ? `inst-${uuid}`
      : `inst-${Date.now().toString(36)}-${Math.random().toString(36).slice(2)}`;
  }
  return instance;
}

// What tests may reset or replace here; they take it from ./leases.test-support.
declare global {
  interface HalmTestSeams {
    "agent/leases": { setLeaseStore: typeof setLeaseStore };
  }
}
testSeams("agent/leases", { setLeaseStore });
