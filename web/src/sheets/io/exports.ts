// A sheet page's export formats: CSV of the active tab, an .xlsx package and
// PDF, with the warning before custom functions are frozen to values.

import { cellsUsingCustomFunctions, listFunctions, normalizeWorkbook, parseRef, type Workbook } from "../../workbook";
import type { CanvasHandle, ExportFormat } from "../../canvas/registry";
import { toast } from "../../core/toast";
import { lossDigest } from "../../doc/import/loss";
import { serialiseCsvCounted } from "./csv";
import { sheetToXlsxWithLoss, XLSX_MIME } from "./xlsxExport";
import { exportSheetPdfBytes } from "./pdf";
import { shownValuesOf } from "./grid";
import { exportRegistry } from "../scripts";

/** The active tab's shown values, rows with any value only, every column up to `cols`. */
export function sheetToCsvRows(wb: Workbook, evaluated?: Record<string, string>): string[][] {
  const sheet = wb.sheets[wb.active] ?? wb.sheets[0];
  if (!sheet) return [];
  const shown = evaluated ?? shownValuesOf(wb, sheet);
  const byRow = new Map<number, Map<number, string>>();
  for (const [ref, cell] of Object.entries(sheet.cells)) {
    const p = parseRef(ref);
    if (!p || p.col >= sheet.cols) continue;
    const text = cell.formula ? (shown[ref] ?? "") : cell.value;
    if (text === "") continue;
    (byRow.get(p.row) ?? byRow.set(p.row, new Map()).get(p.row)!).set(p.col, text);
  }
  return [...byRow.keys()]
    .sort((a, b) => a - b)
    .map((r) => {
      const row = byRow.get(r)!;
      return Array.from({ length: sheet.cols }, (_, c) => row.get(c) ?? "");
    });
}

export function sheetToCsvBlob(wb: Workbook, evaluated?: Record<string, string>): { blob: Blob; guarded: number } {
  const { text, guarded } = serialiseCsvCounted(sheetToCsvRows(wb, evaluated));
  return { blob: new Blob([text], { type: "text/csv;charset=utf-8" }), guarded };
}

export interface ExportWarning {
  cells: string[];
  hasJs: boolean;
  hasLambda: boolean;
}

/** The cells that will export as values because they use custom functions, or null when none do. */
export function sheetExportWarning(wb: Workbook): ExportWarning | null {
  const maps = { definedNames: wb.definedNames, functions: wb.functions };
  const listing = listFunctions(maps);
  const multi = wb.sheets.length > 1;
  const cells = wb.sheets.flatMap((s) => cellsUsingCustomFunctions(s.cells, maps).map((ref) => (multi ? `${s.name}!${ref}` : ref)));
  if (!cells.length) return null;
  return { cells, hasJs: listing.some((f) => f.kind === "js"), hasLambda: listing.some((f) => f.kind !== "js") };
}

export function exportWarningTexts(w: ExportWarning, format: "Excel" | "CSV"): { title: string; detail: string; refs: string } {
  const n = w.cells.length;
  const kind = w.hasJs && w.hasLambda ? "JS custom scripts + LAMBDA definitions" : w.hasJs ? "JS custom scripts" : "LAMBDA/defined functions";
  const shown = w.cells.slice(0, 40).join(", ");
  return {
    title: `${n} ${n === 1 ? "cell" : "cells"} will export as static values`,
    detail: `These cells use ${kind}. ${format} will see their computed values, not the live formula — the exported file is a snapshot, not a live model.`,
    refs: n > 40 ? `${shown} … and ${n - 40} more` : shown,
  };
}

