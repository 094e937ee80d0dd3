import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { FakeJournal, FakePacks, freshModelOverFakePacks } from "../test/fakePacks";
import { installFakeShell, type FakeShell } from "../test/fakeShell";
import { contentHash } from "./json";
import { currentPageStore } from "./pageStore";
import { saveDoc } from "./saving";
import { HOME_ID } from "./schema";
import { createWorkspace } from "./workspaceIndex";
import { _resetWorkspaceForTests, loadDoc, resetToNew, useWorkspaceStore, commitPack } from "./workspaceStore";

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
    const j = files.backend();
    shell = installFakeShell({
      intent_journal_read: (a) => j.read(a.workspaceId as string),
      intent_journal_append: (a) => j.append(a.workspaceId as string, a.entry as string),
      intent_journal_clear: (a) => j.clear(a.workspaceId as string),
      intent_journal_rewrite: (a) => j.rewrite(a.workspaceId as string, a.content as string, a.expectedSize as number),
      intent_journal_clear_if_unchanged: (a) => j.clearIfUnchanged(a.workspaceId as string, a.expectedSize as number),
      media_blobs_present: () => [],
    });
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
    const { PageStore, _resetPageStoreForTests } = await import("./pageStore");
    const fresh = new PageStore(core.backend(), "desktop");
    await fresh.hydrate();
    _resetPageStoreForTests(fresh);
    _resetWorkspaceForTests();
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
    void contentHash;
  });
});
