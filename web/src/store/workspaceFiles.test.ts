import JSZip from "jszip";
import { beforeEach, describe, expect, it } from "vitest";
import { FakePacks, freshModelOverFakePacks } from "../test/fakePacks";
import { registerConverter } from "./converters";
import { _resetConvertersForTests } from "./converters.test-support";
import { _resetPageStoreForTests } from "./sharedPageStore.test-support";
import { saveDoc } from "./saving";
import { HOME_ID } from "./schema";
import {
  addTrailRow,
  buildArchive,
  importWorkspaceArchive,
  inflateCapped,
  openHalmFile,
  plainFileEntry,
  safeFileTitle,
  storedValueOf,
  uniqueName,
  workspaceFileName,
  ZIP_DOCUMENT_MESSAGE,
} from "./workspaceFiles";
import { createWorkspace, useWorkspaceIndexStore } from "./workspaceIndex";
import { _resetIndexForTests } from "./workspaceIndex.test-support";
import { startWorkspaceSession, commitPack, commitStructure, resetToNew, useWorkspaceStore } from "./workspaceStore";

const doc = (text: string) => ({ type: "doc", content: [{ type: "paragraph", content: [{ type: "text", text }] }] });

describe("names", () => {
  it.each([
    ["Q3 Plan / Draft #2", "q3-plan-draft-2.halm.json"],
    ["  ", "untitled.halm.json"],
    ["Été 2026", "t-2026.halm.json"],
  ])("%s → %s", (t, want) => expect(workspaceFileName(t)).toBe(want));
  it("makes archive names safe and unique", () => {
    expect(safeFileTitle("a/b:c")).toBe("a_b_c");
    expect(safeFileTitle("///")).toBe("_");
    const taken = new Set<string>();
    expect(["Plan.docx", "plan.docx", "PLAN.docx"].map((n) => uniqueName(n, taken))).toEqual(["Plan.docx", "plan (2).docx", "PLAN (3).docx"]);
  });
  it.each([
    ["files/abc.png", { id: "abc", ext: "png" }],
    ["files/a/b.png", null],
    ["files/../x.png", null],
    ["files/..", null],
    ["files/noext", null],
    ["files/a\\b.png", null],
    ["other/abc.png", null],
  ])("%s", (path, want) => expect(plainFileEntry(path)).toEqual(want));
});

describe("the provenance trail", () => {
  it("refuses a row whose direction does not match its door and drops paths of unknowable doors", () => {
    expect(addTrailRow(undefined, { dir: "in", door: "save-as", format: "halm.json", bytes: 1, at: 1 }, "workspace")).toBe(
      "door 'save-as' is a 'out' door; the row says 'in'",
    );
    const t = addTrailRow(undefined, { dir: "in", door: "legacy-halm-import", path: "/x/y.halm", format: "halm", bytes: 1, at: 1 }, "workspace");
    expect(t).toEqual({ rows: [{ dir: "in", door: "legacy-halm-import", format: "halm", bytes: 1, at: 1 }] });
  });
  it("keeps at most 100 workspace rows and marks what it evicted", () => {
    let t: ReturnType<typeof addTrailRow> = { rows: [] };
    for (let i = 0; i < 105; i++) t = addTrailRow(t as never, { dir: "out", door: "save-as", format: "x", bytes: 1, at: 1000 + i }, "workspace");
    expect((t as { rows: unknown[] }).rows).toHaveLength(100);
    expect((t as { evictedBefore: number }).evictedBefore).toBe(1004);
  });
});

