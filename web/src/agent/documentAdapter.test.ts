// The document adapter against the real core: the packs store's effect index,
// its effect-stamped commit and its lease fence.
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { installConsoleShell, type ConsoleShell } from "../test/consoleInvoke";
import { commandBackend, type PackValue } from "../store/pageRecords";
import { PageStore } from "../store/pageStore";
import { CommandRunStore, type RunOpen, type RunStore } from "./runStore";
import { setRunStore } from "./runStore.test-support";
import { CommandLeaseStore } from "./leases";
import { setLeaseStore } from "./leases.test-support";
import { documentAdapter } from "./documentAdapter";
import { land, landWithTicket } from "./landing";
import { admit, claim } from "./admission";
import { appendSection } from "./runtime";
import { packLeaseAcquire } from "../commands/packs";

const WS = "ws-agent";
const doc = { type: "doc", content: [{ type: "paragraph", content: [{ type: "text", text: "start" }] }] };
const value = (content: unknown): PackValue => ({ canvasType: "doc", title: "Notes", updatedAt: 1, saveSeq: 1, content });

let shell: ConsoleShell;
let pages: PageStore;
let runs: RunStore;

const open = (runId: string, o: Partial<RunOpen> = {}): RunOpen => ({
  runId, packId: "a", ownerRunId: runId, relationKind: "new", relationRunId: null, relationNodeId: null, relationAskId: null,
  door: "prompt", trigger: "prompt", surface: "foreground", agentId: null, scheduleId: null, parentRunId: null,
  parentNodeId: null, planVersion: null, opPathPrefix: "", manifestJson: null, startedMs: 1, ...o,
});
async function section(runId: string, nodeId: string, opId: string, markdown: string) {
  const run = (await runs.getRun(runId))!.run;
  await runs.prepareNode({
    runId, nodeId, packId: "a", ownerRunId: run.ownerRunId, opId, opPathPrefix: "", planVersion: run.planVersion, kind: "landing",
    targetKind: "document", targetId: "pack:a", baseRevision: null, remoteOpId: null,
    contentJson: JSON.stringify({ op: "append", markdown }), contentSchemaVersion: 1,
  });
  return { packId: "a", runId, nodeId };
}
const adapter = () => documentAdapter({ store: pages, wsId: WS, packId: "a", build: appendSection });
const textOf = () => JSON.stringify(pages.get(WS, "a")!.content);

beforeAll(async () => {
  shell = await installConsoleShell();
  runs = new CommandRunStore();
  setRunStore(runs);
  setLeaseStore(new CommandLeaseStore());
  pages = new PageStore(commandBackend, "desktop");
  await pages.hydrate();
  const stored = await pages.replaceWorkspace(
    WS,
    { title: "W", canvasType: "doc", itemOrder: ["a"], contextFiles: [], files: [], saveSeq: 1, savedAt: 1, updatedAt: 1, schemaVersion: 6, currentPackId: "a" },
    [{ packId: "a", value: { ...value({ id: "a", title: "Notes", canvasType: "doc", content: doc }) } }],
  );
  expect(stored.status).toBe("stored");
}, 60_000);
afterAll(async () => {
  setRunStore(null);
  setLeaseStore(null);
  await shell?.remove();
});

describe("document adapter on the real core", () => {
  it("reads an untouched slot as absent, lands once, and the mirror holds the committed revision", async () => {
    await runs.openRun(open("r1", { planVersion: "v1" }));
    const ref = await section("r1", "n1", "sec", "## One\n\nfirst");
    const a = adapter();
    expect(await a.inspect({ ownerRunId: "r1", opId: "sec", effectKey: null })).toEqual({ kind: "absent" });
    const r = await land(ref, a);
    expect(r).toMatchObject({ state: "committed", receipt: "landed: read-back holds the key" });
    expect(pages.get(WS, "a")!.revision).toBe(r.observedRevision);
    expect(textOf()).toContain("first");
    const key = (await runs.getRun("r1"))!.nodes[0]!.effectKey!;
    expect(await a.inspect({ ownerRunId: "r1", opId: "sec", effectKey: key })).toMatchObject({ kind: "present_exact", effectKey: key, planVersion: "v1" });
  });

  it("sees a newer plan of the slot as present_other, and a late older plan ends superseded", async () => {
    await runs.openRun(open("r2", { ownerRunId: "r1", planVersion: "v3" }));
    await runs.openRun(open("r0", { ownerRunId: "r1", planVersion: "v2" }));
    const newer = await section("r2", "n1", "sec2", "newer");
    const older = await section("r0", "n1", "sec2", "older");
    expect((await land(newer, adapter())).state).toBe("committed");
    const olderKey = (await runs.getRun("r0"))!.nodes[0]!.effectKey!;
    expect(await adapter().inspect({ ownerRunId: "r1", opId: "sec2", effectKey: olderKey })).toMatchObject({ kind: "present_other", planVersion: "v3" });
    const r = await land(older, adapter());
    expect(r).toEqual({ state: "superseded", error: "superseded by planVersion v3" });
    expect(textOf()).not.toContain("older");
  });

  it("refuses a plan version without a number as terminal", async () => {
    await runs.openRun(open("r4", { planVersion: "draft" }));
    const r = await land(await section("r4", "n1", "sec4", "never"), adapter());
    expect(r).toEqual({ state: "failed_terminal", error: "plan version draft has no number" });
  });

  it("settles an effect commit's answers into the page store's mirror", async () => {
    const live = pages.get(WS, "a")!;
    const body = (text: string) => ({ ...(live.content as object), content: { type: "doc", content: [{ type: "paragraph", content: [{ type: "text", text }] }] } });
    const effect = { owner_run_id: "r-direct", op_id: "w1", plan_version: 1 };
    const first = await pages.commitEffect(WS, "a", { ...value(body("direct")), saveSeq: 0 }, effect);
    expect(first).toEqual({ status: "applied", revision: live.revision + 1 });
    const again = await pages.commitEffect(WS, "a", { ...value(body("direct")), saveSeq: 0, baseRev: live.revision }, effect);
    expect(again).toEqual({ status: "already_applied", revision: live.revision + 1 });
    expect(pages.get(WS, "a")!.revision).toBe(live.revision + 1);
    const stale = await pages.commitEffect(WS, "a", { ...value(body("stale")), saveSeq: 0, baseRev: live.revision }, { ...effect, op_id: "w2" });
    expect(stale).toMatchObject({ status: "conflict", currentRev: live.revision + 1 });
    expect(JSON.stringify(pages.get(WS, "a")!.content)).toContain("direct");
  });

  it("lets the store refuse a write whose lease was lost", async () => {
    await runs.openRun(open("r5", { planVersion: "v1" }));
    const ref = await section("r5", "n1", "sec5", "fenced");
    const admitted = await admit({ runId: "r5", door: "prompt", targets: [{ wsId: WS, packId: "a" }] });
    if (admitted.status !== "admitted") throw new Error(admitted.reason);
    const c = await claim(admitted.admission, { nodeId: "n1", targetId: "pack:a" });
    if (!c.ok) throw new Error(c.error);
    // Another run takes the row once the lease has run out.
    const thief = await packLeaseAcquire({ ws_id: WS, pack_id: "a", run_id: "thief", instance_id: "inst-x", ttl_ms: 1000, now_ms: Date.now() + 400_000 });
    expect(thief.outcome).toBe("held");
    const r = await landWithTicket(ref, adapter(), c.ticket);
    expect(r.state).toBe("failed_terminal");
    expect(r.error).toBe("the door refused a: lease_held");
    expect(textOf()).not.toContain("fenced");
  });

});
