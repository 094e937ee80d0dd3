// Spreadsheets as files: a sheet page leaves an archive as an .xlsx package,
// and an .xlsx, .xlsm or delimited file becomes a sheet page. The readers and
// writers load on first use, outside the start-up bundle.

import type { CanvasConverter, ConverterImport } from "../store/converters";
import type { Page } from "../store/schema";

async function detailed(name: string, bytes: Uint8Array): Promise<ConverterImport> {
  const { importSheetFile, sheetImportReceipt } = await import("./io/importFile");
  const r = await importSheetFile(name, bytes);
  return {
    title: r.title,
    content: r.workbook,
    loss: r.loss,
    facts: { sheets: r.workbook.sheets.map((s) => s.name), formula_cells: r.formulaCells, via: "xlsx-import" },
    receipt: (title: string) => sheetImportReceipt(title, r),
  };
}

export const sheetConverter: CanvasConverter = {
  canvasType: "sheet",
  ext: "xlsx",
  importExts: ["xlsx", "xlsm", "xls"],
  async exportPage(page: Page): Promise<Uint8Array> {
    const [{ sheetToXlsxWithLoss }, { normalizeWorkbook }] = await Promise.all([import("./io/xlsxExport"), import("../workbook")]);
    return (await sheetToXlsxWithLoss(normalizeWorkbook(page.content))).bytes;
  },
  async importFile(name: string, bytes: Uint8Array): Promise<Page> {
    const r = await detailed(name, bytes);
    return { id: "", title: r.title, canvasType: "sheet", content: r.content };
  },
  importDetailed: detailed,
  async exportAs(page: Page, format: string | undefined) {
    const { writeSheetExport } = await import("./io/exports");
    const out = await writeSheetExport(page.content, (format ?? "xlsx").trim().toLowerCase() || "xlsx", page.title.trim() || "spreadsheet");
    return "error" in out ? out : { bytes: out.bytes, ext: out.ext };
  },
};
