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

describe("a window read from the file", async () => {
  // Formulas reaching down and up the sheet, a chain deeper than the engine
  // nests (finished from its deep end), a loop, errors, a cell over the
  // operation budget, a link-only cell a formula reads, and a second sheet
  // with a function the engine lacks (kept as its cached value, which a cell
  // below reads).
  const { xlsxPackage, rows } = await import("./fixtures.test-support");
  const { importXlsx } = await import("./xlsxImport");
  const cellsOf = (r: number): string => {
    const c = [`<c r="A${r}"><v>${r}</v></c>`, `<c r="B${r}"><f>${r < 400 ? `A${r}+B${r + 1}` : `A${r}`}</f><v>0</v></c>`, `<c r="C${r}"><f>B${r}/(A${r}-7)</f><v>0</v></c>`];
    if (r > 1) c.push(`<c r="E${r}" t="str"><f>LEFT(CONCAT(C${r - 1},"|",E${r - 1}),30)</f><v>0</v></c>`);
    if (r === 1) c.push('<c r="D1"><f>D2</f><v>0</v></c>', '<c r="F1"><f>SUM(A1:ZZ1000)</f><v>0</v></c>', '<c r="G1" t="e"><v>#N/A</v></c>');
    if (r === 2) c.push('<c r="D2"><f>D1+1</f><v>0</v></c>', '<c r="G2"><f>G1</f><v>0</v></c>');
    if (r === 3) c.push('<c r="D3"><f>D1*2</f><v>0</v></c>', '<c r="H3" t="str"><f>CONCAT(H5,"!")</f><v>!</v></c>');
    return `<row r="${r}">${c.join("")}</row>`;
  };
  const bytes = await xlsxPackage({
    sheets: [
      {
        name: "Calc",
        rels: '<Relationship Id="rL1" Type="x/hyperlink" Target="https://example.com/" TargetMode="External"/>',
        xml: rows(...Array.from({ length: 400 }, (_, i) => cellsOf(i + 1))) + '<hyperlinks><hyperlink ref="H5" r:id="rL1"/></hyperlinks>',
      },
      { name: "Odd", xml: rows('<row r="1"><c r="A1"><v>5</v></c><c r="B1"><f>NOSUCHFN(A1)</f><v>10</v></c><c r="C1"><f>B1+1</f><v>11</v></c><c r="D1"><f>A1*3</f><v>15</v></c><c r="E1"><f>IFERROR(B1,0)+1</f><v>11</v></c></row>') },
    ],
  });
  const imported = await importXlsx(bytes);

  it("keeps the first sheet's formulas live and the second's unknown function as a value", () => {
    expect(imported.loss.filter((l) => l.featureId === "xlsx.import.cell.formula-unsupported").map((l) => l.detail.split(":")[0])).toEqual(["Odd"]);
    // Only where no formula became a value do the import's own answers stand for the sheet's.
    expect(imported.evaluated?.[0]?.B1).toBe("80200");
    expect(imported.evaluated?.[1]).toBeNull();
  });

  it.each([
    [{ from_row: 1 }, ["| 1 | 1 | 80200 (=A1+B2) | -13366.6666666667 (=B1/(A1-7)) | #CYCLE (=D2) |  | #CYCLE (=SUM(A1:ZZ1000)) | #N/A |  |", "| 3 | 3 | 80197 (=A3+B4) |", "#DIV/0 (=B7/(A7-7))", '| ! (=CONCAT(H5,"!")) |']],
    [{ from_row: 201 }, ["| 201 | 201 | 60100 (=A201+B202) |"]],
    [{ sheet: 2 }, ["| 1 | 5 | 10 | 11 | 15 (=A1*3) | 11 (=IFERROR(B1,0)+1) |"]],
  ])("shows what evaluating the imported sheet afresh shows: %j", async (opts, expected) => {
    const fromFile = await renderWorkbook(bytes, { fileName: "calc.xlsx", ident: "calc.xlsx", ...opts });
    expect(fromFile).toEqual(sheetWindow(imported.doc, imported.loss, { ident: "calc.xlsx", ...opts }));
    if (!fromFile.ok) throw new Error(fromFile.message);
    for (const text of expected) expect(fromFile.body).toContain(text);
  });
});
