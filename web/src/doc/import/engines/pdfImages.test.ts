import { describe, expect, it } from "vitest";
import { inflateSync } from "node:zlib";
import { encodePng, encodePngDeflated, pageImages, pngSize, type ImageOps } from "./pdfImages";

const codes: ImageOps = { save: 1, restore: 2, transform: 3, paintImageXObject: 4, paintInlineImageXObject: 5, otherImageOps: [6] };
const rgb = (w: number, h: number) => ({ width: w, height: h, kind: 2, data: new Uint8Array(w * h * 3) });

describe("pictures from a page's drawing operations", () => {
  it("boxes each picture by the matrix in force, restoring it after each group", async () => {
    const ops = {
      fnArray: [1, 3, 4, 2, 1, 3, 3, 5, 2, 4],
      argsArray: [[], [100, 0, 0, 50, 10, 20], ["img_a"], [], [], [1, 0, 0, 1, 200, 300], [2, 0, 0, -3, 0, 0], [rgb(1, 1)], [], ["img_a"]],
    };
    const out = await pageImages(ops, codes, async () => rgb(2, 2), { left: 1e9 });
    expect(out.images.map(({ x, y, w, h }) => [x, y, w, h])).toEqual([
      [10, 70, 100, 50],
      // A flipped matrix still gives the box's top edge.
      [200, 300, 2, 3],
      // Back to the page's own space: the unit square.
      [0, 1, 1, 1],
    ]);
    expect(out.skipped).toBe(0);
  });

  it.each([
    ["an unreadable picture", { fnArray: [4], argsArray: [["x"]] }, async () => null, 1e9],
    ["a lookup that fails", { fnArray: [4], argsArray: [["x"]] }, async () => Promise.reject(new Error("gone")), 1e9],
    ["a form other than grey, RGB or RGBA", { fnArray: [5], argsArray: [[{ width: 1, height: 1, kind: 9, data: new Uint8Array(1) }]] }, async () => null, 1e9],
    ["data shorter than its size", { fnArray: [5], argsArray: [[{ width: 4, height: 4, kind: 2, data: new Uint8Array(3) }]] }, async () => null, 1e9],
    ["another image operation", { fnArray: [6], argsArray: [[]] }, async () => null, 1e9],
    ["a picture past the file's byte budget", { fnArray: [4], argsArray: [["x"]] }, async () => rgb(10, 10), pngSize(10, 10, 3) - 1],
    ["a picture over 4,000,000 pixels, whole and within the budget", { fnArray: [4], argsArray: [["x"]] }, async () => rgb(2001, 2000), 1e12],
  ])("counts %s as skipped", async (_n, ops, lookup, left) => {
    const out = await pageImages(ops as never, codes, lookup as never, { left });
    expect([out.images.length, out.skipped]).toEqual([0, 1]);
  });

  it("takes a picture of exactly 4,000,000 pixels", async () => {
    const out = await pageImages({ fnArray: [4], argsArray: [["x"]] }, codes, async () => rgb(2000, 2000), { left: 1e12 });
    expect([out.images.length, out.skipped]).toEqual([1, 0]);
  });

  it("spends the byte budget across pictures, so the file's total stays within it", async () => {
    const budget = { left: pngSize(10, 10, 3) * 2 + 5 };
    const ops = { fnArray: [4, 4, 4], argsArray: [["a"], ["b"], ["c"]] };
    const out = await pageImages(ops, codes, async () => rgb(10, 10), budget);
    expect([out.images.length, out.skipped, budget.left]).toEqual([2, 1, 5]);
  });

  it("writes PNGs of the size it promised, spanning several stored blocks", () => {
    const w = 200;
    const h = 150;
    expect(encodePng(new Uint8Array(w * h * 4), w, h, 4).length).toBe(pngSize(w, h, 4));
  });
});

describe("deflated PNGs", () => {
  it("holds the same rows as the stored form in far fewer bytes", async () => {
    const [w, h] = [300, 200];
    const px = new Uint8Array(w * h * 3).map((_, i) => (i % 3 === 0 ? 200 : 30));
    const png = await encodePngDeflated(px, w, h, 3);
    const idat = (b: Uint8Array) => {
      const v = new DataView(b.buffer, b.byteOffset);
      const len = v.getUint32(33);
      expect(String.fromCharCode(...b.subarray(37, 41))).toBe("IDAT");
      return inflateSync(b.subarray(41, 41 + len));
    };
    const stored = encodePng(px, w, h, 3);
    expect([...png.subarray(0, 8)]).toEqual([...stored.subarray(0, 8)]);
    expect(png.length).toBeLessThan(stored.length / 20);
    expect(idat(png).equals(idat(stored))).toBe(true);
  });
});
