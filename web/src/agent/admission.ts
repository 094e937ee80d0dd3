// Admission of a run onto its pages and the capabilities that turn a live
// lease into exactly one write: ticket, then grant, then the fence handed to
// the pack commit. Each is made only here (a private key guards the
// constructors) and recorded in a private registry, so a look-alike value is
// refused. Fencing tokens live in private fields and are never logged.

import { leaseStore, instanceId as processInstanceId, LEASE_TTL_MS, LEASE_POLL_MS, LEASE_WAIT_MS } from "./leases";
import type { LeaseRowWire } from "./leases";
import { parseTargetId } from "./identity";
import { runStore } from "./runStore";
import type { RunSnapshot } from "./runStore";

const KEY = Symbol("admission-key");
const admissions = new WeakSet<object>();
const tickets = new WeakSet<object>();
const grants = new WeakSet<object>();

export const safetyOf = (ttlMs: number) => Math.floor(ttlMs / 3);
const errorText = (e: unknown) => (e instanceof Error ? e.message : String(e));

function guardKey(key: symbol, kind: string): void {
  if (key !== KEY) throw new Error(`Forged${kind}: not minted here`);
}

export interface Target {
  wsId: string;
  packId: string;
}
interface Held {
  target: Target;
  token: number;
  confirmedAtMs: number;
  expiresAtMs: number;
}
interface Resolution {
  target: Target;
  state: "in_flight" | "resolved" | "terminal";
}

export type Sleep = (ms: number) => Promise<void>;
export const realSleep: Sleep = (ms) => new Promise((r) => setTimeout(r, ms));

export class Admission {
  readonly runId: string;
  readonly instanceId: string;
  readonly ttlMs: number;
  private heldTargets = new Map<string, Held>();
  private resolutions = new Map<string, Resolution>();
  private recorded = new Map<string, Target>();
  readonly outstanding = new Set<Ticket>();
  private epoch = 0;
  private isParked = false;

  constructor(key: symbol, runId: string, instanceId: string, ttlMs: number) {
    guardKey(key, "Admission");
    this.runId = runId;
    this.instanceId = instanceId;
    this.ttlMs = ttlMs;
    admissions.add(this);
  }

  /** @internal */ _hold(targetId: string, h: Held): void {
    this.heldTargets.set(targetId, h);
  }
  /** @internal */ _held(targetId: string): Held | undefined {
    return this.heldTargets.get(targetId);
  }
  /** @internal */ _recordResolution(nodeId: string, target: Target, state?: Resolution["state"]): void {
    this.recorded.set(nodeId, target);
    if (state) this.resolutions.set(nodeId, { target, state });
  }

  admittedSet(): string[] {
    return [...this.heldTargets.keys()];
  }
  get parked(): boolean {
    return this.isParked;
  }
  outstandingTickets(now: number): Ticket[] {
    return [...this.outstanding].filter((t) => !t.spent && now < t.expiresAtMs);
  }
  retireTickets(nodeId: string): void {
    for (const t of this.outstanding) {
      if (t.nodeId !== nodeId) continue;
      t._retire();
      this.outstanding.delete(t);
    }
  }
  holds(targetId: string): boolean {
    return this.heldTargets.has(targetId);
  }
  forgetExpired(now: number): void {
    for (const t of this.outstanding) if (now >= t.expiresAtMs) this.outstanding.delete(t);
  }
  fresh(targetId: string, now: number): boolean {
    const h = this.heldTargets.get(targetId);
    return !!h && now < h.confirmedAtMs + this.ttlMs - safetyOf(this.ttlMs);
  }

