import { describe, expect, it } from "vitest";
import { renderWorkbook, sheetWindow, usedRange } from "./window";
import type { Sheet, Workbook } from "../../workbook";

const sheet = (name: string, cells: Sheet["cells"], extra: Partial<Sheet> = {}): Sheet => ({ name, rows: 50, cols: 12, cells, ...extra });
const wb = (...sheets: Sheet[]): Workbook => ({ sheets, active: 0 });

describe("windowed reading", () => {
  const book = wb(
    sheet("Data", { A1: { value: "a|b" }, B1: { value: "0.5", format: { kind: "percent", decimals: 0 } }, A2: { value: "x\ny" }, B3: { value: "", formula: "=B1*2" } }),
    sheet("More", { A1: { value: "<m>" }, C2: { value: "z" } }, { merges: [{ r: 0, c: 0, rows: 1, cols: 2 }] }),
  );

  it("shows a sheet as a Markdown table with formats, formulas and escapes", () => {
    const r = sheetWindow(book, [], { ident: "book.xlsx" });
    expect(r).toMatchObject({ ok: true });
    if (!r.ok) return;
    expect(r.body).toBe(["| | A | B |", "| --- | --- | --- |", "| 1 | a\\|b | 50% |", "| 2 | x y |  |", "| 3 |  | 1 (=B1*2) |"].join("\n"));
    expect(r.receipt).toEqual({
      shape: "xlsx",
      window: 'sheet 1 of 2 "Data" · rows 1–3 of 3 · cols A–B',
      total: '3 rows × 2 cols · 1 formula cell(s) on this sheet · sheets: 1: "Data", 2: "More"',
      next: 'sheet=2 ("More")',
      notes: ["via native xlsx importer; cells carry A1 addresses; a formula cell shows value (=formula)"],
    });
  });

  it("uses HTML when merges overlap the window, escaping text", () => {
    const r = sheetWindow(book, [{ featureId: "xlsx.import.chart", action: "dropped", detail: "d" }], { ident: "b", sheet: 2 });
    if (!r.ok) throw new Error(r.message);
    expect(r.body).toBe('<table>\n<tr><th></th><th>A</th><th>B</th><th>C</th></tr>\n<tr><th>1</th><td colspan="2">&lt;m&gt;</td><td></td></tr>\n<tr><th>2</th><td></td><td></td><td>z</td></tr>\n</table>');
    expect(r.receipt.notes).toContain("merged cells — rendered as an HTML table so spans survive");
    expect(r.receipt.notes).toContain("not carried (1): xlsx.import.chart");
    expect(r.receipt.next).toBeUndefined();
  });

  it.each([
    [{ sheet: 3 }, 'b has 2 sheet(s) (1: "Data", 2: "More"); sheet 3 does not exist. Pass sheet as the sheet number.'],
    [{ from_row: 9 }, 'sheet "Data" of b has 3 rows; from_row 9 is past the end.'],
  ])("refuses a window outside the workbook: %j", (opts, message) => {
    expect(sheetWindow(book, [], { ident: "b", ...opts })).toEqual({ ok: false, code: "bad-window", message });
  });

  it("pages by rows within the budget and says where to go next", () => {
    const cells: Sheet["cells"] = {};
    for (let r = 1; r <= 450; r++) cells[`A${r}`] = { value: `row ${r}` };
    const big = wb(sheet("Big", cells));
    const first = sheetWindow(big, [], { ident: "b" });
    if (!first.ok) throw new Error();
    expect(first.receipt.window).toBe('sheet 1 of 1 "Big" · rows 1–200 of 450 · cols A–A');
    expect(first.receipt.next).toBe("from_row=201");
    const tight = sheetWindow(big, [], { ident: "b", budget: 200 });
    if (!tight.ok) throw new Error();
    expect(tight.body.length).toBeLessThanOrEqual(200);
    expect(tight.receipt.next).toMatch(/^from_row=\d+$/);
  });

  it("counts merges in the used range", () => {
    expect(usedRange(sheet("M", {}, { merges: [{ r: 2, c: 1, rows: 2, cols: 3 }] }))).toEqual({ rows: 4, cols: 4 });
  });

  it("answers parse-failed for bytes that are not a workbook", async () => {
    expect(await renderWorkbook(new TextEncoder().encode("<html>"), { fileName: "x.xlsx", ident: "x.xlsx" })).toEqual({
      ok: false,
      code: "parse-failed",
      message: "x.xlsx could not be parsed as a workbook — not a workbook: this file is a web page, not a spreadsheet — the download probably returned an error or a login screen instead of the file",
    });
  });
});
