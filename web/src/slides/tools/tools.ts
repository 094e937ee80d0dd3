// The slide tools agents call: reads of the deck on screen, and the
// by-reference writers that rewrite a deck page's stored content through the
// run's landing (refused while the run's plan of staged changes is open).
// Tools never throw: every refusal is their answer, and nothing is written then.

import type { ToolEntry } from "../../canvas/tools";
import {
  budgetSentence,
  createDefaultPresentation,
  deriveTheme,
  dimsOf,
  DEFAULT_DIMS,
  fitSlide,
  hueOfColor,
  markdownToSlides,
  mergeStyles,
  readDeck,
  readColour,
  rgbOfHex,
  slideToMarkdown,
  emptyIdeaSlide,
  type Deck,
  type Slide,
  type StyleRole,
  type Theme,
} from "../../deck";
import { addPack, deletePack, generationOf, commitPack } from "../../store/workspaceStore";
import { parseImageAspect } from "../../ai/images";
import { resolveTargetPage } from "../../doc/ops/target";
import { docToolEnv, type DocToolRuntime } from "../../doc/tools/env";
import { docRuntimeOf, type RegistryRuntime } from "../../doc/tools/runtime";
import { buildSlide, readStyleArg, validateSlideArgs, type Args, type Built } from "./args";
import { listImages, outline, readAt } from "./adapter";
import { mergeSlide } from "./merge";
import { addSlideOnScreen, addSlidesToDeck, clearDeckOnScreen, createSlideDeck, deleteSlideOnScreen, shrinkToFit, slideCapacity } from "./headed";

export const CAPACITY =
  "CAPACITY — a slide is a FIXED frame and anything past it is cut off in Present and in Export. The frame is a PER-DECK property, so there is no size to assume: call `agent_tools_slides_slide_capacity_headed` for this deck's canvas, the size it is rendered at on screen, and the height left on the slide being edited. Budget the height before writing the slide, and split a slide rather than overfill it.";

type Run = (input: Args, rt: DocToolRuntime) => Promise<string | Record<string, unknown>> | string | Record<string, unknown>;
type Prop = { type: string; description?: string; items?: unknown };

function entry(name: string, description: string, properties: Record<string, Prop>, run: Run): ToolEntry {
  return {
    def: { name, description: `${description} ${CAPACITY}`, inputSchema: { type: "object", properties } },
    dispatch: (async (input: Args, rt: RegistryRuntime) => {
      try {
        const out = await run(input ?? {}, docRuntimeOf(rt));
        return typeof out === "string" ? out : JSON.stringify(out);
      } catch (e) {
        return `(${name}: ${e instanceof Error ? e.message : String(e)})`;
      }
    }) as ToolEntry["dispatch"],
  };
}

// ---- pages

const pageOf = (id: string) => docToolEnv().workspace().pages.find((p) => p.id === id);

function deckTarget(input: Args, rt: DocToolRuntime, key = "doc"): { pageId: string; deck: Deck } | { error: string } {
  const ws = docToolEnv().workspace();
  const t = resolveTargetPage({ doc: input[key] }, { pages: ws.pages, currentPageId: ws.currentPageId }, { boundPageId: rt?.doc?.binding?.()?.pageId });
  if ("error" in t) return t;
  const page = pageOf(t.pageId);
  if (!page || page.canvasType !== "slides") return { error: "(target page is not a slide deck)" };
  return { pageId: t.pageId, deck: readDeck(page.content) };
}

/** Lands the deck through the run (its plan and lease rules), or straight to the store outside a run. */
async function land(pageId: string, deck: Deck, rt: DocToolRuntime, input: Args, created = false): Promise<string | null> {
  const parent = created ? "none" : generationOf(pageId);
  if (!rt?.doc) {
    const v = commitPack(pageId, deck, "agent-write", { parent, created });
    return v === "landed" || v === "noop" ? null : `(the deck was not saved: ${v})`;
  }
  const ctx = await rt.doc.forWrite(pageId, input);
  if ("refused" in ctx) return ctx.refused;
  const staged = ctx.stagedChange(pageId);
  if (staged) return staged;
  const v = ctx.land(pageId, deck, { parent, created, ...(ctx.lease ? { lease: ctx.lease } : {}) });
  if (v !== "landed" && v !== "noop") return `(the deck was not saved: ${v})`;
  rt.doc.noteRead(pageId, generationOf(pageId));
  return null;
}

