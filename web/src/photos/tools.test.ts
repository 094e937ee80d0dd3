/// <reference types="node" />
// The photo tools on the real core: duplicates found, refused without a
// matching count, trashed through the consent card into the freedesktop trash
// of the console's data home, and nothing trashed when the set changed before
// the click; the migration's done mark; and the answers without a canvas.
import { existsSync, mkdirSync, readdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { afterAll, beforeAll, beforeEach, describe, expect, it } from "vitest";
import { dispatchTool, registerToolTable, setConsentAsker } from "../agent/tools";
import { photosAdd, photosList } from "../commands/photos";
import { storageMetaGet } from "../commands/storage";
import { installConsoleShell, type ConsoleShell } from "../test/consoleInvoke";
import { facesReady, useFaces } from "./faces/store";
import { idbKeyValue } from "./kvdb";
import { LOCAL_LIBRARY_DB, LOCAL_LIBRARY_KEY } from "./localLibrary";
import { setLocalLibraryStorage } from "./localLibrary.test-support";
import { MIGRATED_META, migrateLocalLibrary } from "./migration";
import { ocrReady, useOcr } from "./ocr/search";
import { photoToolTable } from "./tools";
import { PHOTO_TOOL_NAMES as N } from "./toolNames";
import { useViewer } from "./viewer";

type Ask = Parameters<NonNullable<Parameters<typeof setConsentAsker>[0]>>[0];

const BASE = [0x12, 0x34, 0x56, 0x78, 0x9a, 0xbc, 0xde, 0xf0];
/** BASE with its first `bits` bits flipped. */
const flip = (bits: number) => BASE.map((b, i) => b ^ ((1 << Math.max(0, Math.min(8, bits - 8 * i))) - 1));
const run = async (name: string, input: Record<string, unknown> = {}, context: "interactive" | "autonomous" = "interactive") => {
  const r = await dispatchTool(name, input, context, { context });
  return typeof r === "string" ? r : JSON.stringify(r);
};

describe("the photo tools on the real core", () => {
  let shell: ConsoleShell;
  let dir: string;
  let asked: Ask[] = [];
  let beforeApprove: () => Promise<void> = async () => {};

  async function addPhoto(name: string, phash: number[], size: number, w = 100) {
    writeFileSync(join(dir, name), `bytes of ${name}`);
    return photosAdd({ watched_dir: dir, relpath: name, abspath: join(dir, name), mtime: 1_700_000_000_000, size_bytes: size, width: w, height: w, phash });
  }

  beforeAll(async () => {
    shell = await installConsoleShell();
    dir = join(shell.home, "Pictures");
    mkdirSync(dir);
    registerToolTable("photos", photoToolTable);
    setConsentAsker(async (req) => {
      asked.push(req);
      await beforeApprove();
      return req.dispatch(req.args);
    });
    await addPhoto("keep.jpg", BASE, 5000, 400);
    await addPhoto("near.jpg", flip(5), 3000);
    await addPhoto("copy.jpg", BASE, 2000);
    await addPhoto("far.jpg", flip(10), 4000);
  }, 60_000);
  afterAll(async () => {
    setConsentAsker(null);
    await shell?.remove();
  });
  beforeEach(() => {
    asked = [];
    beforeApprove = async () => {};
  });

  it("finds the copies near the keeper and leaves the far end of a chain", async () => {
    const r = JSON.parse(await run(N.findDuplicates));
    expect(r).toMatchObject({ duplicateGroups: 1, redundantPhotos: 2, reclaimable: "0.0 MB" });
    expect(r.examples.map((e: { keep: string; drop: string }) => [e.keep, e.drop]).sort()).toEqual([
      ["keep.jpg", "copy.jpg"],
      ["keep.jpg", "near.jpg"],
    ]);
    expect(r.note).toContain(N.trashDuplicates);
    expect(JSON.parse(await run(N.findDuplicates, { exact_only: true })).redundantPhotos).toBe(1);
  });

  it("asks for confirmation and a matching count before the card", async () => {
    expect(JSON.parse(await run(N.trashDuplicates))).toMatchObject({ confirm_required: true, wouldTrash: 2, keptOnePerGroup: 1 });
    const stale = JSON.parse(await run(N.trashDuplicates, { confirmed: true, expected_count: 3 }));
    expect(stale).toEqual({ confirm_required: true, wouldTrash: 2, note: "The duplicate set changed (you confirmed 3, now 2) — re-confirm the new count with the user before trashing." });
    expect(asked).toEqual([]);
  });

  it("trashes nothing when the set changed before the click", async () => {
    beforeApprove = async () => void (await addPhoto("late.jpg", flip(2), 100));
    const r = JSON.parse(await run(N.trashDuplicates, { confirmed: true, expected_count: 2 }));
    expect(asked).toHaveLength(1);
    expect(asked[0]!.tool.description).toContain("near.jpg");
    expect(r).toMatchObject({ confirm_required: true, wouldTrash: 3 });
    expect(readdirSync(dir).sort()).toEqual(["copy.jpg", "far.jpg", "keep.jpg", "late.jpg", "near.jpg"]);
  });

  it("moves the approved copies to the trash and out of the library", async () => {
    const r = JSON.parse(await run(N.trashDuplicates, { confirmed: true, expected_count: 3 }));
    expect(r).toMatchObject({ ok: true, trashed: 3, failed: 0, keptOnePerGroup: 1, errors: [] });
    expect(readdirSync(dir).sort()).toEqual(["far.jpg", "keep.jpg"]);
    const trash = join(shell.home, "data", "Trash", "files");
    expect(existsSync(trash) && readdirSync(trash).sort()).toEqual(["copy.jpg", "late.jpg", "near.jpg"]);
    expect((await photosList({ sort: "name" })).map((p) => p.relpath)).toEqual(["far.jpg", "keep.jpg"]);
    expect(JSON.parse(await run(N.trashDuplicates, { confirmed: true, expected_count: 0 }))).toEqual({ ok: true, trashed: 0, note: "No duplicates to remove." });
  });

  it("sets the migration's done mark only when no entry failed", async () => {
    const png = "data:image/png;base64,iVBORw0KGgo=";
    const bad = [
      { id: "ph-1", src: png, addedAt: 1 },
      { id: "../escape", src: png, addedAt: 2 },
      { id: "ph-3", src: "https://example.invalid/x.png", addedAt: 3 },
    ];
    // An older build's library in local storage: moved into the page's database on the first read, then into the core.
    localStorage.setItem(LOCAL_LIBRARY_KEY, JSON.stringify(bad));
    const db = idbKeyValue(LOCAL_LIBRARY_DB);
    await setLocalLibraryStorage(db);
    expect(localStorage.getItem(LOCAL_LIBRARY_KEY)).toBeNull();
    expect(await migrateLocalLibrary()).toEqual({ migrated: 1, skipped: 1, failed: 1, done: false });
    expect(await storageMetaGet("photos", MIGRATED_META)).toBeNull();
    expect(JSON.parse((await db.get(LOCAL_LIBRARY_KEY))!)).toHaveLength(3);
    expect(await migrateLocalLibrary([{ id: "ph-4", src: "data:image/jpeg;base64,/9j/4AAQ", addedAt: 4, takenAt: 5 }])).toMatchObject({ migrated: 1, done: true });
    expect(await storageMetaGet("photos", MIGRATED_META)).toBe("done");
    expect(await db.get(LOCAL_LIBRARY_KEY)).toBeNull();
    const migrated = (await photosList({ sort: "name" })).filter((p) => p.watched_dir === "__halm_migrated_photos__");
    expect(migrated.map((p) => [p.relpath, p.exif_date])).toEqual([
      ["ph-1.png", null],
      ["ph-4.jpg", 5],
    ]);
  });
});

describe("the photo tools without a canvas or an index", () => {
  beforeAll(async () => {
    registerToolTable("photos", photoToolTable);
    // The stored indexes are read first, so that what a test sets is not replaced by them.
    await Promise.all([facesReady(), ocrReady()]);
  });
  it.each([
    [N.edit, {}, "(agent_tools_photos_edit_interactive: no photo is open — ask the user to open a photo in the viewer first, then try again)"],
    [N.groupBy, { key: "year" }, "photos canvas not open — navigate to Photos first, then group."],
    [N.show, { number: 0 }, `(${N.show}: number must be a positive integer (the on-screen number on the tile))`],
    [N.searchText, {}, "query is required"],
    [N.search, { query: "x" }, "photos canvas not active"],
    [N.faceSearch, { person: "Sam" }, "(face search is unavailable — the face models are not bundled with this build)"],
    [N.ocrSearch, { query: " " }, "(no query given)"],
  ])("%s %j answers %s", async (name, input, want) => {
    expect(await run(name, input)).toBe(want);
  });

  it("edits the photo open in the viewer, with presets, aliases and nothing to apply", async () => {
    useViewer.setState({ openId: "42" });
    try {
      expect(await run(N.edit, { preset: "sparkle" })).toBe('(agent_tools_photos_edit_interactive: unknown preset "sparkle" — try one of: bw, warm, cool, vivid, vintage, fade)');
      expect(await run(N.edit, { junk: 1 })).toMatch(/nothing to apply/);
      const r = JSON.parse(await run(N.edit, { preset: "Black-and-White", brightness: "1.5", rotate_by: -90, flip_horizontal: true }));
      expect(r.applied).toEqual(["preset:bw", "brightness:1.5", "flip_horizontal:true", "rotate:270"]);
      expect(r.edit).toMatchObject({ grayscale: 1, brightness: 1.5, rotate: 270, flipH: true });
      expect(JSON.parse(await run(N.edit, { reset: true })).edit.grayscale).toBe(0);
    } finally {
      useViewer.setState({ openId: null });
    }
  });

  it("photo text: off in the background, started with a user, then searched with snippets", async () => {
    useOcr.setState({ enabled: false, texts: {}, scanned: {} });
    expect(JSON.parse(await run(N.ocrSearch, { query: "invoice" }, "autonomous"))).toMatchObject({ matches: 0, enabled: false });
    expect(JSON.parse(await run(N.ocrSearch, { query: "invoice" }))).toMatchObject({ matches: 0, started: true });
    const long = `${"x".repeat(40)} INVOICE 4711 ${"y".repeat(40)}`;
    useOcr.setState({ enabled: true, texts: { "7": { text: long, name: "scan.png", at: 1 } }, scanned: { "7": true } });
    const r = JSON.parse(await run(N.ocrSearch, { query: "invoice" }, "autonomous"));
    expect(r).toEqual({ query: "invoice", matches: 1, shown: 0, photos: [{ name: "scan.png", text: `…${"x".repeat(29)} INVOICE 4711 ${"y".repeat(24)}…` }] });
    expect(JSON.parse(await run(N.ocrSearch, { query: "receipt" }, "autonomous")).note).toBe('No photos with the text "receipt".');
  });

  it("face tools say face search is off when the models are there but it is not enabled", async () => {
    const models = await import("./faces/models");
    const ok = new Uint8Array(32);
    ok[0] = 0x08;
    ok[1] = 7;
    const fake = (async () => new Response(ok, { headers: { "content-type": "application/octet-stream" } })) as unknown as typeof fetch;
    expect(await models.refreshFaceModels(fake)).toBe(models.specOf("yunet-sface"));
    useFaces.setState({ enabled: false });
    expect(await run(N.peopleList)).toBe("(face search is off — ask the user to click “Enable face search” in the Photos People panel, then scan)");
    const page = (async () => new Response("<!doctype html>", { headers: { "content-type": "text/html" } })) as unknown as typeof fetch;
    expect(await models.refreshFaceModels(page)).toBe(null);
  });
});
