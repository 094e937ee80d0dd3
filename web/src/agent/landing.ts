// Landing: one write of a plan node committed exactly once, with a read-back
// of the target's index of effects deciding what actually happened.

import { comparePlanVersions } from "./identity";
import { runStore } from "./runStore";
import type { NodeRow, RunStore } from "./runStore";
import { assertFor, spend, isGrant } from "./admission";
import type { Grant } from "./admission";
import type { EffectStamp } from "./stamping";

export const COMMIT_TIMEOUT_MS = 90_000;
export const READBACK_TIMEOUT_MS = 30_000;

export type UpsertAnswer =
  | { ok: true; targetRevision: number | null }
  | { ok: false; klass: "conflict" | "retryable" | "terminal" | "may_have_committed"; error: string; observedRevision?: number | null };

export type Inspection =
  | { kind: "absent" }
  | { kind: "present_exact" | "present_other"; effectKey: string; planVersion: string; targetRevision: number | null }
  | { kind: "unavailable"; error: string };

export interface LandingAdapter {
  readonly kind: string;
  upsert(stamp: EffectStamp, content: unknown, grant: Grant | undefined, ctx: { settled: () => boolean }): Promise<UpsertAnswer>;
  inspect(slot: { ownerRunId: string; opId: string; effectKey: string | null }): Promise<Inspection>;
  durable(): Promise<{ durable: boolean; reason?: string }>;
  /** The page this adapter writes, for the ledger of committed landings. */
  readonly page?: { wsId: string; pageId: string; kind: "edit" | "create" };
}

export interface CommittedLanding {
  wsId: string;
  pageId: string;
  kind: "edit" | "create" | "delete";
  /** How undo names it, when better than "an agent's write" (a deleted page's title). */
  label?: string;
  runId: string;
  nodeId: string;
  at: number;
}
const committedListeners = new Set<(l: CommittedLanding) => void>();
/** Hears every landing this process commits (the undo ledger). */
export function onLandingCommitted(f: (l: CommittedLanding) => void): () => void {
  committedListeners.add(f);
  return () => committedListeners.delete(f);
}
function noteCommitted(adapter: LandingAdapter, node: NodeRow): void {
  if (!adapter.page) return;
  announceLanding({ ...adapter.page, runId: node.runId, nodeId: node.nodeId, at: Date.now() });
}
/** Tells the listeners of a landing committed outside `land` (a document write landed in the open workspace). */
export function announceLanding(l: CommittedLanding): void {
  for (const f of committedListeners) f(l);
}

export interface NodeRef {
  packId: string | null;
  runId: string;
  nodeId: string;
}

export interface LandResult {
  state: string;
  error?: string | null;
  receipt?: string | null;
  observedRevision?: number | null;
}

const errorText = (e: unknown) => (e instanceof Error ? e.message : String(e));

class Timeout extends Error {}

/** Races a promise against a timer; the timer's rejection carries `text`. */
export async function bounded<T>(work: Promise<T>, ms: number, text: string): Promise<T> {
  let timer: ReturnType<typeof setTimeout> | undefined;
  const timeout = new Promise<never>((_, reject) => {
    timer = setTimeout(() => reject(new Timeout(text)), ms);
  });
  try {
    return await Promise.race([work, timeout]);
  } finally {
    clearTimeout(timer);
  }
}

