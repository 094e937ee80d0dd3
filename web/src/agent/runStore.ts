// The run store: the page's client of the run journal's records. Inside the
// shell every operation is one command; without it an in-memory mirror gives
// the same transitions, refusals and error texts, so the page's agent code
// runs the same way in a plain browser and in tests.

import { isShell } from "../core/shell";
import * as runs from "../commands/runs";
import { journalBlobGet } from "../commands/journal";
import type {
  AttemptRow,
  NodePrepare,
  NodeRow,
  OutputPut,
  OutputRow,
  PruneReport,
  RunActuals,
  RunOpen,
  RunRow,
  RunSnapshot,
  BlobRef,
} from "../commands/runs";
import { mintOpId, sha256Text, effectKey } from "./identity";
import { testSeams } from "../core/testSeams";

export type { AttemptRow, NodeRow, OutputRow, RunRow, RunSnapshot, RunOpen, NodePrepare, RunActuals, PruneReport };

export const RUN_NS = "agent-run";

export const LIVE_NODE_STATES: ReadonlySet<string> = new Set([
  "prepared",
  "committing",
  "outcome_unknown",
  "failed_retryable",
]);
export const TERMINAL_RUN_STATUSES = [
  "completed",
  "failed",
  "interrupted",
  "skipped",
  "expired",
  "spend_cap_reached",
  "partial-irreversible",
  "cancelled",
  "completed_with_gaps",
] as const;

export interface CommittingArgs {
  runId: string;
  nodeId: string;
  byRunId: string;
  toolCallId: string | null;
  kind: string;
  inputHash: string | null;
  inputSchemaVersion: number | null;
}
export interface CommittedArgs {
  runId: string;
  nodeId: string;
  attemptNo: number | null;
  receipt: string;
  observedRevision: number | null;
  resultHash: string | null;
  resultSchemaVersion: number | null;
}
export interface FailArgs {
  runId: string;
  nodeId: string;
  attemptNo: number;
  errorClass: string;
  klass: string;
}
export interface SetStateArgs {
  runId: string;
  nodeId: string;
  state: string;
  errorClass: string | null;
  observedRevision: number | null;
}

export interface RunStore {
  readonly durable: boolean;
  openRun(open: RunOpen): Promise<RunRow>;
  finishRun(runId: string, status: string, errorClass: string | null, actuals: RunActuals | null): Promise<void>;
  refinishRun(runId: string, status: string, errorClass: string | null): Promise<void>;
  getRun(runId: string): Promise<RunSnapshot | null>;
  runsForPack(packId: string, sinceMs?: number | null, status?: string | null, limit?: number): Promise<RunRow[]>;
  prepareNode(prepare: NodePrepare): Promise<NodeRow>;
  committingNode(a: CommittingArgs): Promise<number>;
  committedNode(a: CommittedArgs): Promise<void>;
  failNode(a: FailArgs): Promise<void>;
  setNodeState(a: SetStateArgs): Promise<void>;
  reconcileTick(runId: string, nodeId: string): Promise<number>;
  nodesByState(state: string, packIds: string[]): Promise<NodeRow[]>;
  reopenBudgetBlocked(runId: string): Promise<number>;
  nodesForSlot(ownerRunId: string, opId: string): Promise<NodeRow[]>;
  nodeFind(packId: string, runId: string, nodeId: string): Promise<NodeRow | null>;
  parkAsk(packId: string | null, runId: string, askId: string): Promise<void>;
  runByAsk(askId: string): Promise<RunRow | null>;
  putOutput(put: OutputPut): Promise<{ seq: number; ref: BlobRef }>;
  pruneForPack(packId: string): Promise<PruneReport>;
  pruneOrphans(livePackIds: string[]): Promise<PruneReport>;
  /** The content of a blob of the run namespace, or null when absent. */
  getBlob(hash: string): Promise<string | null>;
}

