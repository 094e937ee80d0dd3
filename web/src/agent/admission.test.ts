import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { admit, assertFor, attemptBoundGuard, budgetGuard, claim, dispatchWithTicket, failAttempt, discardAttempt, readmit, spend, type Admission } from "./admission";
import { MemoryLeaseStore } from "./leases";
import { setLeaseStore } from "./leases.test-support";
import { MirrorRunStore, type RunStore } from "./runStore";
import { setRunStore } from "./runStore.test-support";
import { RunController } from "./controller";
import { compileResearchPlan, readyNodes } from "./researchPlan";
import { reclaimDeadInstance } from "./reclaim";
import { openRun } from "./runJournal";
import { prepareLanding } from "./relation";

let leases: MemoryLeaseStore;
let store: RunStore;
let clock = 0;
const now = () => clock;
const ws = (packId: string) => ({ wsId: "ws1", packId });

beforeEach(() => {
  clock = 1_000;
  leases = new MemoryLeaseStore();
  for (const p of ["p1", "p2", "p3"]) leases.pages.set(p, "ws1");
  setLeaseStore(leases);
  store = new MirrorRunStore();
  setRunStore(store);
});
afterEach(() => {
  vi.useRealTimers();
  setLeaseStore(null);
  setRunStore(null);
});

async function admitted(runId = "r1", targets = [ws("p1")]): Promise<Admission> {
  const a = await admit({ runId, door: "prompt", targets, nowMs: now });
  if (a.status !== "admitted") throw new Error(a.reason);
  return a.admission;
}