/** Reads the target's index for the node's slot, re-classified against the node's own key. */
export async function readBack(node: NodeRow, adapter: LandingAdapter, store: RunStore = runStore()): Promise<Inspection> {
  if (!node.opId) return { kind: "unavailable", error: "node has no op id" };
  let seen: Inspection;
  try {
    seen = await bounded(
      adapter.inspect({ ownerRunId: node.ownerRunId, opId: node.opId, effectKey: node.effectKey }),
      READBACK_TIMEOUT_MS,
      `read-back timed out after ${READBACK_TIMEOUT_MS} ms`,
    );
  } catch (e) {
    return { kind: "unavailable", error: errorText(e) };
  }
  if (seen.kind === "present_exact" || seen.kind === "present_other") {
    seen = { ...seen, kind: seen.effectKey === node.effectKey ? "present_exact" : "present_other" };
  }
  if (store.durable && seen.kind !== "unavailable") {
    let d: { durable: boolean; reason?: string };
    try {
      d = await bounded(adapter.durable(), READBACK_TIMEOUT_MS, `the durable flush did not answer within ${READBACK_TIMEOUT_MS} ms`);
    } catch (e) {
      const text = e instanceof Timeout ? e.message : `the durable flush threw: ${errorText(e)}`;
      return { kind: "unavailable", error: text };
    }
    if (!d.durable) {
      return {
        kind: "unavailable",
        error: `the index read the mirror, not the durable record (${seen.kind}): ${d.reason ?? "the durable flush did not confirm"}`,
      };
    }
  }
  return seen;
}

export interface LandOptions {
  grant?: unknown;
  byRunId?: string;
  toolCallId?: string | null;
  /** At workspace load: receipts say so and an unreadable index is unknown at once. */
  boot?: boolean;
  store?: RunStore;
}

async function readNode(store: RunStore, ref: NodeRef): Promise<NodeRow | null> {
  const snap = await store.getRun(ref.runId);
  return snap?.nodes.find((n) => n.nodeId === ref.nodeId) ?? null;
}

// The test bridge can stop every landing between its upsert and its read-back,
// where a crash leaves the write in the page and its node committing.
let heldAfterUpsert: { until: Promise<never>; count: number } | null = null;
export function holdLandingsAfterUpsert(): void {
  heldAfterUpsert ??= { until: new Promise<never>(() => {}), count: 0 };
}
/** How many landings are stopped before their read-back. */
export const landingsHeldAfterUpsert = (): number => heldAfterUpsert?.count ?? 0;

/** Reconciles a node against its target; answers the state it settled in. */
async function reconcile(store: RunStore, node: NodeRow, adapter: LandingAdapter, ambiguous: boolean, boot: boolean): Promise<LandResult> {
  const seen = await readBack(node, adapter, store);
  const ids = { runId: node.runId, nodeId: node.nodeId };
  switch (seen.kind) {
    case "present_exact": {
      const receipt = boot ? "recovered at boot: the target holds the key" : "recovered: the target holds the key";
      await store.committedNode({
        ...ids,
        attemptNo: null,
        receipt,
        observedRevision: seen.targetRevision,
        resultHash: null,
        resultSchemaVersion: null,
      });
      return { state: "committed", receipt, observedRevision: seen.targetRevision };
    }
    case "present_other": {
      const cmp = comparePlanVersions(seen.planVersion, node.planVersion);
      if (cmp !== null && cmp > 0) {
        const error = `superseded by planVersion ${seen.planVersion}`;
        await store.setNodeState({ ...ids, state: "superseded", errorClass: error, observedRevision: seen.targetRevision });
        return { state: "superseded", error };
      }
      if (cmp !== null && cmp < 0) {
        if (node.state !== "prepared") await store.setNodeState({ ...ids, state: "prepared", errorClass: null, observedRevision: null });
        return { state: "prepared" };
      }
      await store.setNodeState({ ...ids, state: "blocked", errorClass: "conflict", observedRevision: seen.targetRevision });
      return { state: "blocked", error: `conflict: the slot carries planVersion ${seen.planVersion}` };
    }
    case "absent":
      if (node.state !== "prepared") await store.setNodeState({ ...ids, state: "prepared", errorClass: null, observedRevision: null });
      return { state: "prepared" };
    case "unavailable": {
      const ticks = await store.reconcileTick(node.runId, node.nodeId);
      let state: string;
      if (ambiguous || boot) state = "outcome_unknown";
      else state = ticks >= 3 ? "blocked" : "prepared";
      if (!(state === node.state && state === "outcome_unknown")) {
        await store.setNodeState({ ...ids, state, errorClass: "readback_unavailable", observedRevision: null });
      }
      return { state, error: seen.error };
    }
  }
}