/** Every operation is one command of the run journal. */
export class CommandRunStore implements RunStore {
  readonly durable = true;
  openRun = (open: RunOpen) => runs.runOpen(open);
  finishRun = async (runId: string, status: string, errorClass: string | null, actuals: RunActuals | null) => {
    await runs.runFinish(runId, status, errorClass, actuals);
  };
  refinishRun = async (runId: string, status: string, errorClass: string | null) => {
    await runs.runRefinish(runId, status, errorClass);
  };
  getRun = (runId: string) => runs.runGet(runId);
  runsForPack = (packId: string, sinceMs: number | null = null, status: string | null = null, limit = 50) =>
    runs.runsForPack(packId, sinceMs, status, limit);
  prepareNode = (p: NodePrepare) => runs.nodePrepare(p);
  committingNode = (a: CommittingArgs) => runs.nodeCommitting(a);
  committedNode = async (a: CommittedArgs) => {
    await runs.nodeCommitted(a);
  };
  failNode = async (a: FailArgs) => {
    await runs.nodeFailed(a);
  };
  setNodeState = async (a: SetStateArgs) => {
    await runs.nodeSetState(a);
  };
  reconcileTick = (runId: string, nodeId: string) => runs.nodeReconcileTick(runId, nodeId);
  nodesByState = (state: string, packIds: string[]) => runs.nodesByState(state, packIds);
  reopenBudgetBlocked = (runId: string) => runs.nodeReopenBudget(runId);
  nodesForSlot = (ownerRunId: string, opId: string) => runs.nodesForSlot(ownerRunId, opId);
  nodeFind = (packId: string, runId: string, nodeId: string) => runs.nodeFind(packId, runId, nodeId);
  parkAsk = async (packId: string | null, runId: string, askId: string) => {
    await runs.runParkAsk(packId, runId, askId);
  };
  runByAsk = (askId: string) => runs.runByAsk(askId);
  putOutput = (put: OutputPut) => runs.runOutputPut(put);
  pruneForPack = (packId: string) => runs.runPrunePack(packId);
  pruneOrphans = (livePackIds: string[]) => runs.runPruneOrphans(livePackIds);
  getBlob = async (hash: string) => (await journalBlobGet(RUN_NS, hash, null))?.content ?? null;
}

const key = (runId: string, nodeId: string) => `${runId}/${nodeId}`;
const utf8Length = (s: string) => new TextEncoder().encode(s).length;

function trailingNumber(v: string): number | null {
  const m = /(\d+)$/.exec(v);
  return m ? Number(m[1]) : null;
}

/**
 * The run journal in memory, for the page outside the shell. Times are a
 * counter; blobs are keyed by the SHA-256 of their text.
 */
export class MirrorRunStore implements RunStore {
  readonly durable = false;
  private clock = 0;
  private runs = new Map<string, RunRow>();
  private nodes = new Map<string, NodeRow>();
  private attempts: AttemptRow[] = [];
  private outputs: OutputRow[] = [];
  private asks = new Map<string, { packId: string | null; runId: string; createdMs: number }>();
  private blobs = new Map<string, { content: string; schemaVersion: number }>();

  private now(): number {
    this.clock += 1;
    return this.clock;
  }

  private async putBlob(content: string, schemaVersion: number): Promise<BlobRef> {
    const hash = await sha256Text(content);
    const stored = this.blobs.get(hash);
    if (stored && stored.schemaVersion !== schemaVersion) {
      throw `journal_blob_put: blob ${hash} already stored with schema_version ${stored.schemaVersion} (asked for ${schemaVersion})`;
    }
    if (!stored) this.blobs.set(hash, { content, schemaVersion });
    return { hash, bytes: utf8Length(content), schemaVersion };
  }

  private copy<T>(v: T): T {
    return structuredClone(v);
  }

  private existing(op: string, runId: string, nodeId: string): NodeRow {
    const n = this.nodes.get(key(runId, nodeId));
    if (!n) throw `${op}: no node ${key(runId, nodeId)}`;
    return n;
  }

