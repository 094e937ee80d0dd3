// The readable text of a file for the agent and the file views: text-like files
// as UTF-8, PDFs through the importer sandbox, DOCX through its text extractor,
// workbooks as one window of one sheet, images as a data URL.

import { mimeOfPath } from "../artifacts/mediaKinds";
import { renderWorkbookWindow } from "../sheets";
import { readFile } from "./bridge";
import type { FileEntry } from "./entry";

export const TEXT_EXTS = new Set(
  "txt md mdx org rst csv tsv json yaml yml toml xml html htm css scss sass js jsx ts tsx mjs cjs py rb go rs java kt swift c cc cpp h hpp cs php sh bash zsh lua pl sql graphql proto ini env log tex".split(" "),
);
export const IMAGE_EXTS = new Set("png jpg jpeg gif webp bmp heic tiff svg".split(" "));
const WORKBOOK_EXTS = new Set(["xlsx", "xlsm", "xls"]);
export const imageMime = (ext: string) => mimeOfPath(`file.${ext}`);

export const DEFAULT_MAX_CHARS = 20_000;
/** A workbook window keeps at least this much body … */
const MIN_SHEET_BODY = 200;
/** … and leaves this much of the budget to its receipt. */
const RECEIPT_ROOM = 600;

export type FileContent =
  | { ok: true; kind: "text"; name: string; content: string; truncated: boolean }
  | { ok: true; kind: "image"; name: string; dataUrl: string; mime: string }
  | { ok: false; name: string; error: string };

export interface ContentOptions {
  sheet?: number;
  from_row?: number;
  max_chars?: number;
  run?: string | null;
}

export function base64Bytes(b64: string): Uint8Array {
  const bin = atob(b64);
  const out = new Uint8Array(bin.length);
  for (let i = 0; i < bin.length; i++) out[i] = bin.charCodeAt(i);
  return out;
}

const cut = (name: string, text: string, max: number): FileContent =>
  text.length > max ? { ok: true, kind: "text", name, content: text.slice(0, max), truncated: true } : { ok: true, kind: "text", name, content: text, truncated: false };

const msg = (e: unknown) => (e instanceof Error ? e.message : String(e));

export async function readFileContent(entry: Pick<FileEntry, "uri" | "name" | "ext">, o: ContentOptions = {}): Promise<FileContent> {
  const max = Math.max(1, Math.floor(o.max_chars ?? DEFAULT_MAX_CHARS));
  const { name, ext } = entry;
  try {
    if (TEXT_EXTS.has(ext)) return cut(name, await readFile(entry.uri, "utf8", o.run), max);
    if (IMAGE_EXTS.has(ext)) {
      const b64 = await readFile(entry.uri, "base64", o.run);
      return { ok: true, kind: "image", name, mime: imageMime(ext), dataUrl: `data:${imageMime(ext)};base64,${b64}` };
    }
    if (ext === "pdf") {
      // The importer (and the document schema under it) loads with the first file it reads.
      const { extractPdfText } = await import("../doc/import/importer");
      const r = await extractPdfText(base64Bytes(await readFile(entry.uri, "base64", o.run)));
      if (!r.text.trim()) return { ok: false, name, error: "scanned/empty PDF (no text layer)" };
      return cut(name, r.text, max);
    }
    if (ext === "docx") {
      const { extractDocxText } = await import("../doc/import/importer");
      const r = await extractDocxText(base64Bytes(await readFile(entry.uri, "base64", o.run)));
      if (!r.text.trim()) return { ok: false, name, error: "empty DOCX" };
      return cut(name, r.text, max);
    }
    if (WORKBOOK_EXTS.has(ext)) {
      const bytes = base64Bytes(await readFile(entry.uri, "base64", o.run));
      const budget = Math.max(MIN_SHEET_BODY, max - RECEIPT_ROOM);
      const w = await renderWorkbookWindow(bytes, { fileName: name, ident: `"${name}"`, sheet: o.sheet, from_row: o.from_row, budget });
      if (!w.ok) return { ok: false, name, error: w.message };
      const r = w.receipt;
      const receipt = `[${r.window} · ${r.total}${r.next ? ` · next: ${r.next}` : ""} · ${r.notes.join("; ")}]`;
      const hint = "To edit it, import the workbook as a copy (a new sheet page); the file itself is never changed.";
      const text = `${w.body}\n\n${receipt}\n${hint}`;
      return { ok: true, kind: "text", name, content: text, truncated: text.length > max || !!r.next };
    }
    return { ok: false, name, error: `.${ext || name} files aren't readable yet` };
  } catch (e) {
    return { ok: false, name, error: msg(e) };
  }
}
