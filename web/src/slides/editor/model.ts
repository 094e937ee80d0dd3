// The slides editor's state: the deck, the slide on screen, the region being
// edited or formatted, highlights and present mode. Every change goes through
// one apply step, so every change is one undo step (kept in the page-wide
// undo cache shared with the sheet editor) and is saved after the current task.

import { historyOf, pushUndo, resetHistory, stepBack, stepForward } from "../../canvas/undoCache";
import {
  applyCoverBackdrop,
  dimsOf,
  keepRunsThroughEdit,
  newSlideId,
  readDeck,
  readSlide,
  TEXT_BLOCK_TYPES,
  type Block,
  type BlockType,
  type Deck,
  type Dims,
  type Frame,
  type Slide,
} from "../../deck";


export interface ParsedRegion {
  kind: "heading" | "subheading" | "block" | "meta";
  index: number;
}

export function parseRegion(r: string): ParsedRegion | null {
  if (r === "heading" || r === "subheading") return { kind: r, index: -1 };
  const m = /^block:(\d+)(:meta)?$/.exec(r);
  return m ? { kind: m[2] ? "meta" : "block", index: Number(m[1]) } : null;
}

/** The region as the format bar names it: "Heading", "Subheading", or the block's kind ("Bullets", "Quote attribution"). */
export function regionLabel(s: Slide, r: string): string {
  const p = parseRegion(r);
  if (!p) return "";
  if (p.kind === "heading") return "Heading";
  if (p.kind === "subheading") return "Subheading";
  const type = s.blocks[p.index]?.type;
  if (!type) return "";
  const name = BLOCK_NAMES[type] ?? type;
  return p.kind === "meta" ? (type === "quote" ? "Quote attribution" : `${name} label`) : name;
}
const BLOCK_NAMES: Readonly<Record<string, string>> = { text: "Text", bullets: "Bullets", image: "Picture", quote: "Quote", code: "Code", stat: "Statistic", chart: "Chart", table: "Table", shape: "Shape", artifact: "Diagram" };

/** The text of a region of a slide, or null when the region is not a text region there. */
export function regionText(s: Slide, r: string): string | null {
  const p = parseRegion(r);
  if (!p) return null;
  if (p.kind === "heading") return s.heading;
  if (p.kind === "subheading") return s.subheading ?? "";
  const b = s.blocks[p.index];
  if (!b) return null;
  if (p.kind === "meta") return b.type === "stat" || b.type === "quote" ? b.meta ?? "" : null;
  return TEXT_BLOCK_TYPES.includes(b.type) ? b.content : null;
}

export const NEW_SLIDE_TEXT = "Add your content here.";
export const HIGHLIGHT_MS = 6000;

/**
 * The two values as JSON would write them are the same. Parts an edit did not
 * touch are the same objects (and a deck's pictures the same strings), so the
 * walk costs what the edit changed, not what the deck weighs.
 */
function sameJson(a: unknown, b: unknown): boolean {
  if (a === b) return true;
  if (typeof a !== "object" || typeof b !== "object" || a === null || b === null) return false;
  if (Array.isArray(a) !== Array.isArray(b)) return false;
  if (Array.isArray(a)) {
    const bb = b as unknown[];
    if (a.length !== bb.length) return false;
    for (let i = 0; i < a.length; i++) if (!sameJson(a[i] ?? null, bb[i] ?? null)) return false;
    return true;
  }
  // JSON leaves out members whose value is undefined.
  const ka = Object.keys(a).filter((k) => (a as Record<string, unknown>)[k] !== undefined);
  const kb = Object.keys(b).filter((k) => (b as Record<string, unknown>)[k] !== undefined);
  if (ka.length !== kb.length) return false;
  for (const k of ka) if (!Object.hasOwn(b, k) || !sameJson((a as Record<string, unknown>)[k], (b as Record<string, unknown>)[k])) return false;
  return true;
}

export class DeckModel {
  deck: Deck;
  current = 0;
  /** The region whose text is being typed. */
  editing: { region: string; draft: string } | null = null;
  /** The region the formatting bar acts on. */
  selected: string | null = null;
  /** The anchored or flow block the block tools act on. */
  selectedBlock: number | null = null;
  highlights = new Map<number, { score: number; why?: string }>();
  search = "";
  presenting = false;
  /** The deck this editor saved last (outside content equal to it is its own echo). */
  lastSaved: unknown = null;
  private savePending = false;
  private listeners = new Set<() => void>();
  private highlightTimer: ReturnType<typeof setTimeout> | null = null;

