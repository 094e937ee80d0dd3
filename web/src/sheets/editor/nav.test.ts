import { describe, expect, it } from "vitest";
import { AxisLayout, grownRows, rowWindow } from "./geometry";
import { columnEnd, dataEdge, page, rowEnd, step, type NavGrid } from "./nav";

/** A grid from rows of "x" (filled) and "." (empty). */
function grid(lines: string[], more: Partial<NavGrid> = {}): NavGrid {
  return { rows: lines.length, cols: lines[0].length, filled: (r, c) => lines[r]?.[c] === "x", ...more };
}

describe("data-edge moves", () => {
  const g = grid(["xxx..x", "......", "x.....", "x.....", "......"]);
  it.each([
    ["filled run to its end", { r: 0, c: 0 }, 0, 1, { r: 0, c: 2 }],
    ["end of run to the next filled", { r: 0, c: 2 }, 0, 1, { r: 0, c: 5 }],
    ["empty to the next filled", { r: 1, c: 0 }, 1, 0, { r: 2, c: 0 }],
    ["nothing further: the edge", { r: 3, c: 0 }, 1, 0, { r: 4, c: 0 }],
    ["already at the edge stays", { r: 0, c: 5 }, 0, 1, { r: 0, c: 5 }],
    ["up from a run", { r: 3, c: 0 }, -1, 0, { r: 2, c: 0 }],
  ])("%s", (_, from, dr, dc, to) => expect(dataEdge(g, from, dr, dc)).toEqual(to));

  it("End and Ctrl+End find the last data", () => {
    expect(rowEnd(g, 0)).toEqual({ r: 0, c: 5 });
    expect(rowEnd(g, 1)).toEqual({ r: 1, c: 0 });
    expect(columnEnd(g, 0)).toEqual({ r: 3, c: 0 });
  });
});

describe("steps over merges and hidden rows", () => {
  const merges = [{ r: 1, c: 1, rows: 2, cols: 2 }];
  const g = grid(["....", "....", "....", "....", "...."], { merges, hiddenRows: new Set([4]) });
  it.each([
    ["into a merge lands on its top-left", { r: 2, c: 0 }, 0, 1, { r: 1, c: 1 }],
    ["out of a merge steps past its span", { r: 1, c: 1 }, 1, 0, { r: 3, c: 1 }],
    ["out to the right", { r: 1, c: 1 }, 0, 1, { r: 1, c: 3 }],
    ["over a hidden last row: stays", { r: 3, c: 0 }, 1, 0, { r: 3, c: 0 }],
  ])("%s", (_, from, dr, dc, to) => expect(step(g, from, dr, dc)).toEqual(to));

  it("Arrow Down from the last row asks for one more row", () => {
    const plain = grid(["..", ".."]);
    expect(step(plain, { r: 1, c: 0 }, 1, 0, true)).toEqual({ r: 2, c: 0 });
    expect(step(plain, { r: 1, c: 0 }, 1, 0, false)).toEqual({ r: 1, c: 0 });
  });

  it("Page Down moves by the rows in view less one", () => {
    const tall = grid(Array.from({ length: 100 }, () => "."));
    expect(page(tall, { r: 0, c: 0 }, 280, 1)).toEqual({ r: 9, c: 0 });
    expect(page(tall, { r: 5, c: 0 }, 280, -1)).toEqual({ r: 0, c: 0 });
    expect(page(tall, { r: 95, c: 0 }, 280, 1)).toEqual({ r: 99, c: 0 });
  });
});

describe("row geometry", () => {
  it("finds rows by offset and steps back over hidden rows", () => {
    const rows = new AxisLayout(6, 28, [1, 2], { "4": 50 });
    expect([...rows.offsets]).toEqual([0, 28, 28, 28, 56, 106, 134]);
    expect(rows.at(27)).toBe(0);
    expect(rows.at(28)).toBe(3);
    expect(rows.at(60)).toBe(4);
    expect(rows.hiddenBefore(3)).toBe(2);
    const tail = new AxisLayout(3, 28, [2]);
    expect(tail.at(100)).toBe(1);
  });

  it("the window of a 100,000-row sheet at its bottom and top", () => {
    const rows = new AxisLayout(100000, 28);
    const bottom = rowWindow(rows, 2, rows.total - 560, 560);
    expect(bottom.viewLast).toBe(99999);
    expect(bottom.last).toBe(99999);
    expect(bottom.first).toBe(bottom.viewFirst - 8);
    const top = rowWindow(rows, 2, 0, 560);
    expect(top).toMatchObject({ first: 2, viewFirst: 2 });
  });

  it("reaches up to a merge hanging into the view, at most 100 rows", () => {
    const rows = new AxisLayout(1000, 28);
    const at = 500 * 28;
    expect(rowWindow(rows, 0, at, 280, [{ r: 450, c: 0, rows: 60, cols: 1 }]).first).toBe(450);
    expect(rowWindow(rows, 0, at, 280, [{ r: 300, c: 0, rows: 300, cols: 1 }]).first).toBe(492);
  });

  it.each([
    [200, 150, 200],
    [200, 198, 240],
    [99990, 99989, 100000],
    [100000, 99999, 100000],
  ])("a %i-row sheet viewed to row %i has %i rows", (n, last, want) => expect(grownRows(n, last)).toBe(want));
});
