// The aim of a slide delete: the deck page and the slide's id are frozen with
// a fingerprint of the slide, so the approved delete removes that slide even
// when others moved in front of it, and nothing when it changed.

import { registerStagedDelete, type StagedResolver } from "../../agent/tools";
import { canonicalJson, hash53 } from "../../agent/tools/ledger";
import { readDeck, type Slide } from "../../deck";
import { docToolEnv } from "../../doc/tools/env";
import { docRuntimeOf, type RegistryRuntime } from "../../doc/tools/runtime";
import { address } from "./tools";

const imageOf = (s: Slide) => hash53(canonicalJson(s)).toString(36);
const pageOf = (id: string) => docToolEnv().workspace().pages.find((p) => p.id === id);

/** Where the frozen slide is now, or why the delete may not run. */
function locate(target: Record<string, unknown>, preImage: string, slides: Slide[]): { at: number } | { changed: string } {
  const title = String(target.title ?? "");
  const at = slides.findIndex((s) => s.id === target.slideId);
  const label = `slide ${Number(target.n)} of “${title}”`;
  if (at < 0) return { changed: `${label} is no longer in the deck — it was removed while I was waiting for your answer, so nothing was deleted.` };
  if (imageOf(slides[at]!) !== preImage) return { changed: `${label} changed while I was waiting for your answer, so nothing was deleted — ask again to delete it as it is now.` };
  return { at };
}

const frozen = (pageId: string, title: string, slide: Slide, at: number) => ({
  site: "slide",
  target: { pageId, title, slideId: slide.id, n: at + 1 },
  preImage: imageOf(slide),
  summary: `slide ${at + 1}${slide.heading ? ` (“${slide.heading}”)` : ""} on “${title}”`,
});

/** The by-reference delete names the deck by `doc` and the slide by `id` or 0-based `index`. */
const slideDeleteResolver: StagedResolver = {
  site: "slide",
  refOf: (input) => (typeof input.id === "string" ? `"${input.id}"` : input.index !== undefined ? `index ${String(input.index)}` : "the slide asked for"),
  async resolve(input, rt) {
    const t = address(input, docRuntimeOf(rt as RegistryRuntime));
    if ("error" in t) return null;
    return frozen(t.pageId, pageOf(t.pageId)?.title ?? "", t.deck.slides[t.at]!, t.at);
  },
  async recheck(staged, input) {
    const id = String(staged.target.pageId);
    const page = pageOf(id);
    if (!page || page.canvasType !== "slides") return { gone: String(staged.target.title ?? id) };
    const got = locate(staged.target, staged.preImage, readDeck(page.content).slides);
    if (!("at" in got)) return got;
    const { index: _index, ...rest } = input;
    return { input: { ...rest, doc: id, id: String(staged.target.slideId) } };
  },
};

function deckOnScreen(): { pageId: string; slides: Slide[] } | null {
  const a = docToolEnv().active();
  return a && a.kind === "slides" ? { pageId: a.pageId, slides: readDeck(a.handle.getJson()).slides } : null;
}

/** The on-screen delete names the slide by its 1-based number in the deck on screen. */
const slideOnScreenDeleteResolver: StagedResolver = {
  site: "slide",
  refOf: (input) => (input.n === undefined ? "the slide asked for" : `number ${String(input.n)}`),
  async resolve(input) {
    const d = deckOnScreen();
    const n = input.n;
    if (!d || typeof n !== "number" || !Number.isInteger(n) || n < 1 || n > d.slides.length) return null;
    return frozen(d.pageId, pageOf(d.pageId)?.title ?? "", d.slides[n - 1]!, n - 1);
  },
  async recheck(staged, input) {
    const title = String(staged.target.title ?? "");
    const d = deckOnScreen();
    if (!d || d.pageId !== staged.target.pageId) {
      if (!pageOf(String(staged.target.pageId))) return { gone: title };
      return { changed: `“${title}” is no longer the deck on screen, so nothing was deleted — open it and ask again.` };
    }
    const got = locate(staged.target, staged.preImage, d.slides);
    if (!("at" in got)) return got;
    return { input: { ...input, n: got.at + 1 } };
  },
};

export function installSlideDeleteStaging(): void {
  registerStagedDelete("agent_tools_slides_delete_slide_both", slideDeleteResolver);
  registerStagedDelete("agent_tools_canvas_context_slides_delete_slide_both", slideOnScreenDeleteResolver);
}