describe("opening a .halm file", () => {
  beforeEach(() => {
    _resetIndexForTests();
    startWorkspaceSession({ saveAfterReplay: saveDoc });
  });
  it("refuses a ZIP-based document", () => {
    expect(openHalmFile(new Uint8Array([0x50, 0x4b, 3, 4]), "report.halm")).toEqual({ ok: false, reason: ZIP_DOCUMENT_MESSAGE });
  });
  it("replaces the open workspace's pages", () => {
    createWorkspace("W");
    resetToNew("W");
    const file = { title: "Legacy", book: { currentPageId: "b", chapters: [{ pageIds: ["a", "b", "zz"] }], pages: { a: { title: "A", content: doc("a") }, b: { title: "B", content: doc("b") } } } };
    expect(openHalmFile(new TextEncoder().encode(JSON.stringify(file)), "old.halm.json")).toEqual({ ok: true });
    const s = useWorkspaceStore.getState();
    expect(s.items).toEqual([HOME_ID, "a", "b"]);
    expect(s.currentPackId).toBe("b");
    expect(s.bookTitle).toBe("Legacy");
    expect(s.dirty).toBe(true);
  });
});

/** The archive with one entry's declared inflated size rewritten in both its headers. */
function forgeDeclaredSize(bytes: Uint8Array, entry: string, size: number): Uint8Array {
  const forged = bytes.slice();
  const view = new DataView(forged.buffer);
  for (let i = forged.length - 22; i >= 0; i--) {
    const sig = view.getUint32(i, true);
    if (sig === 0x02014b50) {
      const nameLen = view.getUint16(i + 28, true);
      if (new TextDecoder().decode(forged.subarray(i + 46, i + 46 + nameLen)) === entry) view.setUint32(i + 24, size, true);
    } else if (sig === 0x04034b50) {
      const nameLen = view.getUint16(i + 26, true);
      if (new TextDecoder().decode(forged.subarray(i + 30, i + 30 + nameLen)) === entry) view.setUint32(i + 22, size, true);
    }
  }
  return forged;
}

