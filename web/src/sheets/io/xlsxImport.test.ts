import { describe, expect, it } from "vitest";
import JSZip from "jszip";
import { importXlsx } from "./xlsxImport";
import { parseThemePalette } from "./xlsxStyles";
import { resolveColor } from "./xlsxStyles.test-support";
import { xlsxPackage, rows } from "./fixtures.test-support";
import { NO_WORKBOOK_PART, NOT_A_ZIP, XLSB } from "./container";
import { XLS_UNREADABLE } from "./xlsLegacy";
import { cellMap } from "../../workbook";
import { displayWithColor } from "../../workbook/display";
import { evaluateSheet } from "../../workbook/formula/engine";

const displayCell = (text: string, cell: Parameters<typeof displayWithColor>[1]) => displayWithColor(text, cell).text;

const zipOf = async (files: Record<string, string>) => {
  const z = new JSZip();
  for (const [k, v] of Object.entries(files)) z.file(k, v);
  return z.generateAsync({ type: "uint8array" });
};

describe("importXlsx refusals, in order", () => {
  it.each([
    ["a broken legacy compound file", async () => new Uint8Array([0xd0, 0xcf, 0x11, 0xe0, 0xa1, 0xb1, 0x1a, 0xe1, 0, 0]), XLS_UNREADABLE],
    ["a truncated zip", async () => new Uint8Array([0x50, 0x4b, 3, 4, 1, 2, 3]), NOT_A_ZIP],
    ["a binary workbook", () => zipOf({ "xl/workbook.bin": "x", "xl/workbook.xml": "<workbook/>" }), XLSB],
    ["a .docx renamed .xlsx", () => zipOf({ "word/document.xml": "<w:document/>" }), NO_WORKBOOK_PART],
  ])("%s", async (_n, make, text) => {
    await expect(importXlsx(await make())).rejects.toThrow(text);
  });

  it("refuses a part that declares a DOCTYPE with entities", async () => {
    const bytes = await xlsxPackage({
      sheets: [{ name: "S", xml: rows('<row r="1"><c r="A1" t="inlineStr"><is><t>&lol;</t></is></c></row>') }],
    });
    const z = await JSZip.loadAsync(bytes);
    z.file("xl/worksheets/sheet1.xml", '<?xml version="1.0"?><!DOCTYPE x [<!ENTITY lol "lol">]><worksheet xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main"><sheetData/></worksheet>');
    await expect(importXlsx(await z.generateAsync({ type: "uint8array" }))).rejects.toThrow(/DOCTYPE/);
  });

  it.each([
    ["100,000 nested elements", `<sheetData>${"<x>".repeat(100_000)}${"</x>".repeat(100_000)}</sheetData>`, /elements nest deeper than 256/],
    ["an element with too many attributes", `<sheetData><row ${Array.from({ length: 100 }, (_, i) => `a${i}="1"`).join(" ")}/></sheetData>`, /more or longer attributes/],
    ["an end tag that does not match its element", '<sheetData><row r="1"><c r="A1"><v>1</c></v></row></sheetData>', /could not be read safely \(.+\)/],
    ["an entity that was never declared", '<sheetData><row r="1"><c r="A1"><v>&nbsp;</v></c></row></sheetData>', /could not be read safely \(.+\)/],
    ["an attribute with no value after the grid", '<sheetData/><pageSetup landscape/>', /could not be read safely \(.+\)/],
  ])("refuses a part with %s", async (_n, xml, text) => {
    const bytes = await xlsxPackage({ sheets: [{ name: "S", xml }] });
    await expect(importXlsx(bytes)).rejects.toThrow(text);
  });

  it("refuses a package of more than 20,000 entries", async () => {
    const z = new JSZip();
    z.file("xl/workbook.xml", "<workbook/>");
    for (let i = 0; i < 20_001; i++) z.file(`xl/x/${i}`, "");
    await expect(importXlsx(await z.generateAsync({ type: "uint8array" }))).rejects.toThrow("not a workbook: the package holds 20,002 entries, over the 20,000 a workbook import reads");
  }, 60000);

  it("refuses a worksheet part inflating past 100 MiB whatever size it declares", async () => {
    const z = new JSZip();
    z.file("xl/workbook.xml", '<workbook xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main"><sheets/></workbook>');
    z.file("xl/worksheets/sheet1.xml", new Uint8Array(101 * 1024 * 1024));
    const bytes = await z.generateAsync({ type: "uint8array", compression: "DEFLATE" });
    // The central directory is honest here; the inflater counts bytes produced, not claims.
    const wb = '<workbook xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main" xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships"><sheets><sheet name="Big" sheetId="1" r:id="rId1"/></sheets></workbook>';
    const z2 = await JSZip.loadAsync(bytes);
    z2.file("xl/workbook.xml", wb);
    z2.file("xl/_rels/workbook.xml.rels", '<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships"><Relationship Id="rId1" Type="x/worksheet" Target="worksheets/sheet1.xml"/></Relationships>');
    await expect(importXlsx(await z2.generateAsync({ type: "uint8array", compression: "DEFLATE" }))).rejects.toThrow(
      /^This workbook is too large to import: xl\/worksheets\/sheet1\.xml is 100 MB uncompressed, over the 100 MB limit\. Export the rows you need as CSV/,
    );
  }, 60000);
});

