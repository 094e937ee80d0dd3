// The effect ledger of one run: the identity every write of the run gets
// before it is dispatched, reused while the same write is still live.

import type { AgentWrite } from "../store/agentWrites";
import { awaitGate } from "./gates";
import { childOpPathPrefix } from "./identity";
import { runStore, LIVE_NODE_STATES } from "./runStore";
import type { NodeRow, RunRow, RunStore } from "./runStore";
import { stampOf as shortStamp, fullStampOf as longStamp } from "./stamping";

const errorText = (e: unknown) => (e instanceof Error ? e.message : String(e));
const REFUSED = "the run record is unavailable, so this write cannot be given its identity";

export type WriteIntent =
  | { kind: "doc-write"; packId: string; baseRevision: number | null; args: unknown }
  | { kind: "pack-create"; title: string; args: unknown };

export interface WriteIdentity {
  ref: { packId: string | null; runId: string; nodeId: string };
  ownerRunId: string;
  opId: string;
  planVersion: string;
  effectKey: string;
  targetKind: string | null;
  targetId: string | null;
  state: string;
  receipt: string | null;
}

const normTitle = (t: string) => t.trim().toLowerCase().replace(/\s+/g, " ");

function identityOf(n: NodeRow): WriteIdentity {
  return {
    ref: { packId: n.packId, runId: n.runId, nodeId: n.nodeId },
    ownerRunId: n.ownerRunId,
    opId: n.opId ?? "",
    planVersion: n.planVersion,
    effectKey: n.effectKey ?? "",
    targetKind: n.targetKind,
    targetId: n.targetId,
    state: n.state,
    receipt: n.receipt,
  };
}

function receiptTitle(receipt: string | null): string | null {
  if (!receipt) return null;
  try {
    const r = JSON.parse(receipt) as { title?: unknown };
    return typeof r.title === "string" ? r.title : null;
  } catch {
    return null;
  }
}

export class EffectLedger {
  private k = 0;
  private byScope = new Map<string, WriteIdentity>();
  private retryUsed = false;

  constructor(
    readonly runId: string,
    private readonly store: RunStore = runStore(),
  ) {}

  private async run(): Promise<RunRow | null> {
    return (await this.store.getRun(this.runId))?.run ?? null;
  }

  /** Records a spawned child run as a committed node of this run. */
  async spawn(childId: string): Promise<{ nodeId: string; opPathPrefix: string } | null> {
    try {
      const run = await this.run();
      if (!run) throw new Error(`no run ${this.runId}`);
      const nodeId = `n${++this.k}`;
      await this.store.prepareNode({
        runId: this.runId, nodeId, packId: run.packId, ownerRunId: run.ownerRunId, opId: null,
        opPathPrefix: run.opPathPrefix, planVersion: run.planVersion, kind: "spawn", targetKind: "agent",
        targetId: childId, baseRevision: null, remoteOpId: null, contentJson: null, contentSchemaVersion: null,
      });
      const attempt = await this.store.committingNode({
        runId: this.runId, nodeId, byRunId: this.runId, toolCallId: null, kind: "agent.spawn", inputHash: null, inputSchemaVersion: null,
      });
      await this.store.committedNode({
        runId: this.runId, nodeId, attemptNo: attempt, receipt: JSON.stringify({ child: childId }),
        observedRevision: null, resultHash: null, resultSchemaVersion: null,
      });
      return { nodeId, opPathPrefix: childOpPathPrefix(run.opPathPrefix, nodeId) };
    } catch (e) {
      console.warn("[effectLedger] spawn node failed (the child runs without a parent node):", errorText(e));
      return null;
    }
  }