/** Shows the warning with "Back" and "Export anyway"; true when the user goes on. */
export function confirmExportWarning(w: ExportWarning, format: "Excel" | "CSV"): Promise<boolean> {
  const t = exportWarningTexts(w, format);
  return new Promise((resolve) => {
    const back = document.createElement("div");
    back.className = "modal-backdrop sheet-export-warning";
    back.setAttribute("role", "dialog");
    back.setAttribute("aria-modal", "true");
    const box = document.createElement("div");
    box.className = "modal";
    const h = document.createElement("h3");
    h.textContent = t.title;
    const p = document.createElement("p");
    p.textContent = t.detail;
    const refs = document.createElement("p");
    refs.className = "muted";
    refs.textContent = t.refs;
    const row = document.createElement("footer");
    const done = (go: boolean) => {
      back.remove();
      resolve(go);
    };
    for (const [label, go] of [
      ["Back", false],
      ["Export anyway", true],
    ] as const) {
      const b = document.createElement("button");
      b.type = "button";
      b.textContent = label;
      b.dataset.choice = go ? "export" : "back";
      b.onclick = () => done(go);
      row.append(b);
    }
    box.append(h, p, refs, row);
    back.append(box);
    document.body.append(back);
  });
}

const workbookOf = (h: CanvasHandle): Workbook => normalizeWorkbook(h.getJson());
const fileTitle = (title: string) => title.trim() || "Spreadsheet";

function noticeLoss(what: string, loss: Parameters<typeof lossDigest>[0]): void {
  if (loss.length) toast(`${what} — ${lossDigest(loss, 240)}`, 8000);
}

export const sheetExportFormats: ExportFormat[] = [
  {
    id: "csv",
    label: "CSV",
    ext: ".csv",
    before: async (h) => {
      const w = sheetExportWarning(workbookOf(h));
      return w ? confirmExportWarning(w, "CSV") : true;
    },
    handler: async (h, title) => {
      const wb = workbookOf(h);
      await exportRegistry(wb);
      const { blob, guarded } = sheetToCsvBlob(wb);
      if (guarded) toast(`${guarded} field(s) that another program would run as a formula were written with a leading apostrophe.`, 6000);
      return { blob, filename: `${fileTitle(title)}.csv` };
    },
  },
  {
    id: "xlsx",
    label: "Excel (.xlsx)",
    ext: ".xlsx",
    before: async (h) => {
      const w = sheetExportWarning(workbookOf(h));
      return w ? confirmExportWarning(w, "Excel") : true;
    },
    handler: async (h, title) => {
      const { bytes, loss } = await sheetToXlsxWithLoss(workbookOf(h));
      noticeLoss("Exported as Excel", loss);
      return { blob: new Blob([bytes], { type: XLSX_MIME }), filename: `${fileTitle(title)}.xlsx` };
    },
  },
  {
    id: "pdf",
    label: "PDF (.pdf)",
    ext: ".pdf",
    handler: async (h, title) => {
      const { bytes, loss } = await exportSheetPdfBytes(workbookOf(h), fileTitle(title));
      noticeLoss("Exported as PDF", loss);
      return { blob: new Blob([bytes], { type: "application/pdf" }), filename: `${fileTitle(title)}.pdf` };
    },
  },
];

/** Writers for the agent's export tool: a sheet page's content as bytes in a format. */
export async function writeSheetExport(content: unknown, format: string, title = "spreadsheet"): Promise<{ bytes: Uint8Array; mime: string; ext: string } | { error: string }> {
  const wb = normalizeWorkbook(content);
  switch (format) {
    case "xlsx": {
      const { bytes } = await sheetToXlsxWithLoss(wb);
      return { bytes, mime: XLSX_MIME, ext: "xlsx" };
    }
    case "csv": {
      await exportRegistry(wb);
      const { blob } = sheetToCsvBlob(wb);
      return { bytes: new Uint8Array(await blob.arrayBuffer()), mime: "text/csv;charset=utf-8", ext: "csv" };
    }
    case "pdf": {
      const { bytes } = await exportSheetPdfBytes(wb, title);
      return { bytes, mime: "application/pdf", ext: "pdf" };
    }
    default:
      return { error: `format "${format}" is not valid for a spreadsheet — use xlsx, csv, or pdf` };
  }
}

