import fc from "fast-check";
import { describe, expect, it } from "vitest";
import type { Sheet, StructuralEdit } from "./types";
import {
  applyStructuralEdit,
  buildManifest,
  normalizeWorkbook,
  renderManifest,
  shiftIndex,
  shiftLayout,
  writeCell,
} from "./workbook";
import { displayWithColor } from "./display";
import { evaluateSheet } from "./formula/engine";

const displayCell = (text: string, cell: Parameters<typeof displayWithColor>[1]) => displayWithColor(text, cell).text;

describe("normalizeWorkbook", () => {
  it("reads the older single-sheet form as one tab Sheet1", () => {
    const wb = normalizeWorkbook({ rows: 10, cols: 4, cells: { A1: { value: "x" } } });
    expect(wb).toEqual({ sheets: [{ name: "Sheet1", rows: 10, cols: 4, cells: { A1: { value: "x" } } }], active: 0 });
  });

  it.each([
    ["a missing value", undefined],
    ["a list of non-objects", { sheets: [1, "x", null] }],
    ["sheets whose cells are a list", { sheets: [{ cells: [] }] }],
    ["an empty list", { sheets: [] }],
  ])("reads %s as one empty 200 by 26 tab", (_what, content) => {
    expect(normalizeWorkbook(content)).toEqual({ sheets: [{ name: "Sheet1", rows: 200, cols: 26, cells: {} }], active: 0 });
  });

  it("clamps active, names unnamed tabs and keeps only non-empty custom maps", () => {
    const wb = normalizeWorkbook({
      sheets: [{ cells: {} }, { name: "Data", cells: {} }, { cells: {} }],
      active: 7,
      definedNames: {},
      functions: { double: { name: "DOUBLE", params: ["x"], body: "x*2" } },
    });
    expect(wb.sheets.map((s) => s.name)).toEqual(["Sheet1", "Data", "Sheet3"]);
    expect(wb.active).toBe(2);
    expect(wb.definedNames).toBeUndefined();
    expect(wb.functions).toEqual({ DOUBLE: { name: "DOUBLE", params: ["x"], body: "x*2" } });
    expect(normalizeWorkbook({ sheets: [{ cells: {} }, { cells: {} }], active: "1" }).active).toBe(0);
  });

  it("cleans layout records against the grid", () => {
    const wb = normalizeWorkbook({
      sheets: [
        {
          rows: 200,
          cols: 26,
          cells: {},
          merges: [
            { r: 198, c: 0, rows: 5, cols: 2 },
            { r: 0, c: 0, rows: 1, cols: 1 },
            { r: 199, c: 1, rows: 1, cols: 3 },
            { r: 10, c: 10, rows: 2, cols: 2 },
            { r: 11, c: 11, rows: 2, cols: 2 },
            { r: 1.5, c: 0, rows: 2, cols: 2 },
          ],
          frozen: { rows: 0, cols: 0 },
          hiddenRows: [5, 3, 3, 500, -1, 2.5],
          hiddenCols: [],
          rowHeights: { "2": 40, "-1": 10, x: 20, "3": -5, "4": Infinity, "02": 30, "900": 30 },
          colWidths: { "1": 120 },
          visibility: "shown",
        },
      ],
    });
    const s = wb.sheets[0]!;
    expect(s.merges).toEqual([
      { r: 198, c: 0, rows: 2, cols: 2 },
      { r: 10, c: 10, rows: 2, cols: 2 },
    ]);
    expect(s.frozen).toBeUndefined();
    expect(s.hiddenRows).toEqual([3, 5]);
    expect(s.hiddenCols).toBeUndefined();
    expect(s.rowHeights).toEqual({ "2": 40 });
    expect(s.colWidths).toEqual({ "1": 120 });
    expect(s.visibility).toBeUndefined();
    expect(normalizeWorkbook({ sheets: [{ rows: 5, cols: 3, cells: {}, frozen: { rows: 9, cols: 9 } }] }).sheets[0]!.frozen).toEqual({ rows: 4, cols: 2 });
  });

  it("drops style values that fail the reader and styles left empty", () => {
    const wb = normalizeWorkbook({
      sheets: [
        {
          cells: {
            a1: {
              value: "x",
              style: {
                color: "red; background: url(http://x)",
                bg: "#f871714d",
                fontFamily: "Inter",
                borders: { top: "1px solid #333", left: "99px solid red", bottom: "1px solid expression(alert(1))" },
                fill: { kind: "gradient", stops: [{ pos: 2, color: "red" }, { pos: 0.5, color: "url(x)" }, { pos: 0, color: "blue" }] },
              },
            },
            B1: { value: "y", style: { bold: false, color: "javascript:1" } },
            C1: { value: 5 },
          },
        },
      ],
    });
    const cells = wb.sheets[0]!.cells;
    expect(cells.A1!.style).toEqual({
      bg: "#f871714d",
      fontFamily: "Inter",
      borders: { top: "1px solid #333" },
      fill: { kind: "gradient", stops: [{ pos: 0, color: "blue" }] },
    });
    expect(cells.B1).toEqual({ value: "y" });
    expect(cells.C1).toEqual({ value: "5" });
  });

  const arbContent = fc.anything({
    withObjectString: false,
    values: [
      fc.constantFrom(0, 1, 2, 5, 199, 200, -1, 1.5, "x", "hidden", "veryHidden", "#fff", "1px solid red", true, null),
      fc.record({ r: fc.integer({ min: -2, max: 210 }), c: fc.integer({ min: -2, max: 30 }), rows: fc.integer({ min: 0, max: 6 }), cols: fc.integer({ min: 0, max: 6 }) }),
    ],
  });
  const arbSheet = fc.record(
    {
      name: fc.oneof(fc.string(), fc.constant(undefined)),
      rows: fc.oneof(fc.integer({ min: -1, max: 300 }), fc.constant(undefined)),
      cols: fc.oneof(fc.integer({ min: -1, max: 40 }), fc.constant(undefined)),
      cells: fc.dictionary(fc.constantFrom("A1", "b2", "ZZ9", "1A", "C3"), fc.oneof(arbContent, fc.record({ value: fc.string(), formula: fc.string(), style: arbContent, format: arbContent }))),
      merges: fc.array(arbContent),
      frozen: arbContent,
      hiddenRows: fc.array(fc.integer({ min: -3, max: 300 })),
      rowHeights: fc.dictionary(fc.constantFrom("0", "1", "x", "-1", "250"), fc.oneof(fc.double(), fc.integer())),
      visibility: arbContent,
      condRules: fc.array(fc.record({ id: arbContent, range: fc.constantFrom("B", "A1:B3"), op: fc.constantFrom("gt", "eq", "bad"), operand: arbContent, style: arbContent })),
    },
    { requiredKeys: ["cells"] },
  );

  it("normalising twice equals normalising once", () => {
    fc.assert(
      fc.property(fc.oneof(arbContent, fc.record({ sheets: fc.array(fc.oneof(arbSheet, arbContent)), active: arbContent, definedNames: arbContent, functions: arbContent }), arbSheet), (content) => {
        const once = normalizeWorkbook(content);
        expect(normalizeWorkbook(JSON.parse(JSON.stringify(once)))).toEqual(once);
      }),
      { numRuns: 300 },
    );
  });
});

