import { beforeEach, describe, expect, it } from "vitest";
import { FakePacks } from "../test/fakePacks";
import { contentHashOfText } from "./json";
import type { PackValue, WorkspaceValue } from "./pageRecords";
import { PageStore } from "./pageStore";

const WS = "ws-1";
const page = (content: unknown, saveSeq = 1, extra: Partial<PackValue> = {}): PackValue => ({
  canvasType: "doc",
  title: "T",
  updatedAt: 10,
  saveSeq,
  content,
  ...extra,
});
const record = (extra: Partial<WorkspaceValue> = {}): WorkspaceValue => ({
  title: "W",
  canvasType: "doc",
  itemOrder: ["p-home", "a"],
  contextFiles: [],
  files: [],
  saveSeq: 1,
  savedAt: 1,
  updatedAt: 1,
  schemaVersion: 6,
  currentPackId: "a",
  ...extra,
});

describe("the page store client", () => {
  let core: FakePacks;
  let store: PageStore;
  beforeEach(async () => {
    core = new FakePacks();
    store = new PageStore(core.backend(), "desktop");
    await store.hydrate();
    core.calls.length = 0;
  });

  it("validates before sending anything", async () => {
    const cases: Array<[Promise<unknown>, string, string]> = [
      [store.put(WS, "a", page({}, NaN)), "invalid-value", "saveSeq must be a finite number"],
      [store.put(WS, "a", page({ when: new Date(0) })), "invalid-value", "content.when is a Date, which JSON would silently rewrite"],
      [store.put(WS, "a", page({ n: Infinity })), "invalid-value", "content.n is Infinity, which JSON would turn into null"],
      [store.put(WS, "a", page({ f: () => 1 })), "invalid-value", "content.f is a function, which is not JSON"],
      [store.put("", "a", page({})), "invalid-key", "wsId must be a non-empty string"],
      [store.put(WS, "", page({})), "invalid-key", "packId must be a non-empty string"],
      [store.put(WS, "a", { ...page({}), title: 3 as unknown as string }), "invalid-value", "title must be a string"],
      [store.replaceWorkspace(WS, record({ itemOrder: [1 as unknown as string] }), []), "invalid-value", "itemOrder must be an array of strings"],
    ];
    const cyclic: Record<string, unknown> = {};
    cyclic.self = cyclic;
    cases.push([store.put(WS, "a", page(cyclic)), "invalid-value", "content.self is a cycle back to an ancestor"]);
    for (const [p, refusal, detail] of cases) expect(await p).toEqual({ status: "refused", refusal, detail });
    expect(core.calls).toEqual([]);
  });

  it("writes a workspace, updates one page, and reads it back after a fresh hydrate", async () => {
    expect(await store.replaceWorkspace(WS, record(), [{ packId: "a", value: page({ x: 1 }) }])).toEqual({ status: "stored" });
    expect(store.workspace(WS)?.revision).toBe(1);
    expect(await store.put(WS, "a", page({ x: 2 }, 2))).toEqual({ status: "stored" });
    expect(store.revisionOf(WS, "a")).toBe(2);
    const again = new PageStore(core.backend(), "desktop");
    await again.hydrate();
    expect(again.get(WS, "a")?.content).toEqual({ x: 2 });
    expect(again.workspace(WS)?.itemOrder).toEqual(["p-home", "a"]);
    expect(Object.isFrozen(again.get(WS, "a")!.content)).toBe(true);
  });

  it("tombstones the mirrored pages a whole write leaves out, and resurrects them later", async () => {
    await store.replaceWorkspace(WS, record(), [{ packId: "a", value: page({}) }, { packId: "b", value: page({}) }]);
    expect(await store.replaceWorkspace(WS, record({ saveSeq: 2 }), [{ packId: "a", value: page({}, 2) }])).toEqual({ status: "stored" });
    expect(store.get(WS, "b")).toBeUndefined();
    expect(store.tombstoneRevisionOf(WS, "b")).toBe(2);
    expect(await store.put(WS, "b", page({ back: true }, 3))).toEqual({ status: "stored" });
    expect(store.revisionOf(WS, "b")).toBe(3);
  });

  it("refuses every write to a workspace of a newer schema, without a request", async () => {
    await store.replaceWorkspace(WS, record(), [{ packId: "a", value: page({}) }]);
    core.records.get(WS)!.schema_version = 7;
    const fresh = new PageStore(core.backend(), "desktop");
    await fresh.hydrate();
    core.calls.length = 0;
    const r = await fresh.put(WS, "a", page({ y: 1 }));
    expect(r).toMatchObject({ status: "refused", refusal: "read-only" });
    expect((r as { detail: string }).detail).toContain("was written at content schema 7 and this build understands 6");
    expect(core.calls).toEqual([]);
  });

  it("re-reads an own conflict and parks a foreign one", async () => {
    await store.replaceWorkspace(WS, record(), [{ packId: "a", value: page({ v: 1 }) }]);
    // Own: the mirror is behind (its write raced), but the row holds what this page last saw.
    const stale = await store.put(WS, "a", page({ v: 2 }, 1, { baseRev: 0 }));
    expect(stale).toMatchObject({ status: "conflict", packId: "a", currentRev: 1, foreign: false });
    expect(store.conflicted(WS, "a")).toBe(false);
    expect(store.get(WS, "a")?.content).toEqual({ v: 1 });
    // Foreign: another writer moved the row.
    core.foreignWrite(WS, "a", { v: "theirs" });
    const r = await store.put(WS, "a", page({ v: 3 }));
    expect(r).toEqual({ status: "conflict", packId: "a", currentRev: 2, foreign: true, detail: "a moved to revision 2 (foreign writer)" });
    expect(store.conflicted(WS, "a")).toBe(true);
    expect(store.conflictWinner(WS, "a")?.content).toEqual({ v: "theirs" });
    expect(store.get(WS, "a")?.content).toEqual({ v: 1 });
    expect(await store.put(WS, "a", page({ v: 4 }))).toEqual({
      status: "refused",
      refusal: "conflicted",
      detail: "a is parked after a foreign conflict — resolve it first",
    });
    store.acknowledgeConflict(WS, "a");
  });

  it("unwinds only its own generations when a write fails", async () => {
    await store.replaceWorkspace(WS, record(), [{ packId: "a", value: page({ v: 1 }) }, { packId: "b", value: page({ v: 1 }) }]);
    core.failNext.set("pack_envelope", "disk I/O error");
    const first = store.put(WS, "a", page({ v: 2 }));
    const second = store.put(WS, "b", page({ v: 2 }));
    expect(await first).toEqual({ status: "failed", detail: "disk I/O error" });
    expect(await second).toEqual({ status: "stored" });
    expect(store.get(WS, "a")?.content).toEqual({ v: 1 });
    expect(store.get(WS, "b")?.content).toEqual({ v: 2 });
  });

  it("keeps a newer local write when an older write of the same page lands", async () => {
    await store.replaceWorkspace(WS, record(), [{ packId: "a", value: page({ v: 1 }) }]);
    const p1 = store.put(WS, "a", page({ v: 2 }));
    // Optimistic: the mirror shows the newest body at once.
    expect(store.get(WS, "a")?.content).toEqual({ v: 2 });
    await p1;
    expect(store.durableOf(WS, "a")).toEqual({ rev: 2, hash: contentHashOfText(JSON.stringify({ v: 2 })) });
  });

  it("never moves a record to a lower revision", async () => {
    await store.replaceWorkspace(WS, record(), [{ packId: "a", value: page({}) }]);
    const backend = core.backend();
    const lagging = new PageStore(
      { ...backend, envelope: async (req) => ({ ...(await backend.envelope(req)), records: [{ ws_id: WS, revision: 0 }] }) as never },
      "desktop",
    );
    await lagging.hydrate();
    await lagging.replaceWorkspace(WS, record({ saveSeq: 2 }), [{ packId: "a", value: page({}, 2) }]);
    expect(lagging.workspace(WS)?.revision).toBe(1);
  });

  it("answers a whole write serialised against no record with a foreign conflict when the core has one", async () => {
    const other = new PageStore(core.backend(), "desktop");
    await other.replaceWorkspace(WS, record(), [{ packId: "a", value: page({}) }]);
    const r = await store.replaceWorkspace(WS, record(), [{ packId: "a", value: page({}) }]);
    expect(r).toEqual({
      status: "conflict",
      packId: null,
      currentRev: 1,
      foreign: true,
      detail: "the workspace record already exists at revision 1; this write was serialized against no record — reload and retry",
    });
  });

  it("quarantines a workspace with an unreadable row and opens the rest", async () => {
    await store.replaceWorkspace(WS, record(), [{ packId: "a", value: page({}) }]);
    await store.replaceWorkspace("ws-2", record(), [{ packId: "a", value: page({}) }]);
    core.rows.get("ws-2/a")!.content = "{not json";
    const fresh = new PageStore(core.backend(), "desktop");
    await fresh.hydrate();
    expect(fresh.list(WS)).toHaveLength(1);
    expect(() => fresh.list("ws-2")).toThrow(/unreadable pack for ws-2\/a — quarantining that workspace/);
  });

  it("refuses a stale echo and two contents at one revision", async () => {
    await store.replaceWorkspace(WS, record(), [{ packId: "a", value: page({ v: 1 }) }]);
    const row = (rev: number, content: unknown) => ({
      ws_id: WS, pack_id: "a", canvas_type: "doc", title: "T", updated_at: 1, save_seq: 1, content: JSON.stringify(content), revision: rev, deleted: 0,
    });
    expect(store.reflectDurable(WS, "a", row(0, { v: 0 }))).toBe("refused");
    expect(store.reflectDurable(WS, "a", row(1, { v: "other" }))).toBe("refused");
    expect(store.reflectDurable(WS, "a", row(1, { v: 1 }))).toBe("noop");
    expect(store.reflectDurable(WS, "a", row(2, { v: 2 }))).toBe("landed");
    expect(store.get(WS, "a")?.content).toEqual({ v: 2 });
  });

  it("moves a page between workspaces and refuses an occupied destination", async () => {
    await store.replaceWorkspace(WS, record(), [{ packId: "a", value: page({ v: 1 }) }]);
    await store.replaceWorkspace("ws-2", record(), [{ packId: "z", value: page({}) }]);
    expect(await store.movePack({ fromWsId: WS, fromPackId: "a", toWsId: "ws-2", toPackId: "z", saveSeq: 3 })).toMatchObject({
      status: "refused",
      refusal: "destination-occupied",
    });
    expect(await store.movePack({ fromWsId: WS, fromPackId: "a", toWsId: "ws-2", toPackId: "a2", saveSeq: 3 })).toEqual({ status: "moved" });
    expect(store.get(WS, "a")).toBeUndefined();
    expect(store.get("ws-2", "a2")?.content).toEqual({ v: 1 });
  });
});
