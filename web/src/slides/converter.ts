// Decks as files: a slides page leaves an archive as a .pptx, and a .pptx
// becomes a slides page (read inside the Airlock). The reader and writer load
// on first use, outside the start-up bundle.

import type { CanvasConverter, ConverterImport } from "../store/converters";
import type { Page } from "../store/schema";
import { readDeck } from "../deck";

const baseName = (name: string) => (name.includes(".") ? name.slice(0, name.lastIndexOf(".")) : name);

export const slidesConverter: CanvasConverter = {
  canvasType: "slides",
  ext: "pptx",
  importExts: ["pptx"],
  async exportPage(page: Page): Promise<Uint8Array> {
    const { slidesToPptx } = await import("./io");
    return (await slidesToPptx(readDeck(page.content))).bytes;
  },
  async exportAs(page: Page, format: string | undefined) {
    const out = await (await import("./io")).deckForExportTool(page, format);
    if ("error" in out) return out;
    return { bytes: typeof out.data === "string" ? new TextEncoder().encode(out.data) : out.data, ext: out.ext, name: out.name, notes: out.notes };
  },
  async importFile(name: string, bytes: Uint8Array): Promise<Page> {
    const r = await detailed(name, bytes);
    return { id: "", title: r.title, canvasType: "slides", content: r.content };
  },
  importDetailed: detailed,
};

async function detailed(name: string, bytes: Uint8Array): Promise<ConverterImport> {
  const { importPptxInAirlock } = await import("./io");
  const { model, loss } = await importPptxInAirlock(bytes, name);
  const title = model.slides[0]?.heading.trim() || baseName(name).trim() || "Presentation";
  return { title, content: { slides: model.slides, theme: model.theme, dims: model.dims }, loss: loss ?? [] };
}
