// What the rest of the page may use of sheets. The editor itself is loaded on
// demand through `sheetCanvas`.

import { createElement, lazy, Suspense } from "react";
import type { CanvasKind, ExportFormat } from "../canvas/registry";
import type { DataServer } from "../morphview";
export { sheetConverter } from "./converter";
export { installSheetioTestHooks } from "./testHooks";
export { sheetRouterActions } from "./routerActions";
/** The sheet tools, loaded outside the start-up bundle. */
export const loadSheetTools = () => import("./tools");
/** The workbook window reader of the attachment and file readers, loaded on first use. */
export const loadSheetWindow = () => import("./io/window");
import { acceptSheetAnswer, handleSheetTool, SHEET_SYSTEM_PROMPT, SHEET_TOOLS } from "./assistant";
import { toast } from "../core/toast";
import { buildManifest, emptyWorkbook, listFunctions, normalizeWorkbook, renderListingForPrompt, renderManifest } from "../workbook";

// The writers load on first use, so the page's first load carries none of them.
const lazyFormat = (id: string, label: string, ext: string, description?: string): ExportFormat => {
  const real = async () => (await import("./io/exports")).sheetExportFormats.find((f) => f.id === id)!;
  return {
    id,
    label,
    ext,
    ...(description ? { description } : {}),
    before: async (h) => {
      const f = await real();
      return f.before ? f.before(h) : true;
    },
    handler: async (h, title) => (await real()).handler!(h, title),
  };
};

// The preview's reader loads with it, on first use.
const LazyPreview = lazy(() => import("./preview/SheetFilePreview").then((m) => ({ default: m.SheetFilePreview })));

export const sheetCanvas: CanvasKind = {
  type: "sheet",
  label: "Spreadsheet",
  contentType: "sheet-json",
  defaultExportExt: ".csv",
  previewExtensions: ["csv", "tsv", "xlsx", "xlsm", "xls"],
  preview: (props: { name: string; bytes: Uint8Array }) => createElement(Suspense, { fallback: createElement("div", { className: "sheet-preview muted" }, "Reading spreadsheet…") }, createElement(LazyPreview, props)),
  createDefaultContent: emptyWorkbook,
  tools: SHEET_TOOLS,
  aiSystemPrompt: SHEET_SYSTEM_PROMPT,
  handleTool: (toolId, handle) => handleSheetTool(toolId, handle),
  accept: (handle, answer) => {
    const notice = acceptSheetAnswer(handle, answer);
    if (notice) toast(notice, 5000);
  },
  exportFormats: [
    lazyFormat("csv", "CSV", ".csv", "Comma-separated values — works in Excel + Sheets"),
    lazyFormat("xlsx", "Excel (.xlsx)", ".xlsx", "Microsoft Excel format"),
    lazyFormat("pdf", "PDF (.pdf)", ".pdf"),
  ],
  manifest: {
    // The workbook's own functions are named for the model, so a formula it writes may call them.
    build: (handle, page) => {
      const wb = normalizeWorkbook(handle ? handle.getJson() : page.content);
      const custom = renderListingForPrompt(listFunctions({ definedNames: wb.definedNames, functions: wb.functions }));
      return [renderManifest(buildManifest(wb)), custom].filter(Boolean).join("\n");
    },
    render: (m) => m,
  },
  load: () => import("./editor/SheetCanvas"),
};
/** One window of a workbook file's bytes, by the sheet import's renderer (loaded on first use). */
/** The file-preview view server; its renderer loads on first use. */
export const sheetPreviewServer: DataServer = {
  id: "preview",
  label: "File preview",
  tools: [
    {
      id: "open",
      description: "Renders a spreadsheet file (xlsx, xls, csv, tsv) given as Base64 bytes and its file name as Markdown.",
      defaultRender: "markdown",
      argsSchema: { type: "object", properties: { name: { type: "string" }, bytes: { type: "string", description: "The file's bytes in Base64" } }, required: ["name", "bytes"] },
      run: async (args) => (await import("./preview/server")).openPreview(args),
    },
  ],
};

export const renderWorkbookWindow = async (...a: Parameters<typeof import("./io/window").renderWorkbook>) => (await import("./io/window")).renderWorkbook(...a);
