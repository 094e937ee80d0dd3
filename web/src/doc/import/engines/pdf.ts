// The "pdf-import" engine: runs in the Airlock's worker. PDF.js reads the
// file in this thread (its worker handler is bundled in and named on the
// global, so nothing is fetched), with code evaluation and font faces off;
// the page's lines become document content here too, so only JSON leaves.

import "./globalShim";
import * as pdfjsWorker from "pdfjs-dist/legacy/build/pdf.worker.mjs";
import { getDocument } from "pdfjs-dist/legacy/build/pdf.mjs";
import { pdfLinesToDoc, type PdfLine } from "./pdfStructure";

(globalThis as unknown as { pdfjsWorker: unknown }).pdfjsWorker = pdfjsWorker;

export const MAX_PDF_PAGES = 2000;

class PdfTooManyPagesError extends Error {
  override name = "PdfTooManyPagesError";
}

interface TextItem {
  str: string;
  transform: number[];
  width: number;
  height: number;
  hasEOL: boolean;
  fontName: string;
}

async function extractPdf(bytes: Uint8Array, opts: { pdf?: { structure?: boolean } }): Promise<unknown> {
  const task = getDocument({
    data: bytes,
    isEvalSupported: false,
    disableFontFace: true,
    useSystemFonts: false,
    disableStream: true,
    disableAutoFetch: true,
    useWorkerFetch: false,
    isOffscreenCanvasSupported: false,
    stopAtErrors: false,
  } as never);
  const doc = await task.promise;
  try {
    if (doc.numPages > MAX_PDF_PAGES)
      throw new PdfTooManyPagesError(`This PDF has ${doc.numPages} pages, over the ${MAX_PDF_PAGES}-page import limit. Split it and import the part you need.`);
    const pages: string[] = [];
    const lines: PdfLine[][] = [];
    for (let i = 1; i <= doc.numPages; i++) {
      const page = await doc.getPage(i);
      const content = await page.getTextContent();
      const items = (content.items as unknown[]).filter((x) => typeof (x as TextItem).str === "string") as TextItem[];
      pages.push(items.map((x) => x.str).join(" ").replace(/\s+/g, " ").trim());
      if (opts.pdf?.structure) {
        const pageLines: PdfLine[] = [];
        let cur: PdfLine | null = null;
        for (const it of items) {
          const size = Math.abs(it.transform[0]) || Math.abs(it.transform[3]);
          const style = (content.styles as Record<string, { fontFamily?: string }>)[it.fontName];
          const bold = /bold|black|heavy/i.test(`${it.fontName} ${style?.fontFamily ?? ""}`);
          if (!cur) cur = { text: "", size, bold, x: it.transform[4], y: it.transform[5] };
          cur.text += it.str;
          cur.size = Math.max(cur.size, size);
          if (it.hasEOL) {
            pageLines.push(cur);
            cur = null;
          }
        }
        if (cur) pageLines.push(cur);
        lines.push(pageLines.filter((l) => l.text.trim()));
      }
      page.cleanup();
    }
    const text = pages.join("\n\n");
    const likelyScanned = doc.numPages > 0 && text.replace(/\s+/g, "").length / doc.numPages < 10;
    const model: Record<string, unknown> = { text, pages, pageCount: doc.numPages, likelyScanned };
    if (opts.pdf?.structure) model.content = pdfLinesToDoc(lines);
    return { model, loss: [], warnings: [] };
  } finally {
    await task.destroy();
  }
}

(globalThis as unknown as { __airlockImport: unknown }).__airlockImport = (bytes: Uint8Array, opts: { pdf?: { structure?: boolean } } = {}) => extractPdf(bytes, opts);
