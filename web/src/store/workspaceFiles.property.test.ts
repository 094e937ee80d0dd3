// Workspace archives come from anywhere: random, damaged and hostile ones are
// refused whole, with nothing written, or imported whole, every page of the
// new workspace stored and in its order.
import fc from "fast-check";
import JSZip from "jszip";
import { beforeAll, describe, expect, it } from "vitest";
import { FakePacks, freshModelOverFakePacks } from "../test/fakePacks";
import { currentPageStore } from "./sharedPageStore";
import { saveDoc } from "./saving";
import { HOME_ID } from "./schema";
import { buildArchive, importWorkspaceArchive, openHalmFile, storedValueOf } from "./workspaceFiles";
import { createWorkspace, useWorkspaceIndexStore } from "./workspaceIndex";
import { commitPack, commitStructure, resetToNew, useWorkspaceStore } from "./workspaceStore";

const doc = (text: string) => ({ type: "doc", content: [{ type: "paragraph", content: [{ type: "text", text }] }] });

const anyValue = fc.jsonValue({ maxDepth: 2 });
const idKey = fc.oneof(fc.string({ maxLength: 5 }), fc.constantFrom(HOME_ID, "__proto__", "constructor", "a", "b"));
const pageLike = fc.oneof(
  fc.record(
    { id: fc.oneof(idKey, anyValue), title: fc.oneof(fc.string({ maxLength: 8 }), anyValue), canvasType: fc.oneof(fc.constantFrom("doc", "sheet", "home"), anyValue), content: anyValue },
    { requiredKeys: [] },
  ),
  anyValue,
);
const manifest = fc.record(
  {
    schemaVersion: fc.oneof(fc.integer({ min: -1, max: 8 }), anyValue),
    bookTitle: fc.oneof(fc.string({ maxLength: 8 }), anyValue),
    packs: fc.oneof({ weight: 4, arbitrary: fc.dictionary(idKey, pageLike, { maxKeys: 4 }) }, { weight: 1, arbitrary: anyValue }),
    pages: fc.dictionary(idKey, pageLike, { maxKeys: 2 }),
    items: fc.oneof(fc.array(fc.oneof(idKey, anyValue), { maxLength: 5 }), anyValue),
    currentPackId: fc.oneof(idKey, anyValue),
    files: anyValue,
    contextFiles: anyValue,
    trail: anyValue,
  },
  { requiredKeys: [] },
);

async function zipOf(entries: Record<string, string>): Promise<Uint8Array> {
  const zip = new JSZip();
  for (const [name, text] of Object.entries(entries)) zip.file(name, text);
  return zip.generateAsync({ type: "uint8array", compression: "DEFLATE" });
}

describe("workspace archive import", () => {
  let core: FakePacks;
  let good: Uint8Array;
  beforeAll(async () => {
    core = await freshModelOverFakePacks();
    const ws = createWorkspace("Source");
    resetToNew("Source");
    commitPack(useWorkspaceStore.getState().currentPackId, doc("hello"), "user-edit");
    commitStructure({ kind: "create", page: { id: "sheet-1", title: "Numbers", canvasType: "sheet", content: { cells: { A1: 1 } } } });
    expect(await saveDoc(ws)).toMatchObject({ status: "saved" });
    good = await buildArchive(ws, (await storedValueOf(ws))!);
  });

  // Refused: nothing written. Imported: every page stored, and the order names exactly the stored pages.
  async function wholeOrNothing(bytes: Uint8Array): Promise<void> {
    const rows = core.rows.size;
    const known = useWorkspaceIndexStore.getState().workspaces.length;
    const r = await importWorkspaceArchive(bytes, { inflateBudget: 4 * 1024 * 1024 });
    if (!r.ok) {
      expect(typeof r.reason).toBe("string");
      expect(core.rows.size).toBe(rows);
      expect(useWorkspaceIndexStore.getState().workspaces.length).toBe(known);
      return;
    }
    const store = currentPageStore()!;
    const order = store.workspace(r.id)!.itemOrder;
    const stored = store.list(r.id).map((p) => p.packId);
    expect([...order].sort()).toEqual([...stored].sort());
    expect(new Set(order).size).toBe(order.length);
    expect(order[0]).toBe(HOME_ID);
    expect([...core.rows.values()].filter((x) => x.ws === r.id).length).toBe(stored.length);
    expect(typeof r.title).toBe("string");
  }

  it("takes a damaged archive whole or not at all", async () => {
    await fc.assert(
      fc.asyncProperty(
        fc.array(fc.tuple(fc.nat(), fc.integer({ min: 1, max: 255 })), { minLength: 1, maxLength: 4 }),
        fc.option(fc.nat(), { nil: undefined }),
        async (flips, cut) => {
          const bytes = good.slice();
          for (const [at, x] of flips) bytes[at % bytes.length] ^= x;
          await wholeOrNothing(cut === undefined ? bytes : bytes.slice(0, cut % bytes.length));
        },
      ),
      { numRuns: 150 },
    );
  });

  it("takes any workspace.json whole or not at all", async () => {
    await fc.assert(
      fc.asyncProperty(manifest, fc.boolean(), async (m, withFile) => {
        const entries: Record<string, string> = { "workspace.json": JSON.stringify(m) };
        if (withFile) entries["files/f1.txt"] = "attached";
        await wholeOrNothing(await zipOf(entries));
      }),
      { numRuns: 300 },
    );
  });

  it("opens any .halm.json file whole or leaves the open workspace as it was", () => {
    const legacy = fc.oneof(
      { weight: 1, arbitrary: anyValue },
      {
        weight: 4,
        arbitrary: fc.record(
          {
            title: fc.oneof(fc.string({ maxLength: 8 }), anyValue),
            book: fc.oneof(
              anyValue,
              fc.record(
                {
                  bookTitle: fc.oneof(fc.string({ maxLength: 8 }), anyValue),
                  currentPageId: fc.oneof(idKey, anyValue),
                  chapters: fc.oneof(fc.array(fc.oneof(fc.record({ pageIds: fc.oneof(fc.array(fc.oneof(idKey, anyValue)), anyValue) }), anyValue), { maxLength: 3 }), anyValue),
                  pages: fc.oneof({ weight: 4, arbitrary: fc.dictionary(idKey, pageLike, { maxKeys: 4 }) }, { weight: 1, arbitrary: anyValue }),
                  comments: anyValue,
                },
                { requiredKeys: [] },
              ),
            ),
          },
          { requiredKeys: [] },
        ),
      },
    );
    fc.assert(
      fc.property(legacy, (file) => {
        const before = useWorkspaceStore.getState();
        const r = openHalmFile(new TextEncoder().encode(JSON.stringify(file) ?? ""), "old.halm.json");
        const after = useWorkspaceStore.getState();
        if (!r.ok) {
          expect(typeof r.reason).toBe("string");
          expect([after.items, after.packs]).toEqual([before.items, before.packs]);
          return;
        }
        expect(after.items[0]).toBe(HOME_ID);
        expect(new Set(after.items).size).toBe(after.items.length);
        for (const id of after.items) {
          expect(Object.prototype.hasOwnProperty.call(after.packs, id)).toBe(true);
          expect(typeof after.packs[id].title).toBe("string");
        }
        expect(after.items).toContain(after.currentPackId);
        expect([...after.items].sort()).toEqual(Object.keys(after.packs).sort());
        expect(typeof after.bookTitle).toBe("string");
      }),
      { numRuns: 300 },
    );
  });
});
