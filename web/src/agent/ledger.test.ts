import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { EffectLedger } from "./effectLedger";
import { MirrorRunStore, type RunStore } from "./runStore";
import { setRunStore } from "./runStore.test-support";
import { openGates, releaseAllGates, releaseGate, awaitGate } from "./gates";
import { finishWithVerdicts, supersededBy } from "./recovery";
import { prepareLanding, resolveSubmitIdentity } from "./relation";
import { openRun } from "./runJournal";

let store: RunStore;
beforeEach(() => {
  store = new MirrorRunStore();
  setRunStore(store);
});
afterEach(() => {
  releaseAllGates({ outcome: "none" });
  setRunStore(null);
  vi.useRealTimers();
});

const committed = async (runId: string, nodeId: string, receipt = "landed") => {
  const attemptNo = await store.committingNode({ runId, nodeId, byRunId: runId, toolCallId: null, kind: "doc-write.write", inputHash: null, inputSchemaVersion: null });
  await store.committedNode({ runId, nodeId, attemptNo, receipt, observedRevision: 1, resultHash: null, resultSchemaVersion: null });
};

describe("effect ledger", () => {
  it("refuses a write when the run has no record", async () => {
    expect(await new EffectLedger("nobody").prepare({ kind: "doc-write", packId: "p1", baseRevision: 1, args: {} })).toEqual({
      refused: "the run record is unavailable, so this write cannot be given its identity",
    });
  });

  it("reuses a live node for the same page, and prepares the next one after it committed", async () => {
    await openRun("r1", { pageId: "p1" });
    const ledger = new EffectLedger("r1");
    const a = await ledger.prepare({ kind: "doc-write", packId: "p1", baseRevision: 1, args: { t: 1 } });
    const b = await ledger.prepare({ kind: "doc-write", packId: "p1", baseRevision: 1, args: { t: 2 } });
    if ("refused" in a || "refused" in b) throw new Error("refused");
    expect(b.ref.nodeId).toBe(a.ref.nodeId);
    expect(a).toMatchObject({ opId: "w1", planVersion: "v1", targetKind: "document", targetId: "pack:p1", state: "prepared" });
    await committed("r1", a.ref.nodeId);
    ledger.settled(a, "committed");
    const c = await ledger.prepare({ kind: "doc-write", packId: "p1", baseRevision: 2, args: { t: 3 } });
    if ("refused" in c) throw new Error(c.refused);
    expect(c.ref.nodeId).toBe("n2");
    expect(c.opId).toBe("w2");
    expect(ledger.stampOf(c)).toEqual({ o: "r1", p: "w2", v: "v1", k: c.effectKey });
  });

  it("reuses a creation whose committed receipt carries the same title, however spaced or cased", async () => {
    await openRun("r1", {});
    const ledger = new EffectLedger("r1");
    const first = await ledger.prepare({ kind: "pack-create", title: "Q3  Report", args: {} });
    if ("refused" in first) throw new Error(first.refused);
    await committed("r1", first.ref.nodeId, JSON.stringify({ packId: "p9", title: "Q3  Report" }));
    ledger.settled(first, "committed");
    const again = await new EffectLedger("r1").prepare({ kind: "pack-create", title: " q3 report ", args: {} });
    expect(again).toMatchObject({ ref: { nodeId: first.ref.nodeId }, state: "committed" });
  });

  it("records a spawned child as a committed node and hands it its prefix", async () => {
    await openRun("r1", {});
    const spawned = await new EffectLedger("r1").spawn("child-1");
    expect(spawned).toEqual({ nodeId: "n1", opPathPrefix: "/n1/" });
    const node = (await store.getRun("r1"))!.nodes[0]!;
    expect(node).toMatchObject({ kind: "spawn", state: "committed", receipt: '{"child":"child-1"}', opId: null });
  });

  it("waits for the page's recovery gate, at most 30,000 ms", async () => {
    vi.useFakeTimers();
    await openRun("r1", {});
    openGates(["p1"]);
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    const pending = new EffectLedger("r1").prepare({ kind: "doc-write", packId: "p1", baseRevision: 1, args: {} });
    await vi.advanceTimersByTimeAsync(30_000);
    expect(await pending).toMatchObject({ state: "prepared" });
    expect(warn).toHaveBeenCalledWith(
      "[effectLedger] boot recovery of pack p1 did not settle in time — run r1 prepares against the record as it stands",
    );
    warn.mockRestore();
  });

  it("releases gates with their outcome; a later gate of the same page releases the earlier with none", async () => {
    openGates(["p1"]);
    const first = awaitGate("p1");
    openGates(["p1"]);
    const second = awaitGate("p1");
    releaseGate("p1", { outcome: "recovered" });
    expect(await first).toEqual({ outcome: "none" });
    expect(await second).toEqual({ outcome: "recovered" });
    expect(await awaitGate("p2")).toEqual({ outcome: "none" });
  });
});