/** The picture generator for `imagePrompt`, when one is configured (16:9 unless the prompt names a shape). */
function generator(): ((prompt: string) => Promise<string | null>) | undefined {
  const adapter = docToolEnv().imageAdapter();
  if (!adapter) return undefined;
  return async (text) => {
    const { aspect, prompt } = parseImageAspect(text, "16:9");
    let timer: ReturnType<typeof setTimeout> | undefined;
    const late = new Promise<null>((r) => (timer = setTimeout(() => r(null), 8000)));
    const made = adapter.generate(prompt, { aspectRatio: aspect }).then(
      (src) => (typeof src === "string" && /^(data:image\/|https?:\/\/)/.test(src.trim()) ? src.trim() : null),
      () => null,
    );
    try {
      return await Promise.race([made, late]);
    } finally {
      clearTimeout(timer);
    }
  };
}

async function checkedSlide(a: unknown, index: number, rt: DocToolRuntime, item?: number): Promise<Built | { refused: string }> {
  const args = (a && typeof a === "object" ? a : {}) as Args;
  const v = validateSlideArgs(args, item);
  if ("refused" in v) return v;
  return buildSlide(args, v.ok, { index, generateImage: generator() }, item);
}

// ---- by reference

export async function createDeck(input: Args, rt: DocToolRuntime): Promise<string> {
  const title = typeof input.title === "string" && input.title.trim() ? input.title.trim() : "Untitled Presentation";
  const list = Array.isArray(input.slides) ? input.slides : [];
  const base = createDefaultPresentation();
  const dims = dimsOf(base);
  const slides: Slide[] = [];
  const adjusted: string[] = [];
  for (let i = 0; i < list.length; i++) {
    const b = await checkedSlide(list[i], i, rt, list.length > 1 ? i + 1 : undefined);
    if ("refused" in b) return `(create_deck: ${b.refused})`;
    const fit = fitSlide(b.slide, i + 1, dims);
    if (!fit.ok) return `(create_deck: ${fit.error})`;
    if (fit.bodySize !== undefined) {
      for (const bl of b.slide.blocks) if (bl.type === "text" || bl.type === "bullets") bl.style = mergeStyles(bl.style, { fontSize: fit.bodySize });
      adjusted.push(fit.note!);
    }
    adjusted.push(...b.notes);
    slides.push(b.slide);
  }
  const deck: Deck = { ...base, slides: slides.length ? slides : base.slides };
  const runId = rt?.doc?.runId ?? rt?.runId;
  const id = addPack("slides", runId, undefined, title);
  const refused = await land(id, deck, rt, input, true);
  if (refused) {
    deletePack(id, runId);
    return refused;
  }
  rt?.doc?.rebind?.(id);
  docToolEnv().navigate(id);
  const images = slides.some((s) => s.blocks.some((b) => b.type === "image")) ? " + images" : "";
  const adj = adjusted.length ? ` Adjusted to fit the slide: ${adjusted.join("; ")}.` : "";
  return `Created presentation "${title}" (${id}) with ${deck.slides.length} slide(s)${images}.${adj} Export with agent_tools_doc_export_both(format="pptx").`;
}

type Addressed = { pageId: string; deck: Deck; at: number } | { error: string };

export function address(input: Args, rt: DocToolRuntime): Addressed {
  const t = deckTarget(input, rt);
  if ("error" in t) return t;
  const n = t.deck.slides.length;
  const id = typeof input.id === "string" && input.id ? input.id : undefined;
  const index = typeof input.index === "number" ? input.index : undefined;
  if (id !== undefined) {
    const k = t.deck.slides.findIndex((s) => s.id === id);
    if (k < 0) return { error: `(no slide with id "${id}")` };
    if (index !== undefined && index !== k) return { error: `(target conflict: id "${id}" is slide ${k + 1}, but index ${index} was given — pass only one)` };
    return { ...t, at: k };
  }
  if (index === undefined) return { error: "(provide `id` or 0-based `index`)" };
  if (!Number.isInteger(index) || index < 0 || index >= n) return { error: `(index ${index} out of range 0..${n - 1})` };
  return { ...t, at: index };
}