describe("workspace archives", () => {
  let core: FakePacks;
  beforeEach(async () => {
    core = await freshModelOverFakePacks();
  });

  it("round-trips a workspace under a new id, keeping content of kinds without converters", async () => {
    const ws = createWorkspace("Trip");
    resetToNew("Trip");
    const first = useWorkspaceStore.getState().currentPackId;
    commitPack(first, doc("hello"), "user-edit");
    commitStructure({ kind: "create", page: { id: "sheet-1", title: "Numbers", canvasType: "sheet", content: { sheets: [{ cells: { A1: 1 } }] } } });
    expect(await saveDoc(ws)).toMatchObject({ status: "saved" });
    const value = await storedValueOf(ws);
    const bytes = await buildArchive(ws, value!);
    const before = core.rows.size;
    const r = await importWorkspaceArchive(bytes);
    expect(r).toMatchObject({ ok: true, title: "Trip" });
    const id = (r as { id: string }).id;
    expect(id).not.toBe(ws);
    expect(core.rows.size).toBe(before * 2);
    const imported = await storedValueOf(id);
    expect(Object.values(imported!.packs).map((p) => p.content)).toEqual(expect.arrayContaining([doc("hello"), { sheets: [{ cells: { A1: 1 } }] }]));
    // Page ids that collided with the original workspace were re-minted.
    expect(Object.keys(imported!.packs).filter((k) => k !== HOME_ID).some((k) => k === first)).toBe(false);
    expect(useWorkspaceIndexStore.getState().workspaces.map((w) => w.id)).toContain(id);
    expect(useWorkspaceIndexStore.getState().activeWorkspaceId).toBe(ws);
  });

  it("refuses archives over the caps with nothing written", async () => {
    expect(await importWorkspaceArchive({ length: 209715201 } as Uint8Array)).toEqual({ ok: false, reason: "archive is too large to import (210 MB, max 200 MB)" });
    expect(await importWorkspaceArchive(new TextEncoder().encode("not a zip"))).toEqual({ ok: false, reason: "not a valid .zip file" });
    const newer = new JSZip();
    newer.file("workspace.json", JSON.stringify({ schemaVersion: 9, packs: { a: {} } }));
    expect(await importWorkspaceArchive(await newer.generateAsync({ type: "uint8array" }))).toEqual({ ok: false, reason: "this workspace was exported by a newer Halm — update to import it" });
    const corrupt = new JSZip();
    corrupt.file("workspace.json", "{nope");
    expect(await importWorkspaceArchive(await corrupt.generateAsync({ type: "uint8array" }))).toEqual({ ok: false, reason: "workspace.json is corrupt" });
    const empty = new JSZip();
    empty.file("workspace.json", JSON.stringify({ schemaVersion: 6, packs: { [HOME_ID]: {} } }));
    expect(await importWorkspaceArchive(await empty.generateAsync({ type: "uint8array" }))).toEqual({ ok: false, reason: "the archive has no documents" });
    const none = new JSZip();
    none.file("notes/readme.pdf", "x");
    expect(await importWorkspaceArchive(await none.generateAsync({ type: "uint8array" }))).toEqual({
      ok: false,
      reason: "no workspace.json and no importable documents (.docx, .xlsx, .pptx, .md, .txt) inside",
    });
    expect(core.calls.filter((c) => c.startsWith("pack_"))).toEqual([]);
  });

  it("refuses an archive whose declared sizes pass 500 MB before inflating it", async () => {
    const zip = new JSZip();
    zip.file("workspace.json", JSON.stringify({ schemaVersion: 6, packs: { a: { title: "A", content: {} } } }));
    zip.file("files/big.bin", "0123456789");
    const bytes = await zip.generateAsync({ type: "uint8array", compression: "DEFLATE" });
    const forged = forgeDeclaredSize(bytes, "files/big.bin", 600 * 1024 * 1024);
    expect(await importWorkspaceArchive(forged)).toEqual({ ok: false, reason: "archive inflates past the 500 MB import cap" });
    expect(core.calls.filter((c) => c.startsWith("pack_"))).toEqual([]);
  });

  it("stops inflating at the budget", async () => {
    const zip = new JSZip();
    zip.file("z.bin", new Uint8Array(200000));
    const loaded = await JSZip.loadAsync(await zip.generateAsync({ type: "uint8array", compression: "DEFLATE" }));
    await expect(inflateCapped(loaded.file("z.bin")!, { left: 50000 }, Infinity, "too big")).rejects.toThrow("archive inflates past the 500 MB import cap");
    expect((await inflateCapped(loaded.file("z.bin")!, { left: 500000 }, Infinity, "x")).length).toBe(200000);
  });

  it("refuses a document-only archive that passes the inflate budget, not importing the pages read before it", async () => {
    registerConverter({
      canvasType: "note",
      ext: "txt",
      exportPage: async () => new Uint8Array(),
      importExts: ["txt"],
      importFile: async (name, bytes) => ({ id: "", title: name, canvasType: "note", content: { length: bytes.length } }),
    });
    try {
      const zip = new JSZip();
      zip.file("documents/a.txt", new Uint8Array(60000));
      zip.file("documents/b.txt", new Uint8Array(60000));
      const honest = await zip.generateAsync({ type: "uint8array", compression: "DEFLATE" });
      // The second entry understates its size, so the declared total passes and
      // only the running budget catches it, after the first page was read.
      const bomb = forgeDeclaredSize(honest, "documents/b.txt", 10);
      expect(await importWorkspaceArchive(bomb, { inflateBudget: 100000 })).toEqual({ ok: false, reason: "archive inflates past the 500 MB import cap" });
      expect(core.calls.filter((c) => c.startsWith("pack_"))).toEqual([]);
      // Within the budget the honest archive imports both pages.
      const r = await importWorkspaceArchive(honest, { inflateBudget: 130000 });
      expect(r).toMatchObject({ ok: true, skipped: [] });
      const imported = await storedValueOf((r as { id: string }).id);
      expect(Object.values(imported!.packs).map((p) => p.title).sort()).toEqual(["Home", "a.txt", "b.txt"]);
    } finally {
      _resetConvertersForTests();
    }
  });
});