  constructor(
    readonly pageId: string,
    content: unknown,
    private readonly save: (deck: Deck) => void,
  ) {
    this.deck = readDeck(content);
    if (!this.deck.slides.length) this.deck = { ...this.deck, slides: [{ id: newSlideId(), layout: "idea", heading: "", blocks: [] }] };
    this.lastSaved = content;
  }

  get dims(): Dims {
    return dimsOf(this.deck);
  }
  get slide(): Slide {
    return this.deck.slides[Math.min(this.current, this.deck.slides.length - 1)]!;
  }

  subscribe(f: () => void): () => void {
    this.listeners.add(f);
    return () => this.listeners.delete(f);
  }
  notify(): void {
    this.listeners.forEach((f) => f());
  }

  private scheduleSave(): void {
    if (this.savePending) return;
    this.savePending = true;
    queueMicrotask(() => {
      this.savePending = false;
      this.lastSaved = this.deck;
      this.save(this.deck);
    });
  }

  // ---- the one apply step

  /** Makes `next` the deck: the previous one becomes an undo step (unless equal to the top), redo empties, and the deck is saved. */
  apply(next: Deck, opts: { history?: boolean } = {}): void {
    const prev = this.deck;
    if (next === prev) return;
    if (opts.history !== false) {
      const h = historyOf<Deck>(this.pageId);
      if (!sameJson(h.undo[h.undo.length - 1], prev)) pushUndo(this.pageId, prev);
      else h.redo.length = 0;
    }
    this.deck = next;
    this.clampCurrent();
    this.scheduleSave();
    this.notify();
  }

  private clampCurrent(): void {
    this.current = Math.max(0, Math.min(this.current, this.deck.slides.length - 1));
  }

  private stepHistory(op: "undo" | "redo"): boolean {
    const to = op === "undo" ? stepBack<Deck>(this.pageId, this.deck) : stepForward<Deck>(this.pageId, this.deck);
    if (!to) return false;
    const id = this.slide.id;
    this.editing = null;
    this.deck = to;
    const at = to.slides.findIndex((s) => s.id === id);
    if (at >= 0) this.current = at;
    this.clampCurrent();
    this.scheduleSave();
    this.notify();
    return true;
  }
  undo = () => this.stepHistory("undo");
  redo = () => this.stepHistory("redo");
  canUndo = () => historyOf<Deck>(this.pageId).undo.length > 0;
  canRedo = () => historyOf<Deck>(this.pageId).redo.length > 0;

  /** New content from outside: an external change is an undo step; otherwise history starts afresh. */
  setContent(content: unknown, opts: { external?: boolean } = {}): void {
    const next = readDeck(content);
    if (!next.slides.length) next.slides = [{ id: newSlideId(), layout: "idea", heading: "", blocks: [] }];
    // The store handing back what this editor saved (as another object) is no change: the text being typed stays open.
    if (opts.external && sameJson(next, readDeck(this.deck))) {
      this.lastSaved = content;
      return;
    }
    if (opts.external) {
      if (!sameJson(next, this.deck)) pushUndo(this.pageId, this.deck);
    } else resetHistory(this.pageId);
    this.editing = null;
    this.deck = next;
    this.lastSaved = content;
    this.clampCurrent();
    this.notify();
  }

  // ---- slides

  mapSlide(index: number, f: (s: Slide) => Slide): void {
    const s = this.deck.slides[index];
    if (!s) return;
    const slides = this.deck.slides.slice();
    slides[index] = f(s);
    this.apply({ ...this.deck, slides });
  }
  mapCurrent(f: (s: Slide) => Slide): void {
    this.mapSlide(this.current, f);
  }


  goTo(index: number): void {
    this.commitEdit();
    const i = Math.max(0, Math.min(index, this.deck.slides.length - 1));
    if (i === this.current) return;
    this.current = i;
    this.selected = null;
    this.selectedBlock = null;
    this.notify();
  }

  insertSlide(slide: Slide, at = this.current + 1): void {
    const slides = this.deck.slides.slice();
    slides.splice(at, 0, slide);
    this.current = at;
    this.apply({ ...this.deck, slides });
  }

  /** Adding from the strip: a new idea slide after the current one. */
  addFromStrip(): void {
    this.commitEdit();
    this.insertSlide({ id: newSlideId(), layout: "idea", heading: "New Slide", blocks: [{ type: "text", content: NEW_SLIDE_TEXT }] });
  }

