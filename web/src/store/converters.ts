// Document converters of canvas kinds. A canvas kind that has a converter plugs
// in how one of its pages becomes a file (archive export) and how a file becomes
// a page (archive and folder import). A kind without a converter keeps its
// content unchanged through the workspace file and archive.

import type { Page } from "./schema";

export interface CanvasConverter {
  canvasType: string;
  /** The file extension written into "documents/" (docx, xlsx, pptx, …). */
  ext: string;
  exportPage(page: Page): Promise<Uint8Array>;
  /** Extensions this converter imports (lower case, without the dot). */
  importExts: string[];
  importFile(name: string, bytes: Uint8Array): Promise<Page>;
}

const converters = new Map<string, CanvasConverter>();

export function registerConverter(c: CanvasConverter): void {
  converters.set(c.canvasType, c);
}

export const converterFor = (canvasType: string | undefined): CanvasConverter | undefined => converters.get(canvasType ?? "doc");

export function converterForExt(ext: string): CanvasConverter | undefined {
  const e = ext.toLowerCase();
  return [...converters.values()].find((c) => c.importExts.includes(e));
}

export const IMPORTABLE_EXTS = ["docx", "xlsx", "xlsm", "xls", "pptx", "ppt", "md", "markdown", "txt"];

export function _resetConvertersForTests(): void {
  converters.clear();
}
