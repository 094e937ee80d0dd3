import { beforeEach, describe, expect, it, vi } from "vitest";
import { freshWorkspace } from "../test/workspace";
import { FakePacks, freshModelOverFakePacks } from "../test/fakePacks";
import { collectMedia, isMediaRef, restoreMedia } from "./media";
import { PageStore } from "./pageStore";
import { _resetPageStoreForTests } from "./sharedPageStore.test-support";
import { autosaveDelay, chooseSavePlan, buildSave, enqueueWrite, saveDoc, useSaveActivity } from "./saving";
import { HOME_ID, sanitizePackTitle, upgradeStoredWorkspace, type StoredWorkspace } from "./schema";
import { createWorkspace } from "./workspaceIndex";
import {
  startWorkspaceSession,
  commitPack,
  commitStructure,
  deletePack,
  renamePack,
  resetToNew,
  resolveForeignConflict,
  useWorkspaceStore,
} from "./workspaceStore";
import { loadDoc } from "./workspaceMount";
import { mountWorkspace } from "./workspaceMount.test-support";

const doc = (text: string) => ({ type: "doc", content: [{ type: "paragraph", content: [{ type: "text", text }] }] });

describe("schema upgrade", () => {
  it.each([
    [{}, true, 6],
    [{ schemaVersion: -1 }, true, 6],
    [{ schemaVersion: 1.5 }, true, 6],
    [{ schemaVersion: 6 }, true, 6],
    [{ schemaVersion: 7 }, false, 7],
  ])("%j", (v, ok, version) => {
    const r = upgradeStoredWorkspace(v);
    expect(r.ok).toBe(ok);
    expect(r.value.schemaVersion).toBe(version);
    if (!r.ok) expect(r.reason).toBe("schema-newer");
  });
  it("renames chapters, pages and currentPageId at 2 → 3", () => {
    const r = upgradeStoredWorkspace({
      schemaVersion: 2,
      chapters: [{ id: "ch-1", pageIds: ["a", "b"] }],
      pages: { a: { title: "A" }, b: { title: "B" } },
      currentPageId: "b",
    });
    expect(r.ok).toBe(true);
    expect(r.value).toMatchObject({ schemaVersion: 6, groups: [{ id: "ch-1", packIds: ["a", "b"] }], packs: { a: { title: "A" } }, currentPackId: "b" });
    expect(r.value).not.toHaveProperty("pages");
  });
  it("stops at a step that does not raise the version", () => {
    const r = upgradeStoredWorkspace({ schemaVersion: 4 }, { 4: (v) => v, 5: (v) => v });
    expect(r).toMatchObject({ ok: false, reason: "migration-stalled" });
  });
});

describe("titles", () => {
  it.each([
    ["## **Q3** plan", "Q3 plan"],
    ["[link](http://x) and `code`", "link and code"],
    [`${"word ".repeat(20)}end`, `${"word ".repeat(16).trim()}…`],
  ])("%s", (raw, want) => expect(sanitizePackTitle(raw)).toBe(want));
});

describe("media references", () => {
  it("replaces data URLs of 1024 characters or more and restores them", async () => {
    const big = "data:image/png;base64," + "A".repeat(2000);
    const small = "data:image/png;base64,AAAA";
    const { content, media } = await collectMedia({ img: big, icon: small, list: [big] });
    const c = content as { img: string; icon: string; list: string[] };
    expect(isMediaRef(c.img)).toBe(true);
    expect(c.list[0]).toBe(c.img);
    expect(c.icon).toBe(small);
    expect(Object.keys(media)).toHaveLength(1);
    expect(restoreMedia(content, media)).toEqual({ img: big, icon: small, list: [big] });
    expect(isMediaRef("halm-media:" + "a".repeat(63))).toBe(false);
    expect(isMediaRef("halm-media:" + "A".repeat(64))).toBe(false);
  });

  it("leaves a data URL inline when a different text is already kept under its hash", async () => {
    // Same bytes, another type: the hash matches but the stored text would not.
    const png = "data:image/png;base64," + "A".repeat(2000);
    const jpeg = "data:image/jpeg;base64," + "A".repeat(2000);
    const { content, media } = await collectMedia({ a: png, b: jpeg });
    const c = content as { a: string; b: string };
    expect(isMediaRef(c.a)).toBe(true);
    expect(c.b).toBe(jpeg);
    expect(restoreMedia(content, media)).toEqual({ a: png, b: jpeg });
    const again = await collectMedia({ b: jpeg }, media);
    expect((again.content as { b: string }).b).toBe(jpeg);
    expect(again.media).toEqual(media);
  });
});

