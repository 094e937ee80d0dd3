// One list of run-record command sequences with their answers and error
// texts, run against the in-memory mirror and against the real core: the
// mirror has to answer as the core does.
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { CommandRunStore, MirrorRunStore, type RunOpen, type NodePrepare, type RunStore } from "./runStore";
import { effectKey } from "./identity";
import { installConsoleShell, type ConsoleShell } from "../test/consoleInvoke";

const TIMES = new Set(["createdMs", "updatedMs", "preparedMs", "committingMs", "terminalMs", "endedMs", "startedMs"]);
/** Drops the clock readings, which the mirror counts instead of reading. */
function timeless(v: unknown): unknown {
  if (Array.isArray(v)) return v.map(timeless);
  if (v && typeof v === "object") {
    return Object.fromEntries(Object.entries(v).filter(([k]) => !TIMES.has(k)).map(([k, x]) => [k, timeless(x)]));
  }
  return v;
}

const open = (runId: string, o: Partial<RunOpen> = {}): RunOpen => ({
  runId, packId: "p1", ownerRunId: runId, relationKind: "new", relationRunId: null, relationNodeId: null, relationAskId: null,
  door: "prompt", trigger: "prompt", surface: "foreground", agentId: null, scheduleId: null, parentRunId: null,
  parentNodeId: null, planVersion: null, opPathPrefix: "", manifestJson: null, startedMs: 5, ...o,
});
const prep = (runId: string, nodeId: string, o: Partial<NodePrepare> = {}): NodePrepare => ({
  runId, nodeId, packId: "p1", ownerRunId: runId, opId: null, opPathPrefix: "", planVersion: "v1", kind: "landing",
  targetKind: "document", targetId: "pack:p1", baseRevision: 1, remoteOpId: null, contentJson: '{"t":"é"}',
  contentSchemaVersion: 1, ...o,
});
const committing = (runId: string, nodeId: string) => ({
  runId, nodeId, byRunId: runId, toolCallId: null, kind: "doc-write.write", inputHash: null, inputSchemaVersion: null,
});
const out = (runId: string, outputKind: string, seq: number | null = null) => ({
  packId: "p1", runId, seq, outputKind, nodeId: "n1", attemptNo: null, toolCallId: null, name: "n1", schemaVersion: 1, content: `{"k":"${outputKind}"}`,
});
const pick = <T extends object>(v: T | null, ...keys: (keyof T)[]) =>
  v === null ? null : Object.fromEntries(keys.map((k) => [k, v[k]]));

type Step = [name: string, run: (s: RunStore) => Promise<unknown>, expected: unknown];

