import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { FakeJournal, FakePacks, freshModelOverFakePacks } from "../test/fakePacks";
import { installFakeShell, type FakeShell } from "../test/fakeShell";
import { currentPageStore } from "./sharedPageStore";
import { saveDoc } from "./saving";
import { flushBeforeQuit } from "../shell/quitFlush";
import { HOME_ID } from "./schema";
import { createWorkspace } from "./workspaceIndex";
import { crashJournal } from "./crashJournal";
import { startWorkspaceSession, commitPack, commitStructure, deletePack, renamePack, resetToNew, useWorkspaceStore } from "./workspaceStore";
import { loadDoc } from "./workspaceMount";

const doc = (text: string) => ({ type: "doc", content: [{ type: "paragraph", content: [{ type: "text", text }] }] });
const page = (id: string, text: string) => ({ id, title: id.toUpperCase(), canvasType: "doc", content: doc(text) });

describe("crash-journal replay at mount", () => {
  let core: FakePacks;
  let files: FakeJournal;
  let shell: FakeShell;
  let ws: string;
  beforeEach(async () => {
    core = await freshModelOverFakePacks();
    files = new FakeJournal();
    shell = installFakeShell({ ...files.commands(), media_blobs_present: () => [] });
    ws = createWorkspace("Replay");
    resetToNew("Replay");
    const first = useWorkspaceStore.getState().currentPackId;
    useWorkspaceStore.setState((s) => ({
      items: [HOME_ID, first, "a", "b", "gone"],
      packs: { ...s.packs, a: page("a", "a stored"), b: page("b", "b stored"), gone: page("gone", "soon deleted") },
    }));
    commitPack(first, doc("first"), "user-edit");
    expect(await saveDoc(ws)).toMatchObject({ status: "saved" });
    // "b" moves on disk twice after the journal line was written; "gone" is deleted.
    core.foreignWrite(ws, "b", { ...page("b", "b moved"), id: "b" });
    core.foreignWrite(ws, "b", { ...page("b", "b moved again"), id: "b" });
    const goneRow = core.rows.get(`${ws}/gone`)!;
    goneRow.deleted = true;
    goneRow.revision += 1;
  });
  afterEach(() => shell.remove());

  it("applies equal bases, copies bodies that no longer derive, and keeps deleted pages deleted", async () => {
    const store = currentPageStore()!;
    const line = (packId: string, text: string, rev: number, hash: string) =>
      JSON.stringify({ packId, content: page(packId, text), seq: 5, ts: 1, base: { rev, hash } });
    const baseA = store.durableOf(ws, "a")!;
    const baseB = store.durableOf(ws, "b")!;
    const baseGone = store.durableOf(ws, "gone")!;
    files.files.set(ws, [line("a", "a typed", baseA.rev, baseA.hash), line("b", "b typed", baseB.rev, baseB.hash), line("gone", "typed into gone", baseGone.rev, baseGone.hash)].join("\n") + "\n");
    // A fresh mount: the store re-read from disk.
    const { PageStore } = await import("./pageStore");
    const { _resetPageStoreForTests } = await import("./sharedPageStore.test-support");
    const fresh = new PageStore(core.backend(), "desktop");
    await fresh.hydrate();
    _resetPageStoreForTests(fresh);
    startWorkspaceSession({ saveAfterReplay: saveDoc });
    expect(await loadDoc(ws)).toEqual({ ok: true });
    const s = useWorkspaceStore.getState();
    expect(s.packs.a.content).toEqual(doc("a typed"));
    expect(s.packs.b.content).toEqual(doc("b moved again"));
    const copy = Object.values(s.packs).find((p) => p.title === "B (recovered)");
    expect(copy?.content).toEqual(doc("b typed"));
    expect(s.items.indexOf(copy!.id)).toBe(s.items.indexOf("b") + 1);
    expect(s.packs.gone).toBeUndefined();
    expect(Object.values(s.packs).some((p) => JSON.stringify(p.content).includes("typed into gone"))).toBe(false);
    expect(s.dirty).toBe(true);
  });
});

