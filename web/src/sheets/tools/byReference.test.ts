import { beforeEach, describe, expect, it } from "vitest";
import type { Page } from "../../store/schema";
import { normalizeWorkbook, type Workbook } from "../../workbook";
import { createSheet, deleteRowsByRef, insertRows, setByRefEnv, setCells, clearRangeByRef, formulaErrorSummary } from "./byReference";

let pages: Page[];
const contentOf = (id: string) => normalizeWorkbook(pages.find((p) => p.id === id)!.content);

beforeEach(() => {
  const wb: Workbook = {
    sheets: [
      { name: "Data", rows: 200, cols: 26, cells: { A1: { value: "1" }, A2: { value: "2" }, A3: { value: "3" }, B1: { value: "", formula: "=SUM(A1:A3)" } } },
      { name: "Notes", rows: 50, cols: 26, cells: { A1: { value: "n" } } },
    ],
    active: 0,
  };
  pages = [
    { id: "s1", title: "Budget", canvasType: "sheet", content: wb },
    { id: "d1", title: "Memo", canvasType: "doc", content: { type: "doc", content: [] } },
  ];
  setByRefEnv({
    pages: () => pages,
    currentPageId: () => "d1",
    commit: (id, content) => {
      pages = pages.map((p) => (p.id === id ? { ...p, content } : p));
      return true;
    },
    create: (title, content) => {
      pages = [...pages, { id: "new", title, canvasType: "sheet", content }];
      return "new";
    },
    open: () => {},
    sleep: async () => {},
  });
});
const parse = (s: string) => JSON.parse(s) as Record<string, unknown>;

describe("by-reference sheet tools", () => {
  it("set_cells writes on the named tab, skips empty values and grows the tab", () => {
    const out = parse(setCells({ doc: "Budget", sheet: "Notes", start: "C60", data: [["x", "", null, "=1/0"]] }));
    expect(out).toMatchObject({ ok: true, wrote: '1 row(s) from C60 on tab "Notes"', page: "s1" });
    expect(out.formulas).toBe("1 cell(s) evaluate to errors: Notes!F60 #DIV/0 — fix the formula(s) or the references they point at");
    const notes = contentOf("s1").sheets[1]!;
    expect(notes.cells.C60).toEqual({ value: "x" });
    expect(notes.cells.D60).toBeUndefined();
    expect([notes.rows, notes.cols]).toEqual([62, 26]);
  });

  it.each([
    [{ doc: "Memo", data: [["x"]] }, "(target page is not a spreadsheet)"],
    [{ doc: "Budget", start: "B", data: [["x"]] }, '(start must be A1-notation, e.g. "B2")'],
    [{ doc: "Budget", data: ["x"] }, "(data must be a non-empty 2D array of rows)"],
    [{ doc: "Budget", sheet: "Q9", data: [["x"]] }, '(no tab "Q9")'],
  ])("set_cells refuses %j", (input, text) => {
    expect(setCells(input)).toBe(text);
  });

  it("insert_rows past the end inserts at the end and says so; formulas follow", () => {
    const out = parse(insertRows({ doc: "s1", at: "500", count: 2 }));
    expect(out.inserted).toBe('2 blank row(s) at row 201 on tab "Data"');
    expect(out.note).toBe("row 500 is past the end of this sheet, so the rows were added at row 201 instead");
    parse(insertRows({ doc: "s1", at: "2" }));
    expect(contentOf("s1").sheets[0]!.cells.B1!.formula).toBe("=SUM(A1:A4)");
  });

  it("delete_rows drops the band, moves later rows back and rewrites formulas", () => {
    const out = parse(deleteRowsByRef({ doc: "s1", at: "row 2" }));
    expect(out.deleted).toBe('1 row(s) at row 2 on tab "Data"');
    const data = contentOf("s1").sheets[0]!;
    expect(data.cells.A2).toEqual({ value: "3" });
    expect(data.cells.B1!.formula).toBe("=SUM(A1:A2)");
  });

  it("clear_range clears without shifting", () => {
    expect(parse(clearRangeByRef({ doc: "s1", range: "A1:A2" })).cleared).toBe('2 cell(s) in A1:A2 on tab "Data"');
    expect(contentOf("s1").sheets[0]!.cells.A3).toEqual({ value: "3" });
    expect(clearRangeByRef({ doc: "s1", range: "A:A" })).toBe('(range must be A1 notation, e.g. "B2:D10" or "B2")');
  });

  it("create_sheet makes and names the tabs", async () => {
    expect(await createSheet({ title: "Plan", sheets: [{ name: "Q1", data: [["a", "b"]] }, { data: [[1]] }] })).toBe(
      'Created spreadsheet "Plan" (new) with 2 tab(s): Q1, Sheet2. Export with agent_tools_doc_export_both(format="xlsx").',
    );
    const wb = contentOf("new");
    expect(wb.sheets[0]!.cells.B1).toEqual({ value: "b" });
    expect([wb.sheets[0]!.rows, wb.sheets[0]!.cols]).toEqual([50, 26]);
    expect(await createSheet({ title: "x" })).toBe("(create_sheet: provide `sheets` [{name, data}] or `data` (2D array of rows))");
  });

  it("lists at most three errors and counts the rest", () => {
    const cells = Object.fromEntries(["A1", "A2", "A3", "A4", "A5"].map((r) => [r, { value: "", formula: "=1/0" }]));
    expect(formulaErrorSummary({ sheets: [{ name: "S", rows: 10, cols: 5, cells }], active: 0 })).toBe(
      "5 cell(s) evaluate to errors: S!A1 #DIV/0, S!A2 #DIV/0, S!A3 #DIV/0 and 2 more — fix the formula(s) or the references they point at",
    );
  });
});
