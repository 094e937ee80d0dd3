// The document importer: chooses a reader for a file, runs the parsers of
// untrusted formats inside the Airlock, and answers document content that
// passed the format's mark repair and value checks.

import { pandocImportBytes, pandocStatus, type ToolStatus } from "../../commands/projects";
import { localFsReadFile, localFsStat } from "../../commands/files";
import { errorText } from "../../core/shell";
import { repairMarks, schemaError } from "../schema";
import { textOf, type DocChrome, type DocJson, type PageSetup } from "../format";
import type { LossEntry } from "../export/book";
import { tiptapDocToMarkdown } from "../export/markdown";
import { importThrough } from "../../airlock";
import { markdownToDoc, splitFrontMatter } from "./markdown";
import { installDocumentEngines } from "./engines";

export const MAX_IMPORT_BYTES = 52428800;
export const PANDOC_CACHE_MS = 30000;
export const NATIVE_EXTS = ["pdf", "docx", "md", "markdown", "txt"];
export const PANDOC_ONLY_EXTS = ["odt", "rtf", "html", "htm", "epub", "tex", "rst", "org"];
const TEXT_EXTS = new Set(["md", "markdown", "txt"]);

export type ImportCode = "TOO_LARGE" | "READ_FAILED" | "PARSE_FAILED" | "EMPTY_RESULT" | "PANDOC_FAILED" | "FORMAT_UNSUPPORTED";

export class ImportError extends Error {
  override name = "ImportError";
  constructor(
    readonly code: ImportCode,
    message: string,
  ) {
    super(message);
  }
}

export interface ImportResult {
  content: DocJson;
  title: string;
  via: "native-docx" | "native-markdown" | "pandoc";
  warnings: string[];
  loss?: LossEntry[];
  chrome?: DocChrome;
  pageSetup?: PageSetup;
  rawMarkdown?: string;
}

/** The text after the last "." of the last path segment, lower-cased; "" when the dot comes first. */
export function extensionOf(name: string): string {
  const seg = name.split(/[\\/]/).pop() ?? "";
  const dot = seg.lastIndexOf(".");
  return dot > 0 ? seg.slice(dot + 1).toLowerCase() : "";
}

export function baseNameOf(name: string): string {
  const seg = name.split(/[\\/]/).pop() ?? "";
  const dot = seg.lastIndexOf(".");
  return (dot > 0 ? seg.slice(0, dot) : seg) || "Imported document";
}

export const isSheetImportPath = (path: string) => ["xlsx", "xlsm", "xls"].includes(extensionOf(path));

/** A document has content when a top-level block is not a paragraph, or is one with content. */
export const hasContent = (doc: DocJson | undefined): boolean =>
  !!doc?.content?.some((b) => b.type !== "paragraph" || (b.content?.length ?? 0) > 0);

/** The first non-blank heading (120 characters), else the base name. */
export function fallbackTitle(doc: DocJson, name: string): string {
  let found = "";
  const walk = (n: DocJson) => {
    if (found) return;
    if (n.type === "heading") {
      const text = textOf(n).trim();
      if (text) found = Array.from(text).slice(0, 120).join("");
      return;
    }
    (n.content ?? []).forEach(walk);
  };
  walk(doc);
  return found || baseNameOf(name);
}

/** Base64 built in slices so a large file never becomes one giant argument list. */
export function toBase64(bytes: Uint8Array): string {
  let bin = "";
  for (let i = 0; i < bytes.length; i += 32768) bin += String.fromCharCode(...bytes.subarray(i, i + 32768));
  return btoa(bin);
}

const IMAGE_SRC = /^(data:image\/[a-z0-9.+-]+;base64,|https?:\/\/)/i;

/** Mark repair and value checks for content from outside; pictures that are not data or web addresses are dropped. */
export function cleanImported(doc: DocJson): DocJson {
  const dropBadImages = (n: DocJson): DocJson | null => {
    if (n.type === "image" && !IMAGE_SRC.test(String(n.attrs?.src ?? ""))) return null;
    if (!n.content) return n;
    const content = n.content.map(dropBadImages).filter((c): c is DocJson => c !== null);
    // A block left empty by a dropped picture keeps the shape the schema wants.
    if (!content.length && n.type !== "paragraph" && n.type !== "heading" && n.type !== "doc") return { ...n, content: [{ type: "paragraph" }] };
    return { ...n, content };
  };
  const out = repairMarks(dropBadImages(doc) ?? { type: "doc", content: [] }).doc;
  if (!out.content?.length) out.content = [{ type: "paragraph" }];
  const err = schemaError(out);
  if (err) throw new ImportError("PARSE_FAILED", `The imported content is not a valid document: ${err}`);
  return out;
}