// Each step sees the store as the steps before it left it.
const STEPS: Step[] = [
  ["open mints v1", async (s) => pick(await s.openRun(open("r1")), "planVersion", "status", "ownerRunId"), { planVersion: "v1", status: "open", ownerRunId: "r1" }],
  ["a later run of the owner gets v2", async (s) => (await s.openRun(open("r2", { ownerRunId: "r1" }))).planVersion, "v2"],
  ["reopening answers the stored row", async (s) => (await s.openRun(open("r1", { planVersion: "v9" }))).planVersion, "v1"],
  ["a landing without op id gets w1", async (s) => pick(await s.prepareNode(prep("r1", "n1")), "opId", "state", "attemptCount"), { opId: "w1", state: "prepared", attemptCount: 0 }],
  ["the next one w2", async (s) => (await s.prepareNode(prep("r1", "n2"))).opId, "w2"],
  ["a child prefix counts apart", async (s) => (await s.prepareNode(prep("r1", "n3", { opPathPrefix: "/n1/" }))).opId, "/n1/w1"],
  ["an explicit op id is kept", async (s) => (await s.prepareNode(prep("r1", "n4", { opId: "rs-1" }))).opId, "rs-1"],
  ["minting counts op ids as LIKE does, ASCII case folded", async (s) => { await s.prepareNode(prep("r9", "a", { packId: "p8", ownerRunId: "o9", opId: "Wx" })); await s.prepareNode(prep("r9", "b", { packId: "p8", ownerRunId: "o9", opId: "x/w1" })); return (await s.prepareNode(prep("r9", "c", { packId: "p8", ownerRunId: "o9" }))).opId; }, "w2"],
  ["a spawn node has no op id or key", async (s) => pick(await s.prepareNode(prep("r1", "n5", { kind: "spawn", targetKind: "agent", targetId: "c1" })), "opId", "effectKey"), { opId: null, effectKey: null }],
  ["committing from prepared is attempt 1", (s) => s.committingNode(committing("r1", "n1")), 1],
  ["committing again is refused", (s) => s.committingNode(committing("r1", "n1")), { error: "node_committing: node r1/n1 is committing, not prepared" }],
  ["an unknown failure class is refused", (s) => s.failNode({ runId: "r1", nodeId: "n1", attemptNo: 1, errorClass: "x", klass: "bogus" }), { error: "node_failed: unknown class bogus" }],
  ["a retryable failure", async (s) => { await s.failNode({ runId: "r1", nodeId: "n1", attemptNo: 1, errorClass: "busy", klass: "retryable" }); return pick((await s.nodeFind("p1", "r1", "n1"))!, "state", "errorClass"); }, { state: "failed_retryable", errorClass: "busy" }],
  ["failed_retryable commits again as attempt 2", (s) => s.committingNode(committing("r1", "n1")), 2],
  ["committed", async (s) => { await s.committedNode({ runId: "r1", nodeId: "n1", attemptNo: 2, receipt: "landed", observedRevision: 4, resultHash: null, resultSchemaVersion: null }); return pick((await s.nodeFind("p1", "r1", "n1"))!, "state", "receipt", "observedRevision", "errorClass"); }, { state: "committed", receipt: "landed", observedRevision: 4, errorClass: null }],
  ["committed twice is refused", (s) => s.committedNode({ runId: "r1", nodeId: "n1", attemptNo: null, receipt: "x", observedRevision: null, resultHash: null, resultSchemaVersion: null }), { error: "node_committed: node r1/n1 is committed" }],
  ["a settled node takes no recovery state", (s) => s.setNodeState({ runId: "r1", nodeId: "n1", state: "prepared", errorClass: null, observedRevision: null }), { error: "node_set_state: node r1/n1 is terminal (committed)" }],
  ["committed is no recovery target", (s) => s.setNodeState({ runId: "r1", nodeId: "n2", state: "committed", errorClass: null, observedRevision: null }), { error: "node_set_state: committed is not a recovery target" }],
  ["a missing node", (s) => s.committingNode(committing("r1", "zz")), { error: "node_committing: no node r1/zz" }],
  ["a missing node's tick", (s) => s.reconcileTick("r1", "zz"), { error: "node_reconcile_tick read: Query returned no rows" }],
  ["ticks count up", async (s) => [await s.reconcileTick("r1", "n2"), await s.reconcileTick("r1", "n2")], [1, 2]],
  ["budget blocks reopen", async (s) => { await s.setNodeState({ runId: "r1", nodeId: "n2", state: "blocked", errorClass: "budget", observedRevision: null }); await s.setNodeState({ runId: "r1", nodeId: "n4", state: "blocked", errorClass: "conflict", observedRevision: null }); return [await s.reopenBudgetBlocked("r1"), (await s.nodeFind("p1", "r1", "n2"))!.state, (await s.nodeFind("p1", "r1", "n4"))!.state]; }, [1, "prepared", "blocked"]],
  ["may-have-committed is unknown, and recovers to committed", async (s) => { const a = await s.committingNode(committing("r1", "n2")); await s.failNode({ runId: "r1", nodeId: "n2", attemptNo: a, errorClass: "readback_absent", klass: "may_have_committed" }); const mid = (await s.nodeFind("p1", "r1", "n2"))!.state; await s.committedNode({ runId: "r1", nodeId: "n2", attemptNo: null, receipt: "recovered: the target holds the key", observedRevision: 5, resultHash: null, resultSchemaVersion: null }); return [mid, (await s.nodeFind("p1", "r1", "n2"))!.state]; }, ["outcome_unknown", "committed"]],
  ["output seq defaults per kind", async (s) => [(await s.putOutput(out("r1", "plan"))).seq, (await s.putOutput(out("r1", "plan"))).seq, (await s.putOutput(out("r1", "attempt_failed"))).seq, (await s.putOutput(out("r1", "result", 7))).seq], [1, 2, 1, 7]],
  ["an output seq taken twice is refused", (s) => s.putOutput(out("r1", "plan", 1)), { error: "run_output_put insert: UNIQUE constraint failed: journal_outputs.pack_id, journal_outputs.run_id, journal_outputs.seq, journal_outputs.output_kind" }],
  ["finishing as open is refused", (s) => s.finishRun("r1", "open", null, null), { error: "run_finish: 'open' is not a terminal status" }],
  ["refinishing to open is refused", (s) => s.refinishRun("r1", "open", null), { error: "run_refinish: target must be terminal" }],
  ["a refinish of an open run changes nothing", async (s) => { await s.refinishRun("r1", "failed", "x"); return (await s.getRun("r1"))!.run.status; }, "open"],
  ["parked asks", async (s) => { await s.parkAsk("p1", "r2", "ask-1"); return [(await s.runByAsk("ask-1"))!.runId, await s.runByAsk("nope"), (await s.getRun("r2"))!.parkedAskId]; }, ["r2", null, "ask-1"]],
  ["nodes by state over pages", async (s) => (await s.nodesByState("prepared", ["p1"])).map((n) => n.nodeId), ["n3", "n5"]],
  ["nodes of a slot", async (s) => (await s.nodesForSlot("r1", "w1")).map((n) => n.nodeId), ["n1"]],
  ["the snapshot", async (s) => { const g = (await s.getRun("r1"))!; return { nodes: g.nodes.map((n) => `${n.nodeId}:${n.state}`), attempts: g.attempts.map((a) => `${a.nodeId}#${a.attemptNo}:${a.state}:${a.effectMayHaveCommitted}`), outputs: g.outputs.map((o) => `${o.outputKind}/${o.seq}`) }; }, {
    nodes: ["n1:committed", "n2:committed", "n3:prepared", "n4:blocked", "n5:prepared"],
    attempts: ["n1#1:failed:false", "n1#2:committed:true", "n2#1:failed:true"],
    outputs: ["attempt_failed/1", "plan/1", "plan/2", "result/7"],
  }],
  ["finish, then refinish", async (s) => { await s.finishRun("r1", "completed", null, { tokensIn: 1, tokensOut: 2, cacheRead: 0, cacheWrite: 0, rounds: 1, attempts: 2, elapsedMs: 9 }); await s.finishRun("r1", "failed", "late", null); await s.refinishRun("r1", "completed_with_gaps", "gap"); return pick((await s.getRun("r1"))!.run, "status", "errorClass", "actuals"); }, { status: "completed_with_gaps", errorClass: "gap", actuals: { tokensIn: 1, tokensOut: 2, cacheRead: 0, cacheWrite: 0, rounds: 1, attempts: 2, elapsedMs: 9 } }],
  ["runs of a page", async (s) => (await s.runsForPack("p1")).map((r) => r.runId).sort(), ["r1", "r2"]],
  ["pruning a page drops its runs and rows", async (s) => pick(await s.pruneForPack("p1"), "runs", "nodes", "attempts", "outputs"), { runs: 2, nodes: 5, attempts: 3, outputs: 4 }],
  ["nothing of the page is left", async (s) => [await s.getRun("r1"), (await s.nodesByState("prepared", ["p1"])).length, (await s.nodesByState("prepared", [])).length], [null, 0, 3]],
  ["orphans of gone pages are pruned", async (s) => { await s.openRun(open("r7", { packId: "gone" })); await s.openRun(open("r8", { packId: "live" })); return [(await s.pruneOrphans(["live"])).runs, (await s.getRun("r8"))?.run.runId]; }, [1, "r8"]],
];

