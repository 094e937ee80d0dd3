// Settling a run's records: boot recovery of unsettled writes when a
// workspace loads, the end-of-run verdicts, the verification of recorded tool
// results, the superseded view and the prune after a page delete.

import { openGates, releaseAllGates, releaseGate } from "./gates";
import { reconcileOnly } from "./landing";
import type { LandingAdapter } from "./landing";
import { runStore } from "./runStore";
import type { NodeRow, RunActuals, RunStore } from "./runStore";
import { finishRun, noteRunActuals } from "./runJournal";
import { journalClient } from "./journalClient";
import { sha256Text } from "./identity";

const errorText = (e: unknown) => (e instanceof Error ? e.message : String(e));

/** Makes the read-only adapter that reconciles one page's nodes at boot (null: no index for that kind). */
export type RecoveryAdapterFor = (packId: string, node: NodeRow) => LandingAdapter | null;

const noIndex = (kind: string): LandingAdapter => ({
  kind,
  upsert: async () => {
    throw new Error("recovery never dispatches");
  },
  inspect: async () => ({ kind: "unavailable", error: `no index for ${kind}` }),
  durable: async () => ({ durable: false }),
});

/**
 * Reconciles the committing and outcome_unknown landings of the loaded pages
 * and releases each page's gate. Never writes a page.
 */
export async function bootRecovery(packIds: string[], adapterFor: RecoveryAdapterFor, store: RunStore = runStore()): Promise<void> {
  try {
    // The mirror has nothing that outlived the process to reconcile.
    if (!store.durable) return;
    const unsettled = [
      ...(await store.nodesByState("committing", packIds)),
      ...(await store.nodesByState("outcome_unknown", packIds)),
    ];
    const byPage = new Map<string, NodeRow[]>();
    for (const n of unsettled) {
      if (n.packId === null || n.kind !== "landing") continue;
      byPage.set(n.packId, [...(byPage.get(n.packId) ?? []), n]);
    }
    for (const id of packIds) if (!byPage.has(id)) releaseGate(id, { outcome: "recovered" });
    for (const [packId, nodes] of byPage) {
      try {
        for (const n of nodes) {
          const adapter = adapterFor(packId, n) ?? noIndex(n.targetKind ?? n.kind);
          await reconcileOnly({ packId, runId: n.runId, nodeId: n.nodeId }, adapter, { boot: true, store });
        }
        releaseGate(packId, { outcome: "recovered" });
      } catch (e) {
        console.warn(`[run-recovery] boot recovery of pack ${packId} failed (its records are untouched):`, errorText(e));
        releaseGate(packId, { outcome: "failed", error: errorText(e) });
      }
    }
    if (byPage.size > 0) console.info(`[run-recovery] reconciled the run records of ${byPage.size} pack(s) after hydration`);
  } catch (e) {
    console.warn("[run-recovery] boot recovery failed (the records are untouched):", errorText(e));
    releaseAllGates({ outcome: "failed", error: errorText(e) });
  }
}

export interface WorkspaceLoadSteps {
  /** Reclaims the leases a dead page process left on these pages. */
  reclaim?: (wsId: string, packIds: string[]) => Promise<void>;
  /** Replays the crash journal of unsaved edits. */
  replay: () => Promise<void>;
  adapterFor: RecoveryAdapterFor;
}

/**
 * The run-record side of a workspace load: gates first, then reclaim, the
 * crash-journal replay and boot recovery; gates still open at the end (and
 * all of them when the load fails) are released with "none".
 */
export async function recoverWorkspace(wsId: string, packIds: string[], steps: WorkspaceLoadSteps): Promise<void> {
  openGates(packIds);
  try {
    if (steps.reclaim) {
      try {
        await steps.reclaim(wsId, packIds);
      } catch (e) {
        console.warn("boot run recovery failed — the journal fold proceeds:", errorText(e));
      }
    }
    await steps.replay();
    await bootRecovery(packIds, steps.adapterFor);
  } finally {
    releaseAllGates({ outcome: "none" });
  }
}

export interface Verdict {
  nodeId: string;
  verdict: "pass" | "fail" | "unknown";
  reason?: string;
}

