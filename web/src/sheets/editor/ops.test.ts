import { describe, expect, it } from "vitest";
import {
  cleanTabName,
  fillFromSeeds,
  filterCountText,
  findMatches,
  findTab,
  hasHeaderRow,
  highlightTint,
  isTotalLabel,
  nextSheetName,
  opFenceRefusal,
  parseDelimited,
  replaceRaw,
  rowFilteredOut,
  skippedNotices,
  sortOrder,
  writeFenceRefusal,
  type CellLike,
} from "./ops";

// A stand-in shift that records the offset in the formula text.
const shift = (f: string, dc: number, dr: number) => `${f}@${dc},${dr}`;
const v = (value: string, more: Partial<CellLike> = {}): CellLike => ({ value, ...more });

describe("fill", () => {
  it.each<[string, (CellLike | undefined)[], number, (string | undefined)[]]>([
    ["2, 4 continue by 2", [v("2"), v("4")], 3, ["6", "8", "10"]],
    ["decimal steps round to 10 places", [v("0.1"), v("0.2")], 2, ["0.3", "0.4"]],
    ["a single number repeats", [v("5")], 2, ["5", "5"]],
    ["texts repeat in turn", [v("a"), v("b")], 3, ["a", "b", "a"]],
    ["uneven numbers repeat", [v("1"), v("2"), v("4")], 2, ["1", "2"]],
    ["an empty seed clears", [v("a"), undefined], 2, ["a", undefined]],
  ])("%s", (_, seeds, count, want) => {
    expect(fillFromSeeds(seeds, count, shift, "down").map((c) => c?.value)).toEqual(want);
  });

  it("shifts formulas by whole seed counts along the fill", () => {
    const out = fillFromSeeds([v("", { formula: "=A1" })], 2, shift, "down");
    expect(out.map((c) => c?.formula)).toEqual(["=A1@0,1", "=A1@0,2"]);
    const right = fillFromSeeds([v("", { formula: "=A1" }), v("x")], 3, shift, "right");
    expect(right.map((c) => c?.formula ?? c?.value)).toEqual(["=A1@2,0", "x", "=A1@4,0"]);
  });

  it("a series takes the last seed's format and style", () => {
    const out = fillFromSeeds([v("1"), v("2", { format: { kind: "percent" }, style: { bold: true } })], 1, shift, "down");
    expect(out[0]).toEqual({ value: "3", format: { kind: "percent" }, style: { bold: true } });
  });
});

describe("sort", () => {
  it("orders numbers, then text ignoring case, empty last", () => {
    const values = ["10", "9", "", "apple", "Banana"];
    expect(sortOrder(values, "asc").map((i) => values[i])).toEqual(["9", "10", "apple", "Banana", ""]);
    expect(sortOrder(values, "desc").map((i) => values[i])).toEqual(["Banana", "apple", "10", "9", ""]);
  });

  it("is accent-insensitive, numeric-aware and stable", () => {
    const values = ["item 10", "Élan", "item 2", "elan", "ELAN"];
    expect(sortOrder(values, "asc").map((i) => values[i])).toEqual(["Élan", "elan", "ELAN", "item 2", "item 10"]);
  });

  it.each([
    [["Name", "10"], true],
    [["1", "2"], false],
    [["", ""], false],
  ])("row 1 %j is a header: %s", (row, want) => expect(hasHeaderRow(row)).toBe(want));
});

describe("filter", () => {
  it("hides rows whose value is not allowed in any filtered column", () => {
    const filters = new Map([[1, new Set(["a"])]]);
    expect(rowFilteredOut(filters, (c) => (c === 1 ? " a " : "x"))).toBe(false);
    expect(rowFilteredOut(filters, (c) => (c === 1 ? "b" : "x"))).toBe(true);
    expect(filterCountText(3, 3)).toBe("All 3");
    expect(filterCountText(1, 3)).toBe("1 of 3");
  });
});