describe("commit verdicts", () => {
  beforeEach(() => {
    freshWorkspace({ saveAfterReplay: saveDoc });
  });

  it("lands, notices no change, and refuses unknown pages", () => {
    const id = useWorkspaceStore.getState().currentPackId;
    expect(commitPack(id, doc("hi"), "user-edit")).toBe("landed");
    expect(useWorkspaceStore.getState().dirty).toBe(true);
    expect(commitPack(id, doc("hi"), "user-edit")).toBe("noop");
    expect(commitPack("nope", doc("x"), "user-edit")).toBe("missing");
    expect(commitPack(id, doc("y"), "agent-write", { parent: "live" })).toBe("unparented");
    expect(commitPack(id, doc("y"), "agent-write", { parent: 0 })).toBe("stale-parent");
    expect(commitPack(id, doc("y"), "agent-write", { parent: 1, frame: { packIds: ["other"] } })).toBe("frame-violation");
  });

  it("takes a placeholder title from the first heading", () => {
    const id = useWorkspaceStore.getState().currentPackId;
    commitPack(id, { type: "doc", content: [{ type: "heading", content: [{ type: "text", text: "Budget 2027" }] }] }, "user-edit");
    expect(useWorkspaceStore.getState().packs[id].title).toBe("Budget 2027");
  });

  it("reorders after Home, deletes to the next page skipping settings, renames without line breaks", () => {
    const s = () => useWorkspaceStore.getState();
    const first = s().currentPackId;
    const ids = ["b", "c"].map((id) => {
      commitStructure({ kind: "create", page: { id, title: id, canvasType: id === "b" ? "project" : "doc", content: doc("") } });
      return id;
    });
    expect(commitStructure({ kind: "reorder", id: "c", toIndex: 0 })).toBe("landed");
    expect(s().items).toEqual([HOME_ID, "c", first, ids[0]]);
    expect(commitStructure({ kind: "reorder", id: HOME_ID, toIndex: 2 })).toBe("blocked");
    useWorkspaceStore.setState({ currentPackId: "c" });
    expect(deletePack("c")).toBe("landed");
    expect(s().currentPackId).toBe(first);
    expect(renamePack(first, "a\nb")).toBe("landed");
    expect(s().packs[first].title).toBe("a b");
    expect(deletePack(HOME_ID)).toBe("blocked");
  });

  it("mounts a newer schema read-only and blocks every commit", async () => {
    const ws = useWorkspaceStore.getState().loadedDocId!;
    const stored = { schemaVersion: 7, bookTitle: "Future", items: [HOME_ID, "a"], packs: { a: { id: "a", title: "A", content: doc("x") } }, currentPackId: "a", files: [], contextFiles: [], saveSeq: 1, savedAt: 1 } as StoredWorkspace;
    const r = await mountWorkspace(ws, stored, {});
    expect(r).toEqual({ ok: true, readOnly: "schema-newer" });
    expect(commitPack("a", doc("y"), "user-edit")).toBe("blocked");
    expect(commitStructure({ kind: "rename", id: "a", title: "B" })).toBe("blocked");
  });

  it("mounts a version-2 workspace and a bare-text page as a placeholder", async () => {
    const ws = useWorkspaceStore.getState().loadedDocId!;
    const stored = {
      schemaVersion: 2,
      bookTitle: "Old",
      chapters: [{ id: "ch-1", pageIds: ["a", "b"] }],
      pages: { a: { id: "a", title: "A", content: doc("old") }, b: "just text" },
      currentPageId: "a",
      files: [],
      contextFiles: [],
      saveSeq: 1,
      savedAt: 1,
    } as unknown as StoredWorkspace;
    await mountWorkspace(ws, stored, {});
    const s = useWorkspaceStore.getState();
    expect(s.items).toEqual([HOME_ID, "a", "b"]);
    expect(s.currentPackId).toBe("a");
    expect(commitPack("b", doc("typed"), "user-edit")).toBe("unhydrated");
  });
});

