// A document write inside an agent run. The document pipeline asks its run
// for the gate of a staged change, the read its write is based on, the lease
// fence, the effect stamp and the commit; this builds those answers from the
// run: the effect ledger gives each write its identity (and so its stamp),
// the run's admission holds the page's lease, and a write the open workspace
// took is landed as the run's node: the effect-stamped commit to the packs
// store, bounded, then a read-back of the store's index of effects before the
// node is committed (and becomes an entry of the undo ledger).

import type { LandingRecord, Lease, RunContext } from "./runContext";
import type { PackRecord } from "../store/pageRecords";
import { currentPageStore } from "../store/sharedPageStore";
import { activeWorkspaceId } from "../store/workspaceIndex";
import { agentWriteRecorded, commitPack, useWorkspaceStore } from "../store/workspaceStore";
import type { Admission } from "./admission";
import { documentAdapter, holdsEffect, inspectStamps } from "./documentAdapter";
import type { EffectLedger, WriteIdentity } from "./effectLedger";
import { land, type LandingAdapter } from "./landing";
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

/** A page of the open workspace as a stored record, for a page the packs store has not seen yet. */
export function mirroredRecord(wsId: string, packId: string): PackRecord | undefined {
  const p = useWorkspaceStore.getState().packs[packId];
  if (!p) return undefined;
  return { wsId, packId, canvasType: p.canvasType ?? "doc", title: p.title, updatedAt: Date.now(), saveSeq: 1, content: p, revision: 0 };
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
  // Landings settle one at a time: two writes of one slot share a node.
  private chain: Promise<void> = Promise.resolve();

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
      record: (landing) => {
        agentWriteRecorded(this.o.runId, landing.pageId);
        const body = useWorkspaceStore.getState().packs[landing.pageId]?.content;
        this.chain = this.chain.then(() => this.settle(id, landing, body));
        this.pending.push(this.chain);
      },
      acts: () => this.o.acts?.() ?? 0,
      replacedWhole: this.replacedWhole,
    };
  }

  /** Waits for the run record of every landing so far. */
  async settled(): Promise<void> {
    await Promise.all(this.pending);
  }

  /**
   * The landing of a write the open workspace took: through the packs store
   * when the page store has its route, else the workspace's own save holds it
   * and the read-back reads the stamps of the mounted page.
   */
  private adapterFor(id: WriteIdentity, pageId: string, body: unknown, wsId: string | null): LandingAdapter {
    const created = this.created.has(pageId);
    const kind = created ? "pack-create" : "doc-write";
    const pages = currentPageStore();
    if (pages?.backend && wsId) {
      return documentAdapter({
        store: pages,
        wsId,
        packId: pageId,
        kind,
        // The page's own save may have stored the write already, with what
        // the user typed after it: the effect is then recorded on that body.
        build: (_write, stored, stamp) => (holdsEffect(stored, stamp) ? stored : body),
        fresh: () => mirroredRecord(wsId, pageId),
        lease: () => this.leaseOf(pageId) ?? null,
      });
    }
    // The workspace took the write before its landing; the landing's upsert is when it counts.
    let upserted = false;
    return {
      kind,
      ...(wsId ? { page: { wsId, pageId, kind: created ? "create" : "edit" } } : {}),
      upsert: async () => {
        upserted = true;
        return { ok: true, targetRevision: null };
      },
      inspect: async (slot) => {
        if (!upserted) return { kind: "absent" };
        const p = useWorkspaceStore.getState().packs[pageId];
        if (!p || (p.canvasType ?? "doc") === "doc") return inspectStamps(p ? { canvasType: p.canvasType, content: p, revision: null } : undefined, pageId, slot);
        // Only documents carry stamps: another page holds the write when it holds the landed content.
        if (!slot.effectKey || JSON.stringify(p.content) !== JSON.stringify(body)) return { kind: "absent" };
        return { kind: "present_exact", effectKey: slot.effectKey, planVersion: id.planVersion, targetRevision: null };
      },
      durable: async () => ({ durable: false, reason: "the page's save is not flushed" }),
    };
  }

  private async settle(id: WriteIdentity, landing: LandingRecord, body: unknown): Promise<void> {
    const store = this.o.store ?? runStore();
    const { runId, nodeId } = id.ref;
    try {
      const r = await land(id.ref, this.adapterFor(id, landing.pageId, body, activeWorkspaceId()), { byRunId: this.o.runId, store });
      this.o.ledger.settled(id, r.state);
      if (r.state !== "committed") console.warn(`[docRun] the landing on ${landing.pageId} (run ${runId}, ${nodeId}) settled ${r.state}: ${r.error ?? ""}`);
    } catch (e) {
      // The write is in the open workspace; only its entry in the run record is missing.
      console.warn(`[docRun] the landing on ${landing.pageId} was not recorded in run ${runId}: ${errorText(e)}`);
    }
  }
}