  /** Renews every held lease; a heartbeat whose epoch was retired meanwhile answers stale. */
  async heartbeat(now: number): Promise<{ ok: boolean; lost: string[]; missed: string[]; stale?: boolean }> {
    const epoch = this.epoch;
    const lost: string[] = [];
    const missed: string[] = [];
    for (const [id, h] of [...this.heldTargets]) {
      let answer;
      try {
        answer = await leaseStore().renew({
          ws_id: h.target.wsId,
          pack_id: h.target.packId,
          run_id: this.runId,
          fencing_token: h.token,
          ttl_ms: this.ttlMs,
          now_ms: now,
        });
      } catch (e) {
        missed.push(id);
        if (now >= h.expiresAtMs) {
          console.warn(`[admission] renew of ${id} refused by the wire (${errorText(e)}) — the row is past its expiry: LOST`);
          this.heldTargets.delete(id);
          lost.push(id);
        } else {
          console.warn(`[admission] renew of ${id} refused by the wire (${errorText(e)}) — held until its expiry`);
        }
        if (epoch !== this.epoch) return { ok: true, lost: [], missed, stale: true };
        continue;
      }
      if (epoch !== this.epoch) return { ok: true, lost: [], missed, stale: true };
      if (answer.outcome === "ok") {
        h.confirmedAtMs = now;
        h.expiresAtMs = answer.expires_at_ms;
      } else {
        this.heldTargets.delete(id);
        lost.push(id);
      }
    }
    return lost.length === 0 ? { ok: true, lost, missed } : { ok: false, lost, missed };
  }
  retireHeartbeats(): void {
    this.epoch += 1;
  }

  async release(targetId: string): Promise<void> {
    const h = this.heldTargets.get(targetId);
    if (!h) return;
    const answer = await leaseStore().release({
      ws_id: h.target.wsId,
      pack_id: h.target.packId,
      run_id: this.runId,
      fencing_token: h.token,
    });
    if (answer.outcome === "refused") throw new Error(`release of ${targetId} refused: ${answer.reason}`);
    this.heldTargets.delete(targetId);
  }

  /** Releases every held lease; rows whose release threw are checked against the table. */
  async releaseAll(now = Date.now()): Promise<{ released: string[]; stillHeld: string[]; errors: string[] }> {
    const released: string[] = [];
    const failed: Array<{ id: string; error: string }> = [];
    for (const id of [...this.heldTargets.keys()]) {
      try {
        await this.release(id);
        released.push(id);
      } catch (e) {
        failed.push({ id, error: errorText(e) });
      }
    }
    const stillHeld: string[] = [];
    if (failed.length > 0) {
      const byWs = new Map<string, LeaseRowWire[] | null>();
      for (const f of failed) {
        const h = this.heldTargets.get(f.id)!;
        if (!byWs.has(h.target.wsId)) {
          byWs.set(h.target.wsId, await leaseStore().held(h.target.wsId).catch(() => null));
        }
        const rows = byWs.get(h.target.wsId);
        const row = rows?.find((r) => r.pack_id === h.target.packId);
        const held =
          rows === null ||
          (!!row && row.run_id === this.runId && row.fencing_token === h.token && (row.expires_at_ms ?? 0) > now);
        if (held) stillHeld.push(f.id);
        else {
          this.heldTargets.delete(f.id);
          released.push(f.id);
        }
      }
      const list = failed.map((f) => `${f.id}: ${f.error}`).join("; ");
      console.warn(
        `[admission] release of ${failed.length} row(s) threw (${list}) — reconciled against the table: ${stillHeld.length} still held, ${failed.length - stillHeld.length} confirmed free`,
      );
    }
    return { released, stillHeld, errors: failed.map((f) => f.error) };
  }

  async park(now: number): Promise<void> {
    const live = this.outstandingTickets(now);
    if (live.length > 0) {
      throw new Error(
        `park refused: ${live.length} outstanding ticket(s) (${live.map((t) => t.nodeId).join(", ")}) — a park happens at a boundary, with no ticket live`,
      );
    }
    this.isParked = true;
    await this.releaseAll(now);
  }

