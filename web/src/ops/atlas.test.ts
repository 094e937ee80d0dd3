import { beforeEach, describe, expect, it } from "vitest";
import { FakePacks, freshModelOverFakePacks } from "../test/fakePacks";
import { settle } from "../test/fakeShell";
import { queryEvents, record } from "../store/eventJournal";
import { _resetEventJournalForTests } from "../store/eventJournal.test-support";
import { openPageStore } from "../store/sharedPageStore";
import { saveDoc } from "../store/saving";
import { HOME_ID, type Page } from "../store/schema";
import { docConverter } from "../docs";
import { registerConverter } from "../store/converters";
import { importDocuments, storedValueOf } from "../store/workspaceFiles";
import { activeWorkspaceId, createWorkspace, useWorkspaceIndexStore } from "../store/workspaceIndex";
import { addPack, commitPack, deletePack, navigateTo, resetToNew, useWorkspaceStore } from "../store/workspaceStore";
import { createPage, openSurface } from "./navigate";
import { listTrashedPages, listTrashedWorkspaces, sweepTrash, TRASH_KEEP_MS, installPageTrash } from "../store/workspaceTrash";
import { _resetTrashForTests } from "../store/workspaceTrash.test-support";
import {
  cleanupListLines,
  folderImportText,
  groupDigests,
  installRetireOnLeave,
  moveToTrash,
  pristinePack,
  recencyGroup,
  refreshDigests,
  renameAnyWorkspace,
  restoreFromTrash,
  restoreTrashedPage,
  retirePacks,
  scanPristinePacks,
  setAgentWorkProbe,
  SWEEP_MIN_AGE_MS,
  useAtlasIndexStore,
  type WorkspaceDigest,
} from "./atlas";
import { switchWorkspace } from "./workspaceOps";

const para = (text?: string) => (text === undefined ? { type: "paragraph" } : { type: "paragraph", content: [{ type: "text", text }] });
const doc = (...content: unknown[]) => ({ type: "doc", content });
const page = (p: Partial<Page>): Page => ({ id: "p1", title: "Untitled page", canvasType: "doc", content: doc(para()), ...p });

describe("a pristine page", () => {
  it.each<[string, Partial<Page>, boolean]>([
    ["a new document", {}, true],
    ["empty paragraphs and blank text", { content: doc(para(), para("   "), para()) }, true],
    ["no content at all", { content: null }, true],
    ["a word typed", { content: doc(para("hello")) }, false],
    ["a heading, even empty", { content: doc({ type: "heading", attrs: { level: 1 } }) }, false],
    ["a title given", { title: "Plans" }, false],
    ["each placeholder title", { title: "Untitled Document" }, true],
    ["an attached file", { files: [{ id: "f1" }] }, false],
    ["a header set", { docChrome: { header: "x" } }, false],
    ["empty optional fields", { comments: [], media: {} }, true],
    ["media references and a trail", { mediaRefs: {}, trail: { rows: [] } }, true],
    ["the home page", { id: HOME_ID, canvasType: "home" }, false],
    ["a global page", { id: "g-doc" }, false],
    ["another kind", { canvasType: "email" }, false],
    ["a new sheet", { canvasType: "sheet", title: "Spreadsheet", content: { sheets: [{ name: "Sheet1", cells: {} }] } }, true],
    ["an unnamed empty sheet", { canvasType: "sheet", content: { sheets: [{}] } }, true],
    ["a sheet with a cell", { canvasType: "sheet", content: { sheets: [{ name: "Sheet1", cells: { A1: { v: 1 } } }] } }, false],
    ["a renamed sheet", { canvasType: "sheet", content: { sheets: [{ name: "Budget" }] } }, false],
    ["two sheets", { canvasType: "sheet", content: { sheets: [{}, {}] } }, false],
    ["a hidden-state sheet", { canvasType: "sheet", content: { sheets: [{ hiddenRows: [3] }] } }, false],
    ["a new deck", { canvasType: "slides", title: "Presentation", content: { slides: [{ blocks: [] }] } }, true],
    ["a deck with a block", { canvasType: "slides", content: { slides: [{ blocks: [{ kind: "text", text: "x" }] }] } }, false],
  ])("%s → %s", (_what, p, want) => expect(pristinePack(page(p))).toBe(want));
});