/** Gives each landing of the run a verdict and finishes the run by them. */
export async function finishWithVerdicts(
  runId: string,
  actuals: RunActuals | null = null,
  store: RunStore = runStore(),
): Promise<{ status: "completed" | "completed_with_gaps"; verdicts: Verdict[] }> {
  const snap = await store.getRun(runId);
  const verdicts: Verdict[] = (snap?.nodes ?? [])
    .filter((n) => n.kind === "landing")
    .map((n) => {
      if (n.state === "committed") return { nodeId: n.nodeId, verdict: "pass" };
      if (n.state === "failed_terminal") return { nodeId: n.nodeId, verdict: "fail", reason: n.errorClass ?? n.state };
      return { nodeId: n.nodeId, verdict: "unknown", reason: n.errorClass ?? n.state };
    });
  const status = verdicts.every((v) => v.verdict === "pass") ? "completed" : "completed_with_gaps";
  const firstGap = verdicts.find((v) => v.verdict !== "pass")?.reason ?? null;
  if (actuals) noteRunActuals(runId, actuals);
  await finishRun(runId, { status, error: firstGap, verdicts });
  return { status, verdicts };
}

export interface VerifiedResult {
  seq: number;
  name: string;
  status: "verified" | "interrupted" | "unverifiable" | "schema_mismatch" | "hash_mismatch";
  reason?: string;
  ref?: string;
  content?: string;
}

/** Matches each recorded tool input with its result output and checks the result's blob. */
export async function verifyToolResults(runId: string, store: RunStore = runStore()): Promise<{ inputs: number; results: VerifiedResult[] }> {
  const journal = journalClient("agent-run");
  const trace = await journal.get(runId);
  const inputs = (trace?.events ?? []).filter((e) => e.kind === "tool_input");
  const outputs = ((await store.getRun(runId))?.outputs ?? []).filter((o) => o.outputKind === "result");
  const results: VerifiedResult[] = [];
  for (let i = 0; i < inputs.length; i++) {
    const seq = i + 1;
    let name = "";
    try {
      name = String((JSON.parse(inputs[i]!.payload) as { name?: unknown }).name ?? "");
    } catch {
      name = "";
    }
    const out = outputs.find((o) => o.seq === seq) ?? outputs[i];
    if (!out) {
      results.push({ seq, name, status: "interrupted" });
      continue;
    }
    const got = await journal.getBlobStrict(out.blobHash, out.schemaVersion);
    if (got.kind === "absent") results.push({ seq, name, status: "unverifiable", reason: "blob_missing", ref: out.blobHash });
    else if (got.kind !== "ok") {
      results.push({ seq, name, status: got.error.includes("schema_version") ? "schema_mismatch" : "hash_mismatch", reason: got.error, ref: out.blobHash });
    } else if (got.blob.schemaVersion !== out.schemaVersion) {
      results.push({ seq, name, status: "schema_mismatch", ref: out.blobHash });
    } else if ((await sha256Text(got.blob.content)) !== out.blobHash) {
      results.push({ seq, name, status: "hash_mismatch", ref: out.blobHash });
    } else {
      results.push({ seq, name, status: "verified", ref: out.blobHash, content: got.blob.content });
    }
  }
  return { inputs: inputs.length, results };
}

/** The newer committed plan version of the node's slot, when one superseded it (for display). */
export async function supersededBy(node: NodeRow, store: RunStore = runStore()): Promise<string | null> {
  if (node.state !== "committed" || !node.opId) return null;
  const own = Number(/(\d+)$/.exec(node.planVersion)?.[1] ?? NaN);
  let best: { n: number; v: string } | null = null;
  for (const n of await store.nodesForSlot(node.ownerRunId, node.opId)) {
    if (n.state !== "committed") continue;
    const v = Number(/(\d+)$/.exec(n.planVersion)?.[1] ?? NaN);
    if (Number.isFinite(v) && v > own && (!best || v > best.n)) best = { n: v, v: n.planVersion };
  }
  return best?.v ?? null;
}

/** Drops a deleted page's run records; a failure is logged and the records stay. */
export async function pruneAfterDelete(packId: string, store: RunStore = runStore()): Promise<void> {
  try {
    await store.pruneForPack(packId);
  } catch (e) {
    console.warn(`[runStore] pruneForPack ${packId} failed (the records stay):`, errorText(e));
  }
}