  appendSlides(slides: Slide[]): void {
    if (!slides.length) return;
    this.commitEdit();
    const first = this.deck.slides.length;
    this.current = first;
    this.apply({ ...this.deck, slides: [...this.deck.slides, ...slides] });
  }

  /** Removes slide `index`; the only slide is replaced by an empty idea slide. Answers the removed slide. */
  deleteSlide(index = this.current): Slide | null {
    const s = this.deck.slides[index];
    if (!s) return null;
    this.commitEdit();
    const slides = this.deck.slides.filter((_, i) => i !== index);
    if (!slides.length) slides.push({ id: newSlideId(), layout: "idea", heading: "", blocks: [] });
    if (this.current > index || this.current >= slides.length) this.current = Math.max(0, this.current - 1);
    this.apply({ ...this.deck, slides });
    return s;
  }

  /** Puts a deleted slide back at its place, unless a slide with its id exists by now. */
  restoreSlide(slide: Slide, index: number): boolean {
    if (this.deck.slides.some((s) => s.id === slide.id)) return false;
    this.insertSlide(slide, Math.min(index, this.deck.slides.length));
    return true;
  }

  duplicate(): void {
    this.commitEdit();
    const copy: Slide = { ...structuredClone(this.slide), id: newSlideId() };
    this.insertSlide(copy, this.current + 1);
  }

  /** Moves a slide in the strip; the current slide follows the moved one. */
  moveSlide(from: number, to: number): void {
    const n = this.deck.slides.length;
    if (from < 0 || from >= n || to < 0 || to >= n || from === to) return;
    this.commitEdit();
    const slides = this.deck.slides.slice();
    const [s] = slides.splice(from, 1);
    slides.splice(to, 0, s!);
    this.current = to;
    this.apply({ ...this.deck, slides });
  }

  /** Replaces the whole deck, staying on the same slide by id, else by index when the decks share any id, else the first. */
  replaceDeck(content: unknown): void {
    this.commitEdit();
    const next = readDeck(content);
    if (!next.slides.length) next.slides = [{ id: newSlideId(), layout: "idea", heading: "", blocks: [] }];
    const id = this.slide.id;
    const at = next.slides.findIndex((s) => s.id === id);
    const shares = next.slides.some((s) => this.deck.slides.some((o) => o.id === s.id));
    this.current = at >= 0 ? at : shares ? Math.min(this.current, next.slides.length - 1) : 0;
    this.apply(next);
  }

  /** Replaces the slide on screen (its id kept), layouts and backdrop rules applied. */
  replaceCurrentSlide(v: unknown): void {
    this.commitEdit();
    const id = this.slide.id;
    const s = applyCoverBackdrop({ ...readSlide(v), id });
    this.mapCurrent(() => s);
  }

  // ---- text editing

  beginEdit(region: string): void {
    const text = regionText(this.slide, region);
    if (text === null) return;
    this.commitEdit();
    this.editing = { region, draft: text };
    this.selected = region;
    this.notify();
  }

  /** Writes the region's draft into the deck, keeping its runs through the edit. Answers whether anything changed. */
  commitEdit(): boolean {
    const e = this.editing;
    if (!e) return false;
    this.editing = null;
    const before = regionText(this.slide, e.region);
    if (before === null || before === e.draft) {
      this.notify();
      return false;
    }
    this.setRegionText(e.region, e.draft);
    return true;
  }

  /** Writes the draft into the deck but keeps the region open (a save is about to happen). */
  flushEdit(): boolean {
    const e = this.editing;
    if (!e) return false;
    const before = regionText(this.slide, e.region);
    if (before === null || before === e.draft) return false;
    this.setRegionText(e.region, e.draft);
    return true;
  }

  setRegionText(region: string, text: string, index = this.current): void {
    const p = parseRegion(region);
    if (!p) return;
    this.mapSlide(index, (s) => {
      if (p.kind === "heading") return withRuns({ ...s, heading: text }, "headingRuns", keepRunsThroughEdit(s.headingRuns, s.heading, text));
      if (p.kind === "subheading") return withRuns({ ...s, subheading: text }, "subheadingRuns", keepRunsThroughEdit(s.subheadingRuns, s.subheading ?? "", text));
      const blocks = s.blocks.slice();
      const b = blocks[p.index];
      if (!b) return s;
      if (p.kind === "meta") blocks[p.index] = { ...b, meta: text };
      else {
        const runs = keepRunsThroughEdit(b.runs, b.content, text);
        const nb: Block = { ...b, content: text };
        if (runs.length) nb.runs = runs;
        else delete nb.runs;
        blocks[p.index] = nb;
      }
      return { ...s, blocks };
    });
  }

