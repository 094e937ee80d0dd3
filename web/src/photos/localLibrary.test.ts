// The library outside the shell: images added as data URLs into its own
// database (an older build's local-storage value moved there first), the
// 1,000 newest kept, 50 steps of undo, and the canvas's sort and search.
import { beforeEach, describe, expect, it } from "vitest";
import { idbKeyValue } from "./kvdb";
import { memoryKeyValue } from "./kvdb.test-support";
import { localView } from "./library";
import { addLocalImages, LOCAL_CAP, LOCAL_LIBRARY_DB, LOCAL_LIBRARY_KEY, removeLocalPhotos, renameLocalPhoto, toggleLocalFavorites, undoLocal, UNDO_DEPTH, useLocalLibrary, type LocalPhoto } from "./localLibrary";
import { setLocalLibraryStorage } from "./localLibrary.test-support";

const png = (name: string, lastModified?: number) => new File([new Uint8Array([0x89, 0x50, 0x4e, 0x47])], name, { type: "image/png", ...(lastModified ? { lastModified } : {}) });
const entry = (i: number): LocalPhoto => ({ id: `ph-${i}`, name: `p${i}.png`, src: "data:image/png;base64,AA==", addedAt: i, source: "local" });

beforeEach(async () => {
  await setLocalLibraryStorage(memoryKeyValue());
});

describe("the local library", () => {
  it("adds images as data URLs, newest first, skipping other files, and stores them in its database", async () => {
    const db = idbKeyValue(LOCAL_LIBRARY_DB);
    await setLocalLibraryStorage(db);
    const n = await addLocalImages([png("a.png", 1_600_000_000_000), new File(["x"], "notes.txt", { type: "text/plain" }), png("b.png")]);
    expect(n).toBe(2);
    const photos = useLocalLibrary.getState().photos;
    expect(photos.map((p) => p.name)).toEqual(["b.png", "a.png"]);
    expect(photos[0]!.id).toMatch(/^ph-[0-9a-z]+-[0-9a-z]{5}$/);
    expect(photos[1]).toMatchObject({ src: expect.stringMatching(/^data:image\/png;base64,/), takenAt: 1_600_000_000_000, bytes: 4, source: "local" });
    expect(JSON.parse((await db.get(LOCAL_LIBRARY_KEY))!).map((p: LocalPhoto) => p.name)).toEqual(["b.png", "a.png"]);
    // A fresh start reads them back.
    expect((await setLocalLibraryStorage(idbKeyValue(LOCAL_LIBRARY_DB))).map((p) => p.name)).toEqual(["b.png", "a.png"]);
  });

  it("moves an older build's local-storage value into the database on the first read", async () => {
    localStorage.setItem(LOCAL_LIBRARY_KEY, JSON.stringify([entry(1), { junk: true }]));
    const kv = memoryKeyValue();
    expect((await setLocalLibraryStorage(kv)).map((p) => p.id)).toEqual(["ph-1"]);
    expect(localStorage.getItem(LOCAL_LIBRARY_KEY)).toBeNull();
    expect(kv.data.get(LOCAL_LIBRARY_KEY)).toContain("ph-1");
  });

  it("keeps the 1,000 most recently added", async () => {
    const kv = memoryKeyValue(new Map([[LOCAL_LIBRARY_KEY, JSON.stringify(Array.from({ length: LOCAL_CAP }, (_, i) => entry(i + 1)))]]));
    await setLocalLibraryStorage(kv);
    await addLocalImages([png("new.png")]);
    const photos = useLocalLibrary.getState().photos;
    expect(photos).toHaveLength(LOCAL_CAP);
    expect(photos[0]!.name).toBe("new.png");
    expect(photos.some((p) => p.id === "ph-1")).toBe(false);
    expect(JSON.parse(kv.data.get(LOCAL_LIBRARY_KEY)!)).toHaveLength(LOCAL_CAP);
  });

  it("undoes deletes, favourites and renames, at most 50 steps back", async () => {
    await setLocalLibraryStorage(memoryKeyValue(new Map([[LOCAL_LIBRARY_KEY, JSON.stringify([entry(2), entry(1)])]])));
    await toggleLocalFavorites(new Set(["ph-1"]));
    await renameLocalPhoto("ph-2", "  beach.png ");
    await removeLocalPhotos(new Set(["ph-1"]));
    expect(useLocalLibrary.getState().photos.map((p) => [p.name, p.favorite ?? false])).toEqual([["beach.png", false]]);
    expect(undoLocal()).toBe(true);
    expect(useLocalLibrary.getState().photos.map((p) => [p.name, p.favorite ?? false])).toEqual([["beach.png", false], ["p1.png", true]]);
    expect([undoLocal(), undoLocal(), undoLocal()]).toEqual([true, true, false]);
    expect(useLocalLibrary.getState().photos.map((p) => p.name)).toEqual(["p2.png", "p1.png"]);

    for (let i = 0; i < UNDO_DEPTH + 5; i++) await toggleLocalFavorites(new Set(["ph-1"]));
    let steps = 0;
    while (undoLocal()) steps++;
    expect(steps).toBe(UNDO_DEPTH);
  });

  it.each([
    ["newest", "", ["c.png", "b.png", "a.png"]],
    ["oldest", "", ["a.png", "b.png", "c.png"]],
    ["name", "", ["a.png", "b.png", "c.png"]],
    ["newest", "B", ["b.png"]],
  ] as const)("the view sorted %s and searched %j", (sort, search, want) => {
    const photos = ["a.png", "c.png", "b.png"].map((name) => ({ ...entry(0), id: name, name, takenAt: { "a.png": 1, "b.png": 2, "c.png": 3 }[name] }));
    expect(localView(photos, sort, search).map((t) => t.name)).toEqual(want);
  });
});