describe("what a kill before the save leaves", () => {
  let core: FakePacks;
  let files: FakeJournal;
  let shell: FakeShell;
  let ws: string;
  beforeEach(async () => {
    core = await freshModelOverFakePacks();
    files = new FakeJournal();
    shell = installFakeShell({ ...files.commands(), media_blobs_present: () => [] });
    ws = createWorkspace("Kill");
    resetToNew("Kill");
    commitStructure({ kind: "create", page: page("second", "second stored") });
    expect(await saveDoc(ws)).toMatchObject({ status: "saved" });
  });
  afterEach(() => shell.remove());

  /** The program dies with the journal as it stands, and starts again. */
  async function restart(): Promise<void> {
    await crashJournal.drain(ws);
    crashJournal.forget(ws);
    const { PageStore } = await import("./pageStore");
    const { _resetPageStoreForTests } = await import("./sharedPageStore.test-support");
    const fresh = new PageStore(core.backend(), "desktop");
    await fresh.hydrate();
    _resetPageStoreForTests(fresh);
    startWorkspaceSession({ saveAfterReplay: saveDoc });
    expect(await loadDoc(ws)).toEqual({ ok: true });
  }

  const titles = () => {
    const s = useWorkspaceStore.getState();
    return s.items.map((id) => s.packs[id].title);
  };

  it.each([
    {
      name: "a new page typed into comes back as itself, titled, in its place",
      act: () => {
        commitStructure({ kind: "create", page: { id: "fresh", title: "Untitled page", canvasType: "doc", content: doc("") }, atIndex: 2 });
        renamePack("fresh", "Plans");
        commitPack("fresh", doc("typed in the new page"), "user-edit");
      },
      want: { order: ["Home", "Untitled page", "Plans", "SECOND"], fresh: doc("typed in the new page") },
    },
    {
      name: "a new page with nothing typed yet comes back",
      act: () => void commitStructure({ kind: "create", page: { id: "fresh", title: "Untitled page", canvasType: "doc", content: doc("") } }),
      want: { order: ["Home", "Untitled page", "SECOND", "Untitled page"], fresh: doc("") },
    },
    {
      name: "a renamed stored page keeps its new title and body",
      act: () => {
        renamePack("second", "Renamed");
        commitPack("second", doc("typed after the rename"), "user-edit");
      },
      want: { order: ["Home", "Untitled page", "Renamed"], second: doc("typed after the rename") },
    },
    {
      name: "a rename alone is kept",
      act: () => void renamePack("second", "Only renamed"),
      want: { order: ["Home", "Untitled page", "Only renamed"], second: doc("second stored") },
    },
    {
      name: "a new page deleted before any save stays deleted",
      act: () => {
        commitStructure({ kind: "create", page: { id: "fresh", title: "Scratch", canvasType: "doc", content: doc("") } });
        commitPack("fresh", doc("scratch text"), "user-edit");
        deletePack("fresh");
      },
      want: { order: ["Home", "Untitled page", "SECOND"] },
    },
  ])("$name", async ({ act, want }) => {
    act();
    await restart();
    const s = useWorkspaceStore.getState();
    expect(titles()).toEqual(want.order);
    if ("fresh" in want) expect(s.packs.fresh.content).toEqual(want.fresh);
    else expect(s.packs.fresh).toBeUndefined();
    if ("second" in want) expect(s.packs.second.content).toEqual(want.second);
    // The replay saves what it brought back, so a second kill loses nothing either.
    await restart();
    expect(titles()).toEqual(want.order);
  });

  it("a new page whose first save landed while its journal line was written is applied, not copied", async () => {
    commitStructure({ kind: "create", page: { id: "fresh", title: "Racing", canvasType: "doc", content: doc("") } });
    commitPack("fresh", doc("one"), "user-edit");
    let release: () => void = () => {};
    core.hold = new Promise((r) => (release = r));
    const saving = saveDoc(ws);
    await vi.waitFor(() => expect(core.calls.at(-1)).toBe("pack_envelope"));
    // Typed while that first save is on the wire: its line carries no base.
    commitPack("fresh", doc("one two"), "user-edit");
    await crashJournal.drain(ws);
    core.hold = null;
    release();
    expect(await saving).toMatchObject({ status: "saved" });
    expect(JSON.parse(core.rows.get(`${ws}/fresh`)!.content).content).toEqual(doc("one"));
    // Killed before the next save.
    await restart();
    expect(titles()).toEqual(["Home", "Untitled page", "SECOND", "Racing"]);
    expect(useWorkspaceStore.getState().packs.fresh.content).toEqual(doc("one two"));
  });
});

describe("flushing before the window goes", () => {
  let core: FakePacks;
  let files: FakeJournal;
  let shell: FakeShell;
  beforeEach(async () => {
    core = await freshModelOverFakePacks();
    files = new FakeJournal();
    shell = installFakeShell({ ...files.commands(), media_blobs_present: () => [] });
  });
  afterEach(() => shell.remove());

  it("resolves only when the journal line and the save are on disk", async () => {
    const ws = createWorkspace("Quit");
    resetToNew("Quit");
    const id = useWorkspaceStore.getState().currentPackId;
    expect(await saveDoc(ws)).toMatchObject({ status: "saved" });
    let releaseJournal: () => void = () => {};
    let releaseSave: () => void = () => {};
    files.hold = new Promise((r) => (releaseJournal = r));
    core.hold = new Promise((r) => (releaseSave = r));
    commitPack(id, doc("typed just before quitting"), "user-edit");
    let settled: unknown = null;
    const flushing = flushBeforeQuit().then((r) => (settled = r));
    await vi.waitFor(() => expect(core.envelopes.length).toBeGreaterThan(1));
    releaseJournal();
    files.hold = null;
    await new Promise((r) => setTimeout(r, 10));
    expect(settled).toBeNull(); // the save is still on the wire
    expect(files.files.get(ws) ?? "").toContain("typed just before quitting");
    releaseSave();
    core.hold = null;
    await flushing;
    expect(settled).toEqual({ journal: "durable", save: "saved", notes: "saved" });
    expect(JSON.parse(core.rows.get(`${ws}/${id}`)!.content).content).toEqual(doc("typed just before quitting"));
    expect(useWorkspaceStore.getState().dirty).toBe(false);
  });

  it("waits for a journal line already on its way when the quit begins", async () => {
    const ws = createWorkspace("Quit");
    resetToNew("Quit");
    const id = useWorkspaceStore.getState().currentPackId;
    expect(await saveDoc(ws)).toMatchObject({ status: "saved" });
    let releaseJournal: () => void = () => {};
    files.hold = new Promise((r) => (releaseJournal = r));
    commitPack(id, doc("typed a moment ago"), "user-edit");
    // The journal's own timer sent the line; the disk has not answered yet.
    void crashJournal.flushCrashJournal(ws);
    let settled: unknown = null;
    const flushing = flushBeforeQuit().then((r) => (settled = r));
    await vi.waitFor(() => expect(JSON.parse(core.rows.get(`${ws}/${id}`)!.content).content).toEqual(doc("typed a moment ago")));
    await new Promise((r) => setTimeout(r, 10));
    expect(settled).toBeNull();
    releaseJournal();
    files.hold = null;
    await flushing;
    expect(settled).toEqual({ journal: "durable", save: "saved", notes: "saved" });
  });
});