const STYLES = `
<numFmts count="2"><numFmt numFmtId="164" formatCode="[Red]#,##0;[Blue]-#,##0"/><numFmt numFmtId="165" formatCode="yyyy-mm-dd"/></numFmts>
<fonts count="2"><font><sz val="11"/><color theme="1"/><name val="Calibri"/></font><font><b/><sz val="14"/><color rgb="FFFF0000"/><name val="Arial"/></font></fonts>
<fills count="3"><fill><patternFill patternType="none"/></fill><fill><patternFill patternType="gray125"/></fill><fill><patternFill patternType="solid"><fgColor theme="4" tint="0.3999755851924192"/></patternFill></fill></fills>
<borders count="2"><border/><border><left style="medium"><color rgb="FF00FF00"/></left><bottom style="dashed"/></border></borders>
<cellXfs count="6"><xf numFmtId="0" fontId="0" fillId="0" borderId="0"/><xf numFmtId="10" fontId="0" fillId="0" borderId="0" applyNumberFormat="1"/><xf numFmtId="164" fontId="0" fillId="0" borderId="0" applyNumberFormat="1"/><xf numFmtId="0" fontId="1" fillId="2" borderId="1" applyFont="1" applyFill="1" applyBorder="1"><alignment horizontal="center" vertical="center"/></xf><xf numFmtId="165" fontId="0" fillId="0" borderId="0" applyNumberFormat="1"/><xf numFmtId="14" fontId="0" fillId="0" borderId="0" applyNumberFormat="1"/></cellXfs>
<dxfs count="1"><dxf><font><b/><color rgb="FF9C0006"/></font><fill><patternFill><bgColor rgb="FFFFC7CE"/></patternFill></fill></dxf></dxfs>`;

const THEME = `<a:theme xmlns:a="http://schemas.openxmlformats.org/drawingml/2006/main"><a:themeElements><a:clrScheme name="x">
<a:dk1><a:sysClr val="windowText" lastClr="000000"/></a:dk1><a:lt1><a:sysClr val="window" lastClr="FFFFFF"/></a:lt1>
<a:dk2><a:srgbClr val="44546A"/></a:dk2><a:lt2><a:srgbClr val="E7E6E6"/></a:lt2><a:accent1><a:srgbClr val="4472C4"/></a:accent1>
<a:accent2><a:srgbClr val="ED7D31"/></a:accent2><a:accent3><a:srgbClr val="A5A5A5"/></a:accent3><a:accent4><a:srgbClr val="FFC000"/></a:accent4>
<a:accent5><a:srgbClr val="5B9BD5"/></a:accent5><a:accent6><a:srgbClr val="70AD47"/></a:accent6><a:hlink><a:srgbClr val="0563C1"/></a:hlink><a:folHlink><a:srgbClr val="954F72"/></a:folHlink>
</a:clrScheme></a:themeElements></a:theme>`;