export async function setSlide(input: Args, rt: DocToolRuntime): Promise<string | Record<string, unknown>> {
  const t = address(input, rt);
  if ("error" in t) return t.error;
  const b = await checkedSlide({ ...input, id: undefined }, t.at, rt);
  if ("refused" in b) return b.refused;
  const { slide, stats } = mergeSlide(t.deck.slides[t.at]!, input, b, t.deck, t.at + 1);
  const slides = t.deck.slides.slice();
  slides[t.at] = slide;
  const refused = await land(t.pageId, { ...t.deck, slides }, rt, input);
  if (refused) return refused;
  return {
    ok: true,
    replaced: `slide ${t.at + 1}`,
    id: slide.id,
    page: t.pageId,
    ...(b.notes.length ? { adjusted: b.notes } : {}),
    ...(stats.unresolved ? { contentLoss: `${stats.unresolved} image handle(s) did not resolve in this deck and were dropped` } : {}),
  };
}

export async function deleteSlide(input: Args, rt: DocToolRuntime): Promise<string | Record<string, unknown>> {
  const t = address(input, rt);
  if ("error" in t) return t.error;
  const gone = t.deck.slides[t.at]!;
  const slides = t.deck.slides.filter((_, i) => i !== t.at);
  if (!slides.length) slides.push(emptyIdeaSlide());
  const refused = await land(t.pageId, { ...t.deck, slides }, rt, input);
  if (refused) return refused;
  return { ok: true, deleted: `slide ${t.at + 1}`, id: gone.id, total: slides.length, page: t.pageId };
}

export async function appendSlide(input: Args, rt: DocToolRuntime): Promise<string | Record<string, unknown>> {
  const t = deckTarget(input, rt);
  if ("error" in t) return t.error;
  const b = await checkedSlide({ ...input, id: undefined }, t.deck.slides.length, rt);
  if ("refused" in b) return b.refused;
  const refused = await land(t.pageId, { ...t.deck, slides: [...t.deck.slides, b.slide] }, rt, input);
  if (refused) return refused;
  return { ok: true, appended: `slide ${t.deck.slides.length + 1}`, id: b.slide.id, page: t.pageId, ...(b.notes.length ? { adjusted: b.notes } : {}) };
}

// ---- edit_deck

const first40 = (s: string) => `"${Array.from(s).slice(0, 40).join("")}…"`;
const SEPARATOR = /^\s*-{3,}\s*$/m;