describe("leases and tickets", () => {
  it("refuses a ticket 240,000 ms after the last confirmation although the row lives 360,000 ms", async () => {
    const a = await admitted();
    const c = await claim(a, { nodeId: "n1", targetId: "pack:p1" }, { nowMs: now });
    if (!c.ok) throw new Error(c.error);
    expect(c.ticket.expiresAtMs).toBe(1_000 + 240_000);
    expect(leases.rows.get("p1")!.expires_at_ms).toBe(1_000 + 360_000);
    expect(() => spend(c.ticket, { runId: "r1", nodeId: "n1" }, 241_000)).toThrow(
      "TicketExpired: the lease view aged past TTL − SAFETY at 241000",
    );
    clock = 241_000;
    expect(await claim(a, { nodeId: "n2", targetId: "pack:p1" }, { nowMs: now })).toMatchObject({
      ok: false, kind: "transient", reason: "lease_unconfirmed", error: "lease_unconfirmed: pack:p1",
    });
  });

  it("spends a ticket once and presents its grant once; the fence never shows", async () => {
    const a = await admitted();
    const c = await claim(a, { nodeId: "n1", targetId: "pack:p1" }, { nowMs: now });
    if (!c.ok) throw new Error(c.error);
    const grant = spend(c.ticket, { runId: "r1", nodeId: "n1" }, now());
    expect(() => spend(c.ticket, { runId: "r1", nodeId: "n1" }, now())).toThrow("TicketSpent: r1/n1 was already spent");
    expect(JSON.stringify([c.ticket, grant, a])).not.toContain("fencing");
    assertFor(grant, { runId: "r1", targetId: "pack:p1" });
    expect(grant.consume()).toEqual({ run_id: "r1", fencing_token: 1 });
    expect(() => grant.consume()).toThrow("GrantConsumed: r1/n1 was already presented");
    expect(() => assertFor(grant, { runId: "r1", targetId: "pack:p1" })).toThrow("GrantConsumed: r1/n1 was already presented");
    expect(() => assertFor({ ...grant }, { runId: "r1", targetId: "pack:p1" })).toThrow("ForgedGrant: not minted by a ticket");
    expect(() => spend({ ...c.ticket }, { runId: "r1", nodeId: "n1" }, now())).toThrow("ForgedTicket: not minted by claim()");
    expect(await claim({ runId: "r1" }, { nodeId: "n1", targetId: "pack:p1" })).toMatchObject({ reason: "forged_admission", error: "ForgedAdmission: not minted by admit()" });
  });

  it.each([
    ["pack:p9", "blocked", "not_admitted"],
    ["doc:p1", "blocked", "target_malformed"],
    ["pending:w-create", "transient", "target_pending"],
  ])("claims on %s are refused %s %s", async (targetId, kind, reason) => {
    const a = await admitted();
    expect(await claim(a, { nodeId: "n1", targetId }, { nowMs: now })).toMatchObject({ ok: false, kind, reason, error: `${reason}: ${targetId}` });
  });

  it("refuses a park with the outstanding tickets named, then parks and releases", async () => {
    const a = await admitted("r1", [ws("p1"), ws("p2")]);
    await claim(a, { nodeId: "n1", targetId: "pack:p1" }, { nowMs: now });
    await claim(a, { nodeId: "n2", targetId: "pack:p2" }, { nowMs: now });
    await expect(a.park(now())).rejects.toThrow(
      "park refused: 2 outstanding ticket(s) (n1, n2) — a park happens at a boundary, with no ticket live",
    );
    a.retireTickets("n1");
    a.retireTickets("n2");
    await a.park(now());
    expect(a.parked).toBe(true);
    expect(leases.rows.get("p1")).toMatchObject({ run_id: null, fencing_token: 1 });
  });

  it("skips a background run at once when another run holds the page; a prompt run waits up to 120,000 ms", async () => {
    vi.useFakeTimers({ now: 1_000 });
    await admitted("other", [ws("p2")]);
    const bg = await admit({ runId: "r1", door: "background", targets: [ws("p2")], nowMs: () => Date.now() });
    expect(bg).toMatchObject({ status: "skipped", reason: "lease_held", targetId: "pack:p2", holder: { run_id: "other" } });
    const start = Date.now();
    const fg = admit({ runId: "r1", door: "prompt", targets: [ws("p2"), ws("p1")], nowMs: () => Date.now() });
    await vi.advanceTimersByTimeAsync(120_000);
    expect(await fg).toMatchObject({ status: "skipped", reason: "lease_timeout", targetId: "pack:p2" });
    expect(Date.now() - start).toBe(120_000);
    // What it held before the failure is released again.
    expect(leases.rows.get("p1")).toMatchObject({ run_id: null });
  });

  it("refuses a page of another workspace and invalid requests in the memory table", async () => {
    leases.pages.set("p9", "ws2");
    expect(await admit({ runId: "r1", door: "prompt", targets: [ws("p9")], nowMs: now })).toMatchObject({ status: "skipped", reason: "lease_refused" });
    expect(await leases.acquire({ ws_id: "ws1", pack_id: "p9", run_id: "r", instance_id: "i", ttl_ms: 1, now_ms: 0 })).toEqual({ outcome: "refused", reason: "lease_workspace_mismatch" });
    expect(await leases.acquire({ ws_id: "ws1", pack_id: "p1", run_id: "r", instance_id: "i", ttl_ms: 0, now_ms: 0 })).toEqual({ outcome: "refused", reason: "invalid" });
  });

  it("runs the attempt-bound guard: three failures, then six attempts in all", async () => {
    await openRun("r1", { pageId: "p1" });
    await prepareLanding("r1", { nodeId: "n1", packId: "p1", targetKind: "document", targetId: "pack:p1" });
    const guard = attemptBoundGuard("r1", "n1");
    expect(await guard()).toBeNull();
    for (let i = 0; i < 3; i++) await failAttempt("r1", "n1", "p1", "stream:cut: reset");
    expect(await guard()).toEqual({ kind: "blocked", reason: "attempts_exhausted", error: "attempts_exhausted: 3 failed attempts — the bound is 3" });
    for (let i = 0; i < 3; i++) await discardAttempt("r1", "n1", "p1", "tool:hang after 1 ms");
    expect(await guard()).toEqual({ kind: "blocked", reason: "execution_bound", error: "execution_bound: 6 attempts (3 discarded) — the bound is 6" });
  });

  it.each([
    [{ maxInputTokens: 100, maxModelCalls: 1 }, "budget: 120 input tokens ≥ the cap 100"],
    [{ maxInputTokens: 500, maxModelCalls: 2 }, "budget: 2 model calls ≥ the cap 2"],
    [{ deadlineMs: 50 }, "budget: 99 ms elapsed ≥ the deadline 50 ms"],
  ])("budget guard %j", async (caps, text) => {
    const g = budgetGuard({ ...caps, ledger: [{ inputTokens: 60 }, { inputTokens: 60 }], startedMs: 901 }, now);
    expect(await g()).toEqual({ kind: "blocked", reason: "budget", error: text });
  });

  it("records the reservation before dispatching with a ticket", async () => {
    await openRun("r1", { pageId: "p1" });
    const a = await admitted();
    const c = await claim(a, { nodeId: "n1", targetId: "pack:p1" }, { nowMs: now });
    if (!c.ok) throw new Error(c.error);
    expect(await dispatchWithTicket(c.ticket, { runId: "r1", nodeId: "n1" }, async () => 42, now)).toEqual({ ok: true, value: 42 });
    expect(await dispatchWithTicket({}, { runId: "r1", nodeId: "n1" }, async () => 42, now)).toEqual({ ok: false, error: "ForgedTicket: not minted by claim()" });
    expect((await store.getRun("r1"))!.outputs.map((o) => o.outputKind)).toEqual(["attempt_reserved"]);
  });
});