  /** The identity of a write, or why it cannot be given one. */
  async prepare(intent: WriteIntent): Promise<WriteIdentity | { refused: string }> {
    let run: RunRow | null;
    try {
      run = await this.run();
    } catch {
      run = null;
    }
    if (!run) return { refused: REFUSED };
    try {
      if (intent.kind === "doc-write") {
        const gate = await awaitGate(intent.packId);
        if (gate.outcome === "failed" || gate.outcome === "timed_out") {
          const how = gate.outcome === "timed_out" ? "did not settle in time" : `failed (${gate.error ?? ""})`;
          console.warn(`[effectLedger] boot recovery of pack ${intent.packId} ${how} — run ${this.runId} prepares against the record as it stands`);
        }
      }
      // (3) A retry's first matching write reuses the retried node, once.
      if (run.relationKind === "retry" && run.relationRunId && run.relationNodeId && !this.retryUsed) {
        const snap = await this.store.getRun(run.relationRunId);
        const node = snap?.nodes.find((n) => n.nodeId === run.relationNodeId);
        if (node && node.kind === "landing" && this.matches(node, intent)) {
          this.retryUsed = true;
          const id = identityOf(node);
          this.byScope.set(this.scopeOf(intent), id);
          return id;
        }
      }
      // (4) The same scope in this run while it is live.
      const scope = this.scopeOf(intent);
      const cached = this.byScope.get(scope);
      if (cached) {
        const now = (await this.store.getRun(cached.ref.runId))?.nodes.find((n) => n.nodeId === cached.ref.nodeId);
        if (now && LIVE_NODE_STATES.has(now.state) && now.state !== "outcome_unknown") return identityOf(now);
        this.byScope.delete(scope);
      }
      // (5) A creation with the same title in the owner or the related run.
      if (intent.kind === "pack-create") {
        const want = normTitle(intent.title);
        for (const id of new Set([run.ownerRunId, run.relationRunId].filter((x): x is string => !!x))) {
          const snap = await this.store.getRun(id);
          for (const n of snap?.nodes ?? []) {
            if (n.kind !== "landing" || n.targetKind !== "pack-create") continue;
            if (n.state !== "committed" && !LIVE_NODE_STATES.has(n.state)) continue;
            const title = receiptTitle(n.receipt);
            if (title !== null && normTitle(title) === want) return identityOf(n);
          }
        }
      }
      // (6) A new landing node.
      const nodeId = `n${++this.k}`;
      const doc = intent.kind === "doc-write";
      const node = await this.store.prepareNode({
        runId: this.runId,
        nodeId,
        packId: doc ? intent.packId : run.packId,
        ownerRunId: run.ownerRunId,
        opId: null,
        opPathPrefix: run.opPathPrefix,
        planVersion: run.planVersion,
        kind: "landing",
        targetKind: doc ? "document" : "pack-create",
        targetId: doc ? `pack:${intent.packId}` : null,
        baseRevision: doc ? intent.baseRevision : null,
        remoteOpId: null,
        contentJson: JSON.stringify(intent.args ?? null),
        contentSchemaVersion: 1,
      });
      const id = identityOf(node);
      this.byScope.set(scope, id);
      return id;
    } catch (e) {
      return { refused: `${REFUSED} (${errorText(e)})` };
    }
  }

  private scopeOf(intent: WriteIntent): string {
    return intent.kind === "doc-write" ? `doc:${intent.packId}` : "create";
  }

  private matches(node: NodeRow, intent: WriteIntent): boolean {
    if (intent.kind === "doc-write") return node.targetId === `pack:${intent.packId}` || node.targetId === intent.packId;
    return node.targetKind === "pack-create";
  }

  stampOf = (id: WriteIdentity) => shortStamp({ ownerRunId: id.ownerRunId, opId: id.opId, planVersion: id.planVersion, effectKey: id.effectKey });
  fullStampOf = (id: WriteIdentity) => longStamp({ ownerRunId: id.ownerRunId, opId: id.opId, planVersion: id.planVersion, effectKey: id.effectKey });

  /** Forgets a write's cached identity once its landing settled. */
  settled(id: WriteIdentity, state: string): void {
    if (state === "outcome_unknown") {
      this.retryUsed = true;
      return;
    }
    if (LIVE_NODE_STATES.has(state)) return;
    for (const [scope, cached] of this.byScope) {
      if (cached.ref.runId === id.ref.runId && cached.ref.nodeId === id.ref.nodeId) this.byScope.delete(scope);
    }
  }
}

// Synthetic landings are filed one at a time, so each takes the next free node id of its run.
let filing: Promise<unknown> = Promise.resolve();

/**
 * Files a write the store took for a run that the run records no landing
 * for (a tool that committed the page itself) as a committed landing of the
 * run, its receipt naming what changed; a run without a record gets none.
 * Answers the node id, or null.
 */
export function fileSyntheticLanding(w: AgentWrite, store: RunStore = runStore()): Promise<string | null> {
  const next = filing.then(() => fileOne(w, store));
  filing = next;
  return next;
}

/** Waits until every synthetic landing asked for so far is filed (or failed). */
export async function syntheticLandingsFiled(): Promise<void> {
  // The store asks for them a microtask after the commit that took the write.
  await null;
  await filing;
}

async function fileOne(w: AgentWrite, store: RunStore): Promise<string | null> {
  try {
    const snap = await store.getRun(w.runId);
    if (!snap) return null;
    const nodeId = `s${snap.nodes.filter((n) => /^s\d+$/.test(n.nodeId)).length + 1}`;
    const change = { packId: w.pageId, before: w.before, after: w.after, delta: w.delta };
    await store.prepareNode({
      runId: w.runId, nodeId, packId: w.pageId, ownerRunId: snap.run.ownerRunId, opId: null, opPathPrefix: snap.run.opPathPrefix,
      planVersion: snap.run.planVersion, kind: "landing", targetKind: "document", targetId: `pack:${w.pageId}`, baseRevision: null,
      remoteOpId: null, contentJson: JSON.stringify(change), contentSchemaVersion: 1,
    });
    const attemptNo = await store.committingNode({ runId: w.runId, nodeId, byRunId: w.runId, toolCallId: null, kind: "doc-write.write", inputHash: null, inputSchemaVersion: null });
    await store.committedNode({
      runId: w.runId, nodeId, attemptNo, receipt: JSON.stringify({ synthetic: true, ...change }),
      observedRevision: null, resultHash: null, resultSchemaVersion: null,
    });
    return nodeId;
  } catch (e) {
    console.warn(`[effectLedger] the write to ${w.pageId} of run ${w.runId} has no landing on its ledger:`, errorText(e));
    return null;
  }
}