describe("grouping by recency", () => {
  const now = new Date(2026, 11, 18, 15, 0, 0).getTime();
  const at = (d: number, h: number) => new Date(2026, 11, d, h, 0, 0).getTime();
  it.each([
    [at(18, 0), "Today"],
    [at(17, 23), "This week"],
    [at(12, 0), "This week"],
    [at(11, 23), "Earlier"],
  ])("%s", (t, want) => expect(recencyGroup(t, now)).toBe(want));

  it("orders newest first within groups and filters on workspace and page titles", () => {
    const d = (id: string, title: string, lastEdit: number, pages: string[] = []): WorkspaceDigest => ({
      id,
      title,
      pages: pages.map((t, i) => ({ id: `${id}-${i}`, title: t, kind: "doc" })),
      counts: {},
      lastEdit,
      builtFor: 0,
    });
    const all = [d("a", "Garden", at(18, 9)), d("b", "Taxes", at(18, 11), ["Receipts 2025"]), d("c", "Trip", at(2, 9), ["Packing list"])];
    expect(groupDigests(all, "", now).map((g) => [g.group, g.items.map((x) => x.id)])).toEqual([
      ["Today", ["b", "a"]],
      ["Earlier", ["c"]],
    ]);
    expect(groupDigests(all, "RECEIPTS", now).map((g) => g.items.map((x) => x.id))).toEqual([["b"]]);
    expect(groupDigests(all, "packing trip", now).flatMap((g) => g.items.map((x) => x.id))).toEqual(["c"]);
    expect(groupDigests(all, "nothing", now)).toEqual([]);
  });
});