describe("controller", () => {
  it("stops a run whose heartbeat lost its lease as interrupted", async () => {
    vi.useFakeTimers({ now: 1_000 });
    await openRun("r1", { pageId: "p1" });
    const a = await admitted("r1");
    const c = new RunController({ runId: "r1", door: "prompt", admission: a, now: () => Date.now() });
    c.start();
    leases.rows.get("p1")!.fencing_token = 99; // another writer took the row
    await vi.advanceTimersByTimeAsync(120_000);
    const v = await c.boundary();
    expect(v).toEqual({ verdict: "stop", stop: "interrupted", reason: "lease_lost: pack:p1" });
    expect((await store.getRun("r1"))!.run).toMatchObject({ status: "interrupted", errorClass: "lease_lost: pack:p1" });
    expect(c.isStopped).toBe(true);
  });

  it("cuts a model call at its time-out and records the attempt as discarded without stopping", async () => {
    vi.useFakeTimers({ now: 1_000 });
    await openRun("r1", { pageId: "p1" });
    const c = new RunController({ runId: "r1", door: "prompt", admission: null, now: () => Date.now() });
    c.start();
    const signal = c.wire("rs-1", 120_000);
    await vi.advanceTimersByTimeAsync(121_000);
    expect(signal.aborted).toBe(true);
    expect((signal.reason as Error).message).toBe("model-call timeout (120000 ms)");
    expect(await c.boundary()).toEqual({ verdict: "go" });
    const outs = (await store.getRun("r1"))!.outputs;
    expect(outs.map((o) => o.outputKind)).toEqual(["attempt_discarded"]);
    c.stop();
  });

  it("parks a budget stop in the prompt door with the ready steps blocked, and readmit reopens them", async () => {
    await openRun("r1", {});
    const a = await admitted();
    const compiled = await compileResearchPlan({
      runId: "r1", admission: a, origin: ws("p1"), fallbackTitle: "x",
      manifest: { deliverables: [{ kind: "write", intent: "research", target: "active", sections: ["One", "Two"] }] },
    });
    if (!compiled.ok) throw new Error(compiled.reason);
    const c = new RunController({ runId: "r1", door: "prompt", admission: a, now });
    c.observeBudget("budget: 2 model calls ≥ the cap 2");
    const v = await c.boundary(compiled.plan);
    expect(v).toEqual({ verdict: "stop", stop: "budget", reason: "budget: 2 model calls ≥ the cap 2", blocked: ["rs-1", "rs-2"] });
    expect((await store.getRun("r1"))!.run.status).toBe("open");
    const again = await readmit({ runId: "r1", door: "prompt", wsId: "ws1", doorTarget: ws("p1"), nowMs: now });
    expect(again.status).toBe("admitted");
    expect((await store.getRun("r1"))!.nodes.map((n) => n.state)).toEqual(["prepared", "prepared"]);
  });

  it("finishes a budget stop in the background door as spend_cap_reached", async () => {
    await openRun("r1", { surface: "background" });
    const c = new RunController({ runId: "r1", door: "background", admission: null, now });
    c.observeBudget("budget: 9 ms elapsed ≥ the deadline 1 ms");
    await c.boundary();
    expect((await store.getRun("r1"))!.run.status).toBe("spend_cap_reached");
  });
});

