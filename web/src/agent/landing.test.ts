import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { land, landWithTicket, type Inspection, type LandingAdapter, type UpsertAnswer } from "./landing";
import { MirrorRunStore, type RunStore } from "./runStore";
import { setRunStore } from "./runStore.test-support";
import { admit, claim, spend } from "./admission";
import { MemoryLeaseStore } from "./leases";
import { setLeaseStore } from "./leases.test-support";

// A target whose upsert and read-back answers are scripted per call; every
// upsert that answers ok or may-have-committed writes the effect it was given.
function scripted(o: { upsert?: Array<UpsertAnswer | "hang" | Error>; inspect?: Array<Inspection | "index">; durable?: boolean }) {
  const upserts = [...(o.upsert ?? [])];
  const inspects = [...(o.inspect ?? [])];
  const index = new Map<string, { key: string; version: string }>();
  const calls = { upsert: 0, inspect: 0 };
  const adapter: LandingAdapter = {
    kind: "doc-write",
    async upsert(stamp) {
      calls.upsert += 1;
      const next = upserts.shift() ?? { ok: true, targetRevision: 7 };
      if (next === "hang") {
        index.set(`${stamp.o}/${stamp.p}`, { key: stamp.k, version: stamp.v });
        return new Promise<UpsertAnswer>(() => {});
      }
      if (next instanceof Error) throw next;
      if (next.ok || next.klass === "may_have_committed") index.set(`${stamp.o}/${stamp.p}`, { key: stamp.k, version: stamp.v });
      return next;
    },
    async inspect(slot) {
      calls.inspect += 1;
      const next = inspects.shift() ?? "index";
      if (next !== "index") return next;
      const hit = index.get(`${slot.ownerRunId}/${slot.opId}`);
      return hit ? { kind: "present_exact", effectKey: hit.key, planVersion: hit.version, targetRevision: 7 } : { kind: "absent" };
    },
    async durable() {
      return { durable: o.durable ?? true };
    },
  };
  return { adapter, calls, index };
}

let store: RunStore;
async function node(extra: Partial<{ planVersion: string; baseRevision: number }> = {}) {
  await store.openRun({
    runId: "r1", packId: "p1", ownerRunId: "r1", relationKind: "new", relationRunId: null, relationNodeId: null,
    relationAskId: null, door: "prompt", trigger: "prompt", surface: "foreground", agentId: null, scheduleId: null,
    parentRunId: null, parentNodeId: null, planVersion: extra.planVersion ?? "v2", opPathPrefix: "", manifestJson: null, startedMs: 1,
  });
  await store.prepareNode({
    runId: "r1", nodeId: "n1", packId: "p1", ownerRunId: "r1", opId: null, opPathPrefix: "", planVersion: extra.planVersion ?? "v2",
    kind: "landing", targetKind: "document", targetId: "pack:p1", baseRevision: extra.baseRevision ?? 3, remoteOpId: null,
    contentJson: JSON.stringify({ text: "hello" }), contentSchemaVersion: 1,
  });
  return { packId: "p1", runId: "r1", nodeId: "n1" };
}
const rowOf = async () => (await store.getRun("r1"))!.nodes[0]!;

beforeEach(() => {
  store = new MirrorRunStore();
  setRunStore(store);
});
afterEach(() => {
  vi.useRealTimers();
  setRunStore(null);
  setLeaseStore(null);
});

