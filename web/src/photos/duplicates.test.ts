// Duplicate groups by perceptual hash: the distance limit, exact only, the
// bucket cap, the keeper's choice, and chains of near pairs that must not let
// a photo far from the keeper go.
import { describe, expect, it } from "vitest";
import { findDuplicates, hamming, MAX_BUCKET } from "./duplicates";
import type { PhotoRecord } from "./model";

let next = 1;
function photo(phash: number[], over: Partial<PhotoRecord> = {}): PhotoRecord {
  const id = next++;
  return { id, watchedDir: "/w", relpath: `p${id}.jpg`, abspath: `/w/p${id}.jpg`, mtime: id, sizeBytes: 1000, phash, addedAt: id, ...over };
}
/** A hash with the low `bits` bits of the first bytes flipped from a base. */
function flip(base: number[], bits: number): number[] {
  const out = [...base];
  for (let b = 0; b < bits; b++) out[Math.floor(b / 8)]! ^= 1 << (b % 8);
  return out;
}
const BASE = [0x12, 0x34, 0x56, 0x78, 0x9a, 0xbc, 0xde, 0xf0];

describe("findDuplicates", () => {
  it.each([
    ["6 bits apart are near duplicates", 6, 6, 1],
    ["7 bits apart are not", 7, 6, 0],
    ["exact only ignores one bit", 1, 0, 0],
    ["exact only groups identical hashes", 0, 0, 1],
  ])("%s", (_, bits, max, groups) => {
    const r = findDuplicates([photo(BASE), photo(flip(BASE, bits))], max);
    expect(r.length).toBe(groups);
  });

  it("keeps the largest area, then the largest file, then the earliest added; sorts by reclaimable bytes", () => {
    const small = photo(BASE, { width: 100, height: 100, sizeBytes: 9000 });
    const big = photo(BASE, { width: 200, height: 200, sizeBytes: 10 });
    const other = [0xff, 0xee, 0xdd, 0xcc, 0xbb, 0xaa, 0x99, 0x88];
    const early = photo(other, { sizeBytes: 500, addedAt: 1 });
    const late = photo(other, { sizeBytes: 500, addedAt: 99 });
    const r = findDuplicates([small, big, late, early]);
    expect(r.map((g) => [g.keep.id, g.duplicates.map((d) => d.id), g.reclaimBytes])).toEqual([
      [big.id, [small.id], 9000],
      [early.id, [late.id], 500],
    ]);
  });

  it.each([
    [MAX_BUCKET, 1],
    [MAX_BUCKET + 1, 0],
  ])("%i photos of one hash fill every bucket: %i group(s)", (count, groups) => {
    // Identical hashes share all eight buckets; over the cap none is compared.
    const many = Array.from({ length: count }, () => photo(BASE));
    expect(findDuplicates(many, 6)).toHaveLength(groups);
  });

  it("a chain A–B–C with C 10 bits from A keeps C out of A's group", () => {
    const a = photo(BASE, { sizeBytes: 5000 });
    const b = photo(flip(BASE, 5));
    const c = photo(flip(BASE, 10));
    expect(hamming(a.phash!, c.phash!)).toBe(10);
    const r = findDuplicates([a, b, c]);
    expect(r).toHaveLength(1);
    expect(r[0]!.keep.id).toBe(a.id);
    expect(r[0]!.duplicates.map((d) => d.id)).toEqual([b.id]);
  });

  it("photos without an eight-byte hash never group", () => {
    expect(findDuplicates([photo(BASE, { phash: undefined }), photo(BASE, { phash: [1, 2] }), photo(BASE)])).toEqual([]);
  });
});
