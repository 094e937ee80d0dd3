// Document converters of canvas kinds. A canvas kind that has a converter plugs
// in how one of its pages becomes a file (archive export) and how a file becomes
// a page (archive and folder import). A kind without a converter keeps its
// content unchanged through the workspace file and archive.

import type { Page } from "./schema";
import { testSeams } from "../core/testSeams";

/** An import with what it could not carry, for doors that report it (the agent's import tool). */
export interface ConverterImport {
  title: string;
  content: unknown;
  loss: { featureId: string; action: "dropped" | "degraded"; detail: string }[];
  /** Facts the door adds to its answer as they are. */
  facts?: Record<string, unknown>;
  /** The receipt sentence for the landed page's title. */
  receipt?: (title: string) => string;
  /** A document's running header and footer, and its page setup, when the file had them. */
  chrome?: unknown;
  pageSetup?: unknown;
}

export interface CanvasConverter {
  canvasType: string;
  /** The file extension written into "documents/" (docx, xlsx, pptx, …). */
  ext: string;
  exportPage(page: Page): Promise<Uint8Array>;
  /** Extensions this converter imports (lower case, without the dot). */
  importExts: string[];
  importFile(name: string, bytes: Uint8Array): Promise<Page>;
  importDetailed?(name: string, bytes: Uint8Array): Promise<ConverterImport>;
  /**
   * The page in one of the kind's export formats, for the agent's export tool
   * (`format` absent: the kind's default); `name` is the file name when the
   * kind chooses it, `notes` what the format could not carry.
   */
  exportAs?(page: Page, format: string | undefined): Promise<{ bytes: Uint8Array; ext: string; name?: string; notes?: string[] } | { error: string }>;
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

function _resetConvertersForTests(): void {
  converters.clear();
}

// What tests may reset or replace here; they take it from ./converters.test-support.
declare global {
  interface HalmTestSeams {
    "store/converters": { _resetConvertersForTests: typeof _resetConvertersForTests };
  }
}
testSeams("store/converters", { _resetConvertersForTests });
