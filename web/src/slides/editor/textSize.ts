// Text size of a region: set, stepped, or fitted. Fitting measures the slide
// on screen, shrinks the region, re-measures synchronously and repeats; the
// passes together make one undo step, and a fit that does not finish leaves
// the slide as it was.

import { acted, noop, tell, type Outcome } from "../../core/actionBus";
import { clampSize, geometryFor, TEXT_BLOCK_TYPES, type Slide, type TextStyle } from "../../deck";
import { parseRegion, regionText, type DeckModel } from "./model";

export interface BoxMeasure {
  /** The slide box. */
  scrollHeight: number;
  clientHeight: number;
  scrollWidth: number;
  clientWidth: number;
  /** The region's own box. */
  regionHeight: number;
  regionWidth: number;
}

/** What the editor can measure on screen (null: the slide is not on screen). */
export interface Measurer {
  measure(region: string): BoxMeasure | null;
  /** Every text region with its height and how far it runs past the side. */
  regions(): { region: string; height: number; overflowX: number }[];
  renderedSize(region: string): number | null;
}

export const NO_REGION = "No text region to resize — select a text box on the slide first.";
export const ALREADY_FITS = "The text already fits.";
export const AT_SMALLEST = "That text is already at the smallest size and the slide still overflows — remove some content or split the slide.";
export const TOO_SMALL = "Fitting this slide would make the text too small to read — remove some content, split the slide, or set a smaller size explicitly.";
export const TOO_WIDE =
  "Text is running off the side of the slide — an unbroken run of characters is wider than the slide, and shrinking this text to a readable size does not pull it back. Break or shorten that text, or set a smaller size explicitly.";
export const TOO_MUCH = "This slide has too much content to fit by shrinking text — try removing content or splitting the slide.";
export const OUT_OF_PASSES =
  "Could not finish fitting this text — it was still getting closer when the fit ran out of attempts, so the slide was left unchanged. Set a smaller size explicitly, or trim the text a little.";
export const FIT_PASSES = 12;
const READABLE = 14;

const hasText = (s: Slide, r: string) => !!regionText(s, r)?.trim();

/** The region a size or fit command acts on, or null when there is none. */
export function resolveTarget(s: Slide, target: unknown, selected: string | null, fit: boolean, m: Measurer | null): string | null {
  if (typeof target === "string" && target.trim()) {
    const t = target.trim().toLowerCase();
    if (["heading", "title", "header"].includes(t)) return "heading";
    if (["subheading", "subtitle"].includes(t)) return hasText(s, "subheading") ? "subheading" : null;
    if (["body", "text", "content"].includes(t)) {
      const i = s.blocks.findIndex((b) => TEXT_BLOCK_TYPES.includes(b.type) && b.content.trim());
      return i >= 0 ? `block:${i}` : null;
    }
    if (parseRegion(t) && hasText(s, t)) return t;
  }
  if (selected && regionText(s, selected) !== null) return selected;
  if (fit && m) {
    const rs = m.regions().filter((r) => hasText(s, r.region));
    const wide = rs.filter((r) => r.overflowX > 1).sort((a, b) => b.overflowX - a.overflowX)[0];
    if (wide) return wide.region;
    const tall = rs.sort((a, b) => b.height - a.height)[0];
    if (tall) return tall.region;
  }
  return "heading";
}

export function styleOfRegion(s: Slide, region: string): TextStyle | undefined {
  const p = parseRegion(region);
  if (!p) return undefined;
  if (p.kind === "heading") return s.headingStyle;
  if (p.kind === "subheading") return s.subheadingStyle;
  const b = s.blocks[p.index];
  return p.kind === "meta" ? b?.metaStyle : b?.style;
}

/** The slide with the region's style replaced (empty styles removed). */
export function withRegionStyle(s: Slide, region: string, style: TextStyle | undefined): Slide {
  const p = parseRegion(region);
  if (!p) return s;
  const clean = style && Object.keys(style).length ? style : undefined;
  const put = <T extends object, K extends keyof T>(o: T, k: K): T => {
    const out = { ...o };
    if (clean) (out as Record<string, unknown>)[k as string] = clean;
    else delete out[k];
    return out;
  };
  if (p.kind === "heading") return put(s, "headingStyle");
  if (p.kind === "subheading") return put(s, "subheadingStyle");
  const blocks = s.blocks.slice();
  const b = blocks[p.index];
  if (!b) return s;
  blocks[p.index] = put(b, p.kind === "meta" ? "metaStyle" : "style");
  return { ...s, blocks };
}