async function loadContent(store: RunStore, node: NodeRow): Promise<unknown> {
  if (!node.contentBlobHash) return null;
  const text = await store.getBlob(node.contentBlobHash);
  if (text === null) return null;
  try {
    return JSON.parse(text);
  } catch {
    return text;
  }
}

async function commit(store: RunStore, node: NodeRow, adapter: LandingAdapter, o: LandOptions): Promise<LandResult> {
  const ids = { runId: node.runId, nodeId: node.nodeId };
  const attemptNo = await store.committingNode({
    ...ids,
    byRunId: o.byRunId ?? node.runId,
    toolCallId: o.toolCallId ?? null,
    kind: `${adapter.kind}.write`,
    inputHash: node.contentBlobHash,
    inputSchemaVersion: node.contentSchemaVersion,
  });
  const content = await loadContent(store, node);
  let decided = false;
  const stamp: EffectStamp = { o: node.ownerRunId, p: node.opId ?? "", v: node.planVersion, k: node.effectKey ?? "" };
  let answer: UpsertAnswer;
  try {
    answer = await bounded(
      adapter.upsert(stamp, content, isGrant(o.grant) ? o.grant : undefined, { settled: () => decided }),
      COMMIT_TIMEOUT_MS,
      `the commit did not answer within ${COMMIT_TIMEOUT_MS} ms (may have committed)`,
    );
  } catch (e) {
    answer = { ok: false, klass: "may_have_committed", error: errorText(e) };
  } finally {
    decided = true;
  }
  if (heldAfterUpsert) {
    heldAfterUpsert.count += 1;
    await heldAfterUpsert.until;
  }

  // A record write of this step that fails after the node left committing
  // answers the node as it now stands; the attempt wrote nothing more.
  const guarded = async (work: () => Promise<LandResult>): Promise<LandResult> => {
    try {
      return await work();
    } catch (e) {
      const now = await readNode(store, node).catch(() => null);
      if (now && now.state !== "committing") {
        return {
          state: now.state,
          error: `the row moved while the commit was bounded — now ${now.state} (${now.errorClass ?? "none"}); this attempt wrote nothing more: ${errorText(e)}`,
        };
      }
      throw e;
    }
  };

  if (!answer.ok && answer.klass === "conflict") {
    const observed = answer.observedRevision ?? null;
    return guarded(async () => {
      await store.setNodeState({ ...ids, state: "blocked", errorClass: "conflict", observedRevision: observed });
      return {
        state: "blocked",
        observedRevision: observed,
        error: `conflict: the document changed since the plan (revision ${node.baseRevision ?? "?"} → ${observed}); nothing was written; Retry re-plans from the current document`,
      };
    });
  }
  if (!answer.ok && (answer.klass === "retryable" || answer.klass === "terminal")) {
    const klass = answer.klass;
    const error = answer.error;
    return guarded(async () => {
      await store.failNode({ ...ids, attemptNo, errorClass: error, klass });
      return { state: klass === "retryable" ? "failed_retryable" : "failed_terminal", error };
    });
  }
  const ambiguousError = answer.ok ? null : answer.error;
  const seen = await readBack({ ...node, state: "committing" }, adapter, store);
  if (seen.kind === "present_exact") {
    const receipt =
      ambiguousError === null
        ? "landed: read-back holds the key"
        : `read-back holds the key after an ambiguous ack (${ambiguousError})`;
    return guarded(async () => {
      await store.committedNode({
        ...ids,
        attemptNo,
        receipt,
        observedRevision: seen.targetRevision,
        resultHash: null,
        resultSchemaVersion: null,
      });
      noteCommitted(adapter, node);
      return { state: "committed", receipt, observedRevision: seen.targetRevision };
    });
  }
  const errorClass =
    seen.kind === "unavailable" ? "readback_unavailable" : seen.kind === "absent" ? "readback_absent" : "readback_other_version";
  return guarded(async () => {
    await store.failNode({ ...ids, attemptNo, errorClass, klass: "may_have_committed" });
    if (seen.kind === "present_other") {
      const cmp = comparePlanVersions(seen.planVersion, node.planVersion);
      if (cmp !== null && cmp > 0) {
        const error = `superseded by planVersion ${seen.planVersion}`;
        await store.setNodeState({ ...ids, state: "superseded", errorClass: error, observedRevision: seen.targetRevision });
        return { state: "superseded", error };
      }
    }
    return { state: "outcome_unknown", error: seen.kind === "unavailable" ? seen.error : errorClass };
  });
}