// ---- pandoc

let pandocCache: { at: number; status: ToolStatus } | null = null;

export interface ImporterDeps {
  now(): number;
  pandocStatus(): Promise<ToolStatus>;
  pandocImportBytes(b64: string, ext: string, fromFormat?: string): Promise<string>;
  importThrough(module: string, bytes: Uint8Array, options: Record<string, unknown>): Promise<{ model: unknown; loss: LossEntry[]; warnings: string[] }>;
  stat(uri: string): Promise<{ size: number }>;
  readBase64(uri: string): Promise<string>;
  scopeRoots(): string[];
}

let scopeRootsSource: () => string[] = () => [];
/** The granted folders imports may read from (the file tools' scope). */
export function setImportScopeRoots(f: () => string[]): void {
  scopeRootsSource = f;
}

export const defaultDeps: ImporterDeps = {
  now: () => Date.now(),
  pandocStatus,
  pandocImportBytes,
  importThrough: (m, b, o) => {
    installDocumentEngines();
    return importThrough(m, b, o) as never;
  },
  stat: (uri) => localFsStat({ scopeRoots: scopeRootsSource() }, uri),
  readBase64: (uri) => localFsReadFile({ scopeRoots: scopeRootsSource() }, uri, "base64"),
  scopeRoots: () => scopeRootsSource(),
};

export async function pandocAvailable(deps: ImporterDeps = defaultDeps, force = false): Promise<ToolStatus> {
  const now = deps.now();
  if (!force && pandocCache && now - pandocCache.at < PANDOC_CACHE_MS) return pandocCache.status;
  let status: ToolStatus;
  try {
    const s = await deps.pandocStatus();
    status = { available: !!s?.available, version: s?.version ?? null };
  } catch {
    status = { available: false, version: null };
  }
  pandocCache = { at: now, status };
  return status;
}

export function _resetPandocCacheForTests(): void {
  pandocCache = null;
}

export async function importableExtensions(deps: ImporterDeps = defaultDeps): Promise<{ exts: string[]; pandoc: boolean }> {
  const { available } = await pandocAvailable(deps);
  return { exts: available ? [...NATIVE_EXTS, ...PANDOC_ONLY_EXTS] : [...NATIVE_EXTS], pandoc: available };
}

// ---- paths

function decodeUtf8(bytes: Uint8Array): string {
  return new TextDecoder("utf-8").decode(bytes);
}

function markdownPath(bytes: Uint8Array, name: string): ImportResult {
  const { content, title, warnings } = markdownToDoc(decodeUtf8(bytes));
  if (!hasContent(content)) throw new ImportError("EMPTY_RESULT", "This file is empty.");
  const clean = cleanImported(content);
  return { content: clean, title: title ?? fallbackTitle(clean, name), via: "native-markdown", warnings };
}

async function pandocPath(bytes: Uint8Array, name: string, ext: string, deps: ImporterDeps): Promise<ImportResult> {
  const from = ext === "html" || ext === "htm" ? "html" : ext === "txt" ? "markdown" : undefined;
  let md: string;
  try {
    md = await deps.pandocImportBytes(toBase64(bytes), ext, from);
  } catch (e) {
    throw new ImportError("PANDOC_FAILED", `Pandoc could not convert this file: ${errorText(e)}`);
  }
  const warnings: string[] = [];
  // Pandoc writes pictures it extracted as paths on its own disk, which mean nothing here.
  const relative = /!\[[^\]]*\]\((?!data:|https?:)[^)]*\)/gi;
  if (relative.test(md)) {
    md = md.replace(relative, "");
    warnings.push("Pictures stored inside the file were left out: the converter wrote them as files this document cannot reach.");
  }
  const converted = markdownToDoc(md);
  if (!hasContent(converted.content)) throw new ImportError("EMPTY_RESULT", "Pandoc produced no readable content from this file.");
  let ownTitle: string | undefined;
  if (TEXT_EXTS.has(ext)) {
    const fm = splitFrontMatter(decodeUtf8(bytes));
    if (fm) {
      ownTitle = fm.title;
      if (fm.dropped.length) warnings.unshift(`Front matter: kept the title, dropped ${fm.dropped.length} other ${fm.dropped.length === 1 ? "key" : "keys"} (${fm.dropped.join(", ")}).`);
    }
  }
  const clean = cleanImported(converted.content);
  return {
    content: clean,
    title: ownTitle ?? converted.title ?? fallbackTitle(clean, name),
    via: "pandoc",
    warnings: [...warnings, ...converted.warnings],
    rawMarkdown: md,
  };
}