async function play(s: RunStore): Promise<unknown[]> {
  const got: unknown[] = [];
  for (const [, run] of STEPS) {
    try {
      got.push(timeless(await run(s)));
    } catch (e) {
      got.push({ error: e instanceof Error ? e.message : e });
    }
  }
  return got;
}

function checkAll(got: () => unknown[]) {
  it.each(STEPS.map((s, i) => [s[0], i] as const))("%s", (_name, i) => {
    expect(got()[i]).toEqual(STEPS[i]![2]);
  });
}

describe("the run store's mirror", () => {
  let got: unknown[] = [];
  beforeAll(async () => {
    got = await play(new MirrorRunStore());
  });
  checkAll(() => got);
});

describe("the run store through the real core", () => {
  let shell: ConsoleShell;
  let got: unknown[] = [];
  beforeAll(async () => {
    shell = await installConsoleShell();
    got = await play(new CommandRunStore());
  }, 60_000);
  afterAll(async () => {
    await shell?.remove();
  });
  checkAll(() => got);

  it("mints the effect key the page computes, also for multi-byte text", async () => {
    const s = new CommandRunStore();
    await s.openRun(open("rün-✓", { packId: "p2", planVersion: "v3" }));
    const row = await s.prepareNode(prep("rün-✓", "n1", { packId: "p2", opId: "wé/ß", planVersion: "v3" }));
    expect(row.effectKey).toBe(await effectKey("rün-✓", "wé/ß", "v3"));
    const mirror = new MirrorRunStore();
    await mirror.openRun(open("rün-✓", { packId: "p2", planVersion: "v3" }));
    expect((await mirror.prepareNode(prep("rün-✓", "n1", { packId: "p2", opId: "wé/ß", planVersion: "v3" }))).effectKey).toBe(row.effectKey);
  });
});
