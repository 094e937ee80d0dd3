import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { verdictText, writeDocPage } from "../doc/ops";
import { _forgetInsistence } from "../doc/ops/pipeline.test-support";
import type { DocJson } from "../doc/format";
import { activeWorkspaceId } from "../store/workspaceIndex";
import { commitPack, generationOf, leaseOf, useWorkspaceStore } from "../store/workspaceStore";
import { freshWorkspace } from "../test/workspace";
import { admit } from "./admission";
import { DocRun } from "./docRun";
import { EffectLedger } from "./effectLedger";
import { onLandingCommitted, type CommittedLanding } from "./landing";
import { MemoryLeaseStore } from "./leases";
import { setLeaseStore } from "./leases.test-support";
import { MirrorRunStore, type RunStore } from "./runStore";
import { setRunStore } from "./runStore.test-support";
import { openRun } from "./runJournal";

const p = (text: string) => ({ type: "paragraph", content: [{ type: "text", text }] });
const doc = (...content: unknown[]) => ({ type: "doc", content }) as DocJson;

let store: RunStore;
let page: string;
let heard: CommittedLanding[];
let stopHearing = () => {};
const target = () => ({ id: page, title: "Plan", content: useWorkspaceStore.getState().packs[page].content });
const opts = { tool: "doc_write", op: "append", whole: false };

async function docRun(runId = "r1"): Promise<DocRun> {
  await openRun(runId, { pageId: page });
  const a = await admit({ runId, door: "prompt", targets: [{ wsId: activeWorkspaceId()!, packId: page }] });
  if (a.status !== "admitted") throw new Error(a.reason);
  return new DocRun({ runId, ledger: new EffectLedger(runId), admission: a.admission, boundPageId: page, store });
}

beforeEach(() => {
  freshWorkspace();
  _forgetInsistence();
  setLeaseStore(new MemoryLeaseStore());
  store = new MirrorRunStore();
  setRunStore(store);
  page = useWorkspaceStore.getState().currentPackId;
  commitPack(page, doc(p("kept")), "user-edit");
  heard = [];
  stopHearing = onLandingCommitted((l) => heard.push(l));
});
afterEach(() => {
  stopHearing();
  setLeaseStore(null);
  setRunStore(null);
});

describe("a document write inside an agent run", () => {
  it("lands fenced by the run's lease, stamps only the new blocks, and becomes a committed node of the run", async () => {
    const run = await docRun();
    run.noteRead(page, generationOf(page));
    const ctx = await run.forWrite(page);
    if ("refused" in ctx) throw new Error(ctx.refused);
    expect(ctx.lease).toEqual({ run_id: "r1", fencing_token: 1 });
    const r = writeDocPage(target(), doc(p("kept"), p("added")), opts, ctx);
    expect(r.landed).toBe(true);
    const blocks = (useWorkspaceStore.getState().packs[page].content as DocJson).content!;
    expect(blocks[0]!.attrs?.dataEffect ?? null).toBeNull();
    expect(blocks[1]!.attrs?.dataEffect).toMatchObject({ o: "r1", p: "w1", v: "v1" });
    expect(leaseOf(page)).toEqual({ run_id: "r1", fencing_token: 1 });
    await run.settled();
    const node = (await store.getRun("r1"))!.nodes.find((n) => n.kind === "landing")!;
    expect(node).toMatchObject({ state: "committed", targetId: `pack:${page}` });
    expect(node.receipt).toBe("landed: read-back holds the key");
    expect(heard).toMatchObject([{ pageId: page, kind: "edit", runId: "r1", nodeId: node.nodeId }]);
  });

  it("refuses a page that changed since the run read it, with the runtime's text, and records nothing", async () => {
    const run = await docRun();
    run.noteRead(page, generationOf(page));
    commitPack(page, doc(p("kept"), p("the user's")), "user-edit");
    const ctx = await run.forWrite(page);
    if ("refused" in ctx) throw new Error(ctx.refused);
    const r = writeDocPage(target(), doc(p("kept"), p("added")), opts, ctx);
    expect(r).toEqual({ landed: false, refusal: verdictText("stale-parent", page) });
    await run.settled();
    expect((await store.getRun("r1"))!.nodes.map((n) => n.state)).toEqual(["prepared"]);
    expect(heard).toEqual([]);
  });

  it("gives no context to a write of a run without a record", async () => {
    const run = new DocRun({ runId: "nobody", ledger: new EffectLedger("nobody"), store });
    expect(await run.forWrite(page)).toEqual({ refused: "the run record is unavailable, so this write cannot be given its identity" });
  });
});