export async function editDeck(input: Args, rt: DocToolRuntime): Promise<string> {
  const edits: { old: string; next: string }[] = [];
  if (Array.isArray(input.edits))
    for (const e of input.edits as Args[]) if (e && typeof e.old_string === "string" && e.old_string) edits.push({ old: e.old_string, next: typeof e.new_string === "string" ? e.new_string : "" });
  if (typeof input.old_string === "string" && input.old_string) edits.push({ old: input.old_string, next: typeof input.new_string === "string" ? input.new_string : "" });
  if (!edits.length) return "(edit_deck needs old_string/new_string, or an edits[] of {old_string,new_string})";
  const t = deckTarget(input, rt, "deck_id");
  if ("error" in t) return t.error;
  const chunks = t.deck.slides.map((s) => slideToMarkdown(s));
  if (chunks.some((c) => SEPARATOR.test(c)))
    return '(cannot diff-edit this deck: a slide body contains a "---" line, which collides with the slide separator — edit that slide directly in the slides canvas)';
  let text = chunks.join("\n\n---\n\n");
  let applied = 0;
  const skipped: string[] = [];
  for (const e of edits) {
    let n = 0;
    for (let at = text.indexOf(e.old); at >= 0; at = text.indexOf(e.old, at + e.old.length)) n++;
    if (n === 0) skipped.push(`not found: ${first40(e.old)}`);
    else if (n > 1) skipped.push(`${first40(e.old)} is not unique (${n}×) — add surrounding context`);
    else {
      const at = text.indexOf(e.old);
      text = text.slice(0, at) + e.next + text.slice(at + e.old.length);
      applied++;
    }
  }
  if (!applied) return `(no edits applied — ${skipped.join("; ")})`;
  const pieces = text.split(/^\s*-{3,}\s*$/m).map((p) => p.trim());
  const unedited = new Map(t.deck.slides.map((s, i) => [chunks[i]!.trim(), s]));
  const slides: Slide[] = [];
  for (const p of pieces) {
    if (!p) continue;
    const kept = unedited.get(p);
    if (kept) {
      unedited.delete(p);
      slides.push(kept);
    } else slides.push(...markdownToSlides(p));
  }
  if (!slides.length) return "(refused — the result has no slides; edit_deck will not empty the deck. Delete slides in the slides canvas instead.)";
  const refused = await land(t.pageId, { ...t.deck, slides }, rt, input);
  if (refused) return refused;
  return `applied ${applied} edit(s) to the deck (${slides.length} slides)${skipped.length ? ` (skipped: ${skipped.join("; ")})` : ""}`;
}

// ---- set_deck_style

const SHELLS: Readonly<Record<string, Theme["shell"]>> = { light: "clean", clean: "clean", white: "clean", bright: "clean", dark: "midnight", midnight: "midnight", black: "midnight", night: "midnight" };
export const ACCENT_HUES: Readonly<Record<string, number>> = {
  red: 0, crimson: 350, orange: 25, amber: 40, yellow: 50, lime: 80, green: 140, emerald: 155, teal: 175, cyan: 190, sky: 200, blue: 220, indigo: 240, violet: 265, purple: 280, magenta: 300, pink: 330, rose: 345,
};

const hueDistance = (a: number, b: number) => Math.min(Math.abs(a - b), 360 - Math.abs(a - b));
export const accentName = (h: number): string => Object.entries(ACCENT_HUES).reduce((best, [k, v]) => (hueDistance(v, h) < hueDistance(ACCENT_HUES[best]!, h) ? k : best), "red");

/** An accent hue from a number, a colour word, a saturated hex or numeric text. */
export function readAccent(v: unknown): { hue: number } | { error: string } {
  const norm = (n: number) => ((Math.round(n) % 360) + 360) % 360;
  if (typeof v === "number" && Number.isFinite(v)) return { hue: norm(v) };
  const text = typeof v === "string" ? v.trim().toLowerCase() : "";
  if (Object.hasOwn(ACCENT_HUES, text)) return { hue: ACCENT_HUES[text]! };
  if (text && Number.isFinite(Number(text))) return { hue: norm(Number(text)) };
  const c = readColour(text);
  const rgb = c ? rgbOfHex(c) : null;
  if (rgb) {
    if (Math.max(...rgb) - Math.min(...rgb) < 8)
      return { error: `\`accent\` ${c} has no colour to it — an accent needs a hue. Name a colour (blue, teal, green, purple, orange, red, …) or send a saturated hex.` };
    return { hue: hueOfColor(c!) };
  }
  return { error: `\`accent\` ${JSON.stringify(v)} is not a colour — name one (blue, teal, green, purple, orange, red, …) or send a hex.` };
}