  async beginCreate(
    nodeId: string,
    target: Target,
    now: number,
  ): Promise<{ ok: true; targetId: string } | { ok: false; reason: string; holder?: LeaseRowWire | null }> {
    const same = (a: Target) => a.wsId === target.wsId && a.packId === target.packId;
    const known = this.resolutions.get(nodeId)?.target ?? this.recorded.get(nodeId);
    if (known && !same(known)) return { ok: false, reason: "resolution_immutable" };
    if (!known) {
      const recorded = await recordedResolutionOf(this.runId, nodeId);
      if (recorded && !same(recorded)) return { ok: false, reason: "resolution_immutable" };
      if (!recorded) {
        await runStore().putOutput({
          packId: target.packId,
          runId: this.runId,
          seq: null,
          outputKind: "create_resolution",
          nodeId,
          attemptNo: null,
          toolCallId: null,
          name: nodeId,
          schemaVersion: 1,
          content: JSON.stringify({ wsId: target.wsId, packId: target.packId }),
        });
        const back = await recordedResolutionOf(this.runId, nodeId);
        if (!back || !same(back)) return { ok: false, reason: "resolution_immutable" };
      }
      this.recorded.set(nodeId, target);
    }
    this.resolutions.set(nodeId, { target, state: "in_flight" });
    const targetId = `pack:${target.packId}`;
    const answer = await leaseStore().acquire({
      ws_id: target.wsId,
      pack_id: target.packId,
      run_id: this.runId,
      instance_id: this.instanceId,
      ttl_ms: this.ttlMs,
      now_ms: now,
    });
    if (answer.outcome === "held") {
      this.heldTargets.set(targetId, { target, token: answer.fencing_token, confirmedAtMs: now, expiresAtMs: answer.expires_at_ms });
      return { ok: true, targetId };
    }
    if (answer.outcome === "held_by_other") return { ok: false, reason: "lease_held", holder: answer.holder };
    return { ok: false, reason: "lease_refused" };
  }
  completeCreate(nodeId: string): void {
    const r = this.resolutions.get(nodeId);
    if (r) r.state = "resolved";
  }
  failCreate(nodeId: string): void {
    const r = this.resolutions.get(nodeId);
    if (r) r.state = "terminal";
    else {
      const t = this.recorded.get(nodeId);
      this.resolutions.set(nodeId, { target: t ?? { wsId: "", packId: "" }, state: "terminal" });
    }
  }
  resolutionOf(nodeId: string): Resolution | undefined {
    return this.resolutions.get(nodeId);
  }
  recordedResolutionOf(nodeId: string): Target | undefined {
    return this.recorded.get(nodeId);
  }
  /** The page a target id names through this admission, or why it cannot be written now. */
  resolveTarget(targetId: string, now: number): { ok: true; targetId: string; target: Target } | { ok: false; kind: "blocked" | "transient"; reason: string } {
    if (this.isParked) return { ok: false, kind: "blocked", reason: "admission_parked" };
    const t = parseTargetId(targetId);
    if (!t) return { ok: false, kind: "blocked", reason: "target_malformed" };
    let id = targetId;
    if (t.kind === "pending") {
      const r = this.resolutions.get(t.nodeId);
      if (!r || r.state === "in_flight") return { ok: false, kind: "transient", reason: "target_pending" };
      if (r.state === "terminal") return { ok: false, kind: "blocked", reason: "target_unresolved" };
      id = `pack:${r.target.packId}`;
    }
    const h = this.heldTargets.get(id);
    if (!h) return { ok: false, kind: "blocked", reason: "not_admitted" };
    if (!this.fresh(id, now)) return { ok: false, kind: "transient", reason: "lease_unconfirmed" };
    return { ok: true, targetId: id, target: h.target };
  }
}

/** The page an earlier create step of the run recorded, from its first "create_resolution" output. */
export async function recordedResolutionOf(runId: string, nodeId: string, snap?: RunSnapshot | null): Promise<Target | null> {
  const run = snap ?? (await runStore().getRun(runId));
  const out = run?.outputs.find((o) => o.outputKind === "create_resolution" && o.nodeId === nodeId);
  if (!out) return null;
  const text = await runStore().getBlob(out.blobHash);
  if (text === null) return null;
  try {
    const v = JSON.parse(text) as Target;
    return typeof v.wsId === "string" && typeof v.packId === "string" ? { wsId: v.wsId, packId: v.packId } : null;
  } catch {
    return null;
  }
}

export class Ticket {
  readonly runId: string;
  readonly nodeId: string;
  readonly targetId: string;
  readonly target: Target;
  readonly expiresAtMs: number;
  readonly admission: Admission;
  readonly #token: number;
  #spent = false;
  #retired = false;

  constructor(key: symbol, a: Admission, nodeId: string, targetId: string, target: Target, token: number, expiresAtMs: number) {
    guardKey(key, "Ticket");
    this.runId = a.runId;
    this.nodeId = nodeId;
    this.targetId = targetId;
    this.target = target;
    this.expiresAtMs = expiresAtMs;
    this.admission = a;
    this.#token = token;
    tickets.add(this);
  }
  get spent(): boolean {
    return this.#spent;
  }
  get retired(): boolean {
    return this.#retired;
  }
  /** @internal */ _retire(): void {
    this.#retired = true;
  }
  /** @internal */ _spend(): number {
    this.#spent = true;
    return this.#token;
  }
  toJSON() {
    return { runId: this.runId, nodeId: this.nodeId, targetId: this.targetId, expiresAtMs: this.expiresAtMs };
  }
}