describe("shiftLayout", () => {
  const base = (extra: Partial<Sheet>): Sheet => ({ name: "S", rows: 20, cols: 10, cells: {}, ...extra });

  it("widens a merge when a row goes in inside it and moves it when one goes in before", () => {
    const s = base({ merges: [{ r: 2, c: 0, rows: 3, cols: 2 }] });
    expect(shiftLayout(s, { op: "insert", axis: "row", at: 3 }).merges).toEqual([{ r: 2, c: 0, rows: 4, cols: 2 }]);
    expect(shiftLayout(s, { op: "insert", axis: "row", at: 2 }).merges).toEqual([{ r: 3, c: 0, rows: 3, cols: 2 }]);
    expect(shiftLayout(s, { op: "insert", axis: "row", at: 5 }).merges).toEqual([{ r: 2, c: 0, rows: 3, cols: 2 }]);
  });

  it("drops a 2-row merge when its rows are deleted one by one", () => {
    let s = base({ merges: [{ r: 4, c: 1, rows: 2, cols: 1 }] });
    s = shiftLayout(s, { op: "delete", axis: "row", at: 4 });
    expect(s.merges).toBeUndefined();
    s = base({ merges: [{ r: 4, c: 1, rows: 2, cols: 2 }] });
    s = shiftLayout(s, { op: "delete", axis: "row", at: 5 });
    expect(s.merges).toEqual([{ r: 4, c: 1, rows: 1, cols: 2 }]);
    expect(shiftLayout(s, { op: "delete", axis: "row", at: 4 }).merges).toBeUndefined();
  });

  it("shifts frozen counts, hidden lists and size maps", () => {
    const s = base({ frozen: { rows: 2, cols: 1 }, hiddenRows: [1, 4, 6], rowHeights: { "4": 40, "9": 50 }, hiddenCols: [3], colWidths: { "3": 80 } });
    const del = shiftLayout(s, { op: "delete", axis: "row", at: 1 });
    expect(del.frozen).toEqual({ rows: 1, cols: 1 });
    expect(del.hiddenRows).toEqual([3, 5]);
    expect(del.rowHeights).toEqual({ "3": 40, "8": 50 });
    expect(del.hiddenCols).toEqual([3]);
    expect(del.colWidths).toEqual({ "3": 80 });
    const ins = shiftLayout(s, { op: "insert", axis: "col", at: 0 });
    expect(ins.frozen).toEqual({ rows: 2, cols: 2 });
    expect(ins.hiddenCols).toEqual([4]);
    expect(ins.colWidths).toEqual({ "4": 80 });
    expect(shiftLayout(base({ frozen: { rows: 1, cols: 0 } }), { op: "delete", axis: "row", at: 0 }).frozen).toBeUndefined();
    expect(shiftLayout(base({ frozen: { rows: 2, cols: 0 } }), { op: "insert", axis: "row", at: 2 }).frozen).toEqual({ rows: 2, cols: 0 });
  });

  it("agrees with moving the cells the records describe", () => {
    // Each hidden index and size key names a row; after the edit it must name
    // the row its cell moved to, or be gone when that row was deleted.
    const arbEdit = fc.record({ op: fc.constantFrom("insert" as const, "delete" as const), axis: fc.constant("row" as const), at: fc.integer({ min: 0, max: 12 }), count: fc.integer({ min: 1, max: 3 }) });
    fc.assert(
      fc.property(fc.uniqueArray(fc.integer({ min: 0, max: 15 })), fc.integer({ min: 0, max: 12 }), fc.integer({ min: 1, max: 4 }), arbEdit, (hidden, mr, mspan, edit: StructuralEdit) => {
        const sorted = [...hidden].sort((a, b) => a - b);
        const sizes = Object.fromEntries(sorted.map((i) => [String(i), 20 + i]));
        const s = base({ hiddenRows: sorted, rowHeights: sizes, merges: [{ r: mr, c: 0, rows: mspan, cols: 2 }] });
        const out = shiftLayout(s, edit);
        const moved = sorted.map((i) => [i, shiftIndex(i, edit)] as const).filter(([, j]) => j !== null);
        expect(out.hiddenRows ?? []).toEqual(moved.map(([, j]) => j));
        expect(out.rowHeights ?? {}).toEqual(Object.fromEntries(moved.map(([i, j]) => [String(j), 20 + i])));
        // The merge covers exactly the surviving rows it covered, moved.
        const covered = Array.from({ length: mspan }, (_, k) => shiftIndex(mr + k, edit)).filter((j): j is number => j !== null);
        const inserted = edit.op === "insert" && edit.at > mr && edit.at < mr + mspan ? edit.count! : 0;
        const m = out.merges?.[0];
        if (covered.length + inserted <= 0) expect(m).toBeUndefined();
        else {
          expect(m?.r).toBe(Math.min(...covered));
          expect(m?.rows).toBe(covered.length + inserted);
        }
      }),
      { numRuns: 400 },
    );
  });
});