export function currentSize(model: DeckModel, region: string, m: Measurer | null): number {
  const own = styleOfRegion(model.slide, region)?.fontSize;
  if (own) return own;
  const rendered = m?.renderedSize(region);
  if (rendered) return Math.round(rendered);
  const g = geometryFor(model.dims);
  const pat = g.patterns[model.slide.layout];
  const p = parseRegion(region);
  if (p?.kind === "subheading") return pat.subheading;
  if (p?.kind === "block") {
    const t = model.slide.blocks[p.index]?.type;
    if (t && t in g.blocks) return g.blocks[t as keyof typeof g.blocks].size;
  }
  if (p?.kind === "meta") return g.metaSize;
  return pat.heading;
}

function setSize(model: DeckModel, region: string, size: number, history: boolean): void {
  const s = withRegionStyle(model.slide, region, { ...styleOfRegion(model.slide, region), fontSize: clampSize(size) });
  const slides = model.deck.slides.slice();
  slides[model.current] = s;
  model.apply({ ...model.deck, slides }, { history });
}

/** "halm:slide-format" size and fit. */
export function formatSize(model: DeckModel, d: Record<string, unknown>, m: Measurer | null): Outcome {
  model.commitEdit();
  const fit = d.command === "fit" || d.fit === true;
  const region = resolveTarget(model.slide, d.target, model.selected, fit, m);
  if (!region) return tell(NO_REGION);
  if (fit) return fitRegion(model, region, m);
  const cur = currentSize(model, region, m);
  let size: number;
  if (typeof d.size === "number" && Number.isFinite(d.size)) size = d.size;
  else if (d.sizeDelta === "up") size = cur + 8;
  else if (d.sizeDelta === "down") size = cur - 8;
  else if (typeof d.sizeDelta === "number" && Number.isFinite(d.sizeDelta)) size = cur + d.sizeDelta;
  else return noop("no size, sizeDelta or fit in detail");
  const s = clampSize(size);
  setSize(model, region, s, true);
  return acted(`font size ${s} on ${region}`);
}

export function fitRegion(model: DeckModel, region: string, m: Measurer | null): Outcome {
  if (!m) return noop(`cannot re-measure ${region} after a shrink pass — the slide left the screen`);
  let box = m.measure(region);
  if (!box) return noop(`cannot re-measure ${region} after a shrink pass — the slide left the screen`);
  const over = (b: BoxMeasure) => ({ v: b.scrollHeight - b.clientHeight, h: b.scrollWidth - b.clientWidth });
  if (over(box).v <= 1 && over(box).h <= 1) return tell(ALREADY_FITS);
  const original = model.deck;
  const startSize = currentSize(model, region, m);
  let size = startSize;
  const restore = () => {
    if (model.deck !== original) model.apply(original, { history: false });
  };
  for (let pass = 0; pass < FIT_PASSES; pass++) {
    const o = over(box);
    const sideways = o.h > 1 && o.v <= 1;
    if (size <= 8) return restore(), tell(AT_SMALLEST);
    if (size <= READABLE) return restore(), tell(sideways ? TOO_WIDE : TOO_SMALL);
    const rh = Math.max(1, box.regionHeight);
    const rw = Math.max(1, box.regionWidth);
    const byHeight = o.v > 1 ? size * Math.sqrt(Math.max(0, (rh - o.v) / rh)) : size;
    const byWidth = o.h > 1 ? (size * Math.max(0, rw - o.h)) / rw : size;
    const next = clampSize(Math.max(READABLE, Math.floor(Math.min(byHeight, byWidth))));
    if (next >= size) return restore(), tell(sideways ? TOO_WIDE : TOO_MUCH);
    size = next;
    setSize(model, region, size, false);
    const again = m.measure(region);
    if (!again) {
      restore();
      return noop(`cannot re-measure ${region} after a shrink pass — the slide left the screen`);
    }
    box = again;
    const after = over(box);
    if (after.v <= 1 && after.h <= 1) {
      // All passes become one step: back to the start silently, then the result through the apply step.
      const result = model.deck;
      model.deck = original;
      model.apply(result);
      return acted(`shrink to fit: ${region} ${startSize}px → ${size}px`);
    }
  }
  restore();
  return tell(OUT_OF_PASSES);
}

