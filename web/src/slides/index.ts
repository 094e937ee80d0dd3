// What the rest of the page may use of slides. The editor itself is loaded on
// demand through `slidesCanvas`.

import type { CanvasHandle, CanvasKind } from "../canvas/registry";
import { dispatchDomAction, type Outcome } from "../core/actionBus";
import { toast } from "../core/toast";
import { createDefaultPresentation, flattenDeckText, readDeck, slidesToMarkdown } from "../deck";
import { SLIDES_SYSTEM_PROMPT, SLIDE_TOOLS, toolRequest, type SlideToolId } from "./editor/prompts";

export { checkPictureFile, PICTURE_TYPES } from "./editor/images";

export const NO_DECK = "No slide deck is open to do that on — open one and try again.";
export const NO_DECK_TO_SEARCH = "No slide deck is open to search — open one and try again.";

const SEARCH_EVENTS = new Set(["halm:slides-find", "halm:slides-semantic"]);
export const SLIDES_EVENTS = ["halm:slides-op", "halm:slide-nav", "halm:slide-format", "halm:slide-action", "halm:slide-tool", "halm:slides-find", "halm:slides-semantic"] as const;

/** Sends a slides event; with no deck on screen the user is told so. */
export function dispatchSlidesEvent(name: (typeof SLIDES_EVENTS)[number], detail: unknown): Outcome {
  const out = dispatchDomAction(name, detail, { broadcast: true });
  if (out.kind === "unhandled") toast(SEARCH_EVENTS.has(name) ? NO_DECK_TO_SEARCH : NO_DECK, 4000);
  return out;
}

const notYet = (what: string) => async (): Promise<never> => {
  throw new Error(`${what} export is not part of this build yet — export as Markdown instead.`);
};

function currentIndex(handle: CanvasHandle): number {
  const sel = handle.getSelection() as { slide?: number } | null;
  return typeof sel?.slide === "number" ? sel.slide - 1 : 0;
}

export const slidesCanvas: CanvasKind = {
  type: "slides",
  label: "Slides",
  contentType: "presentation-json",
  defaultExportExt: ".pptx",
  previewExtensions: ["json", "slides", "pptx", "ppt", "key"],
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
    { id: "pptx", label: "PowerPoint", ext: ".pptx", handler: notYet("PowerPoint") },
    { id: "pdf", label: "PDF", ext: ".pdf", handler: notYet("PDF") },
    {
      id: "markdown",
      label: "Markdown",
      ext: ".md",
      handler: async (h, title) => ({ blob: new Blob([slidesToMarkdown(readDeck(h.getJson()))], { type: "text/markdown" }), filename: `${title || "Presentation"}.md` }),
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