describe("writeCell", () => {
  const cells = {
    A1: { value: "old", style: { bold: true }, runs: [{ text: "old" }], link: { href: "https://x" } },
    B1: { value: "1", format: { kind: "date" as const, code: "yyyy-mm-dd" } },
  };

  it.each([
    ["A1", "", undefined],
    ["A1", "=1+2", { value: "", formula: "=1+2", style: { bold: true }, link: { href: "https://x" } }],
    ["A1", "new", { value: "new", style: { bold: true }, link: { href: "https://x" } }],
    ["B1", "3/15/2023", { value: "45000", format: { kind: "date", code: "yyyy-mm-dd" } }],
    ["B1", "soon", { value: "soon", format: { kind: "date", code: "yyyy-mm-dd" } }],
    // A date typed into a cell of no format becomes a date in the form it was typed.
    ["C1", "3/15/2023", { value: "45000", format: { kind: "date", code: "m/d/yyyy" } }],
    ["C1", "2026-12-28", { value: "46384", format: { kind: "date", code: "yyyy-mm-dd" } }],
    ["C1", "12/25/2026", { value: "46381", format: { kind: "date", code: "m/d/yyyy" } }],
    ["C1", "15-Mar-23", { value: "45000", format: { kind: "date", code: "d-mmm-yyyy" } }],
    ["C1", "2026-12-28 9:30", { value: String(46384 + 9.5 / 24), format: { kind: "date", code: "yyyy-mm-dd h:mm" } }],
    ["C1", "2026-13-01", { value: "2026-13-01" }],
    ["C1", "12/25", { value: "12/25" }],
    ["C1", "1200", { value: "1200" }],
    ["A1", "2026-12-28", { value: "46384", format: { kind: "date", code: "yyyy-mm-dd" }, style: { bold: true }, link: { href: "https://x" } }],
  ])("%s ← %j", (ref, raw, expected) => {
    expect(writeCell(cells, ref, raw)[ref]).toEqual(expected);
  });

  it.each([
    ["2026-12-28", "2026-12-28", "=C1+7", "2027-01-04"],
    ["12/25/2026", "12/25/2026", "=$C$1 - 1", "12/24/2026"],
    // A count of days between two dates is a number, not a date.
    ["2026-12-28", "2026-12-28", "=C1-B1", "46384"],
    ["2026-12-28", "2026-12-28", "=C1*2", "92768"],
  ])("%s typed shows %s; %s shows %s", (typed, shown, formula, result) => {
    const next = writeCell(writeCell({ B1: { value: "0" } }, "C1", typed), "D1", formula);
    expect(displayCell(next.C1!.value, next.C1)).toBe(shown);
    const out = evaluateSheet({ B1: "0", C1: next.C1!.value, D1: formula });
    expect(displayCell(out.D1!, next.D1)).toBe(result);
  });
});