describe("over the page store", () => {
  let core: FakePacks;
  beforeEach(async () => {
    core = await freshModelOverFakePacks();
    _resetEventJournalForTests();
    _resetTrashForTests();
    useAtlasIndexStore.setState({ digests: {} });
  });

  /** A saved workspace with `n` new pages (never touched), created `ago` ms before now. */
  async function workspaceWithNewPages(title: string, n: number, ago: number): Promise<{ ws: string; pages: string[] }> {
    const ws = createWorkspace(title);
    resetToNew(title);
    const pages = [useWorkspaceStore.getState().currentPackId];
    for (let i = 1; i < n; i++) pages.push(addPack("doc"));
    for (const id of pages) record({ kind: "pack.create", wsId: ws, packId: id, label: "created doc page", actor: "user", t: Date.now() - ago });
    expect(await saveDoc(ws)).toMatchObject({ status: "saved" });
    return { ws, pages };
  }

  it("rebuilds a digest only when its workspace changed, and drops those of removed workspaces", async () => {
    const a = await workspaceWithNewPages("Alpha", 2, 0);
    const b = await workspaceWithNewPages("Beta", 3, 0);
    await switchWorkspace(a.ws);
    let digests = await refreshDigests();
    expect(digests[b.ws]).toMatchObject({ title: "Beta", counts: { doc: 3 } });
    expect(digests[b.ws].pages).toHaveLength(3);
    // Same updatedAt: the stored digest is used as it is (a planted value shows it).
    useAtlasIndexStore.setState({ digests: { ...digests, [b.ws]: { ...digests[b.ws], counts: { doc: 99 } } } });
    digests = await refreshDigests();
    expect(digests[b.ws].counts).toEqual({ doc: 99 });
    // A rename moves updatedAt: rebuilt from the store, with the new title in the stored record too.
    await renameAnyWorkspace(b.ws, "Beta two");
    digests = await refreshDigests();
    expect(digests[b.ws]).toMatchObject({ title: "Beta two", counts: { doc: 3 } });
    expect((await openPageStore()).workspace(b.ws)?.title).toBe("Beta two");
    useWorkspaceIndexStore.setState((s) => ({ workspaces: s.workspaces.filter((w) => w.id !== b.ws) }));
    expect(Object.keys(await refreshDigests())).toEqual([a.ws]);
  });

  it("finds old untouched pages across workspaces, keeps one per workspace and never the page on screen", async () => {
    const old = await workspaceWithNewPages("Old", 3, 2 * SWEEP_MIN_AGE_MS);
    const young = await workspaceWithNewPages("Young", 2, SWEEP_MIN_AGE_MS / 2);
    const mixed = await workspaceWithNewPages("Mixed", 3, 2 * SWEEP_MIN_AGE_MS);
    // One page of Mixed has text: only the other two qualify, and both go (the written page stays).
    await switchWorkspace(mixed.ws);
    commitPack(mixed.pages[0], doc(para("notes")), "user-edit");
    await saveDoc(mixed.ws);
    const onScreen = useWorkspaceStore.getState().currentPackId;
    const found = await scanPristinePacks();
    const byWs = (ws: string) => found.filter((c) => c.wsId === ws).map((c) => c.pageId).sort();
    // Every page of Old qualifies: its current page is kept.
    const oldCurrent = (await openPageStore()).workspace(old.ws)!.currentPackId;
    expect(byWs(old.ws)).toEqual(old.pages.filter((p) => p !== oldCurrent).sort());
    expect(byWs(young.ws)).toEqual([]);
    expect(byWs(mixed.ws)).toEqual(mixed.pages.slice(1).filter((p) => p !== onScreen).sort());
    expect(cleanupListLines(found).every((l) => /\((Old|Mixed)\)$/.test(l))).toBe(true);

    // A page written to after the scan is kept; the rest go, in the open workspace and in stored rows.
    const kept = byWs(old.ws)[0];
    const oldValue = await storedValueOf(old.ws);
    const store = await openPageStore();
    await store.put(old.ws, kept, { title: "Untitled page", canvasType: "doc", updatedAt: Date.now(), saveSeq: 9, content: { ...oldValue!.packs[kept], content: doc(para("late")) } });
    const removed = await retirePacks(found);
    expect(removed).toBe(found.length - 1);
    const after = await storedValueOf(old.ws);
    expect(Object.keys(after!.packs).sort()).toEqual([HOME_ID, kept, oldCurrent].sort());
    expect((await openPageStore()).workspace(old.ws)!.itemOrder).not.toContain(byWs(old.ws)[1]);
    expect(Object.keys(useWorkspaceStore.getState().packs)).not.toContain(byWs(mixed.ws)[0]);
    // The Atlas shows what is left.
    expect((await refreshDigests())[old.ws].pages.map((p) => p.id).sort()).toEqual([kept, oldCurrent].sort());
    expect(core.rows.size).toBeGreaterThan(0);
  });

  it("removes a page this session made and left untouched when the user leaves it, and no other", async () => {
    const { ws, pages } = await workspaceWithNewPages("Leaving", 1, 0);
    commitPack(pages[0], doc(para("kept")), "user-edit");
    const stop = installRetireOnLeave();
    try {
      const first = createPage("doc");
      const second = createPage("doc");
      await settle();
      // Leaving the first (blank, made now) removed it; the one on screen stays.
      expect(useWorkspaceStore.getState().items).toEqual([HOME_ID, pages[0], second]);
      expect(queryEvents({ wsId: ws, kinds: ["pack.retire"] }).map((e) => [e.packId, e.actor])).toEqual([[first, "system"]]);
      // A look at a global surface and back is not leaving the page.
      openSurface("settings");
      await settle();
      navigateTo(second);
      await settle();
      expect(useWorkspaceStore.getState().items).toContain(second);
      // Written pages, pages of earlier sessions and pages left while an agent works stay.
      commitPack(second, doc(para("words")), "user-edit");
      const third = createPage("doc");
      navigateTo(pages[0]);
      await settle();
      setAgentWorkProbe(() => true);
      const fourth = createPage("doc");
      navigateTo(pages[0]);
      await settle();
      expect(useWorkspaceStore.getState().items).toEqual([HOME_ID, pages[0], second, fourth]);
      expect(third).not.toBe(fourth);
      // A switch of workspaces is not leaving a page.
      setAgentWorkProbe(() => false);
      navigateTo(fourth);
      await saveDoc(ws);
      await switchWorkspace((await workspaceWithNewPages("Other", 1, 0)).ws);
      await switchWorkspace(ws);
      await settle();
      expect(useWorkspaceStore.getState().items).toContain(fourth);
      // Nor is the workspace's only page ever removed by leaving it.
      const lone = await workspaceWithNewPages("Lone", 1, 0);
      navigateTo(HOME_ID);
      await settle();
      expect(useWorkspaceStore.getState().items).toEqual([HOME_ID, lone.pages[0]]);
    } finally {
      stop();
      setAgentWorkProbe(() => false);
    }
  });

  it("moves a workspace to the Trash and restores it with every page and title", async () => {
    const keep = await workspaceWithNewPages("Keep", 1, 0);
    const gone = await workspaceWithNewPages("Gone", 3, 0);
    const titles = ["One", "Two", "Three"];
    gone.pages.forEach((id, i) => commitPack(id, doc(para(titles[i])), "user-edit"));
    useWorkspaceStore.setState((s) => ({ packs: Object.fromEntries(Object.entries(s.packs).map(([id, p]) => [id, gone.pages.includes(id) ? { ...p, title: titles[gone.pages.indexOf(id)] } : p])) }));
    await saveDoc(gone.ws);
    const before = await storedValueOf(gone.ws);

    expect(await moveToTrash(gone.ws)).toBe(true);
    expect(useWorkspaceIndexStore.getState().workspaces.map((w) => w.id)).toEqual([keep.ws]);
    expect(activeWorkspaceId()).toBe(keep.ws);
    expect(await listTrashedWorkspaces()).toEqual([expect.objectContaining({ id: gone.ws, title: "Gone", pageCount: 3, kinds: ["doc"] })]);

    const back = await restoreFromTrash(gone.ws);
    expect(back).toEqual(expect.any(String));
    expect(await listTrashedWorkspaces()).toEqual([]);
    expect(useWorkspaceIndexStore.getState().workspaces.map((w) => w.title)).toContain("Gone");
    const after = await storedValueOf(back!);
    expect(after!.bookTitle).toBe("Gone");
    expect(after!.items).toEqual(before!.items);
    for (const id of gone.pages) expect(after!.packs[id]).toEqual(before!.packs[id]);
    await switchWorkspace(back!);
    expect(useWorkspaceStore.getState().items).toEqual(before!.items);
    // Its history came with it.
    expect(queryEvents({ wsId: back! }).some((e) => e.label === "restored “Gone” from Trash")).toBe(true);
  });

  it("refuses to trash the only workspace and keeps nothing in the Trash for it", async () => {
    const only = await workspaceWithNewPages("Only", 1, 0);
    expect(await moveToTrash(only.ws)).toBe(false);
    expect(await listTrashedWorkspaces()).toEqual([]);
    expect(useWorkspaceIndexStore.getState().workspaces).toHaveLength(1);
  });

  it("removes what has been in the Trash for 30 days, and only that", async () => {
    await workspaceWithNewPages("Keep", 1, 0);
    const a = await workspaceWithNewPages("A", 1, 0);
    const b = await workspaceWithNewPages("B", 1, 0);
    await moveToTrash(a.ws);
    await moveToTrash(b.ws);
    const now = Date.now();
    expect(await sweepTrash(now + TRASH_KEEP_MS - 60000)).toBe(0);
    expect((await listTrashedWorkspaces()).map((t) => t.id).sort()).toEqual([a.ws, b.ws].sort());
    expect(await sweepTrash(now + TRASH_KEEP_MS + 60000)).toBe(2);
    expect(await listTrashedWorkspaces()).toEqual([]);
  });

  it("keeps deleted pages in their workspace's page trash and puts one back from another workspace", async () => {
    installPageTrash();
    const first = await workspaceWithNewPages("First", 3, 0);
    commitPack(first.pages[1], doc(para("keep me")), "user-edit");
    expect(deletePack(first.pages[1])).toBe("landed");
    await saveDoc(first.ws);
    await settle();
    const trashed = await listTrashedPages(first.ws);
    expect(trashed.map((e) => e.page.id)).toEqual([first.pages[1]]);
    const other = await workspaceWithNewPages("Other", 1, 0);
    expect(activeWorkspaceId()).toBe(other.ws);
    expect(await restoreTrashedPage(trashed[0])).toBe(true);
    expect(activeWorkspaceId()).toBe(first.ws);
    const s = useWorkspaceStore.getState();
    expect(s.currentPackId).toBe(first.pages[1]);
    expect(s.items.indexOf(first.pages[1])).toBe(2);
    expect(s.packs[first.pages[1]].content).toEqual(doc(para("keep me")));
    expect(await listTrashedPages(first.ws)).toEqual([]);
  });
});