export async function setDeckStyle(input: Args, rt: DocToolRuntime): Promise<string> {
  const roles: StyleRole[] = ["heading", "subheading", "body"];
  if (input.shell === undefined && input.accent === undefined && roles.every((r) => input[r] === undefined))
    return "(set_deck_style needs at least one of: shell, accent, heading, subheading, body — the roles each take an object like {fontFamily, fontSize, color, bold, italic, underline})";
  let shell: Theme["shell"] | undefined;
  if (input.shell !== undefined) {
    shell = SHELLS[String(input.shell).trim().toLowerCase()];
    if (!shell) return `(refused — \`shell\` must be "light" or "dark" (got ${String(input.shell)}).)`;
  }
  let hue: number | undefined;
  if (input.accent !== undefined) {
    const r = readAccent(input.accent);
    if ("error" in r) return `(refused — ${r.error})`;
    hue = r.hue;
  }
  const t = deckTarget(input, rt, "deck_id");
  if ("error" in t) return t.error;
  const notes: string[] = [];
  const styles: NonNullable<Theme["styles"]> = { ...(t.deck.theme.styles ?? {}) };
  const said: string[] = [];
  for (const r of roles) {
    if (input[r] === undefined) continue;
    const st = readStyleArg(input[r], r);
    notes.push(...st.notes);
    const merged = mergeStyles(styles[r], st.style as Record<string, unknown>);
    if (merged) styles[r] = merged;
    if (st.style) said.push(`${r}: ${Object.keys(st.style).join(", ")}`);
  }
  const theme: Theme =
    shell !== undefined || hue !== undefined
      ? deriveTheme(shell ?? t.deck.theme.shell, hue ?? t.deck.theme.accentH, undefined, styles)
      : { ...t.deck.theme, ...(Object.keys(styles).length ? { styles } : {}) };
  const refused = await land(t.pageId, { ...t.deck, theme }, rt, input);
  if (refused) return refused;
  const parts: string[] = [];
  if (shell) parts.push(`shell → ${shell === "clean" ? "Light" : "Dark"}`);
  if (hue !== undefined) parts.push(`accent → ${accentName(hue)} (${hue}°)`);
  if (said.length) parts.push(`defaults for ${said.map((s) => s.split(":")[0]).join(", ")}`);
  return `deck updated across ${t.deck.slides.length} slide(s): ${parts.join("; ")}${said.length ? ` — deck defaults — ${said.join("; ")}` : ""}. Slides with their own styling keep it.${notes.length ? ` (${notes.join("; ")})` : ""}`;
}

// ---- the deck on screen

export function onScreenDeck(): Deck | null {
  const a = docToolEnv().active();
  return a && a.kind === "slides" ? readDeck(a.handle.getJson()) : null;
}

// ---- the table

const s = (description: string): Prop => ({ type: "string", description });
const n = (description: string): Prop => ({ type: "number", description });
const SLIDE_PROPS: Record<string, Prop> = {
  heading: s("Slide heading (plain text)."),
  subheading: s("Subheading (plain text)."),
  body: s("Body paragraph; *italic*, **bold** and `code` become styling."),
  bullets: { type: "array", items: { type: "string" }, description: "Bullet lines." },
  blocks: { type: "array", description: "Blocks {type, content, meta, style, frame, z, widthPct}; send an image-ref handle as content to keep a picture." },
  imagePrompt: s("Generate a picture for the slide."),
  chart: { type: "object", description: "{kind: bar|pie|line, points:[{label, value}]}" },
  table: { type: "object", description: "{headers:[…], rows:[[…]]}" },
  notes: s("Speaker notes."),
  layout: s("cover, idea or comparison."),
  fontSize: n("Shared fallback size in px."),
  headingFontSize: n("Heading size in px."),
  bodyFontSize: n("Body size in px."),
  style: { type: "object", description: "Text style for all text {fontFamily, fontSize, color, bold, italic, underline}." },
  headingStyle: { type: "object", description: "Heading text style." },
  bodyStyle: { type: "object", description: "Body and bullets text style." },
  emphasis: { type: "array", description: "Style some words: [{text, bold?, italic?, underline?, color?, fontFamily?, fontSize?, region?, occurrence?}]." },
};
const BY_REF = { doc: s("The deck page: id, exact title, 'current'."), id: s("Slide id."), index: n("0-based slide index.") };