describe("find and replace", () => {
  const order = (ref: string): [number, number] => [Number(ref.slice(1)), ref.charCodeAt(0)];
  it("finds Total and TOTAL without case, row by row", () => {
    const cells: [string, string][] = [
      ["B2", "TOTAL"],
      ["A2", "Total"],
      ["A1", "sum"],
    ];
    expect(findMatches(cells, "total", false, order)).toEqual(["A2", "B2"]);
    expect(findMatches(cells, "total", true, order)).toEqual([]);
  });

  it("replaces on raw text, ignoring case unless asked", () => {
    expect(replaceRaw("=SUM(a1)+A1", "a1", "B2", false)).toBe("=SUM(B2)+B2");
    expect(replaceRaw("=SUM(a1)+A1", "a1", "B2", true)).toBe("=SUM(B2)+A1");
    expect(replaceRaw("a$b", "$", "€", false)).toBe("a€b");
  });

  it("names skipped cells, singular for one", () => {
    expect(skippedNotices(1, 2)).toEqual([
      "Skipped 1 formula cell — Find & Replace won't overwrite a formula with its result. Edit the formula to change it.",
      "Skipped 2 formatted cells — the match is in the displayed format, not the underlying value. Change the cell value directly.",
    ]);
  });
});

describe("pasted text", () => {
  it.each([
    ["a\tb\n1\t2\n", [["a", "b"], ["1", "2"]]],
    ['x,"y, z","q ""w"""\r\n1,2,3', [["x", "y, z", 'q "w"'], ["1", "2", "3"]]],
    ["a,b\tc\td", [["a,b", "c", "d"]]],
  ])("%j", (text, rows) => expect(parseDelimited(text)).toEqual(rows));
});

describe("tabs", () => {
  it("names, cuts and finds tabs", () => {
    expect(nextSheetName(["Sheet1", "Sheet3"])).toBe("Sheet4");
    expect(nextSheetName(["Sheet1"])).toBe("Sheet2");
    expect(cleanTabName("  " + "x".repeat(40))).toBe("x".repeat(32));
    expect(cleanTabName("   ")).toBeNull();
    expect(findTab(["Data", "Sums"], "sums")).toBe(1);
    expect(findTab(["Data", "Sums"], "2")).toBe(1);
    expect(findTab(["2", "Sums"], "2")).toBe(0);
    expect(findTab(["Data"], "3")).toBe(-1);
  });
});

describe("drawing rules", () => {
  it.each([
    ["Total", true],
    ["grand totals:", true],
    ["Sub-total", true],
    ["subtotal", true],
    ["Totally", false],
  ])("%s is a total label: %s", (t, want) => expect(isTotalLabel(t)).toBe(want));

  it("tints by score", () => {
    expect(highlightTint(1)).toBe("rgba(99, 102, 241, 0.48)");
    expect(highlightTint(0.6)).toBe("rgba(99, 102, 241, 0.344)");
    expect(highlightTint(7)).toBe("rgba(99, 102, 241, 0.48)");
  });
});

describe("fences", () => {
  const fence = { tab: 0, seq: 5 };
  it.each([
    [{ baseSeq: 4 }, "was rev 4, now rev 5"],
    [{ tab: 1 }, "targeted sheet tab 1 but tab 0 is now active"],
    [{ tab: 0, baseSeq: 5 }, null],
    [{}, null],
  ])("a write with %j", (asked, want) => {
    const r = writeFenceRefusal(fence, asked);
    if (want === null) expect(r).toBeNull();
    else expect(r).toContain(want);
  });

  it("names the op", () => {
    expect(opFenceRefusal("delete-rows", fence, { baseSeq: 1 })).toBe(
      "Refused: the sheet changed since this delete-rows was prepared (was rev 1, now rev 5) — the target rows/cols may have moved. Re-read and retry.",
    );
  });
});