describe("importing documents", () => {
  beforeEach(async () => {
    await freshModelOverFakePacks();
    registerConverter(docConverter);
  });
  const file = (name: string, text: string | Uint8Array, size?: number) => ({
    name,
    size,
    read: async () => (typeof text === "string" ? new TextEncoder().encode(text) : text),
  });

  it("imports Markdown and text, skips what this build cannot read, and says so", async () => {
    const r = await importDocuments([file("notes.md", "# Notes\nline two"), file("todo.txt", "milk\n\neggs"), file("report.docx", "PK"), file("huge.txt", "", 60 * 1024 * 1024)], "Folder");
    // Word files are parsed in the Airlock, which needs the desktop shell's sealed frames; here it says so.
    expect(r).toMatchObject({ ok: true, title: "Folder", skipped: [expect.stringMatching(/^report\.docx: the Airlock for report\.docx broke protocol: the frame could not be mounted/), "huge.txt: too large to import (max 50MB)"] });
    const value = await storedValueOf((r as { id: string }).id);
    const pages = value!.items.filter((id) => id !== HOME_ID).map((id) => value!.packs[id]);
    expect(pages.map((p) => p.title)).toEqual(["notes", "todo"]);
    // The document's Markdown reader reads them: a heading, and paragraphs split at blank lines.
    expect(pages[0].content).toEqual(doc({ type: "heading", attrs: { level: 1 }, content: [{ type: "text", text: "Notes" }] }, para("line two")));
    expect(pages[1].content).toEqual(doc(para("milk"), para("eggs")));
    expect(folderImportText(r as { ok: true; title: string; skipped: string[] }, 4)).toMatch(/^Imported 2 of 4 document\(s\) → “Folder”\. Skipped report\.docx: the Airlock for report\.docx broke protocol: .* \(\+1 more\)$/);
  });

  it.each([
    [[file("a.docx", "PK")], expect.stringMatching(/^none of the 1 file\(s\) could be imported — a\.docx: the Airlock for a\.docx broke protocol/)],
    [[file("bad.txt", new Uint8Array([0xff, 0xfe, 0xfd]))], "none of the 1 file(s) could be imported — bad.txt: The encoded data was not valid for encoding utf-8"],
    [[file("a.png", "x")], "no supported documents found (.docx, .xlsx, .pptx, .md, .txt)"],
  ])("refuses when nothing could be imported (%#)", async (files, reason) => {
    expect(await importDocuments(files)).toEqual({ ok: false, reason });
  });
});
