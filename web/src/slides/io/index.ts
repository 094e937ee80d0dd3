// Decks leaving the page as files: PowerPoint and Markdown, with what each
// writer could not carry.

export { slidesToPptx, deckFileStem } from "./pptx";
export { type PptxModel } from "./importPptx";
export { lossDigest, type ImportLoss } from "./losses";
import type { PptxModel } from "./importPptx";
import type { ImportLoss } from "./losses";

import { deckFileStem, PPTX_MIME, slidesToPptx } from "./pptx";
import { exportSlidesPdfBytes } from "./pdf";
import { webPictureFetcher } from "./webPictures";

import { readDeck, slidesToMarkdown, type Deck } from "../../deck";

/** The notice after a .pptx export that could not carry everything, or null. */
export function skippedNotice(skipped: readonly string[]): string | null {
  if (!skipped.length) return null;
  return `Exported, but ${skipped[0]}${skipped.length > 1 ? ` (+${skipped.length - 1} more)` : ""}.`;
}

/** The deck as a .pptx file named after its first heading. */
export async function pptxExport(deck: Deck): Promise<{ blob: Blob; filename: string; notice: string | null }> {
  const r = await slidesToPptx(deck, { fetchImage: webPictureFetcher() });
  return { blob: new Blob([r.bytes as BlobPart], { type: PPTX_MIME }), filename: `${deckFileStem(deck)}.pptx`, notice: skippedNotice(r.skipped) };
}

/** The deck as a PDF file from the core's engine. */
export async function pdfExport(deck: Deck): Promise<{ blob: Blob; filename: string; notice: string | null }> {
  const r = await exportSlidesPdfBytes(deck);
  return { blob: new Blob([r.bytes as BlobPart], { type: "application/pdf" }), filename: `${deckFileStem(deck)}.pdf`, notice: skippedNotice(r.loss.map((l) => l.detail)) };
}

/** The export tool's answer for a deck page: pptx (default), md or pdf. */
export async function deckForExportTool(page: { content: unknown }, format: string | undefined): Promise<{ data: Uint8Array | string; ext: string; name: string; notes: string[] } | { error: string }> {
  const fmt = format ?? "pptx";
  const deck = readDeck(page.content);
  const stem = deckFileStem(deck);
  if (fmt === "pptx") {
    const r = await slidesToPptx(deck, { fetchImage: webPictureFetcher() });
    return { data: r.bytes, ext: "pptx", name: `${stem}.pptx`, notes: r.skipped };
  }
  if (fmt === "md" || fmt === "markdown") return { data: slidesToMarkdown(deck), ext: "md", name: `${stem}.md`, notes: [] };
  if (fmt === "pdf") {
    const r = await exportSlidesPdfBytes(deck);
    return { data: r.bytes, ext: "pdf", name: `${stem}.pdf`, notes: r.loss.map((l) => l.detail) };
  }
  return { error: `format "${fmt}" is not valid for a deck — use pptx, md, or pdf` };
}

let engineRegistered = false;

/** A .pptx read into a deck inside the Airlock; refusals come back as errors with the importer's text. */
export async function importPptxInAirlock(bytes: Uint8Array, fileName: string): Promise<{ model: PptxModel; loss: ImportLoss[] }> {
  const { importThrough, registerImporterEngine } = await import("../../airlock");
  if (!engineRegistered) {
    engineRegistered = true;
    registerImporterEngine({ module: "pptx-import", tier: "frame+worker", load: async () => (await import("virtual:airlock-engine/pptx-import")).default });
  }
  const out = await importThrough("pptx-import", bytes, { fileName });
  return { model: out.model as PptxModel, loss: out.loss as ImportLoss[] };
}