describe("research plans and reclaim", () => {
  const manifest = (sections: string[], target = "new") => ({ deliverables: [{ kind: "write", intent: "research", target, sections }] });

  it("compiles a stable plan id and refuses a changed section list for the same run", async () => {
    await openRun("r1", {});
    const a = await admitted();
    const first = await compileResearchPlan({ runId: "r1", admission: a, origin: ws("p1"), fallbackTitle: "Tea", manifest: manifest(["A", "B"]) });
    const again = await compileResearchPlan({ runId: "r1", admission: a, origin: ws("p1"), fallbackTitle: "Tea", manifest: manifest(["A", "B"]) });
    if (!first.ok || !again.ok) throw new Error("refused");
    expect(again.plan.planId).toBe(first.plan.planId);
    expect(first.plan.nodes.map((n) => `${n.nodeId}:${n.targetId}:${n.dependsOn.join("+")}`)).toEqual([
      "w-create:pending:w-create:", "rs-1:pending:w-create:w-create", "rs-2:pending:w-create:w-create",
    ]);
    expect(await compileResearchPlan({ runId: "r1", admission: a, origin: ws("p1"), fallbackTitle: "Tea", manifest: manifest(["A"]) })).toMatchObject({
      ok: false, reason: "plan_conflict", priorPlanId: first.plan.planId,
    });
    const states = new Map([["w-create", "committed"], ["rs-1", "committed"]]);
    expect(readyNodes(first.plan, states).map((n) => n.nodeId)).toEqual(["rs-2"]);
    expect(readyNodes(first.plan, new Map()).map((n) => n.nodeId)).toEqual(["w-create"]);
  });

  it.each([
    [{ deliverables: [] }, { reason: "no_research_write" }],
    [{ deliverables: [{ kind: "write", intent: "research" }, { kind: "write", intent: "research" }] }, { reason: "multiple_research_writes", ask: "2 research documents were declared; this run researches one — which?" }],
    [manifest(["A"], "poster"), { reason: "not_admitted", ask: 'write a research document to "poster"? only new, named:<title>, sheet or deck can be researched section by section' }],
    [manifest(["A"], "active"), { reason: "not_admitted", ask: "write to p2? it is not among the documents this run may write" }],
  ])("refuses %j", async (m, refusal) => {
    await openRun("r1", {});
    const a = await admitted();
    expect(await compileResearchPlan({ runId: "r1", admission: a, origin: ws("p2"), fallbackTitle: "x", manifest: m })).toMatchObject({ ok: false, ...refusal });
  });

  it("interrupts an open run of a dead instance, releases its rows with their own tokens, and leaves finished and parked runs", async () => {
    await openRun("dead", { pageId: "p1" });
    await openRun("done", { pageId: "p2" });
    await openRun("parked", { pageId: "p3" });
    await store.finishRun("done", "completed", null, null);
    await store.parkAsk("p3", "parked", "ask-budget-parked");
    for (const [run, pack] of [["dead", "p1"], ["done", "p2"], ["parked", "p3"]] as const) {
      await leases.acquire({ ws_id: "ws1", pack_id: pack, run_id: run, instance_id: "inst-gone", ttl_ms: 360_000, now_ms: 0 });
    }
    leases.rows.get("p1")!.fencing_token = 7;
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    const r = await reclaimDeadInstance({ wsId: "ws1", packIds: ["p1", "p2", "p3"], now });
    expect(r).toEqual({ interrupted: ["dead"], released: 3, leftTerminal: ["done", "parked"] });
    expect(warn).toHaveBeenCalledWith(
      "[boot] run recovery: 1 run(s) interrupted{boot}, 3 dead-instance lease row(s) released, 2 already-terminal run(s) left as they were",
    );
    warn.mockRestore();
    expect((await store.getRun("dead"))!.run).toMatchObject({ status: "interrupted", errorClass: "boot" });
    expect((await store.getRun("parked"))!.run.status).toBe("open");
    expect([...leases.rows.values()].every((row) => row.run_id === null)).toBe(true);
    expect(leases.rows.get("p1")!.fencing_token).toBe(7);
  });
});