describe("land", () => {
  it("commits once with a read-back, and a second land answers the settled state", async () => {
    const ref = await node();
    const t = scripted({});
    expect(await land(ref, t.adapter)).toMatchObject({ state: "committed", receipt: "landed: read-back holds the key", observedRevision: 7 });
    expect(await land(ref, t.adapter)).toMatchObject({ state: "committed" });
    expect(t.calls.upsert).toBe(1);
    const snap = (await store.getRun("r1"))!;
    expect(snap.attempts).toMatchObject([{ attemptNo: 1, kind: "doc-write.write", state: "committed" }]);
  });

  it.each<[string, UpsertAnswer, string, string | null]>([
    ["conflict", { ok: false, klass: "conflict", error: "moved", observedRevision: 9 }, "blocked",
      "conflict: the document changed since the plan (revision 3 → 9); nothing was written; Retry re-plans from the current document"],
    ["retryable", { ok: false, klass: "retryable", error: "busy" }, "failed_retryable", "busy"],
    ["terminal", { ok: false, klass: "terminal", error: "plan version vx has no number" }, "failed_terminal", "plan version vx has no number"],
  ])("an upsert answering %s ends the attempt without a read-back", async (_name, upsert, state, error) => {
    const ref = await node();
    const t = scripted({ upsert: [upsert], inspect: [{ kind: "absent" }] });
    expect(await land(ref, t.adapter)).toMatchObject({ state, error });
    expect(t.calls.inspect).toBe(1);
    expect((await rowOf()).state).toBe(state);
  });

  // Every answer that may have written is read back; the read-back decides.
  const ACKS: Array<[string, UpsertAnswer]> = [
    ["ok", { ok: true, targetRevision: 8 }],
    ["may_have_committed", { ok: false, klass: "may_have_committed", error: "socket closed" }],
  ];
  const READBACKS: Array<[string, Inspection | "index", string, (ack: string) => string | undefined]> = [
    ["exact", "index", "committed", () => undefined],
    ["absent", { kind: "absent" }, "outcome_unknown", () => "readback_absent"],
    ["unavailable", { kind: "unavailable", error: "index down" }, "outcome_unknown", () => "index down"],
    ["an older plan", { kind: "present_other", effectKey: "x", planVersion: "v1", targetRevision: 8 }, "outcome_unknown", () => "readback_other_version"],
    ["a newer plan", { kind: "present_other", effectKey: "x", planVersion: "v5", targetRevision: 8 }, "superseded", () => "superseded by planVersion v5"],
  ];
  it.each(ACKS.flatMap(([ack, upsert]) => READBACKS.map(([rb, after, state, error]) => [ack, rb, upsert, after, state, error(ack)] as const)))(
    "an upsert answering %s whose read-back finds %s",
    async (ack, _rb, upsert, after, state, error) => {
      const ref = await node();
      // The first read-back (before the commit) finds the slot empty.
      const t = scripted({ upsert: [upsert], inspect: [{ kind: "absent" }, after] });
      const r = await land(ref, t.adapter);
      expect(r.state).toBe(state);
      if (error !== undefined) expect(r.error).toBe(error);
      if (state === "committed") {
        expect(r.receipt).toBe(ack === "ok" ? "landed: read-back holds the key" : "read-back holds the key after an ambiguous ack (socket closed)");
      }
      const row = await rowOf();
      expect(row.state).toBe(state);
      const attempt = (await store.getRun("r1"))!.attempts[0]!;
      expect(attempt.effectMayHaveCommitted).toBe(true);
    },
  );

  it("records an ambiguous ack whose read-back holds the key, after a 90,000 ms time-out", async () => {
    vi.useFakeTimers();
    const ref = await node();
    const t = scripted({ upsert: ["hang"] });
    const pending = land(ref, t.adapter);
    await vi.advanceTimersByTimeAsync(90_000);
    const r = await pending;
    expect(r.state).toBe("committed");
    expect(r.receipt).toBe(
      "read-back holds the key after an ambiguous ack (the commit did not answer within 90000 ms (may have committed))",
    );
  });

  it("ticks an unavailable read-back: prepared, prepared, then blocked; at workspace load unknown at once", async () => {
    const ref = await node();
    const down: Inspection = { kind: "unavailable", error: "index down" };
    const t = scripted({ inspect: [down, down, down] });
    const states = [];
    for (let i = 0; i < 3; i++) states.push((await land(ref, t.adapter)).state);
    expect(states).toEqual(["prepared", "prepared", "blocked"]);
    expect(t.calls.upsert).toBe(0);

    store = new MirrorRunStore();
    setRunStore(store);
    const ref2 = await node();
    const boot = await land(ref2, scripted({ inspect: [down] }).adapter, { boot: true });
    expect(boot).toMatchObject({ state: "outcome_unknown", error: "index down" });
  });

  it("recovers a committing node whose target holds the key without writing again", async () => {
    const ref = await node();
    await store.committingNode({ runId: "r1", nodeId: "n1", byRunId: "r1", toolCallId: null, kind: "doc-write.write", inputHash: null, inputSchemaVersion: null });
    const t = scripted({ inspect: [{ kind: "present_exact", effectKey: (await rowOf()).effectKey!, planVersion: "v2", targetRevision: 4 }] });
    expect(await land(ref, t.adapter, { boot: true })).toMatchObject({ state: "committed", receipt: "recovered at boot: the target holds the key" });
    expect(t.calls.upsert).toBe(0);
  });

  it("answers a durable check that does not confirm as unavailable", async () => {
    const durableStore = Object.assign(new MirrorRunStore(), { durable: true }) as RunStore;
    store = durableStore;
    setRunStore(store);
    const ref = await node();
    const t = scripted({ durable: false, inspect: [{ kind: "absent" }] });
    const r = await land(ref, t.adapter);
    expect(r).toMatchObject({ state: "prepared" });
    expect(r.error).toBe("the index read the mirror, not the durable record (absent): the durable flush did not confirm");
  });

  it("answers the row as it stands when it moved while the commit was bounded", async () => {
    const ref = await node();
    const t = scripted({ upsert: [{ ok: false, klass: "retryable", error: "busy" }] });
    const realFail = store.failNode.bind(store);
    store.failNode = async (a) => {
      await store.setNodeState({ runId: a.runId, nodeId: a.nodeId, state: "blocked", errorClass: "take-over", observedRevision: null });
      return realFail(a);
    };
    const r = await land(ref, t.adapter);
    expect(r.state).toBe("blocked");
    expect(r.error).toBe(
      "the row moved while the commit was bounded — now blocked (take-over); this attempt wrote nothing more: node_failed: node r1/n1 is blocked, not committing",
    );
  });

  it("answers a missing node as terminal", async () => {
    await node();
    expect(await land({ packId: "p1", runId: "r1", nodeId: "n9" }, scripted({}).adapter)).toEqual({
      state: "failed_terminal",
      error: "no node r1/n9",
    });
  });
});