interface DocxModel {
  content: DocJson;
  title?: string;
  chrome?: DocChrome;
  pageSetup?: PageSetup;
}

async function wordPath(bytes: Uint8Array, name: string, deps: ImporterDeps): Promise<ImportResult> {
  const out = await deps.importThrough("docx-import", bytes, { fileName: name });
  const model = out.model as DocxModel;
  if (!model || !hasContent(model.content)) throw new ImportError("EMPTY_RESULT", "This .docx has no readable content.");
  const clean = cleanImported(model.content);
  const title = !model.title || model.title === "Imported document" ? baseNameOf(name) : model.title;
  const res: ImportResult = { content: clean, title, via: "native-docx", warnings: out.warnings };
  if (out.loss.length) res.loss = out.loss;
  if (model.chrome) res.chrome = model.chrome;
  if (model.pageSetup) res.pageSetup = model.pageSetup;
  return res;
}

async function pdfPath(bytes: Uint8Array, name: string, deps: ImporterDeps): Promise<ImportResult> {
  let out;
  try {
    out = await deps.importThrough("pdf-import", bytes, { pdf: { structure: true }, fileName: name });
  } catch (e) {
    if (e instanceof Error && e.name === "PdfTooManyPagesError") throw new ImportError("TOO_LARGE", e.message);
    throw new ImportError("READ_FAILED", `Could not read this PDF (it may be encrypted or corrupted): ${errorText(e)}`);
  }
  const model = out.model as { text?: string; likelyScanned?: boolean; content?: DocJson };
  if (model?.likelyScanned || !(model?.text ?? "").trim())
    throw new ImportError(
      "EMPTY_RESULT",
      "This PDF has no extractable text (it looks scanned / image-only). OCR is not supported, so it can't be imported as an editable document.",
    );
  const content = model.content && hasContent(model.content) ? model.content : markdownToDoc(model.text ?? "").content;
  if (!hasContent(content)) throw new ImportError("EMPTY_RESULT", "This PDF produced no readable text.");
  const clean = cleanImported(content);
  const res: ImportResult = { content: clean, title: fallbackTitle(clean, name), via: "native-markdown", warnings: [] };
  if (out.loss.length) {
    res.loss = out.loss;
    const n = Number((out.model as { pageCount?: unknown }).pageCount) || 0;
    res.warnings = [`${n} ${n === 1 ? "page" : "pages"}.`];
  }
  return res;
}

// ---- entry points

export async function importBytes(bytes: Uint8Array, fileName: string, deps: ImporterDeps = defaultDeps): Promise<ImportResult> {
  if (bytes.length > MAX_IMPORT_BYTES) throw new ImportError("TOO_LARGE", "This file is too large to import (max 50MB).");
  const name = fileName.trim() || "document";
  const ext = extensionOf(name);
  if (ext === "pdf") return pdfPath(bytes, name, deps);
  if (ext === "docx") {
    try {
      return await wordPath(bytes, name, deps);
    } catch (wordError) {
      // A package that inflates past the budget is not handed to another parser either.
      if (wordError instanceof Error && wordError.name === "DocxBudgetError") throw new ImportError("TOO_LARGE", wordError.message);
      if ((await pandocAvailable(deps)).available) {
        try {
          return await pandocPath(bytes, name, ext, deps);
        } catch {
          // the Word reader's own error says more
        }
      }
      throw wordError;
    }
  }
  if ((await pandocAvailable(deps)).available) {
    try {
      return await pandocPath(bytes, name, ext, deps);
    } catch (e) {
      if (!(e instanceof ImportError && e.code === "PANDOC_FAILED" && TEXT_EXTS.has(ext))) throw e;
    }
  }
  if (TEXT_EXTS.has(ext)) return markdownPath(bytes, name);
  throw new ImportError(
    "FORMAT_UNSUPPORTED",
    `Importing .${ext || "this"} files needs Pandoc, which isn't installed. Install it from https://pandoc.org (or brew/apt/winget) and try again. Without Pandoc, only .docx, .md, .txt, and .pdf can be imported.`,
  );
}

