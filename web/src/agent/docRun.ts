// A document write inside an agent run. The document pipeline asks its run
// for the gate of a staged change, the read its write is based on, the lease
// fence, the effect stamp and the commit; this builds those answers from the
// run: the effect ledger gives each write its identity (and so its stamp),
// the run's admission holds the page's lease, and a landed write becomes a
// committed node of the run and an entry of the undo ledger.

import type { LandingRecord, Lease, RunContext } from "../doc/ops/runContext";
import { activeWorkspaceId } from "../store/workspaceIndex";
import { commitPack } from "../store/workspaceStore";
import type { Admission } from "./admission";
import type { EffectLedger, WriteIdentity } from "./effectLedger";
import { announceLanding } from "./landing";
import { runStore, type RunStore } from "./runStore";
import { stampBlocks, type Block } from "./stamping";

const errorText = (e: unknown) => (e instanceof Error ? e.message : String(e));

export interface DocRunOptions {
  runId: string;
  ledger: EffectLedger;
  /** Holds the leases of the run's pages; a write to a held page carries its fence. */
  admission?: Admission;
  boundPageId?: string;
  /** The runtime's refusal while a change waits for the user's confirmation. */
  stagedChange?: (pageId: string) => string | null;
  /** How many agent acts the run has taken. */
  acts?: () => number;
  store?: RunStore;
}

const blocksOf = (v: unknown): Block[] => {
  const c = (v as { content?: unknown } | null)?.content;
  return Array.isArray(c) ? (c as Block[]) : [];
};

export class DocRun {
  private readonly reads = new Map<string, number>();
  private readonly replacedWhole = new Set<string>();
  private readonly created = new Set<string>();
  private readonly pending: Promise<void>[] = [];

  constructor(private readonly o: DocRunOptions) {}

  /** The run read the page at this generation (its next write is based on it). */
  noteRead(pageId: string, generation: number): void {
    this.reads.set(pageId, generation);
  }

  /** The page's lease as this run holds it, if it does. */
  leaseOf(pageId: string): Lease | undefined {
    const held = this.o.admission?._held(`pack:${pageId}`);
    return held ? { run_id: this.o.runId, fencing_token: held.token } : undefined;
  }

  /** The run's context for one write to the page, or why the write cannot be given its identity. */
  async forWrite(pageId: string, args: unknown = null): Promise<RunContext | { refused: string }> {
    const id = await this.o.ledger.prepare({ kind: "doc-write", packId: pageId, baseRevision: this.reads.get(pageId) ?? null, args });
    if ("refused" in id) return id;
    const stamp = this.o.ledger.stampOf(id);
    return {
      runId: this.o.runId,
      boundPageId: this.o.boundPageId,
      stagedChange: (p) => this.o.stagedChange?.(p) ?? null,
      lastRead: (p) => this.reads.get(p),
      lease: this.leaseOf(pageId),
      stamp: (content, old) => ({ ...(content as object), content: stampBlocks(blocksOf(old), blocksOf(content), stamp) }),
      land: (p, content, opts) => {
        const verdict = commitPack(p, content, "agent-write", { parent: opts.parent, created: opts.created, runId: this.o.runId, lease: opts.lease, frame: opts.frame });
        if (opts.created && verdict === "landed") this.created.add(p);
        return verdict;
      },
      record: (landing) => this.pending.push(this.settle(id, landing)),
      acts: () => this.o.acts?.() ?? 0,
      replacedWhole: this.replacedWhole,
    };
  }

  /** Waits for the run record of every landing so far. */
  async settled(): Promise<void> {
    await Promise.all(this.pending);
  }

  private async settle(id: WriteIdentity, landing: LandingRecord): Promise<void> {
    const store = this.o.store ?? runStore();
    const { runId, nodeId } = id.ref;
    try {
      const attemptNo = await store.committingNode({ runId, nodeId, byRunId: this.o.runId, toolCallId: null, kind: "doc-write.write", inputHash: null, inputSchemaVersion: null });
      await store.committedNode({
        runId,
        nodeId,
        attemptNo,
        receipt: JSON.stringify({ tool: landing.tool, op: landing.op, note: landing.note }),
        observedRevision: null,
        resultHash: null,
        resultSchemaVersion: null,
      });
      this.o.ledger.settled(id, "committed");
    } catch (e) {
      // The write is in the page; only its entry in the run record is missing.
      console.warn(`[docRun] the landing on ${landing.pageId} was not recorded in run ${runId}: ${errorText(e)}`);
      return;
    }
    const wsId = activeWorkspaceId();
    if (wsId) announceLanding({ wsId, pageId: landing.pageId, kind: this.created.has(landing.pageId) ? "create" : "edit", runId, nodeId, at: Date.now() });
  }
}