describe("importXlsx reads the grid", async () => {
  const bytes = await xlsxPackage({
    sst: ["<si><t>Name</t></si>", '<si><r><t>plain </t></r><r><rPr><b/><color rgb="FF0000FF"/><rFont val="Arial"/></rPr><t>bold</t></r></si>'],
    styles: STYLES,
    activeTab: 2,
    workbookExtra: '<definedNames><definedName name="Rate">Data!$B$1</definedName><definedName name="_xlnm.Print_Area">Data!$A$1:$B$2</definedName></definedNames>',
    extra: { "xl/theme/theme1.xml": THEME, "xl/charts/chart1.xml": "<c/>", "xl/media/image1.png": "x", "xl/tables/table1.xml": "<table/>" },
    sheets: [
      {
        name: "Data",
        rels: '<Relationship Id="rL1" Type="x/hyperlink" Target="https://example.com/a" TargetMode="External"/><Relationship Id="rL2" Type="x/hyperlink" Target="javascript:alert(1)" TargetMode="External"/>',
        xml:
          '<dimension ref="A1:D6"/><sheetViews><sheetView workbookViewId="0"><pane xSplit="1" ySplit="2" topLeftCell="B3" state="frozen"/></sheetView></sheetViews>' +
          '<cols><col min="2" max="2" width="20" customWidth="1"/><col min="4" max="4" width="9" hidden="1"/></cols>' +
          rows(
            '<row r="1"><c r="A1" t="s" s="3"><v>0</v></c><c r="B1" s="1"><v>0.256</v></c><c r="C1" t="s"><v>1</v></c></row>',
            '<row r="2" ht="30" customHeight="1"><c r="A2"><v>1</v></c><c r="B2"><f t="shared" ref="B2:B4" si="0">A2*2</f><v>2</v></c><c r="C2" t="b"><v>1</v></c><c r="D2" t="e"><v>#DIV/0!</v></c></row>',
            '<row r="3" hidden="1"><c r="A3"><v>2</v></c><c r="B3"><f t="shared" si="0"/><v>4</v></c><c r="C3" s="2"><v>-5</v></c></row>',
            '<row r="4"><c r="A4"><v>3</v></c><c r="B4"><f t="shared" si="0"/><v>6</v></c><c r="C4" t="str"><f>Other!A1&amp;"x"</f><v>hix</v></c></row>',
            '<row r="5"><c r="A5" t="inlineStr"><is><t xml:space="preserve"> lead</t></is></c><c r="B5" s="4"><v>45000</v></c><c r="C5" t="s"><v>0</v></c></row>',
            '<row r="6"><c r="A6" t="s"><v>0</v></c></row>',
          ) +
          '<mergeCells count="1"><mergeCell ref="A6:B6"/></mergeCells>' +
          '<conditionalFormatting sqref="C1:C9"><cfRule type="cellIs" dxfId="0" priority="2" operator="lessThan"><formula>0</formula></cfRule><cfRule type="expression" dxfId="0" priority="1"><formula>A1&gt;0</formula></cfRule></conditionalFormatting>' +
          '<hyperlinks><hyperlink ref="C5" r:id="rL1" tooltip=" go "/><hyperlink ref="A6" r:id="rL2"/></hyperlinks>' +
          '<autoFilter ref="A1:C4"/><dataValidations count="1"><dataValidation sqref="A1"/></dataValidations>',
      },
      { name: "Hidden", state: "hidden", xml: rows() },
      { name: "Other", state: "hidden", xml: rows('<row r="1"><c r="A1" t="inlineStr"><is><t>hi</t></is></c></row>') },
    ],
  });
  const { doc, loss, formulaCells, formulasAsValues } = await importXlsx(bytes);
  const data = doc.sheets[0]!;
  const c = (ref: string) => data.cells[ref];
  const details = loss.map((l) => `${l.featureId}: ${l.detail}`);

  it("keeps values, types and shown texts", () => {
    expect(c("A1")?.value).toBe("Name");
    expect(displayCell(c("B1")!.value, c("B1"))).toBe("25.60%");
    expect(c("C2")?.value).toBe("TRUE");
    expect(c("D2")?.value).toBe("#DIV/0!");
    expect(c("A5")?.value).toBe(" lead");
    expect(c("C3")?.format).toEqual({ kind: "code", code: "[Red]#,##0;[Blue]-#,##0" });
    expect(c("B5")?.format).toEqual({ kind: "date", code: "yyyy-mm-dd" });
    expect(displayCell(c("B5")!.value, c("B5"))).toBe("2023-03-15");
  });

  it("expands shared formulas from their master and keeps what the engine cannot compute as values", () => {
    expect([c("B2")?.formula, c("B3")?.formula, c("B4")?.formula]).toEqual(["=A2*2", "=A3*2", "=A4*2"]);
    expect(c("C4")).toMatchObject({ value: "hix" });
    expect(c("C4")?.formula).toBeUndefined();
    expect(formulaCells).toBe(3);
    expect(formulasAsValues).toBe(1);
    expect(details).toContain("xlsx.import.cell.formula-unsupported: Data: 1 formula cell(s) use what this app cannot compute (C4) — their last computed values import as plain values");
  });

  it("reads theme index 1 as the dark text colour, so default text stays uncoloured", () => {
    expect(c("A2")?.style).toBeUndefined();
    expect(resolveColor({ name: "x:color", attrs: { theme: "0" }, children: [] }, parseThemePalette(THEME))).toBe("#ffffff");
    expect(resolveColor({ name: "x:color", attrs: { theme: "1" }, children: [] }, parseThemePalette(THEME))).toBe("#000000");
    expect(resolveColor({ name: "x:color", attrs: { theme: "3", tint: "-0.5" }, children: [] }, parseThemePalette(THEME))).toBe("#222a35");
  });

  it("maps styles, theme tints and rich runs", () => {
    expect(c("A1")?.style).toMatchObject({ bold: true, color: "#ff0000", fontSize: 19, fontFamily: "Arial", align: "center", valign: "middle", bg: "#8faadc" });
    expect(c("A1")?.style?.borders).toEqual({ left: "2px solid #00ff00", bottom: "1px dashed #000000" });
    expect(c("C1")?.runs).toEqual([{ text: "plain " }, { text: "bold", style: { bold: true, color: "#0000ff", fontFamily: "Arial" } }]);
  });

  it("keeps layout: widths, hidden rows and columns, heights, merges, frozen panes", () => {
    expect(data.colWidths).toEqual({ "1": 145 });
    expect(data.hiddenCols).toEqual([3]);
    expect(data.hiddenRows).toEqual([2]);
    expect(data.rowHeights).toEqual({ "1": 40 });
    expect(data.merges).toEqual([{ r: 5, c: 0, rows: 1, cols: 2 }]);
    expect(data.frozen).toEqual({ rows: 2, cols: 1 });
    expect([data.rows, data.cols]).toEqual([50, 12]);
  });

  it("keeps links only in followable schemes", () => {
    expect(c("C5")?.link).toEqual({ href: "https://example.com/a", tip: "go" });
    expect(c("A6")?.link).toBeUndefined();
  });

  it("keeps the rules it can hold and counts the rest", () => {
    expect(data.condRules).toEqual([{ id: "xlsx-cf-1", range: "C1:C9", op: "lt", operand: "0", style: { bold: true, color: "#9c0006", bg: "#ffc7ce" } }]);
  });

  it("opens on the first visible tab when the active one is hidden", () => {
    expect(doc.active).toBe(0);
    expect(doc.sheets.map((s) => s.visibility)).toEqual([undefined, "hidden", "hidden"]);
  });

  it("reports what did not come along", () => {
    const ids = new Set(loss.map((l) => l.featureId));
    for (const id of [
      "xlsx.import.chart",
      "xlsx.import.image",
      "xlsx.import.table-listobject",
      "xlsx.import.workbook.defined-names",
      "xlsx.import.cell.boolean",
      "xlsx.import.cell.error",
      "xlsx.import.hyperlink.cell",
      "xlsx.import.style.conditional-formatting",
      "xlsx.import.data-validation",
    ])
      expect(ids).toContain(id);
    expect(details).toContain("xlsx.import.workbook.defined-names: 1 defined name(s) (Rate) — formulas referring to them will not resolve");
    expect(details).toContain('xlsx.import.cell.boolean: Data: 1 boolean cell(s) import as the text "TRUE"/"FALSE"');
  });
});

