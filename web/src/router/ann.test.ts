import { describe, expect, it, vi } from "vitest";
import { AnnIndex } from "./ann";

describe("the examples' vector index", () => {
  const all = () => true;
  const keys = (idx: AnnIndex, q: number[], surface: string) => idx.search(q, surface, -1, 5, all).map((h) => h.key);

  it("searches a surface with the shared partition, merging by best score, and guards the dimension", () => {
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    const idx = new AnnIndex(2);
    idx.upsert("all", "a", [1, 0]);
    idx.upsert("docs-only", "d", [0.9, 0.1], ["docs", "docs"]);
    idx.upsert("mail-only", "m", [1, 0], "mail");
    expect(keys(idx, [1, 0], "docs")).toEqual(["all", "docs-only"]);
    expect(keys(idx, [1, 0], "*")).toEqual(["all"]);
    // a re-upsert moves the key
    idx.upsert("docs-only", "d", [1, 0], "*");
    expect(keys(idx, [1, 0], "mail")).toEqual(["all", "docs-only", "mail-only"]);
    expect(keys(idx, [1, 0], "docs")).toEqual(["all", "docs-only"]);
    expect(idx.size).toBe(3);
    expect(idx.upsert("wrong", "w", [1, 0, 0])).toBe(false);
    expect(idx.upsert("wrong2", "w", [1])).toBe(false);
    expect(idx.search([1, 0, 0], "*", -1, 5, all)).toEqual([]);
    expect([idx.refusedWrites, idx.refusedQueries]).toEqual([2, 1]);
    expect(warn).toHaveBeenCalledTimes(1);
    expect(String(warn.mock.calls[0][0])).toBe(
      "quorin: ANN index refused a 3-dim vector (embedder is 2-dim) — dropped, not stored; further drops are counted silently",
    );
    warn.mockRestore();
  });

  it("keeps hits at or above the floor, of accepted actions only", () => {
    const idx = new AnnIndex(2);
    idx.upsert("near", "notes.open", [1, 0]);
    idx.upsert("far", "notes.open", [0, 1]);
    idx.upsert("other", "mail.open", [1, 0.1]);
    expect(idx.search([1, 0], "*", 0.5, 5, all).map((h) => h.key)).toEqual(["near", "other"]);
    expect(idx.search([1, 0], "*", 0.5, 5, (id) => id !== "mail.open").map((h) => h.key)).toEqual(["near"]);
  });
});