  // ---- blocks

  mapBlock(i: number, f: (b: Block) => Block | null): void {
    this.mapCurrent((s) => {
      const b = s.blocks[i];
      if (!b) return s;
      const nb = f(b);
      const blocks = s.blocks.slice();
      if (nb) blocks[i] = nb;
      else blocks.splice(i, 1);
      return { ...s, blocks };
    });
  }

  insertBlock(type: BlockType): number {
    this.commitEdit();
    const at = this.slide.blocks.length;
    this.mapCurrent((s) => ({ ...s, blocks: [...s.blocks, { type, content: "" }] }));
    return at;
  }

  deleteBlock(i: number): void {
    this.mapBlock(i, () => null);
    if (this.selectedBlock === i) this.selectedBlock = null;
  }

  setFrame(i: number, frame: Frame, opts: { history?: boolean } = {}): void {
    const s = this.slide;
    const b = s.blocks[i];
    if (!b) return;
    const slides = this.deck.slides.slice();
    const blocks = s.blocks.slice();
    blocks[i] = { ...b, frame };
    slides[this.current] = { ...s, blocks };
    this.apply({ ...this.deck, slides }, opts);
  }

  bringToFront(i: number): void {
    const zs = this.slide.blocks.filter((b) => b.frame).map((b) => b.z ?? 0);
    const z = Math.min(999, Math.max(1, Math.max(0, ...zs) + 1));
    this.mapBlock(i, (b) => (b.frame ? { ...b, z } : b));
  }

  sendBehind(i: number): void {
    const zs = this.slide.blocks.filter((b) => b.frame).map((b) => b.z ?? 0);
    const z = Math.max(-999, Math.min(-1, Math.min(0, ...zs) - 1));
    this.mapBlock(i, (b) => (b.frame ? { ...b, z } : b));
  }

  /** Toggles the last block between anchored at {25, 25, 50, 50} and the flow. */
  toggleFreePosition(): boolean {
    return this.toggleFreePositionOf(this.slide.blocks.length - 1);
  }

  toggleFreePositionOf(i: number): boolean {
    if (!this.slide.blocks[i]) return false;
    this.commitEdit();
    this.mapBlock(i, (b) => {
      if (b.frame) {
        const { frame: _f, z: _z, ...rest } = b;
        return rest;
      }
      return { ...b, frame: { x: 25, y: 25, width: 50, height: 50 } };
    });
    return true;
  }

  /** A picture from a file: into an empty last image block, else a new block anchored at {22, 20, 56, 60}; on a cover, the backdrop. */
  insertPicture(dataUrl: string, name: string): void {
    this.commitEdit();
    this.mapCurrent((s) => {
      const blocks = s.blocks.slice();
      const last = blocks[blocks.length - 1];
      if (last && last.type === "image" && !last.content) blocks[blocks.length - 1] = { ...last, content: dataUrl, meta: last.meta ?? name };
      else if (s.layout === "cover") blocks.push({ type: "image", content: dataUrl, meta: name });
      else blocks.push({ type: "image", content: dataUrl, meta: name, frame: { x: 22, y: 20, width: 56, height: 60 } });
      return applyCoverBackdrop({ ...s, blocks });
    });
  }

  // ---- highlights

  setHighlights(hits: { slide: number; score: number; why?: string }[]): void {
    this.highlights.clear();
    for (const h of hits) this.highlights.set(h.slide, { score: h.score, ...(h.why ? { why: h.why } : {}) });
    if (this.highlightTimer) clearTimeout(this.highlightTimer);
    this.highlightTimer = setTimeout(() => {
      this.highlights.clear();
      this.notify();
    }, HIGHLIGHT_MS);
    const first = hits[0];
    if (first) this.goTo(first.slide);
    this.notify();
  }
}

function withRuns<K extends "headingRuns" | "subheadingRuns">(s: Slide, key: K, runs: Slide[K]): Slide {
  const out = { ...s };
  if (runs && runs.length) out[key] = runs;
  else delete out[key];
  return out;
}