export function slideToolTable(): ToolEntry[] {
  return [
    entry("agent_tools_canvas_context_slides_get_deck_outline_both", "The outline of the deck on screen: every slide's number, id and heading.", {}, () => {
      const d = onScreenDeck();
      if (!d) return "slides canvas not active";
      const o = outline(d);
      return { slides: o.slides, ...(o.total > o.slides.length ? { note: `showing the first ${o.slides.length} of ${o.total} slides` } : {}) };
    }),
    entry("agent_tools_canvas_context_slides_get_slide_both", "One slide of the deck on screen, rendered for reading.", { n: n("1-based slide number.") }, (input) => {
      const d = onScreenDeck();
      if (!d) return "slides canvas not active";
      const k = input.n;
      if (typeof k !== "number" || !Number.isInteger(k) || k < 1) return "n must be a positive integer";
      const content = readAt(d, k);
      return content === null ? `(no slide ${k}; the deck has ${d.slides.length})` : { n: k, id: d.slides[k - 1]!.id, content };
    }),
    entry("agent_tools_canvas_context_slides_list_images_both", "The pictures embedded in the deck on screen, with their handles.", {}, () => {
      const d = onScreenDeck();
      if (!d) return "slides canvas not active";
      const images = listImages(d).map(({ data: _d, block: _b, ...rest }) => rest);
      return images.length ? { images } : { images, note: "no embedded images in this deck" };
    }),
    entry("agent_tools_canvas_context_slides_add_slide_both", "Adds a slide to the deck on screen.", { heading: s("Heading."), bullets: { type: "array", items: { type: "string" } } }, addSlideOnScreen),
    entry("agent_tools_canvas_context_slides_delete_slide_both", "Deletes a slide of the deck on screen (undo restores it).", { n: n("1-based slide number.") }, deleteSlideOnScreen),
    entry("agent_tools_canvas_context_slides_clear_deck_both", "Clears the deck on screen (undo restores it).", {}, clearDeckOnScreen),
    entry(
      "agent_tools_slides_create_slide_deck_headed",
      `Creates a deck on the slides canvas: in place over an untouched new deck, else as a new deck page. ${budgetSentence(DEFAULT_DIMS)}`,
      { slides: { type: "array", description: "Slides {heading, subheading, body, bullets, layout, quote, notes, blocks}." } },
      createSlideDeck,
    ),
    entry("agent_tools_slides_add_slides_to_deck_headed", "Appends slides to the deck on screen.", { slides: { type: "array", description: "Slides in the same form as create_slide_deck." } }, addSlidesToDeck),
    entry("agent_tools_slides_shrink_to_fit_headed", "Shrinks the text of the slide on screen until it fits the frame.", { target: s("heading, subheading or body") }, shrinkToFit),
    entry("agent_tools_slides_slide_capacity_headed", "The deck's canvas, the size it is rendered at on screen and the room left on the slide on screen.", {}, slideCapacity),
    entry(
      "agent_tools_agent_doc_create_deck_headless",
      `Creates and opens a new slide deck page. ${budgetSentence(DEFAULT_DIMS)}`,
      { title: s("Deck title."), slides: { type: "array", description: "Slides, each with the slide arguments." } },
      createDeck,
    ),
    entry("agent_tools_slides_set_slide_both", "Replaces one slide of a deck, keeping every field the call omits.", { ...BY_REF, ...SLIDE_PROPS }, setSlide),
    entry("agent_tools_slides_delete_slide_both", "Deletes one slide of a deck.", BY_REF, deleteSlide),
    entry("agent_tools_slides_append_slide_both", "Appends one slide to a deck.", { doc: BY_REF.doc, ...SLIDE_PROPS }, appendSlide),
    entry(
      "agent_tools_slides_edit_deck_both",
      "Exact-text edits of the deck's Markdown; slides are separated by --- lines.",
      { deck_id: s("The deck page."), old_string: s("Exact text to replace (unique)."), new_string: s("Replacement."), edits: { type: "array", description: "[{old_string, new_string}]" } },
      editDeck,
    ),
    entry(
      "agent_tools_slides_set_deck_style_both",
      "Sets the deck's look (shell light/dark, accent colour) and its text defaults per role.",
      { deck_id: s("The deck page."), shell: s("light or dark"), accent: s("A colour word, hue number or saturated hex."), heading: { type: "object" }, subheading: { type: "object" }, body: { type: "object" } },
      setDeckStyle,
    ),
  ];
}
