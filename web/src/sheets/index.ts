// What the rest of the page may use of sheets. The editor itself is loaded on
// demand through `sheetCanvas`.

import type { CanvasHandle, CanvasKind } from "../canvas/registry";
import { buildManifest, emptyWorkbook, normalizeWorkbook, renderManifest } from "../workbook";

/** The active tab's shown values as CSV (quotes doubled, fields with separators quoted). */
function csvOf(handle: CanvasHandle): string {
  return handle
    .getText()
    .split("\n")
    .map((line) =>
      line
        .split("\t")
        .map((v) => (/[",\n\r]/.test(v) ? `"${v.replace(/"/g, '""')}"` : v))
        .join(","),
    )
    .join("\n");
}

const notYet = (what: string) => async (): Promise<never> => {
  throw new Error(`${what} export is not part of this build yet — export as CSV instead.`);
};

export const sheetCanvas: CanvasKind = {
  type: "sheet",
  label: "Spreadsheet",
  contentType: "sheet-json",
  defaultExportExt: ".csv",
  previewExtensions: ["csv", "tsv", "xlsx", "xls"],
  createDefaultContent: emptyWorkbook,
  exportFormats: [
    { id: "csv", label: "CSV", ext: ".csv", handler: async (h, title) => ({ blob: new Blob([csvOf(h)], { type: "text/csv" }), filename: `${title || "Spreadsheet"}.csv` }) },
    { id: "xlsx", label: "Excel workbook", ext: ".xlsx", handler: notYet("Excel") },
    { id: "pdf", label: "PDF", ext: ".pdf", handler: notYet("PDF") },
  ],
  manifest: {
    build: (handle, page) => renderManifest(buildManifest(normalizeWorkbook(handle ? handle.getJson() : page.content))),
    render: (m) => m,
  },
  load: () => import("./editor/SheetCanvas"),
};
