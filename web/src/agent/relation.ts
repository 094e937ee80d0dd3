// How a new submit relates to the runs before it, and preparing a landing
// for a plan step.

import { awaitGate } from "./gates";
import { runStore, LIVE_NODE_STATES } from "./runStore";
import type { NodeRow, RunRow, RunStore } from "./runStore";

export const MAX_RELATION_HOPS = 8;

const errorText = (e: unknown) => (e instanceof Error ? e.message : String(e));

export interface Relation {
  ownerRunId: string | null;
  relationKind: "new" | "retry" | "answer" | "continue";
  relationRunId: string | null;
  relationNodeId: string | null;
  relationAskId: string | null;
  trigger: string;
  planVersion?: string | null;
}

const NEW: Relation = {
  ownerRunId: null,
  relationKind: "new",
  relationRunId: null,
  relationNodeId: null,
  relationAskId: null,
  trigger: "prompt",
};

export type Door =
  | { kind: "prompt" }
  | { kind: "retry_row"; packId: string; runId: string; nodeId: string }
  | { kind: "ask_card"; askId: string }
  | { kind: "a2a"; rootRunId: string };

/** Resolves the relation of a submit from the door it came through. */
export async function resolveRelation(door: Door, store: RunStore = runStore()): Promise<Relation> {
  try {
    if (door.kind === "retry_row") {
      const node = await store.nodeFind(door.packId, door.runId, door.nodeId);
      const run = node ? (await store.getRun(node.runId))?.run : null;
      if (node && run) {
        return { ...NEW, ownerRunId: run.ownerRunId, relationKind: "retry", relationRunId: run.runId, relationNodeId: node.nodeId, trigger: "retry_row" };
      }
    } else if (door.kind === "ask_card") {
      const run = await store.runByAsk(door.askId);
      if (run) return { ...NEW, ownerRunId: run.ownerRunId, relationKind: "answer", relationRunId: run.runId, relationAskId: door.askId, trigger: "ask_card" };
    } else if (door.kind === "a2a") {
      const run = (await store.getRun(door.rootRunId))?.run;
      if (run) return { ...NEW, ownerRunId: run.ownerRunId, relationKind: "continue", relationRunId: run.runId, trigger: "a2a" };
    }
    return NEW;
  } catch (e) {
    console.warn("[runStore] resolveRelation: the store could not be read — the submit is `new`:", errorText(e));
    return NEW;
  }
}

export type Submit =
  | { kind: "plain" }
  | { kind: "retry"; runId: string }
  | { kind: "answer"; askId: string; parked: Promise<unknown> };

/** The identity of a foreground prompt's run: who owns its writes and how it relates. */
export async function resolveSubmitIdentity(
  newRunId: string,
  packId: string | null,
  submit: Submit,
  store: RunStore = runStore(),
): Promise<Relation & { ownerRunId: string }> {
  const plain = { ...NEW, ownerRunId: newRunId };
  if (submit.kind === "plain") return plain;
  if (packId !== null) {
    const gate = await awaitGate(packId);
    if (gate.outcome === "failed" || gate.outcome === "timed_out") {
      console.warn(
        `[submitRelation] boot recovery of pack ${packId} failed (${gate.error ?? gate.outcome}) — the ${submit.kind} submit proceeds against the record as it stands`,
      );
    }
  }
  try {
    if (submit.kind === "answer") {
      await submit.parked;
      const r = await resolveRelation({ kind: "ask_card", askId: submit.askId }, store);
      return { ...r, ownerRunId: r.ownerRunId ?? newRunId };
    }
    const seen = new Set<string>();
    let committing: NodeRow | null = null;
    let found: NodeRow | null = null;
    let retried: RunRow | null = null;
    let next: string | null = submit.runId;
    for (let hop = 0; next !== null && hop < MAX_RELATION_HOPS && !seen.has(next); hop++) {
      seen.add(next);
      const snap = await store.getRun(next);
      if (!snap) break;
      if (retried === null) retried = snap.run;
      for (const n of snap.nodes) {
        if (n.kind !== "landing" || !LIVE_NODE_STATES.has(n.state)) continue;
        if (n.state !== "committing") {
          found = n;
          break;
        }
        committing ??= n;
      }
      if (found) break;
      next = snap.run.relationRunId;
    }
    const node = found ?? committing;
    if (node) {
      const run = (await store.getRun(node.runId))!.run;
      return {
        ...NEW,
        ownerRunId: run.ownerRunId,
        relationKind: "retry",
        relationRunId: run.runId,
        relationNodeId: node.nodeId,
        trigger: "retry_row",
        planVersion: node.planVersion,
      };
    }
    if (retried) {
      return { ...NEW, ownerRunId: retried.ownerRunId, relationKind: "continue", relationRunId: retried.runId, trigger: "retry_row" };
    }
    return plain;
  } catch (e) {
    console.warn("[submitRelation] the store could not be read — the submit is `new`:", errorText(e));
    return plain;
  }
}

export interface PlanStep {
  nodeId: string;
  packId: string | null;
  targetKind: string;
  targetId: string;
  baseRevision?: number | null;
  content?: unknown;
}

/** Prepares the landing node of a plan step under the run's owner, prefix and plan version. */
export async function prepareLanding(runId: string, step: PlanStep, store: RunStore = runStore()): Promise<NodeRow | { state: "failed_terminal"; error: string }> {
  const run = (await store.getRun(runId))?.run;
  if (!run) return { state: "failed_terminal", error: `no run ${runId}` };
  return store.prepareNode({
    runId,
    nodeId: step.nodeId,
    packId: step.packId,
    ownerRunId: run.ownerRunId,
    opId: step.nodeId,
    opPathPrefix: run.opPathPrefix,
    planVersion: run.planVersion,
    kind: "landing",
    targetKind: step.targetKind,
    targetId: step.targetId,
    baseRevision: step.baseRevision ?? null,
    remoteOpId: null,
    contentJson: step.content === undefined || step.content === null ? null : JSON.stringify(step.content),
    contentSchemaVersion: 1,
  });
}

/** Records that a run waits on an ask; the caller keeps the ask id with the run. */
export const parkAsk = (packId: string | null, runId: string, askId: string, store: RunStore = runStore()) =>
  store.parkAsk(packId, runId, askId);