  async getBlob(hash: string): Promise<string | null> {
    return this.blobs.get(hash)?.content ?? null;
  }

  async openRun(open: RunOpen): Promise<RunRow> {
    const found = this.runs.get(open.runId);
    if (found) return this.copy(found);
    let planVersion = open.planVersion;
    if (planVersion === null) {
      let largest: number | null = null;
      for (const r of this.runs.values()) {
        if (r.ownerRunId !== open.ownerRunId) continue;
        const n = trailingNumber(r.planVersion);
        if (n !== null && (largest === null || n > largest)) largest = n;
      }
      planVersion = largest === null ? "v1" : `v${largest + 1}`;
    }
    let manifestHash: string | null = null;
    if (open.manifestJson !== null) manifestHash = (await this.putBlob(open.manifestJson, 1)).hash;
    const t = this.now();
    const row: RunRow = {
      runId: open.runId,
      packId: open.packId,
      ownerRunId: open.ownerRunId,
      relationKind: open.relationKind,
      relationRunId: open.relationRunId,
      relationNodeId: open.relationNodeId,
      relationAskId: open.relationAskId,
      door: open.door,
      trigger: open.trigger,
      surface: open.surface,
      agentId: open.agentId,
      scheduleId: open.scheduleId,
      parentRunId: open.parentRunId,
      parentNodeId: open.parentNodeId,
      planVersion,
      opPathPrefix: open.opPathPrefix,
      manifestHash,
      manifestSchemaVersion: manifestHash === null ? null : 1,
      status: "open",
      errorClass: null,
      startedMs: open.startedMs,
      terminalMs: null,
      actuals: null,
      createdMs: t,
      updatedMs: t,
    };
    this.runs.set(row.runId, row);
    return this.copy(row);
  }

  async finishRun(runId: string, status: string, errorClass: string | null, actuals: RunActuals | null): Promise<void> {
    if (status === "open") throw "run_finish: 'open' is not a terminal status";
    const r = this.runs.get(runId);
    if (!r || r.status !== "open") return;
    const t = this.now();
    Object.assign(r, { status, errorClass, terminalMs: t, updatedMs: t, actuals: actuals ? { ...actuals } : null });
  }

  async refinishRun(runId: string, status: string, errorClass: string | null): Promise<void> {
    if (status === "open") throw "run_refinish: target must be terminal";
    const r = this.runs.get(runId);
    if (!r || r.status === "open") return;
    Object.assign(r, { status, errorClass, updatedMs: this.now() });
  }

  async getRun(runId: string): Promise<RunSnapshot | null> {
    const run = this.runs.get(runId);
    if (!run) return null;
    const nodes = [...this.nodes.values()]
      .filter((n) => n.runId === runId)
      .sort((a, b) => a.createdMs - b.createdMs || (a.nodeId < b.nodeId ? -1 : 1));
    const attempts = this.attempts
      .filter((a) => a.byRunId === runId || a.runId === runId)
      .sort((a, b) => a.startedMs - b.startedMs || a.attemptNo - b.attemptNo);
    const outputs = this.outputs
      .filter((o) => o.runId === runId)
      .sort((a, b) => a.seq - b.seq || (a.outputKind < b.outputKind ? -1 : a.outputKind > b.outputKind ? 1 : 0));
    let parked: { id: string; at: number } | null = null;
    for (const [id, a] of this.asks) {
      if (a.runId !== runId) continue;
      if (!parked || a.createdMs > parked.at || (a.createdMs === parked.at && id > parked.id)) parked = { id, at: a.createdMs };
    }
    return this.copy({ run, nodes, attempts, outputs, parkedAskId: parked?.id ?? null });
  }