const SCOPE_WORDS = /scope|not allowed|forbidden|outside/i;

/** Reads a path (or file:// URI) inside the granted folders and imports it; nothing is read before a stat within the cap. */
export async function importFile(pathOrUri: string, deps: ImporterDeps = defaultDeps): Promise<ImportResult> {
  const path = pathOrUri.trim().replace(/^file:\/\//, "");
  if (!path) throw new ImportError("READ_FAILED", "No file path given.");
  const uri = `file://${path}`;
  const readFailed = (e: unknown) => {
    const reason = errorText(e);
    return new ImportError(
      "READ_FAILED",
      SCOPE_WORDS.test(reason)
        ? `"${path}" is outside your granted folders, so it can't be imported. Add its folder in the Files section (or move the file into a granted folder) and try again.`
        : `Could not read "${path}": ${reason}`,
    );
  };
  let size: number;
  try {
    size = Number((await deps.stat(uri)).size);
  } catch (e) {
    // Without a size the read could be any length, so nothing is read.
    throw readFailed(e);
  }
  if (!Number.isFinite(size)) throw readFailed(new Error("the file's size could not be read"));
  if (size > MAX_IMPORT_BYTES) throw new ImportError("TOO_LARGE", `"${path}" is too large to import (max 50MB).`);
  let b64: string;
  try {
    b64 = await deps.readBase64(uri);
  } catch (e) {
    throw readFailed(e);
  }
  if ((b64.length * 3) / 4 > MAX_IMPORT_BYTES + 3) throw new ImportError("TOO_LARGE", `"${path}" is too large to import (max 50MB).`);
  const bin = atob(b64);
  if (bin.length > MAX_IMPORT_BYTES) throw new ImportError("TOO_LARGE", `"${path}" is too large to import (max 50MB).`);
  const bytes = new Uint8Array(bin.length);
  for (let i = 0; i < bin.length; i++) bytes[i] = bin.charCodeAt(i);
  return importBytes(bytes, path, deps);
}

export interface MarkdownImport {
  markdown: string;
  title: string;
  via: string;
  warnings: string[];
}

function markdownTitle(md: string, name: string): string {
  const line = md.split("\n").find((l) => l.trim() !== "");
  if (!line) return name;
  const t = line.replace(/^\s*#+\s*/, "").replace(/[*_#`]/g, "").trim();
  return Array.from(t).slice(0, 200).join("") || name;
}

export async function importBytesToMarkdown(bytes: Uint8Array, fileName: string, deps: ImporterDeps = defaultDeps): Promise<MarkdownImport> {
  if (bytes.length > MAX_IMPORT_BYTES) throw new ImportError("TOO_LARGE", "This file is too large to import (max 50MB).");
  const name = fileName.trim() || "document";
  const ext = extensionOf(name);
  if (["docx", "doc", "odt", "rtf"].includes(ext) && (await pandocAvailable(deps)).available) {
    try {
      const md = await deps.pandocImportBytes(toBase64(bytes), ext);
      if (md.trim()) return { markdown: md, title: markdownTitle(md, name), via: "pandoc", warnings: [] };
    } catch {
      // fall back to the native readers
    }
  }
  const res = ext === "docx" ? await wordPath(bytes, name, deps) : await importBytes(bytes, name, deps);
  return { markdown: res.rawMarkdown ?? tiptapDocToMarkdown(res.content), title: res.title, via: res.via, warnings: res.warnings };
}

export async function importFileToMarkdown(path: string, deps: ImporterDeps = defaultDeps): Promise<MarkdownImport> {
  const res = await importFile(path, deps);
  return { markdown: res.rawMarkdown ?? tiptapDocToMarkdown(res.content), title: res.title, via: res.via, warnings: res.warnings };
}

/** Bytes of a byte array, buffer, file or blob. */
export async function bytesOf(v: Uint8Array | ArrayBuffer | Blob): Promise<Uint8Array> {
  if (v instanceof Uint8Array) return v;
  if (v instanceof ArrayBuffer) return new Uint8Array(v);
  return new Uint8Array(await v.arrayBuffer());
}

/** A Word file's plain text (mammoth's raw-text reader, run in the Airlock's worker), trimmed. */
export async function extractDocxText(bytes: Uint8Array, deps: ImporterDeps = defaultDeps): Promise<{ text: string; paragraphCount: number; warnings: string[] }> {
  const out = await deps.importThrough("docx-import", bytes, { textOnly: true });
  const m = out.model as { text?: unknown; paragraphCount?: unknown };
  return { text: typeof m?.text === "string" ? m.text : "", paragraphCount: typeof m?.paragraphCount === "number" ? m.paragraphCount : 0, warnings: out.warnings };
}

/**
 * Up to `count` pages of a PDF from `from` (1-based) as PNG images of at most
 * `maxEdge` pixels on the long side, drawn by the pdf-import engine; null when
 * the runtime has no canvas to draw on.
 */
export async function renderPdfPages(
  bytes: Uint8Array,
  from: number,
  count: number,
  maxEdge = 2048,
  deps: ImporterDeps = defaultDeps,
): Promise<{ pageCount: number; images: { page: number; width: number; height: number; pngBase64: string }[] } | null> {
  const out = await deps.importThrough("pdf-import", bytes, { pdf: { render: { from, count, maxEdge } } });
  const m = (out.model ?? {}) as { pageCount?: unknown; images?: unknown; rasterUnavailable?: unknown };
  if (m.rasterUnavailable === true) return null;
  const images = (Array.isArray(m.images) ? m.images : []).filter((x): x is { page: number; width: number; height: number; png: string } => !!x && typeof (x as { png?: unknown }).png === "string");
  return { pageCount: typeof m.pageCount === "number" ? m.pageCount : 0, images: images.map((x) => ({ page: x.page, width: x.width, height: x.height, pngBase64: x.png })) };
}

/** A PDF's plain text, page by page, read by the pdf-import engine in the Airlock's worker. */
export async function extractPdfText(bytes: Uint8Array, deps: ImporterDeps = defaultDeps): Promise<{ text: string; pages: string[]; pageCount: number; likelyScanned: boolean }> {
  const out = await deps.importThrough("pdf-import", bytes, {});
  const m = (out.model ?? {}) as { text?: unknown; pages?: unknown; pageCount?: unknown; likelyScanned?: unknown };
  const pages = Array.isArray(m.pages) ? m.pages.filter((p): p is string => typeof p === "string") : [];
  return { text: typeof m.text === "string" ? m.text : "", pages, pageCount: typeof m.pageCount === "number" ? m.pageCount : pages.length, likelyScanned: m.likelyScanned === true };
}

/**
 * The text of the pages one reading window needs, from `from` until their text
 * passes `chars` characters, read by the pdf-import engine without the rest of
 * the file's pages (unless they are needed to tell a scan). `pages[i - 1]` is
 * page i's text for the pages read, empty elsewhere.
 */
export async function extractPdfTextWindow(
  bytes: Uint8Array,
  window: { from: number; chars: number },
  deps: ImporterDeps = defaultDeps,
): Promise<{ pages: Array<string | undefined>; pageCount: number; likelyScanned: boolean }> {
  const out = await deps.importThrough("pdf-import", bytes, { pdf: { window } });
  const m = (out.model ?? {}) as { window?: unknown; pageCount?: unknown; likelyScanned?: unknown };
  const pageCount = typeof m.pageCount === "number" ? m.pageCount : 0;
  const pages: Array<string | undefined> = [];
  for (const x of Array.isArray(m.window) ? m.window : []) {
    const { page, text } = (x ?? {}) as { page?: unknown; text?: unknown };
    if (typeof page === "number" && Number.isInteger(page) && page >= 1 && page <= pageCount && typeof text === "string") pages[page - 1] = text;
  }
  return { pages, pageCount, likelyScanned: m.likelyScanned === true };
}