export class Grant {
  readonly runId: string;
  readonly nodeId: string;
  readonly targetId: string;
  readonly target: Target;
  readonly #fence: { run_id: string; fencing_token: number };
  #consumed = false;

  constructor(key: symbol, t: Ticket, token: number) {
    guardKey(key, "Grant");
    this.runId = t.runId;
    this.nodeId = t.nodeId;
    this.targetId = t.targetId;
    this.target = t.target;
    this.#fence = { run_id: t.runId, fencing_token: token };
    grants.add(this);
  }
  get consumed(): boolean {
    return this.#consumed;
  }
  /** Hands out the lease fence once. */
  consume(): { run_id: string; fencing_token: number } {
    if (!grants.has(this)) throw new Error("ForgedGrant: not minted by a ticket");
    if (this.#consumed) throw new Error(`GrantConsumed: ${this.runId}/${this.nodeId} was already presented`);
    this.#consumed = true;
    return { ...this.#fence };
  }
  toJSON() {
    return { runId: this.runId, nodeId: this.nodeId, targetId: this.targetId, consumed: this.#consumed };
  }
}

export const isAdmission = (v: unknown): v is Admission => typeof v === "object" && v !== null && admissions.has(v);
export const isTicket = (v: unknown): v is Ticket => typeof v === "object" && v !== null && tickets.has(v);
export const isGrant = (v: unknown): v is Grant => typeof v === "object" && v !== null && grants.has(v);

/** Throws the refusal of a ticket that cannot be spent now for that node. */
export function assertLive(ticket: unknown, ref: { runId: string; nodeId: string }, now: number): asserts ticket is Ticket {
  if (!isTicket(ticket)) throw new Error("ForgedTicket: not minted by claim()");
  const t = ticket;
  if (t.runId !== ref.runId || t.nodeId !== ref.nodeId) {
    throw new Error(`TicketMismatch: ticket is for ${t.runId}/${t.nodeId}, not ${ref.runId}/${ref.nodeId}`);
  }
  if (now >= t.expiresAtMs) throw new Error(`TicketExpired: the lease view aged past TTL − SAFETY at ${t.expiresAtMs}`);
  if (t.spent) throw new Error(`TicketSpent: ${t.runId}/${t.nodeId} was already spent`);
  if (t.retired) {
    throw new Error(
      `TicketRetired: ${t.runId}/${t.nodeId}'s attempt ended at the boundary (cut / watchdog) before this ticket was spent — the attempt is counted; a resume claims again`,
    );
  }
  if (t.admission.parked) {
    throw new Error(`AdmissionParked: ${t.runId} parked after this ticket was minted — a resume re-admits`);
  }
}

/** Spends a live ticket into its one grant. */
export function spend(ticket: unknown, ref: { runId: string; nodeId: string }, now: number): Grant {
  assertLive(ticket, ref, now);
  const token = ticket._spend();
  ticket.admission.outstanding.delete(ticket);
  return new Grant(KEY, ticket, token);
}

/** Throws unless the grant may be presented for this write. */
export function assertFor(grant: unknown, write: { runId: string | null; targetId: string }): asserts grant is Grant {
  if (!isGrant(grant)) throw new Error("ForgedGrant: not minted by a ticket");
  if (grant.runId !== write.runId) throw new Error(`grant is run ${grant.runId}'s, this write is ${write.runId ?? "no run"}'s`);
  if (grant.targetId !== write.targetId) throw new Error(`grant names ${grant.targetId}, this write is on ${write.targetId}`);
  if (grant.consumed) throw new Error(`GrantConsumed: ${grant.runId}/${grant.nodeId} was already presented`);
}

export type AdmitResult =
  | { status: "admitted"; admission: Admission }
  | { status: "cancelled" | "skipped"; reason: string; targetId: string; holder?: LeaseRowWire | null };

export interface AdmitOptions {
  runId: string;
  door: "prompt" | "background";
  targets: Target[];
  instanceId?: string;
  ttlMs?: number;
  nowMs?: () => number;
  signal?: AbortSignal;
  waitMs?: number;
  pollMs?: number;
  sleep?: Sleep;
}

type WaitOptions = Omit<AdmitOptions, "targets">;

async function waitForLease(a: Admission, target: Target, o: WaitOptions): Promise<AdmitResult | null> {
  const now = o.nowMs ?? Date.now;
  const sleep = o.sleep ?? realSleep;
  const targetId = `pack:${target.packId}`;
  const started = now();
  for (;;) {
    if (o.signal?.aborted) return { status: "cancelled", reason: "lease_wait", targetId };
    const at = now();
    const answer = await leaseStore().acquire({
      ws_id: target.wsId,
      pack_id: target.packId,
      run_id: a.runId,
      instance_id: a.instanceId,
      ttl_ms: a.ttlMs,
      now_ms: at,
    });
    if (answer.outcome === "held") {
      a._hold(targetId, { target, token: answer.fencing_token, confirmedAtMs: at, expiresAtMs: answer.expires_at_ms });
      return null;
    }
    if (answer.outcome === "refused") return { status: "skipped", reason: "lease_refused", targetId };
    if (o.door === "background") return { status: "skipped", reason: "lease_held", targetId, holder: answer.holder };
    if (now() - started >= (o.waitMs ?? LEASE_WAIT_MS)) {
      return { status: "skipped", reason: "lease_timeout", targetId, holder: answer.holder };
    }
    await sleep(o.pollMs ?? LEASE_POLL_MS);
  }
}

function uniqueSorted(targets: Target[]): Target[] {
  const byId = new Map<string, Target>();
  for (const t of targets) if (!byId.has(t.packId)) byId.set(t.packId, t);
  return [...byId.values()].sort((a, b) => (a.packId < b.packId ? -1 : a.packId > b.packId ? 1 : 0));
}

export async function admit(o: AdmitOptions): Promise<AdmitResult> {
  const a = new Admission(KEY, o.runId, o.instanceId ?? processInstanceId(), o.ttlMs ?? LEASE_TTL_MS);
  for (const target of uniqueSorted(o.targets)) {
    const failure = await waitForLease(a, target, o);
    if (failure) {
      await a.releaseAll((o.nowMs ?? Date.now)());
      return failure;
    }
  }
  return { status: "admitted", admission: a };
}

export interface ReadmitOptions extends Omit<AdmitOptions, "targets"> {
  wsId: string;
  doorTarget: Target | null;
}

const LIVE = new Set(["prepared", "committing", "outcome_unknown", "failed_retryable"]);

/** Re-admits a resumed run onto the pages its live steps still aim at. */
export async function readmit(
  o: ReadmitOptions,
): Promise<AdmitResult & { blocked?: Array<{ nodeId: string; reason: string }> }> {
  const store = runStore();
  await store.reopenBudgetBlocked(o.runId);
  const snap = await store.getRun(o.runId);
  const nodes = snap?.nodes ?? [];
  const a = new Admission(KEY, o.runId, o.instanceId ?? processInstanceId(), o.ttlMs ?? LEASE_TTL_MS);
  const queued = new Map<string, string>();
  // page id → {target, mustExist, the live nodes aimed at it}
  const wanted = new Map<string, { target: Target; mustExist: boolean; nodes: string[] }>();
  const want = (t: Target, mustExist: boolean, nodeId?: string) => {
    const w = wanted.get(t.packId) ?? { target: t, mustExist, nodes: [] };
    w.mustExist = w.mustExist || mustExist;
    if (nodeId) w.nodes.push(nodeId);
    wanted.set(t.packId, w);
  };
  if (o.doorTarget) want(o.doorTarget, true);
  const creates = new Map(nodes.filter((n) => n.targetKind === "pack-create").map((n) => [n.nodeId, n]));
  const createOfPending = new Map<string, string[]>();
  for (const n of nodes) {
    if (n.kind !== "landing" || !LIVE.has(n.state)) continue;
    const t = parseTargetId(n.targetId);
    if (t?.kind === "pending") createOfPending.set(t.nodeId, [...(createOfPending.get(t.nodeId) ?? []), n.nodeId]);
  }
  const resolvedCreates = (snap?.outputs ?? []).filter((x) => x.outputKind === "create_resolution").map((x) => x.nodeId ?? "");
  const planCreates = new Set([...createOfPending.keys(), ...resolvedCreates]);
  for (const createId of planCreates) {
    if (!createId) continue;
    const res = await recordedResolutionOf(o.runId, createId, snap);
    const node = creates.get(createId);
    const pending = createOfPending.get(createId) ?? [];
    if (res) {
      if (node?.state === "committed") {
        a._recordResolution(createId, res, "resolved");
        want(res, true);
        for (const p of pending) wanted.get(res.packId)!.nodes.push(p);
      } else if (node && !LIVE.has(node.state)) {
        a._recordResolution(createId, res);
        a.failCreate(createId);
        for (const p of pending) queued.set(p, "target_unresolved");
      } else {
        a._recordResolution(createId, res, "in_flight");
        want(res, false);
      }
    } else if (node && (node.state === "committed" || !LIVE.has(node.state))) {
      a.failCreate(createId);
      for (const p of pending) queued.set(p, "target_unresolved");
    }
  }
  for (const n of nodes) {
    if (n.kind !== "landing" || !LIVE.has(n.state)) continue;
    const t = parseTargetId(n.targetId);
    if (t?.kind !== "pack") continue;
    want({ wsId: o.wsId, packId: t.packId }, true, n.nodeId);
  }
  const now = o.nowMs ?? Date.now;
  for (const w of [...wanted.values()].sort((x, y) => (x.target.packId < y.target.packId ? -1 : 1))) {
    const located = await leaseStore().locate(w.target.packId).catch(() => null);
    const exists = located !== null && (await leaseStore().packExists(located, w.target.packId).catch(() => false));
    if (!exists && w.mustExist) {
      for (const id of w.nodes) queued.set(id, "target_missing");
      continue;
    }
    const target = located ? { wsId: located, packId: w.target.packId } : w.target;
    const failure = await waitForLease(a, target, o);
    if (failure) {
      await a.releaseAll(now());
      return failure;
    }
  }
  const blocked: Array<{ nodeId: string; reason: string }> = [];
  for (const [nodeId, reason] of queued) {
    await store.setNodeState({ runId: o.runId, nodeId, state: "blocked", errorClass: reason, observedRevision: null });
    blocked.push({ nodeId, reason });
  }
  return { status: "admitted", admission: a, blocked };
}

export type ClaimRefusal = { kind: "blocked" | "transient"; reason: string; error: string };
export type Guard = () => Promise<ClaimRefusal | null> | ClaimRefusal | null;

/** Claims a ticket for one step's write on its target. */
export async function claim(
  admission: unknown,
  step: { nodeId: string; targetId: string },
  options: {
    guards?: Guard[];
    nowMs?: () => number;
    prepare?: (target: { targetId: string; target: Target }) => Promise<{ state: string; error?: string | null }>;
  } = {},
): Promise<{ ok: true; ticket: Ticket } | ({ ok: false } & ClaimRefusal)> {
  if (!isAdmission(admission)) {
    return { ok: false, kind: "blocked", reason: "forged_admission", error: "ForgedAdmission: not minted by admit()" };
  }
  const a = admission;
  for (const g of options.guards ?? []) {
    const refused = await g();
    if (refused) return { ok: false, ...refused };
  }
  const now = options.nowMs ?? Date.now;
  let resolved = a.resolveTarget(step.targetId, now());
  if (!resolved.ok) return { ok: false, kind: resolved.kind, reason: resolved.reason, error: `${resolved.reason}: ${step.targetId}` };
  if (options.prepare) {
    const p = await options.prepare({ targetId: resolved.targetId, target: resolved.target });
    if (p.state !== "prepared") {
      return { ok: false, kind: "blocked", reason: "prepare_refused", error: p.error ?? `prepare answered ${p.state}` };
    }
    resolved = a.resolveTarget(step.targetId, now());
    if (!resolved.ok) return { ok: false, kind: resolved.kind, reason: resolved.reason, error: `${resolved.reason}: ${step.targetId}` };
  }
  const h = a._held(resolved.targetId)!;
  const ticket = new Ticket(
    KEY,
    a,
    step.nodeId,
    resolved.targetId,
    resolved.target,
    h.token,
    h.confirmedAtMs + a.ttlMs - safetyOf(a.ttlMs),
  );
  a.outstanding.add(ticket);
  return { ok: true, ticket };
}

async function attemptOutput(runId: string, nodeId: string, kind: string, body: unknown, packId: string | null) {
  await runStore().putOutput({
    packId,
    runId,
    seq: null,
    outputKind: kind,
    nodeId,
    attemptNo: null,
    toolCallId: null,
    name: nodeId,
    schemaVersion: 1,
    content: JSON.stringify(body),
  });
}

/** Runs the work of one attempt under a live ticket, recording its reservation first. */
export async function dispatchWithTicket<T>(
  ticket: unknown,
  ref: { runId: string; nodeId: string },
  execute: () => Promise<T>,
  now: () => number = Date.now,
): Promise<{ ok: true; value: T } | { ok: false; error: string }> {
  try {
    assertLive(ticket, ref, now());
  } catch (e) {
    return { ok: false, error: errorText(e) };
  }
  await attemptOutput(ref.runId, ref.nodeId, "attempt_reserved", { reservedMs: now() }, ticket.target.packId);
  return { ok: true, value: await execute() };
}

export const noteDispatched = (runId: string, nodeId: string, packId: string | null, now = Date.now()) =>
  attemptOutput(runId, nodeId, "attempt_dispatched", { dispatchedMs: now }, packId);
export const discardAttempt = (runId: string, nodeId: string, packId: string | null, why: string) =>
  attemptOutput(runId, nodeId, "attempt_discarded", { why }, packId);
export const failAttempt = (runId: string, nodeId: string, packId: string | null, why: string) =>
  attemptOutput(runId, nodeId, "attempt_failed", { why }, packId);

export const ATTEMPT_FAILED_BOUND = 3;
export const ATTEMPT_TOTAL_BOUND = 6;

/** Refuses a node that has used up its attempts. */
export function attemptBoundGuard(runId: string, nodeId: string): Guard {
  return async () => {
    const snap = await runStore().getRun(runId);
    if (!snap) return null;
    const attempts = snap.attempts.filter((x) => x.runId === runId && x.nodeId === nodeId);
    const outs = snap.outputs.filter((x) => x.nodeId === nodeId);
    const failedOutputs = outs.filter((x) => x.outputKind === "attempt_failed").length;
    const discarded = outs.filter((x) => x.outputKind === "attempt_discarded").length;
    const failed = attempts.filter((x) => x.state === "failed" && !x.effectMayHaveCommitted).length + failedOutputs;
    const total = attempts.length + discarded + failedOutputs;
    if (total >= ATTEMPT_TOTAL_BOUND) {
      return {
        kind: "blocked",
        reason: "execution_bound",
        error: `execution_bound: ${total} attempts (${discarded} discarded) — the bound is ${ATTEMPT_TOTAL_BOUND}`,
      };
    }
    if (failed >= ATTEMPT_FAILED_BOUND) {
      return {
        kind: "blocked",
        reason: "attempts_exhausted",
        error: `attempts_exhausted: ${failed} failed attempts — the bound is ${ATTEMPT_FAILED_BOUND}`,
      };
    }
    return null;
  };
}

export interface Budget {
  maxInputTokens?: number;
  maxModelCalls?: number;
  deadlineMs?: number;
  ledger: Array<{ inputTokens: number }>;
  startedMs: number;
}

/** The first cap the run has reached, or null. */
export function budgetReason(b: Budget, now: number): { reason: "tokens" | "calls" | "time"; text: string } | null {
  const tokens = b.ledger.reduce((n, e) => n + e.inputTokens, 0);
  if (b.maxInputTokens !== undefined && tokens >= b.maxInputTokens) {
    return { reason: "tokens", text: `budget: ${tokens} input tokens ≥ the cap ${b.maxInputTokens}` };
  }
  if (b.maxModelCalls !== undefined && b.ledger.length >= b.maxModelCalls) {
    return { reason: "calls", text: `budget: ${b.ledger.length} model calls ≥ the cap ${b.maxModelCalls}` };
  }
  const elapsed = now - b.startedMs;
  if (b.deadlineMs !== undefined && elapsed >= b.deadlineMs) {
    return { reason: "time", text: `budget: ${elapsed} ms elapsed ≥ the deadline ${b.deadlineMs} ms` };
  }
  return null;
}

export function budgetGuard(b: Budget, now: () => number = Date.now): Guard {
  return () => {
    const r = budgetReason(b, now());
    return r ? { kind: "blocked", reason: "budget", error: r.text } : null;
  };
}
