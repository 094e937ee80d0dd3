import { describe, expect, it } from "vitest";
import { previewOf } from "./model";
import { sheetToXlsxWithLoss } from "../io/xlsxExport";

const text = (s: string) => new TextEncoder().encode(s);

describe("spreadsheet file preview", () => {
  it.each([
    ["a.csv", new Uint8Array(), { kind: "message", text: "Empty file." }],
    ["a.csv", text("\n,,\n"), { kind: "message", text: "Empty spreadsheet." }],
    ["a.csv", new Uint8Array([1, 0, 2]), { kind: "message", text: "Binary content — preview not available." }],
    ["a.tsv", text("a\tb\n1\t2,3\n"), { kind: "grid", header: "2 rows · TSV", rows: [["a", "b"], ["1", "2,3"]], loss: [] }],
  ])("%s %#", async (name, bytes, state) => {
    expect(await previewOf(name, bytes)).toEqual(state);
  });

  it("cuts a long CSV at 500 rows and says so", async () => {
    const out = await previewOf("long.csv", text(Array.from({ length: 600 }, (_, i) => `r${i}`).join("\n")));
    expect(out.kind === "grid" && [out.header, out.rows.length]).toEqual(["600 rows (showing first 500) · CSV", 500]);
  });

  it("shows a workbook's first sheet through its formats and names the others", async () => {
    const { bytes } = await sheetToXlsxWithLoss({
      sheets: [
        { name: "Plan", rows: 50, cols: 12, cells: { B1: { value: "0.5", format: { kind: "percent", decimals: 0 } }, B2: { value: "x" } } },
        { name: "More", rows: 50, cols: 12, cells: {} },
      ],
      active: 0,
    });
    expect(await previewOf("p.xlsx", bytes)).toEqual({ kind: "grid", header: "2 rows · XLSX · Plan (+1 more)", rows: [["50%"], ["x"]], loss: [] });
  });

  it("says why a workbook cannot be previewed", async () => {
    expect(await previewOf("p.xlsx", text("<html>"))).toEqual({
      kind: "message",
      text: "Couldn't preview this spreadsheet: not a workbook: this file is a web page, not a spreadsheet — the download probably returned an error or a login screen instead of the file",
    });
  });
});