describe("text projections", () => {
  const wb = normalizeWorkbook({
    sheets: [
      { cells: { B2: { value: "2" }, A1: { value: "Name" }, C1: { value: "" , formula: "=B2*2" }, A3: { value: "", style: { bold: true } } } },
      { cells: { A1: { value: "other" } } },
    ],
  });


  it("renders the manifest of the active sheet", () => {
    expect(renderManifest(buildManifest(wb))).toBe(
      ["# Active spreadsheet", "  dimensions:    200 rows × 26 cols", "  populatedCells: 4", "  dataRange:      A1:C3", '  headers:        ["Name","",""]'].join("\n"),
    );
    expect(renderManifest(buildManifest(normalizeWorkbook({ sheets: [{ rows: 5, cols: 2, cells: {} }] })))).toBe(
      "# Active spreadsheet\n  dimensions:    5 rows × 2 cols\n  populatedCells: 0",
    );
    const noHeader = buildManifest(normalizeWorkbook({ sheets: [{ cells: { B3: { value: "x" } } }] }));
    expect(noHeader).toEqual({ rows: 200, cols: 26, populatedCells: 1, dataRange: "B3:B3" });
  });
});

describe("applyStructuralEdit", () => {
  it("moves cells, rewrites formulas, shifts layout and resizes the grid", () => {
    const sheet: Sheet = {
      name: "S",
      rows: 10,
      cols: 3,
      cells: { A1: { value: "1" }, A3: { value: "3" }, A5: { value: "", formula: "=SUM(A1:A4)" }, B3: { value: "", formula: "=A3" } },
      hiddenRows: [4],
    };
    const del = applyStructuralEdit(sheet, { op: "delete", axis: "row", at: 2 });
    expect(del.cells).toEqual({ A1: { value: "1" }, A4: { value: "", formula: "=SUM(A1:A3)" } });
    expect(del.hiddenRows).toEqual([3]);
    expect(del.rows).toBe(9);
    const ins = applyStructuralEdit(sheet, { op: "insert", axis: "col", at: 0, count: 2 });
    expect(Object.keys(ins.cells).sort()).toEqual(["C1", "C3", "C5", "D3"]);
    expect(ins.cells.D3!.formula).toBe("=C3");
    expect(ins.cols).toBe(5);
    expect(applyStructuralEdit({ ...sheet, cols: 1 }, { op: "delete", axis: "col", at: 0 }).cols).toBe(1);
  });
});