describe("the scan bound", () => {
  it("does not read row 30,000 and names the used range in the loss", async () => {
    const bytes = await xlsxPackage({
      sheets: [{ name: "Big", xml: '<dimension ref="A1:B30000"/>' + rows('<row r="1"><c r="A1"><v>1</v></c></row>', '<row r="30000"><c r="B30000"><v>2</v></c></row>') }],
    });
    const { doc, loss } = await importXlsx(bytes);
    expect(doc.sheets[0]!.cells.B30000).toBeUndefined();
    expect(loss).toContainEqual({
      featureId: "xlsx.import.robustness.oversized-range",
      action: "dropped",
      detail: "Big: used range A1:B30000 exceeds the 10000×512 scan bound — cells past it were not read",
    });
  });

  it("gives a workbook without sheets one empty Sheet1", async () => {
    const { doc } = await importXlsx(await xlsxPackage({ sheets: [] }));
    expect(doc).toEqual({ sheets: [{ name: "Sheet1", rows: 50, cols: 12, cells: {} }], active: 0 });
  });
});

describe("a workbook written without cached values, as openpyxl and pandas write them", async () => {
  const { execFileSync } = await import("node:child_process");
  const { mkdtempSync, readFileSync, rmSync } = await import("node:fs");
  const { join } = await import("node:path");
  const { tmpdir } = await import("node:os");
  const dir = mkdtempSync(join(tmpdir(), "halm-xlsx-nocache-"));
  const file = join(dir, "budget.xlsx");
  execFileSync("/usr/bin/python3", [
    "-c",
    `import sys, openpyxl
wb = openpyxl.Workbook(); ws = wb.active; ws.title = "Budget"
ws["B2"] = 1200; ws["B3"] = 400
for ref, f, fmt in [("B4", "=SUM(B2:B3)", '"$"#,##0.00'), ("C2", "=B2/B4", "0.0%"), ("C3", "=B3/B4", "0.00%"), ("D2", "=B2*2", "#,##0"), ("E2", "=DATE(2026,12,28)", "yyyy-mm-dd"), ("F2", "=B2", "General")]:
    ws[ref] = f; ws[ref].number_format = fmt
wb.create_sheet("Notes")["A1"] = "second tab"
wb.save(sys.argv[1])`,
    file,
  ]);
  const { doc } = await importXlsx(new Uint8Array(readFileSync(file)));
  rmSync(dir, { recursive: true, force: true });
  const shown = evaluateSheet(cellMap(doc.sheets[0]!));
  const cells = doc.sheets[0]!.cells;

  it.each([
    ["B4", "$1,600.00"],
    ["C2", "75.0%"],
    ["C3", "25.00%"],
    ["D2", "2,400"],
    ["E2", "2026-12-28"],
    ["F2", "1200"],
  ])("%s keeps its format and shows %s", (ref, want) => {
    expect(cells[ref]?.formula).toBeDefined();
    expect(displayCell(shown[ref] ?? "", cells[ref])).toBe(want);
  });

  it("brings every tab under its own name", () => {
    expect(doc.sheets.map((s) => s.name)).toEqual(["Budget", "Notes"]);
  });
});
