// Documents as files: a page leaves an archive as a Word file, and a Word,
// Markdown or plain-text file becomes a document page. Word files are parsed
// inside the Airlock; Markdown and text go through the document's own reader.
// The readers and writers load on first use, outside the start-up bundle.

import type { CanvasConverter, ConverterImport } from "../store/converters";
import type { Page } from "../store/schema";

const baseName = (name: string) => (name.includes(".") ? name.slice(0, name.lastIndexOf(".")) : name);

export const docConverter: CanvasConverter = {
  canvasType: "doc",
  ext: "docx",
  importExts: ["docx", "md", "markdown", "txt"],
  async exportPage(page: Page): Promise<Uint8Array> {
    const { exportDocxWithLoss } = await import("../doc/export/docx");
    const id = page.id || "page";
    return (await exportDocxWithLoss([id], { [id]: page }, page.title, id)).bytes;
  },
  async importFile(name: string, bytes: Uint8Array): Promise<Page> {
    const r = await detailed(name, bytes);
    return { id: "", title: r.title, canvasType: "doc", content: r.content, ...(r.chrome ? { docChrome: r.chrome } : {}), ...(r.pageSetup ? { pageSetup: r.pageSetup } : {}) };
  },
  importDetailed: detailed,
};

async function detailed(name: string, bytes: Uint8Array): Promise<ConverterImport> {
  const title = baseName(name).trim() || "Untitled page";
  if (name.toLowerCase().endsWith(".docx")) {
    const { importBytes } = await import("../doc/import");
    const r = await importBytes(bytes, name);
    return { title: r.title || title, content: r.content, loss: r.loss ?? [], ...(r.chrome ? { chrome: r.chrome } : {}), ...(r.pageSetup ? { pageSetup: r.pageSetup } : {}) };
  }
  // A file that is not UTF-8 is refused rather than read as mojibake.
  const text = new TextDecoder("utf-8", { fatal: true }).decode(bytes).replace(/^\uFEFF/, "");
  const { markdownToTiptap } = await import("../doc/markdown");
  return { title, content: markdownToTiptap(text.replace(/\r\n?/g, "\n")), loss: [] };
}