  async runsForPack(packId: string, sinceMs: number | null = null, status: string | null = null, limit = 50): Promise<RunRow[]> {
    const withNodes = new Set([...this.nodes.values()].filter((n) => n.packId === packId).map((n) => n.runId));
    return this.copy(
      [...this.runs.values()]
        .filter((r) => r.packId === packId || withNodes.has(r.runId))
        .filter((r) => sinceMs === null || r.createdMs >= sinceMs)
        .filter((r) => status === null || r.status === status)
        .sort((a, b) => b.createdMs - a.createdMs || (a.runId < b.runId ? 1 : -1))
        .slice(0, limit),
    );
  }

  async prepareNode(p: NodePrepare): Promise<NodeRow> {
    const contentVersion = p.contentSchemaVersion ?? 1;
    const found = this.nodes.get(key(p.runId, p.nodeId));
    if (found) {
      if (found.state !== "prepared" || found.contentBlobHash !== null || p.contentJson === null) return this.copy(found);
      const ref = await this.putBlob(p.contentJson, contentVersion);
      Object.assign(found, { contentBlobHash: ref.hash, contentSchemaVersion: ref.schemaVersion, updatedMs: this.now() });
      return this.copy(found);
    }
    let opId: string | null = null;
    let effect: string | null = null;
    if (p.kind === "landing") {
      if (p.opId !== null) opId = p.opId;
      else {
        const ops = [...this.nodes.values()]
          .filter((n) => n.ownerRunId === p.ownerRunId && n.kind === "landing" && n.opId !== null)
          .map((n) => n.opId as string);
        opId = mintOpId(p.opPathPrefix, ops);
      }
      effect = await effectKey(p.ownerRunId, opId, p.planVersion);
    }
    let contentHash: string | null = null;
    let contentSchema: number | null = null;
    if (p.contentJson !== null) {
      const ref = await this.putBlob(p.contentJson, contentVersion);
      contentHash = ref.hash;
      contentSchema = ref.schemaVersion;
    }
    const t = this.now();
    const row: NodeRow = {
      runId: p.runId,
      nodeId: p.nodeId,
      packId: p.packId,
      ownerRunId: p.ownerRunId,
      opId,
      planVersion: p.planVersion,
      effectKey: effect,
      kind: p.kind,
      targetKind: p.targetKind,
      targetId: p.targetId,
      baseRevision: p.baseRevision,
      observedRevision: null,
      remoteOpId: p.remoteOpId,
      contentBlobHash: contentHash,
      contentSchemaVersion: contentSchema,
      state: "prepared",
      errorClass: null,
      attemptCount: 0,
      reconcileCount: 0,
      receipt: null,
      preparedMs: t,
      committingMs: null,
      terminalMs: null,
      createdMs: t,
      updatedMs: t,
    };
    this.nodes.set(key(p.runId, p.nodeId), row);
    return this.copy(row);
  }

  async committingNode(a: CommittingArgs): Promise<number> {
    const n = this.existing("node_committing", a.runId, a.nodeId);
    if (n.state !== "prepared" && n.state !== "failed_retryable") {
      throw `node_committing: node ${key(a.runId, a.nodeId)} is ${n.state}, not prepared`;
    }
    const attemptNo = n.attemptCount + 1;
    const t = this.now();
    this.attempts.push({
      packId: n.packId,
      runId: a.runId,
      nodeId: a.nodeId,
      attemptNo,
      byRunId: a.byRunId,
      toolCallId: a.toolCallId,
      kind: a.kind,
      state: "committing",
      startedMs: t,
      endedMs: null,
      inputBlobHash: a.inputHash,
      inputSchemaVersion: a.inputSchemaVersion,
      resultBlobHash: null,
      resultSchemaVersion: null,
      receiptBlobHash: null,
      errorClass: null,
      effectMayHaveCommitted: false,
    });
    Object.assign(n, { state: "committing", attemptCount: attemptNo, committingMs: t, updatedMs: t, errorClass: null });
    return attemptNo;
  }

  private attempt(runId: string, nodeId: string, no: number): AttemptRow | undefined {
    return this.attempts.find((x) => x.runId === runId && x.nodeId === nodeId && x.attemptNo === no);
  }