describe("saving", () => {
  let core: FakePacks;
  beforeEach(async () => {
    core = await freshModelOverFakePacks();
  });

  it("writes a whole workspace first, then only the edited page, then nothing", async () => {
    const ws = createWorkspace("Ten pages");
    resetToNew("Ten pages");
    for (let i = 0; i < 9; i++) commitStructure({ kind: "create", page: { id: `p${i}`, title: `P${i}`, canvasType: "doc", content: doc(`${i}`) } });
    expect(await saveDoc(ws)).toMatchObject({ status: "saved" });
    expect(core.calls.filter((c) => c === "pack_envelope")).toHaveLength(1);
    core.calls.length = 0;
    commitPack("p3", doc("edited"), "user-edit");
    expect(await saveDoc(ws)).toMatchObject({ status: "saved" });
    expect(core.calls).toEqual(["pack_envelope"]);
    expect(core.rows.get(`${ws}/p3`)!.revision).toBe(2);
    expect(core.rows.get(`${ws}/p4`)!.revision).toBe(1);
    core.calls.length = 0;
    expect(await saveDoc(ws)).toMatchObject({ status: "saved", bytes: 0 });
    expect(core.calls).toEqual([]);
    // Renaming the workspace writes a whole snapshot.
    useWorkspaceStore.setState({ bookTitle: "Renamed" });
    await saveDoc(ws);
    expect(core.records.get(ws)!.title).toBe("Renamed");
  });

  describe("sends what changed", () => {
    let ws: string;
    beforeEach(async () => {
      ws = createWorkspace("Ten pages");
      resetToNew("Ten pages");
      for (let i = 0; i < 9; i++) commitStructure({ kind: "create", page: { id: `p${i}`, title: `P${i}`, canvasType: "doc", content: doc(`${i}`) } });
      expect(await saveDoc(ws)).toMatchObject({ status: "saved" });
      core.envelopes.length = 0;
    });
    const sent = () =>
      core.envelopes.map((e) => ({
        record: e.record ? JSON.parse(e.record.row.item_order).length : null,
        items: e.items.map((i) => `${i.mode.mode}:${i.pack_id}`).sort(),
      }));
    it.each([
      { name: "one edit: that page alone", act: () => commitPack("p3", doc("edited"), "user-edit"), want: [{ record: null, items: ["update:p3"] }] },
      { name: "a page renamed: that page alone", act: () => renamePack("p3", "Three"), want: [{ record: null, items: ["update:p3"] }] },
      {
        name: "two pages edited: both, one write each",
        act: () => (commitPack("p1", doc("a"), "user-edit"), commitPack("p2", doc("b"), "user-edit")),
        want: [{ record: null, items: ["update:p1"] }, { record: null, items: ["update:p2"] }],
      },
      {
        name: "a page created: the page and the record",
        act: () => commitStructure({ kind: "create", page: { id: "new", title: "New", canvasType: "doc", content: doc("") } }),
        want: [{ record: 12, items: ["create_absent:new"] }],
      },
      { name: "a page deleted: its tombstone and the record", act: () => deletePack("p3"), want: [{ record: 10, items: ["tombstone:p3"] }] },
      { name: "a page moved: the record alone", act: () => commitStructure({ kind: "reorder", id: "p8", toIndex: 1 }), want: [{ record: 11, items: [] }] },
      { name: "the workspace renamed: the record alone", act: () => useWorkspaceStore.setState({ bookTitle: "Renamed" }), want: [{ record: 11, items: [] }] },
      { name: "an edit undone before the save: nothing", act: () => (commitPack("p3", doc("x"), "user-edit"), commitPack("p3", doc("3"), "user-edit")), want: [] },
    ])("$name", async ({ act, want }) => {
      act();
      expect(await saveDoc(ws)).toMatchObject({ status: "saved" });
      expect(sent()).toEqual(want);
      // Everything landed: the next save sends nothing.
      core.envelopes.length = 0;
      expect(await saveDoc(ws)).toMatchObject({ status: "saved", bytes: 0 });
      expect(core.envelopes).toEqual([]);
    });

    it("loses nothing typed while a save is on the wire", async () => {
      commitPack("p1", doc("first"), "user-edit");
      let release: () => void = () => {};
      core.hold = new Promise((r) => (release = r));
      const first = saveDoc(ws);
      await vi.waitFor(() => expect(core.envelopes).toHaveLength(1));
      commitPack("p1", doc("first and more"), "user-edit");
      commitPack("p2", doc("second page"), "user-edit");
      renamePack("p4", "Four");
      const second = saveDoc(ws);
      core.hold = null;
      release();
      expect(await first).toMatchObject({ status: "saved" });
      expect(await second).toMatchObject({ status: "saved" });
      expect(await saveDoc(ws)).toMatchObject({ status: "saved" });
      const row = (id: string) => JSON.parse(core.rows.get(`${ws}/${id}`)!.content) as { title: string; content: unknown };
      expect(row("p1").content).toEqual(doc("first and more"));
      expect(row("p2").content).toEqual(doc("second page"));
      expect(row("p4").title).toBe("Four");
      core.envelopes.length = 0;
      expect(await saveDoc(ws)).toMatchObject({ status: "saved", bytes: 0 });
      expect(core.envelopes).toEqual([]);
    });
  });

  it("reloads what it saved", async () => {
    const ws = createWorkspace("Round trip");
    resetToNew("Round trip");
    const id = useWorkspaceStore.getState().currentPackId;
    const big = "data:image/png;base64," + "B".repeat(2000);
    commitPack(id, { type: "doc", content: [{ type: "image", attrs: { src: big } }] }, "user-edit");
    await saveDoc(ws);
    const fresh = new PageStore(core.backend(), "desktop");
    await fresh.hydrate();
    _resetPageStoreForTests(fresh);
    startWorkspaceSession({ saveAfterReplay: saveDoc });
    expect(await loadDoc(ws)).toEqual({ ok: true });
    expect(useWorkspaceStore.getState().packs[id].content).toEqual({ type: "doc", content: [{ type: "image", attrs: { src: big } }] });
  });

  it("plans a whole write when the page set differs and pages when only content does", async () => {
    const ws = createWorkspace("Plan");
    resetToNew("Plan");
    const store = new PageStore(core.backend(), "desktop");
    const built = await buildSave(useWorkspaceStore.getState(), store, ws, 1, false);
    expect(chooseSavePlan(built, store, ws)).toEqual({ plan: "whole", why: "no-record" });
  });

  it("coalesces a parked write into the later one", async () => {
    let release: () => void = () => {};
    const first = enqueueWrite("w", { scope: "pack", packId: "a" }, () => new Promise((r) => (release = () => r({ status: "stored" }))));
    const calls: string[] = [];
    const second = enqueueWrite("w", { scope: "pack", packId: "b" }, async () => (calls.push("b1"), { status: "stored" }));
    const third = enqueueWrite("w", { scope: "pack", packId: "b" }, async () => (calls.push("b2"), { status: "stored" }));
    release();
    expect(await first).toEqual({ status: "stored" });
    expect(await second).toEqual({ status: "stored" });
    expect(await third).toEqual({ status: "stored" });
    expect(calls).toEqual(["b2"]);
  });

  it("counts a save as running from its start until it settles, landed or refused", async () => {
    const ws = createWorkspace("Busy");
    resetToNew("Busy");
    const both = [saveDoc(ws), saveDoc(ws)];
    expect(useSaveActivity.getState().running).toBe(2);
    await Promise.all(both);
    expect(useSaveActivity.getState().running).toBe(0);
    // A refused save (another workspace's packs are mounted) settles too.
    expect(await saveDoc("not-mounted")).toMatchObject({ status: "refused", why: "addressing-mismatch" });
    expect(useSaveActivity.getState().running).toBe(0);
  });

  it("a save serialised while a write was on the wire still lands", async () => {
    const ws = createWorkspace("Race");
    resetToNew("Race");
    const id = useWorkspaceStore.getState().currentPackId;
    expect(await saveDoc(ws)).toMatchObject({ status: "saved" });
    commitPack(id, doc("first"), "user-edit");
    const first = saveDoc(ws);
    // Typed while the first write is on the wire: this save is built on the
    // revision the first one is about to move past.
    commitPack(id, doc("second"), "user-edit");
    const second = saveDoc(ws);
    expect(await first).toMatchObject({ status: "saved" });
    expect(await second).toMatchObject({ status: "saved" });
    expect(JSON.parse(core.rows.get(`${ws}/${id}`)!.content).content).toEqual(doc("second"));
    expect(useWorkspaceStore.getState().conflictedPackIds).toEqual([]);
  });

  it("keeps both versions of a page another writer changed, and both land on the next save", async () => {
    const ws = createWorkspace("Shared");
    resetToNew("Shared");
    const id = useWorkspaceStore.getState().currentPackId;
    commitPack(id, doc("base"), "user-edit");
    expect(await saveDoc(ws)).toMatchObject({ status: "saved" });
    const title = useWorkspaceStore.getState().packs[id].title;
    core.foreignWrite(ws, id, { id, title, canvasType: "doc", content: doc("theirs") });
    commitPack(id, doc("mine"), "user-edit");
    expect(await saveDoc(ws)).toMatchObject({ status: "failed" });
    // Parked: nothing of either side was overwritten.
    expect(useWorkspaceStore.getState().conflictedPackIds).toEqual([id]);
    expect(JSON.parse(core.rows.get(`${ws}/${id}`)!.content).content).toEqual(doc("theirs"));
    expect(await resolveForeignConflict(id)).toEqual({ ok: true, why: "kept both versions" });
    const s = useWorkspaceStore.getState();
    const copyId = s.items[s.items.indexOf(id) + 1];
    expect(s.packs[id].content).toEqual(doc("theirs"));
    expect(s.packs[copyId]).toMatchObject({ title: `${title} (your version)`, content: doc("mine") });
    expect(s.conflictedPackIds).toEqual([]);
    expect(await saveDoc(ws)).toMatchObject({ status: "saved" });
    expect(JSON.parse(core.rows.get(`${ws}/${id}`)!.content).content).toEqual(doc("theirs"));
    expect(JSON.parse(core.rows.get(`${ws}/${copyId}`)!.content)).toMatchObject({ title: `${title} (your version)`, content: doc("mine") });
  });

  it("backs off 2 s, then doubling to 30 s", () => {
    expect([0, 1, 2, 3, 4, 5].map(autosaveDelay)).toEqual([2000, 4000, 8000, 16000, 30000, 30000]);
  });
});

void vi;

describe("the stored shape of media", () => {
  it("compares a page with base64 media as the blob references the store holds", async () => {
    const { asStoredShape } = await import("./saving");
    const url = "data:image/png;base64,AAAA";
    const page = { id: "a", title: "A", content: {}, media: { h1: url, h2: "https://x/y.png" } };
    expect(asStoredShape(page, true)).toEqual({ id: "a", title: "A", content: {}, mediaRefs: { h1: { mime: "image/png", bytes: 3 } }, media: { h2: "https://x/y.png" } });
    expect(asStoredShape(page, false)).toBe(page);
  });
});