/**
 * Reconciles an unsettled node against its target without writing anything:
 * what boot recovery does for each committing or outcome_unknown landing.
 */
export async function reconcileOnly(ref: NodeRef, adapter: LandingAdapter, o: { boot?: boolean; store?: RunStore } = {}): Promise<LandResult> {
  const store = o.store ?? runStore();
  const node = await readNode(store, ref);
  if (!node) return { state: "failed_terminal", error: `no node ${ref.runId}/${ref.nodeId}` };
  if (!LIVE_FOR_RECONCILE.has(node.state)) return { state: node.state, error: node.errorClass, receipt: node.receipt };
  return reconcile(store, node, adapter, true, !!o.boot);
}
const LIVE_FOR_RECONCILE = new Set(["prepared", "committing", "outcome_unknown", "failed_retryable"]);

/** Lands one node exactly once (steps: read, grant check, settled, reconcile, commit). */
export async function land(ref: NodeRef, adapter: LandingAdapter, o: LandOptions = {}): Promise<LandResult> {
  const store = o.store ?? runStore();
  const node = await readNode(store, ref);
  if (!node) return { state: "failed_terminal", error: `no node ${ref.runId}/${ref.nodeId}` };
  if (o.grant !== undefined) {
    const refusal = grantRefusal(o.grant, node);
    if (refusal) return { state: "refused", error: refusal };
  }
  if (["committed", "superseded", "blocked", "failed_terminal"].includes(node.state)) {
    return { state: node.state, error: node.errorClass, receipt: node.receipt, observedRevision: node.observedRevision };
  }
  if (node.state === "committing" || node.state === "outcome_unknown") {
    const r = await reconcile(store, node, adapter, true, !!o.boot);
    if (r.state !== "prepared") return r;
  } else {
    const r = await reconcile(store, node, adapter, false, !!o.boot);
    if (r.state !== "prepared" || r.error) return r;
  }
  const fresh = (await readNode(store, ref)) ?? node;
  if (o.grant !== undefined) {
    try {
      assertFor(o.grant, { runId: node.runId, targetId: node.targetId ?? "" });
    } catch (e) {
      return { state: "refused", error: errorText(e) };
    }
  }
  return commit(store, fresh, adapter, o);
}

function grantRefusal(grant: unknown, node: NodeRow): string | null {
  if (!isGrant(grant)) return "ForgedGrant: not minted by a ticket";
  if (grant.runId !== node.runId || grant.nodeId !== node.nodeId) {
    return `grant is for ${grant.runId}/${grant.nodeId}, not ${node.runId}/${node.nodeId}`;
  }
  if (!node.targetId) return `grant names ${grant.targetId}; the node has no target to grant on`;
  if (node.targetId !== grant.targetId) {
    // A create's landing names the page it resolved to, the grant names the same page.
    return `grant names ${grant.targetId}; the node's target is ${node.targetId}`;
  }
  return null;
}

/** Spends the ticket into a grant and lands with it. */
export async function landWithTicket(
  ref: NodeRef,
  adapter: LandingAdapter,
  ticket: unknown,
  o: Omit<LandOptions, "grant"> & { now?: () => number } = {},
): Promise<LandResult> {
  let grant: Grant;
  try {
    grant = spend(ticket, { runId: ref.runId, nodeId: ref.nodeId }, (o.now ?? Date.now)());
  } catch (e) {
    return { state: "refused", error: errorText(e) };
  }
  return land(ref, adapter, { ...o, grant });
}