  async committedNode(a: CommittedArgs): Promise<void> {
    const n = this.existing("node_committed", a.runId, a.nodeId);
    if (n.state !== "committing" && n.state !== "outcome_unknown") {
      throw `node_committed: node ${key(a.runId, a.nodeId)} is ${n.state}`;
    }
    const t = this.now();
    Object.assign(n, {
      state: "committed",
      receipt: a.receipt,
      observedRevision: a.observedRevision,
      terminalMs: t,
      updatedMs: t,
      errorClass: null,
    });
    if (a.attemptNo !== null) {
      const at = this.attempt(a.runId, a.nodeId, a.attemptNo);
      if (at) {
        Object.assign(at, {
          state: "committed",
          endedMs: t,
          resultBlobHash: a.resultHash,
          resultSchemaVersion: a.resultSchemaVersion,
          effectMayHaveCommitted: true,
        });
      }
    }
  }

  async failNode(a: FailArgs): Promise<void> {
    const n = this.existing("node_failed", a.runId, a.nodeId);
    if (n.state !== "committing") throw `node_failed: node ${key(a.runId, a.nodeId)} is ${n.state}, not committing`;
    const next =
      a.klass === "terminal"
        ? "failed_terminal"
        : a.klass === "retryable"
          ? "failed_retryable"
          : a.klass === "may_have_committed"
            ? "outcome_unknown"
            : null;
    if (next === null) throw `node_failed: unknown class ${a.klass}`;
    const t = this.now();
    Object.assign(n, {
      state: next,
      errorClass: a.errorClass,
      updatedMs: t,
      terminalMs: next === "failed_terminal" ? t : n.terminalMs,
    });
    const at = this.attempt(a.runId, a.nodeId, a.attemptNo);
    if (at) {
      Object.assign(at, {
        state: "failed",
        endedMs: t,
        errorClass: a.errorClass,
        effectMayHaveCommitted: a.klass === "may_have_committed",
      });
    }
  }

  async setNodeState(a: SetStateArgs): Promise<void> {
    const closes = a.state === "blocked" || a.state === "superseded" || a.state === "failed_terminal";
    if (!closes && a.state !== "prepared" && a.state !== "outcome_unknown") {
      throw `node_set_state: ${a.state} is not a recovery target`;
    }
    const n = this.existing("node_set_state", a.runId, a.nodeId);
    if (!LIVE_NODE_STATES.has(n.state)) throw `node_set_state: node ${key(a.runId, a.nodeId)} is terminal (${n.state})`;
    const t = this.now();
    Object.assign(n, {
      state: a.state,
      errorClass: a.errorClass,
      observedRevision: a.observedRevision ?? n.observedRevision,
      terminalMs: closes ? t : null,
      updatedMs: t,
    });
    if (closes) {
      for (const at of this.attempts) {
        if (at.runId !== a.runId || at.nodeId !== a.nodeId || at.state !== "committing") continue;
        Object.assign(at, {
          state: "failed",
          endedMs: t,
          errorClass: a.errorClass ?? at.errorClass,
          effectMayHaveCommitted: false,
        });
      }
    }
  }

  async reconcileTick(runId: string, nodeId: string): Promise<number> {
    const n = this.nodes.get(key(runId, nodeId));
    if (!n) throw "node_reconcile_tick read: Query returned no rows";
    n.reconcileCount += 1;
    n.updatedMs = this.now();
    return n.reconcileCount;
  }

  private sortedNodes(filter: (n: NodeRow) => boolean): NodeRow[] {
    return this.copy(
      [...this.nodes.values()]
        .filter(filter)
        .sort(
          (a, b) =>
            a.createdMs - b.createdMs ||
            (a.runId < b.runId ? -1 : a.runId > b.runId ? 1 : a.nodeId < b.nodeId ? -1 : a.nodeId > b.nodeId ? 1 : 0),
        ),
    );
  }

