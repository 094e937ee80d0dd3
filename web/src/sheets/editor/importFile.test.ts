import { beforeEach, describe, expect, it } from "vitest";
import { setActiveWorkspaceId } from "../../store/workspaceIndex";
import { SheetModel } from "./model";
import { useWorkspaceStore } from "../../store/workspaceStore";
import { importIntoActiveTab } from "./importFile";
import { sheetToXlsxWithLoss } from "../io/xlsxExport";

let n = 0;
const model = () =>
  new SheetModel(`imp-${++n}`, { sheets: [{ name: "Mine", rows: 20, cols: 5, cells: { Z1: { value: "old" } }, merges: [{ r: 0, c: 0, rows: 2, cols: 2 }] }], active: 0 }, () => undefined);
const text = (s: string) => new TextEncoder().encode(s);

beforeEach(() => setActiveWorkspaceId(`W-${Math.random()}`));

describe("the editor's import", () => {
  it("a CSV replaces the tab's cells, clears its layout and grows the grid", async () => {
    const m = model();
    const rows = Array.from({ length: 30 }, (_, i) => `${i},"a,b"`).join("\n");
    expect(await importIntoActiveTab(m, "data.csv", text(rows))).toEqual({ text: 'Imported "data.csv".', ms: 4500 });
    expect(m.sheet.name).toBe("Mine");
    expect(m.sheet.cells.Z1).toBeUndefined();
    expect(m.sheet.cells.B30).toEqual({ value: "a,b" });
    expect(m.sheet.merges ?? []).toEqual([]);
    expect(m.sheet.rows).toBe(50);
  });

  it("a workbook brings its active sheet with layout and says what else did not come", async () => {
    const m = model();
    const { bytes } = await sheetToXlsxWithLoss({
      sheets: [
        { name: "One", rows: 50, cols: 12, cells: { A1: { value: "x", style: { bold: true } } }, merges: [{ r: 0, c: 0, rows: 1, cols: 3 }] },
        { name: "Two", rows: 50, cols: 12, cells: {} },
      ],
      active: 0,
    });
    const out = await importIntoActiveTab(m, "book.xlsx", bytes);
    expect(out).toEqual({ text: 'Imported "book.xlsx" — 1 other sheet(s) not imported', ms: 4500 });
    expect(m.sheet.cells.A1).toEqual({ value: "x", style: { bold: true } });
    expect(m.sheet.merges).toEqual([{ r: 0, c: 0, rows: 1, cols: 3 }]);
    expect(m.sheet.name).toBe("Mine");
  });

  it.each([
    ["Spreadsheet", "Q3 budget"],
    ["Untitled page", "Q3 budget"],
    ["Named by me", "Named by me"],
  ])("a page called %j is called %j after the import", async (title, want) => {
    const m = model();
    useWorkspaceStore.setState((s) => ({ packs: { ...s.packs, [m.pageId]: { id: m.pageId, title, canvasType: "sheet", content: {} } as never } }));
    await importIntoActiveTab(m, "Q3 budget.csv", text("a,b"));
    expect(useWorkspaceStore.getState().packs[m.pageId]?.title).toBe(want);
  });

  it.each([
    ["notes.pdf", text("%PDF"), `Can't import "notes.pdf" — choose a .csv, .tsv, or .xlsx file.`],
    ["big.csv", new Uint8Array(5_000_001), `"big.csv" is too large to import as CSV.`],
    ["fake.xlsx", text("<html>login</html>"), `Can't import "fake.xlsx" — not a workbook: this file is a web page, not a spreadsheet — the download probably returned an error or a login screen instead of the file.`],
    ["old.xls", new Uint8Array([0xd0, 0xcf, 0x11, 0xe0, 0xa1, 0xb1, 0x1a, 0xe1]), `Can't import "old.xls" — not a workbook: the .xls file could not be read — the file is truncated or corrupt.`],
  ])("refuses %s and leaves the tab alone", async (name, bytes, notice) => {
    const m = model();
    expect((await importIntoActiveTab(m, name, bytes)).text).toBe(notice);
    expect(m.sheet.cells.Z1).toEqual({ value: "old" });
  });
});