describe("run end and relations", () => {
  it("finishes with verdicts: all pass is completed, else completed_with_gaps with the first reason", async () => {
    await openRun("r1", { pageId: "p1" });
    for (const id of ["a", "b", "c"]) await prepareLanding("r1", { nodeId: id, packId: "p1", targetKind: "document", targetId: "pack:p1" });
    await committed("r1", "a");
    await store.committingNode({ runId: "r1", nodeId: "b", byRunId: "r1", toolCallId: null, kind: "doc-write.write", inputHash: null, inputSchemaVersion: null });
    await store.failNode({ runId: "r1", nodeId: "b", attemptNo: 1, errorClass: "denied", klass: "terminal" });
    const r = await finishWithVerdicts("r1");
    expect(r).toEqual({
      status: "completed_with_gaps",
      verdicts: [
        { nodeId: "a", verdict: "pass" },
        { nodeId: "b", verdict: "fail", reason: "denied" },
        { nodeId: "c", verdict: "unknown", reason: "prepared" },
      ],
    });
    expect((await store.getRun("r1"))!.run).toMatchObject({ status: "completed_with_gaps", errorClass: "denied" });

    await openRun("r2", {});
    expect((await finishWithVerdicts("r2")).status).toBe("completed");
  });

  it("prepares a landing only for a recorded run", async () => {
    expect(await prepareLanding("r404", { nodeId: "x", packId: null, targetKind: "document", targetId: "pack:p" })).toEqual({
      state: "failed_terminal",
      error: "no run r404",
    });
  });

  it("resolves a retry to the live landing of the retried run, else continues it", async () => {
    await openRun("r1", { pageId: "p1" });
    await prepareLanding("r1", { nodeId: "rs-1", packId: "p1", targetKind: "document", targetId: "pack:p1" });
    await openRun("r2", { pageId: "p1", ownerRunId: "r1", relationKind: "continue", relationRunId: "r1" });
    expect(await resolveSubmitIdentity("r3", "p1", { kind: "retry", runId: "r2" })).toMatchObject({
      ownerRunId: "r1", relationKind: "retry", relationRunId: "r1", relationNodeId: "rs-1", trigger: "retry_row", planVersion: "v1",
    });
    await committed("r1", "rs-1");
    expect(await resolveSubmitIdentity("r3", "p1", { kind: "retry", runId: "r2" })).toMatchObject({
      ownerRunId: "r1", relationKind: "continue", relationRunId: "r2", trigger: "retry_row",
    });
    expect(await resolveSubmitIdentity("r3", null, { kind: "plain" })).toMatchObject({ ownerRunId: "r3", relationKind: "new", trigger: "prompt" });
  });

  it("shows a committed landing as superseded by a newer committed plan of its slot", async () => {
    await openRun("r1", { planVersion: "v1" });
    await prepareLanding("r1", { nodeId: "s", packId: "p1", targetKind: "document", targetId: "pack:p1" });
    await committed("r1", "s");
    await openRun("r2", { ownerRunId: "r1", planVersion: "v3" });
    await prepareLanding("r2", { nodeId: "s", packId: "p1", targetKind: "document", targetId: "pack:p1" });
    const old = (await store.getRun("r1"))!.nodes[0]!;
    expect(await supersededBy(old)).toBeNull();
    await committed("r2", "s");
    expect(await supersededBy(old)).toBe("v3");
  });
});

describe("boot recovery", () => {
  it("reconciles committing landings without writing and releases each page's gate", async () => {
    const { bootRecovery } = await import("./recovery");
    const durable = Object.assign(new MirrorRunStore(), { durable: true }) as RunStore;
    setRunStore(durable);
    await openRun("r1", { pageId: "a" });
    for (const [id, page] of [["n1", "a"], ["n2", "b"]] as const) {
      await prepareLanding("r1", { nodeId: id, packId: page, targetKind: "document", targetId: `pack:${page}`, content: { x: 1 } });
      await durable.committingNode({ runId: "r1", nodeId: id, byRunId: "r1", toolCallId: null, kind: "doc-write.write", inputHash: null, inputSchemaVersion: null });
    }
    const key = (await durable.getRun("r1"))!.nodes[0]!.effectKey!;
    let writes = 0;
    const adapterFor = (packId: string) => ({
      kind: "doc-write",
      upsert: async () => {
        writes += 1;
        throw new Error("recovery never dispatches");
      },
      inspect: async () =>
        packId === "a" ? { kind: "present_exact" as const, effectKey: key, planVersion: "v1", targetRevision: 3 } : { kind: "absent" as const },
      durable: async () => ({ durable: true }),
    });
    openGates(["a", "b", "c"]);
    const gates = ["a", "b", "c"].map((p) => awaitGate(p));
    const info = vi.spyOn(console, "info").mockImplementation(() => {});
    await bootRecovery(["a", "b", "c"], adapterFor, durable);
    expect(info).toHaveBeenCalledWith("[run-recovery] reconciled the run records of 2 pack(s) after hydration");
    info.mockRestore();
    expect(await Promise.all(gates)).toEqual([{ outcome: "recovered" }, { outcome: "recovered" }, { outcome: "recovered" }]);
    const nodes = (await durable.getRun("r1"))!.nodes;
    expect(nodes.map((n) => [n.nodeId, n.state, n.receipt])).toEqual([
      ["n1", "committed", "recovered at boot: the target holds the key"],
      ["n2", "prepared", null],
    ]);
    expect(writes).toBe(0);
  });
});
