// What the rest of the page may use of slides. The editor itself is loaded on
// demand through `slidesCanvas`.

import type { CanvasHandle, CanvasKind } from "../canvas/registry";
import type { ToolEntry } from "../canvas/tools";
import { createElement, lazy, Suspense } from "react";
import { toast } from "../core/toast";
import { createDefaultPresentation, flattenDeckText, readDeck, slidesToMarkdown } from "../deck";
import { SLIDES_SYSTEM_PROMPT, SLIDE_TOOLS, toolRequest, type SlideToolId } from "./editor/prompts";

export { slidesConverter } from "./converter";
export { setSlidesAgentHandOff } from "./actions";
export { slideRouterActions } from "./routerActions";
export { checkPictureFile, PICTURE_TYPES } from "./editor/images";
/** The .pptx reader, loaded on first use. */
export const loadPptxReader = () => import("./io/importPptx");


/** The slide tools join the agent's catalogue; their code stays out of the start-up bundle until the registry asks. */
export function registerSlideTools(registerToolTable: (surface: string, table: () => ToolEntry[]) => void): void {
  void import("./tools").then((m) => m.registerSlideTools(registerToolTable));
}

const EXPORT_NOTICE_MS = 5000;

const LazyDeckPreview = lazy(async () => ({ default: (await import("./DeckPreview")).DeckFilePreview }));

function currentIndex(handle: CanvasHandle): number {
  const sel = handle.getSelection() as { slide?: number } | null;
  return typeof sel?.slide === "number" ? sel.slide - 1 : 0;
}

export const slidesCanvas: CanvasKind = {
  type: "slides",
  label: "Slides",
  contentType: "presentation-json",
  defaultExportExt: ".pptx",
  previewExtensions: ["json", "slides", "pptx", "ppt", "key", "odp"],
  preview: (p: { name: string; bytes: Uint8Array }) => createElement(Suspense, { fallback: null }, createElement(LazyDeckPreview, p)),
  createDefaultContent: createDefaultPresentation,
  tools: SLIDE_TOOLS.map((t) => ({ id: t.id, label: t.label, group: "slides" })),
  aiSystemPrompt: SLIDES_SYSTEM_PROMPT,
  accept: (handle, answer) => {
    const f = handle.acceptAnswer as ((a: string) => string) | undefined;
    f?.(answer);
  },
  handleTool: (toolId, handle) => {
    const deck = readDeck(handle.getJson());
    const req = toolRequest(toolId as SlideToolId, deck, deck.dims ?? { w: 960, h: 540 }, currentIndex(handle));
    if (!req) return { handled: false, prompt: "", context: "" };
    return { handled: true, prompt: req.prompt, context: flattenDeckText(deck) };
  },
  exportFormats: [
    {
      id: "pptx",
      label: "PowerPoint (.pptx)",
      ext: ".pptx",
      handler: async (h) => {
        const { pptxExport } = await import("./io");
        const out = await pptxExport(readDeck(h.getJson()));
        if (out.notice) toast(out.notice, EXPORT_NOTICE_MS);
        return { blob: out.blob, filename: out.filename };
      },
    },
    {
      id: "pdf",
      label: "PDF (.pdf)",
      ext: ".pdf",
      handler: async (h) => {
        const { pdfExport } = await import("./io");
        const out = await pdfExport(readDeck(h.getJson()));
        if (out.notice) toast(out.notice, EXPORT_NOTICE_MS);
        return { blob: out.blob, filename: out.filename };
      },
    },
    {
      id: "markdown",
      label: "Markdown (.md)",
      ext: ".md",
      handler: async (h) => {
        const deck = readDeck(h.getJson());
        const { deckFileStem } = await import("./io");
        return { blob: new Blob([slidesToMarkdown(deck)], { type: "text/markdown;charset=utf-8" }), filename: `${deckFileStem(deck)}.md` };
      },
    },
  ],
  manifest: {
    build: (handle, page) => {
      const deck = readDeck(handle ? handle.getJson() : page.content);
      return `Slide deck, ${deck.slides.length} slide(s):\n${flattenDeckText(deck)}`;
    },
    render: (m) => m,
  },
  load: () => import("./editor/SlidesCanvas"),
};

/** A picture of the deck on screen by its handle ("slide<n>#img<m>"): its data URL, alt text and type; null when there is none. */
export async function openDeckImage(ref: string): Promise<{ dataUrl: string; alt: string; mime: string } | null> {
  const m = await import("./tools");
  const deck = m.onScreenDeck();
  const hit = deck ? m.listImages(deck).find((im) => im.ref === ref) : undefined;
  return hit ? { dataUrl: hit.data, alt: hit.alt, mime: hit.mime } : null;
}