  async nodesByState(state: string, packIds: string[]): Promise<NodeRow[]> {
    const packs = new Set(packIds);
    return this.sortedNodes((n) => n.state === state && (packs.size === 0 || (n.packId !== null && packs.has(n.packId))));
  }

  async reopenBudgetBlocked(runId: string): Promise<number> {
    let count = 0;
    const t = this.now();
    for (const n of this.nodes.values()) {
      if (n.runId !== runId || n.state !== "blocked" || n.errorClass !== "budget") continue;
      Object.assign(n, { state: "prepared", errorClass: null, terminalMs: null, updatedMs: t });
      count += 1;
    }
    return count;
  }

  async nodesForSlot(ownerRunId: string, opId: string): Promise<NodeRow[]> {
    return this.sortedNodes((n) => n.ownerRunId === ownerRunId && n.opId === opId);
  }

  async nodeFind(packId: string, runId: string, nodeId: string): Promise<NodeRow | null> {
    const n = this.nodes.get(key(runId, nodeId));
    return n && n.packId === packId ? this.copy(n) : null;
  }

  async parkAsk(packId: string | null, runId: string, askId: string): Promise<void> {
    this.asks.set(askId, { packId, runId, createdMs: this.now() });
  }

  async runByAsk(askId: string): Promise<RunRow | null> {
    const a = this.asks.get(askId);
    if (!a) return null;
    const r = this.runs.get(a.runId);
    return r ? this.copy(r) : null;
  }

  async putOutput(put: OutputPut): Promise<{ seq: number; ref: BlobRef }> {
    const ref = await this.putBlob(put.content, put.schemaVersion);
    let seq = put.seq;
    if (seq === null) {
      seq = 1;
      for (const o of this.outputs) if (o.runId === put.runId && o.outputKind === put.outputKind) seq = Math.max(seq, o.seq + 1);
    }
    const clash = this.outputs.find((o) => o.runId === put.runId && o.outputKind === put.outputKind && o.seq === seq);
    if (clash) {
      // SQLite names the (pack, run, seq, kind) index when the page matches, else the key.
      const cols = clash.packId !== null && clash.packId === put.packId ? "journal_outputs.pack_id, " : "";
      throw `run_output_put insert: UNIQUE constraint failed: ${cols}journal_outputs.run_id, journal_outputs.seq, journal_outputs.output_kind`;
    }
    this.outputs.push({
      packId: put.packId,
      runId: put.runId,
      seq,
      outputKind: put.outputKind,
      nodeId: put.nodeId,
      attemptNo: put.attemptNo,
      toolCallId: put.toolCallId,
      name: put.name,
      blobHash: ref.hash,
      schemaVersion: ref.schemaVersion,
      bytes: ref.bytes,
      createdMs: this.now(),
    });
    return { seq, ref };
  }

  private nodeOfPack(n: NodeRow, packId: string): boolean {
    return n.packId === packId || (n.targetKind === "pack-create" && (n.receipt ?? "").includes(`"packId":"${packId}"`));
  }

  private holdsPackRows(runId: string): boolean {
    return (
      [...this.nodes.values()].some((n) => n.runId === runId && n.packId !== null) ||
      this.outputs.some((o) => o.runId === runId && o.packId !== null)
    );
  }

  /** Removes runs' rows; `mode` as the store's prune: full, drop_run or keep_run. */
  private pruneRuns(ids: string[], mode: "full" | "drop_run" | "keep_run", rep: PruneReport): void {
    if (ids.length === 0) return;
    const set = new Set(ids);
    const before = this.outputs.length;
    this.outputs = this.outputs.filter((o) => !(set.has(o.runId) && (mode === "full" || o.packId === null)));
    rep.outputs += before - this.outputs.length;
    if (mode === "full") {
      const a = this.attempts.length;
      this.attempts = this.attempts.filter((x) => !set.has(x.runId) && !set.has(x.byRunId));
      rep.attempts += a - this.attempts.length;
      for (const [k, n] of this.nodes) {
        if (set.has(n.runId)) {
          this.nodes.delete(k);
          rep.nodes += 1;
        }
      }
    }
    for (const [id, a] of this.asks) if (set.has(a.runId)) this.asks.delete(id);
    if (mode !== "keep_run") {
      for (const id of ids) if (this.runs.delete(id)) rep.runs += 1;
    }
  }

