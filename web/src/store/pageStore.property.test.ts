// The page store's mirror is filled from rows the core read from disk, where
// any of them may be damaged: a workspace opens whole with every page as
// written, or is quarantined whole, and the others open regardless.
import fc from "fast-check";
import { describe, expect, it } from "vitest";
import type { PackRowWire, WorkspaceRowWire } from "../commands/packs";
import { PageStore } from "./pageStore";

const keyName = fc.oneof(fc.string({ maxLength: 6 }), fc.constantFrom("__proto__", "constructor", "toString", "hasOwnProperty"));
const jsonTree: fc.Arbitrary<unknown> = fc.letrec((tie) => ({
  node: fc.oneof(
    { depthSize: "small", withCrossShrink: true },
    fc.oneof(fc.string({ maxLength: 8 }), fc.integer(), fc.double({ noNaN: true, noDefaultInfinity: true }), fc.boolean(), fc.constant(null)),
    fc.array(tie("node"), { maxLength: 3 }),
    fc.dictionary(keyName, tie("node"), { maxKeys: 3 }),
  ),
})).node;

const contentText = fc.oneof(
  { weight: 4, arbitrary: jsonTree.map((v) => JSON.stringify(v) ?? "null") },
  // A damaged row: cut short, or not JSON at all.
  { weight: 1, arbitrary: fc.oneof(fc.constantFrom("", "{", '{"a":', "nul", "[1,"), fc.string().filter((s) => { try { JSON.parse(s); return false; } catch { return true; } })) },
);

const itemOrder = fc.oneof(
  { weight: 4, arbitrary: fc.array(fc.string({ maxLength: 4 }), { maxLength: 3 }).map((a) => JSON.stringify(a)) },
  { weight: 1, arbitrary: fc.constantFrom("", "{", "[1]", '"x"', "null", "[\"a\",null]") },
);

const wsRow = (ws: string, order: string): WorkspaceRowWire =>
  ({
    ws_id: ws,
    title: ws,
    canvas_type: "doc",
    item_order: order,
    context_files: "[]",
    files: "[]",
    save_seq: 1,
    saved_at: 1,
    updated_at: 1,
    schema_version: 6,
    current_pack_id: "p-home",
    trail: "",
    revision: 1,
  }) as WorkspaceRowWire;

const workspace = (ws: string) =>
  fc.record({
    order: itemOrder,
    packs: fc.uniqueArray(
      fc.record({ pack: fc.constantFrom("a", "b", "c", "d", "__proto__", "constructor"), content: contentText, deleted: fc.boolean() }),
      { selector: (p) => p.pack, maxLength: 4 },
    ),
  }).map(({ order, packs }) => ({
    ws,
    meta: wsRow(ws, order),
    rows: packs.map(
      (p, i): PackRowWire => ({
        ws_id: ws,
        pack_id: p.pack,
        canvas_type: "doc",
        title: p.pack,
        updated_at: i,
        save_seq: 1,
        content: p.content,
        revision: i + 1,
        deleted: p.deleted ? 1 : 0,
      }),
    ),
  }));

const readable = (text: string) => {
  try {
    JSON.parse(text);
    return true;
  } catch {
    return false;
  }
};

const readableOrder = (text: string) => {
  try {
    const v = JSON.parse(text);
    return Array.isArray(v) && v.every((x) => typeof x === "string");
  } catch {
    return false;
  }
};

describe("page store rows", () => {
  it("opens each workspace whole with its pages as written, or quarantines it whole", () => {
    fc.assert(
      fc.property(fc.tuple(workspace("w1"), workspace("w2"), workspace("w3")), fc.boolean(), (spaces, shuffled) => {
        const store = new PageStore(null, "web");
        const rows = spaces.flatMap((s) => s.rows);
        if (shuffled) rows.reverse();
        store.absorbRows(spaces.map((s) => s.meta), rows);
        for (const s of spaces) {
          const live = s.rows.filter((r) => !r.deleted);
          const bad = !readableOrder(s.meta.item_order) || live.some((r) => !readable(r.content));
          expect(store.isQuarantined(s.ws)).toBe(bad);
          if (bad) {
            expect(() => store.list(s.ws)).toThrow();
            for (const r of s.rows) {
              expect(store.get(s.ws, r.pack_id)).toBeUndefined();
              expect(store.durableOf(s.ws, r.pack_id)).toBeUndefined();
            }
            continue;
          }
          expect(store.list(s.ws).map((p) => p.packId).sort()).toEqual(live.map((r) => r.pack_id).sort());
          for (const r of live) {
            // Byte for byte what was stored, odd member names included.
            expect(JSON.stringify(store.get(s.ws, r.pack_id)!.content)).toBe(JSON.stringify(JSON.parse(r.content)));
          }
          for (const r of s.rows.filter((x) => x.deleted)) expect(store.tombstoneRevisionOf(s.ws, r.pack_id)).toBe(r.revision);
        }
      }),
      { numRuns: 300 },
    );
  });
});
