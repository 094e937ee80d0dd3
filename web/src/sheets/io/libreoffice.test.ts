/// <reference types="node" />
// Workbooks LibreOffice wrote: the test writes a flat ODS text by hand,
// LibreOffice Calc saves it as .xlsx, and our reader imports that package.
// What another program puts in a package (its styles, its shared strings, its
// way of writing hidden rows or a comment) is what these cases are about.
import { execFileSync } from "node:child_process";
import { existsSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { displayWithColor } from "../../workbook/display";

const displayCell = (text: string, cell: Parameters<typeof displayWithColor>[1]) => displayWithColor(text, cell).text;
import { importXlsx } from "./xlsxImport";
import type { XlsxImport } from "./cellScan";

const SOFFICE = ["/usr/bin/soffice", "/usr/bin/libreoffice"].find((p) => existsSync(p));
const dir = mkdtempSync(join(tmpdir(), "sheetio-lo-"));
afterAll(() => rmSync(dir, { recursive: true, force: true }));

const NS = [
  'xmlns:office="urn:oasis:names:tc:opendocument:xmlns:office:1.0"',
  'xmlns:style="urn:oasis:names:tc:opendocument:xmlns:style:1.0"',
  'xmlns:text="urn:oasis:names:tc:opendocument:xmlns:text:1.0"',
  'xmlns:table="urn:oasis:names:tc:opendocument:xmlns:table:1.0"',
  'xmlns:fo="urn:oasis:names:tc:opendocument:xmlns:xsl-fo-compatible:1.0"',
  'xmlns:number="urn:oasis:names:tc:opendocument:xmlns:datastyle:1.0"',
  'xmlns:of="urn:oasis:names:tc:opendocument:xmlns:of:1.2"',
  'xmlns:dc="http://purl.org/dc/elements/1.1/"',
].join(" ");

/** A flat ODS text: `tables` is the body of office:spreadsheet after the calculation settings. */
function flatOds(tables: string, nullDate = "1899-12-30"): string {
  return `<?xml version="1.0" encoding="UTF-8"?>
<office:document ${NS} office:version="1.2" office:mimetype="application/vnd.oasis.opendocument.spreadsheet">
 <office:automatic-styles>
  <number:percentage-style style:name="N10"><number:number number:decimal-places="1" number:min-integer-digits="1"/><number:text>%</number:text></number:percentage-style>
  <number:date-style style:name="N20"><number:year number:style="long"/><number:text>-</number:text><number:month number:style="long"/><number:text>-</number:text><number:day number:style="long"/></number:date-style>
  <style:style style:name="pct" style:family="table-cell" style:data-style-name="N10"/>
  <style:style style:name="day" style:family="table-cell" style:data-style-name="N20"/>
  <style:style style:name="boldred" style:family="table-cell"><style:text-properties fo:font-weight="bold" fo:color="#c00000"/></style:style>
  <style:style style:name="fill" style:family="table-cell"><style:table-cell-properties fo:background-color="#ffe699"/></style:style>
  <style:style style:name="T1" style:family="text"><style:text-properties fo:font-weight="bold"/></style:style>
  <style:style style:name="hiddenrow" style:family="table-row"><style:table-row-properties style:row-height="0.45cm"/></style:style>
  <style:style style:name="shown" style:family="table"><style:table-properties table:display="true"/></style:style>
  <style:style style:name="gone" style:family="table"><style:table-properties table:display="false"/></style:style>
 </office:automatic-styles>
 <office:body><office:spreadsheet>
  <table:calculation-settings><table:null-date table:date-value="${nullDate}"/></table:calculation-settings>
  ${tables}
 </office:spreadsheet></office:body>
</office:document>`;
}

const s = (text: string, style = "") => `<table:table-cell${style ? ` table:style-name="${style}"` : ""} office:value-type="string"><text:p>${text}</text:p></table:table-cell>`;
const n = (v: number, style = "", type = "float") => `<table:table-cell${style ? ` table:style-name="${style}"` : ""} office:value-type="${type}" office:value="${v}"><text:p>${v}</text:p></table:table-cell>`;
const row = (...cells: string[]) => `<table:table-row>${cells.join("")}</table:table-row>`;

const SALES = flatOds(`
  <table:content-validations>
   <table:content-validation table:name="val1" table:condition="of:cell-content-is-whole-number() and cell-content()&gt;0" table:allow-empty-cell="true" table:base-cell-address="Sales.B2"/>
  </table:content-validations>
  <table:table table:name="Sales" table:style-name="shown" table:protected="true">
   <table:table-column/><table:table-column/><table:table-column/><table:table-column table:visibility="collapse"/>
   ${row(s("Region", "boldred"), s("Units"), s("Share"), s("Secret"), s("Day"))}
   ${row(s("North", "fill"), `<table:table-cell table:content-validation-name="val1" office:value-type="float" office:value="12"><text:p>12</text:p></table:table-cell>`, n(0.256, "pct", "percentage"), s("x"), `<table:table-cell table:style-name="day" office:value-type="date" office:date-value="2026-03-15"><text:p>2026-03-15</text:p></table:table-cell>`)}
   <table:table-row table:visibility="collapse" table:style-name="hiddenrow">${s("Hidden row")}${n(1)}</table:table-row>
   ${row(s("South"), n(9), `<table:table-cell office:value-type="string"><text:p>plain <text:span text:style-name="T1">bold</text:span></text:p><office:annotation><dc:creator>Ana</dc:creator><text:p>check this</text:p></office:annotation></table:table-cell>`)}
   ${row(s("Total"), `<table:table-cell table:formula="of:=SUM([.B2:.B4])" office:value-type="float" office:value="22"><text:p>22</text:p></table:table-cell>`, `<table:table-cell table:formula="of:=[.B2]*2" office:value-type="float" office:value="24"><text:p>24</text:p></table:table-cell>`)}
   ${row(`<table:table-cell table:number-columns-spanned="3" table:number-rows-spanned="1" office:value-type="string"><text:p>Merged across three</text:p></table:table-cell>`, "<table:covered-table-cell/>", "<table:covered-table-cell/>")}
   ${row(`<table:table-cell office:value-type="boolean" office:boolean-value="true"><text:p>TRUE</text:p></table:table-cell>`)}
  </table:table>
  <table:table table:name="Archive" table:style-name="gone">${row(s("old"))}</table:table>
  <table:database-ranges><table:database-range table:name="__Anonymous_Sheet_DB__0" table:target-range-address="Sales.A1:Sales.C5" table:display-filter-buttons="true"/></table:database-ranges>
`);

const DATES_1904 = flatOds(`<table:table table:name="Old Mac">${row(`<table:table-cell table:style-name="day" office:value-type="date" office:date-value="2026-03-15"><text:p>2026-03-15</text:p></table:table-cell>`)}</table:table>`, "1904-01-01");

function viaCalc(name: string, text: string): Uint8Array {
  const src = join(dir, `${name}.fods`);
  writeFileSync(src, text);
  execFileSync(SOFFICE!, [`-env:UserInstallation=file://${dir}/profile`, "--headless", "--convert-to", "xlsx:Calc MS Excel 2007 XML", "--outdir", dir, src], { stdio: "ignore", timeout: 120_000 });
  return new Uint8Array(readFileSync(join(dir, `${name}.xlsx`)));
}

let sales: XlsxImport;
let old: XlsxImport;
beforeAll(async () => {
  if (!SOFFICE) return;
  sales = await importXlsx(viaCalc("sales", SALES));
  old = await importXlsx(viaCalc("old", DATES_1904));
}, 240_000);

describe.runIf(!!SOFFICE)("workbooks LibreOffice Calc saved as .xlsx", () => {
  const cell = (ref: string) => sales.doc.sheets[0]!.cells[ref];
  const shown = (ref: string) => displayCell(cell(ref)?.value ?? "", cell(ref));

  it("keeps values, number formats, dates and the formulas it can compute", () => {
    expect(sales.doc.sheets.map((t) => [t.name, t.visibility])).toEqual([
      ["Sales", undefined],
      ["Archive", "hidden"],
    ]);
    expect([shown("A1"), shown("B2"), shown("C2"), shown("E2")]).toEqual(["Region", "12", "25.6%", "2026-03-15"]);
    expect(cell("B5")?.formula).toBe("=SUM(B2:B4)");
    expect(cell("C5")?.formula).toBe("=B2*2");
    expect(sales.formulaCells).toBe(2);
    expect(cell("A6")?.value).toBe("Merged across three");
  });

  it("keeps styles, rich text, merges, hidden rows and columns", () => {
    const data = sales.doc.sheets[0]!;
    expect(cell("A1")?.style).toMatchObject({ bold: true, color: "#c00000" });
    expect(cell("A2")?.style).toMatchObject({ bg: "#ffe699" });
    expect(cell("C4")?.runs?.map((r) => [r.text, !!r.style?.bold])).toEqual([
      ["plain ", false],
      ["bold", true],
    ]);
    expect(data.merges).toEqual([{ r: 5, c: 0, rows: 1, cols: 3 }]);
    expect(data.hiddenRows).toEqual([2]);
    expect(data.hiddenCols).toEqual([3]);
  });

  it("names what it did not carry: the comment, the validation, the filter, the protection, the boolean", () => {
    const ids = new Set(sales.loss.map((l) => l.featureId));
    for (const id of ["xlsx.import.comments", "xlsx.import.data-validation", "xlsx.import.cell.boolean", "xlsx.import.layout.autofilter", "xlsx.import.protection"]) expect(ids).toContain(id);
    expect(sales.loss.map((l) => l.detail).join("\n")).toContain("1 auto-filter(s) — every row imports, unfiltered");
  });

  it("reads a 1904 date system as the same calendar day", () => {
    const c = old.doc.sheets[0]!.cells.A1;
    expect(displayCell(c?.value ?? "", c)).toBe("2026-03-15");
  });
});