describe("land with tickets and grants", () => {
  async function admitted() {
    const leases = new MemoryLeaseStore();
    leases.pages.set("p1", "ws1");
    setLeaseStore(leases);
    const now = () => 1_000;
    const a = await admit({ runId: "r1", door: "prompt", targets: [{ wsId: "ws1", packId: "p1" }], nowMs: now });
    if (a.status !== "admitted") throw new Error(a.reason);
    return { admission: a.admission, now };
  }

  it("lands once with a ticket and refuses a second spend", async () => {
    const ref = await node();
    const { admission, now } = await admitted();
    const c = await claim(admission, { nodeId: "n1", targetId: "pack:p1" }, { nowMs: now });
    if (!c.ok) throw new Error(c.error);
    const t = scripted({});
    expect((await landWithTicket(ref, t.adapter, c.ticket, { now })).state).toBe("committed");
    expect(await landWithTicket(ref, t.adapter, c.ticket, { now })).toEqual({ state: "refused", error: "TicketSpent: r1/n1 was already spent" });
  });

  it.each<[string, (g: { ticket: unknown; now: () => number }) => unknown, string]>([
    ["a look-alike grant", () => ({ runId: "r1", nodeId: "n1", targetId: "pack:p1" }), "ForgedGrant: not minted by a ticket"],
    ["a grant of another node", () => "other-node", "grant is for r1/n2, not r1/n1"],
  ])("refuses %s", async (_name, make, error) => {
    const ref = await node();
    const { admission, now } = await admitted();
    let grant = make({ ticket: null, now });
    if (grant === "other-node") {
      const c = await claim(admission, { nodeId: "n2", targetId: "pack:p1" }, { nowMs: now });
      if (!c.ok) throw new Error(c.error);
      grant = spend(c.ticket, { runId: "r1", nodeId: "n2" }, now());
    }
    expect(await land(ref, scripted({}).adapter, { grant })).toEqual({ state: "refused", error });
  });

  it("refuses a look-alike ticket", async () => {
    const ref = await node();
    expect(await landWithTicket(ref, scripted({}).adapter, { runId: "r1", nodeId: "n1" })).toEqual({
      state: "refused",
      error: "ForgedTicket: not minted by claim()",
    });
  });
});