  async pruneForPack(packId: string): Promise<PruneReport> {
    const rep: PruneReport = { runs: 0, nodes: 0, attempts: 0, outputs: 0, entries: 0, events: 0, blobs: 0 };
    const detached = [...this.runs.values()]
      .filter(
        (r) =>
          r.packId === null &&
          ([...this.nodes.values()].some((n) => n.runId === r.runId && this.nodeOfPack(n, packId)) ||
            this.outputs.some((o) => o.runId === r.runId && o.packId === packId)),
      )
      .map((r) => r.runId);
    const doomed = new Set([...this.nodes.entries()].filter(([, n]) => this.nodeOfPack(n, packId)).map(([k]) => k));
    const a = this.attempts.length;
    this.attempts = this.attempts.filter((x) => !doomed.has(key(x.runId, x.nodeId)));
    rep.attempts += a - this.attempts.length;
    for (const k of doomed) this.nodes.delete(k);
    rep.nodes += doomed.size;
    const o = this.outputs.length;
    this.outputs = this.outputs.filter((x) => x.packId !== packId);
    rep.outputs += o - this.outputs.length;

    const own = [...this.runs.values()].filter((r) => r.packId === packId).map((r) => r.runId);
    const shared = own.filter((id) => this.holdsPackRows(id));
    const kept: PruneReport = { ...rep, runs: 0, nodes: 0, attempts: 0, outputs: 0 };
    this.pruneRuns(shared, "keep_run", kept);
    const t = shared.length > 0 ? this.now() : 0;
    for (const id of shared) Object.assign(this.runs.get(id)!, { packId: null, updatedMs: t });
    const dropped: PruneReport = { ...kept, runs: 0, outputs: 0 };
    this.pruneRuns(
      own.filter((id) => !shared.includes(id)),
      "drop_run",
      dropped,
    );
    const whole: PruneReport = { runs: 0, nodes: 0, attempts: 0, outputs: 0, entries: 0, events: 0, blobs: 0 };
    this.pruneRuns(
      detached.filter((id) => !this.holdsPackRows(id)),
      "full",
      whole,
    );
    rep.runs = dropped.runs + whole.runs;
    rep.nodes += whole.nodes;
    rep.attempts += whole.attempts;
    rep.outputs += kept.outputs + dropped.outputs + whole.outputs;
    return rep;
  }

  async pruneOrphans(livePackIds: string[]): Promise<PruneReport> {
    const live = new Set(livePackIds);
    const rep: PruneReport = { runs: 0, nodes: 0, attempts: 0, outputs: 0, entries: 0, events: 0, blobs: 0 };
    const orphaned = [...this.runs.values()].filter((r) => r.packId !== null && !live.has(r.packId)).map((r) => r.runId);
    this.pruneRuns(orphaned, "full", rep);
    return rep;
  }
}

let shared: RunStore | null = null;

/** The process-wide run store: command-backed inside the shell, the mirror outside it. */
export function runStore(): RunStore {
  if (!shared) shared = isShell() ? new CommandRunStore() : new MirrorRunStore();
  return shared;
}

/** Replaces the process-wide store (tests, and a shell that appears after load). */
function setRunStore(store: RunStore | null): void {
  shared = store;
}

// What tests may reset or replace here; they take it from ./runStore.test-support.
declare global {
  interface HalmTestSeams {
    "agent/runStore": { setRunStore: typeof setRunStore };
  }
}
testSeams("agent/runStore", { setRunStore });
