import { describe, expect, it } from "vitest";
import type { Workbook } from "../../workbook";
import { sheetToXlsxWithLoss } from "../io/xlsxExport";
import { EMPTY_SPREADSHEET, openPreview, previewSpreadsheet } from "./server";

const enc = (s: string) => new TextEncoder().encode(s);
const b64 = (bytes: Uint8Array) => btoa(String.fromCharCode(...bytes));

describe("the file-preview view server", () => {
  it("renders a CSV file's rows padded to their widest cell, leaving out empty rows", async () => {
    const md = await previewSpreadsheet("costs.csv", enc("item,cost\nDesk   lamp,12\n,\nA very long name that goes on past forty characters,3\n"));
    expect(md).toBe(["# costs.csv", "```", "item                                      cost", "Desk lamp                                 12", "A very long name that goes on past forty  3", "```"].join("\n"));
  });

  it("says what it left out past the first 200 rows, and what an empty file holds", async () => {
    const rows = Array.from({ length: 205 }, (_, i) => `r${i + 1}`).join("\n");
    const md = await previewSpreadsheet("long.tsv", enc(rows));
    expect(md.split("\n").slice(-2)).toEqual(["```", "_…5 more rows_"]);
    expect(await previewSpreadsheet("blank.csv", enc(",\n,\n"))).toBe(`# blank.csv\n\n${EMPTY_SPREADSHEET}`);
  });

  it("renders each workbook tab that holds values under its name, through the tool's Base64 form", async () => {
    const wb: Workbook = {
      sheets: [
        { name: "Budget", rows: 10, cols: 4, cells: { A1: { value: "Item" }, B1: { value: "Cost" }, A2: { value: "Desk" }, B2: { value: "120" }, B3: { value: "", formula: "=B2*2" } } },
        { name: "Empty", rows: 10, cols: 4, cells: {} },
      ],
      active: 0,
    };
    const bytes = new Uint8Array(await (await sheetToXlsxWithLoss(wb)).blob.arrayBuffer());
    const out = await openPreview({ name: "budget.xlsx", bytes: b64(bytes) });
    expect(out.markdown).toBe(["# budget.xlsx", "## Budget", "```", "Item  Cost", "Desk  120", "      240", "```"].join("\n"));
    await expect(openPreview({ name: "notes.txt", bytes: b64(enc("hi")) })).rejects.toThrow(/not a spreadsheet/);
  });
});
