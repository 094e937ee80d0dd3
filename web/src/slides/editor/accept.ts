// Reading assistant answers into the deck. Answers are read as data by a
// bounded, lenient JSON reader (nothing is evaluated), and only in this order:
// a slide replacement, new notes, slides to append, else Markdown slides.

import { applyCoverBackdrop, markdownToSlides, parseInlineMarkup, readSlide, type Slide } from "../../deck";
import type { DeckModel } from "./model";
import { restoreHandles } from "./prompts";

/** Answers longer than this are not read as JSON (a runaway answer cannot stall the page). */
export const MAX_ANSWER = 1_000_000;

function tryParse(text: string): unknown {
  try {
    return JSON.parse(text);
  } catch {
    return undefined;
  }
}

/** A backslash before a line break is read as "\n" (models write line continuations). */
const unContinue = (s: string) => s.replace(/\\\r?\n/g, "\\n");

/** The text from `open` to its matching bracket (strings respected), or null. */
export function matchBracket(text: string, from: number): string | null {
  const open = text[from];
  const close = open === "[" ? "]" : "}";
  let depth = 0;
  let inStr = false;
  for (let i = from; i < text.length; i++) {
    const c = text[i];
    if (inStr) {
      if (c === "\\") i++;
      else if (c === '"') inStr = false;
      continue;
    }
    if (c === '"') inStr = true;
    else if (c === "[" || c === "{") depth++;
    else if (c === "]" || c === "}") {
      depth--;
      if (depth === 0) return c === close ? text.slice(from, i + 1) : null;
    }
  }
  return null;
}

/** An array cut after its last complete object, closed again. */
function salvageArray(text: string, from: number): unknown {
  let depth = 0;
  let inStr = false;
  let lastEnd = -1;
  for (let i = from; i < text.length; i++) {
    const c = text[i];
    if (inStr) {
      if (c === "\\") i++;
      else if (c === '"') inStr = false;
      continue;
    }
    if (c === '"') inStr = true;
    else if (c === "[" || c === "{") depth++;
    else if (c === "]" || c === "}") {
      depth--;
      if (depth === 1 && c === "}") lastEnd = i;
    }
  }
  return lastEnd > 0 ? tryParse(text.slice(from, lastEnd + 1) + "]") : undefined;
}

/** Candidate JSON texts: fenced blocks, inline code spans, then from the first "{" or "[". */
function candidates(answer: string): string[] {
  const out: string[] = [];
  for (const m of answer.matchAll(/```[a-zA-Z]*\s*\n([\s\S]*?)```/g)) out.push(m[1]!.trim());
  for (const m of answer.matchAll(/`([^`\n]+)`/g)) if (/^[[{]/.test(m[1]!.trim())) out.push(m[1]!.trim());
  const t = answer.trim();
  out.push(t);
  const first = t.search(/[[{]/);
  if (first >= 0) out.push(t.slice(first));
  return out;
}

/** The first value readable as JSON from the answer, leniently; undefined when none. */
export function readLenientJson(answer: string): unknown {
  if (answer.length > MAX_ANSWER) return undefined;
  for (const c of candidates(answer)) {
    const text = unContinue(c);
    const direct = tryParse(text);
    if (direct !== undefined) return direct;
    const at = text.search(/[[{]/);
    if (at < 0) continue;
    const matched = matchBracket(text, at);
    if (matched) {
      const v = tryParse(matched);
      if (v !== undefined) return v;
    }
    if (text[at] === "[") {
      const v = salvageArray(text, at);
      if (v !== undefined) return v;
    }
  }
  return undefined;
}

/** A slide from an assistant or agent: older field names accepted, inline markup turned into runs. */
export function slideFromAnswer(v: unknown): Slide {
  const o = (v && typeof v === "object" ? { ...(v as Record<string, unknown>) } : {}) as Record<string, unknown>;
  if (o.heading === undefined && typeof o.title === "string") o.heading = o.title;
  if (o.subheading === undefined && typeof o.subtitle === "string") o.subheading = o.subtitle;
  const s = readSlide(o, { freshId: true });
  const h = parseInlineMarkup(s.heading);
  if (h.runs.length) {
    s.heading = h.text;
    s.headingRuns = h.runs;
  }
  if (s.subheading) {
    const sh = parseInlineMarkup(s.subheading);
    if (sh.runs.length) {
      s.subheading = sh.text;
      s.subheadingRuns = sh.runs;
    }
  }
  s.blocks = s.blocks.map((b) => {
    if (b.type !== "text" && b.type !== "bullets" && b.type !== "quote") return b;
    const m = parseInlineMarkup(b.content);
    return m.runs.length ? { ...b, content: m.text, runs: m.runs } : b;
  });
  return applyCoverBackdrop(s);
}

const looksLikeSlide = (v: unknown): boolean =>
  !!v && typeof v === "object" && !Array.isArray(v) && ["heading", "title", "blocks", "layout", "subheading"].some((k) => k in (v as object));

export type Accepted =
  | { kind: "replace"; slide: Slide }
  | { kind: "notes"; notes: string }
  | { kind: "append"; slides: Slide[] }
  | { kind: "none" };

export function acceptAnswer(answer: string): Accepted {
  const v = readLenientJson(answer);
  if (v && typeof v === "object" && !Array.isArray(v)) {
    const o = v as Record<string, unknown>;
    if (o.intent === "replace" && o.slide && typeof o.slide === "object") return { kind: "replace", slide: slideFromAnswer(o.slide) };
    if (o.intent === "notes" && typeof o.notes === "string") return { kind: "notes", notes: o.notes.trim() };
    if (Array.isArray(o.slides)) return { kind: "append", slides: o.slides.filter((s) => s && typeof s === "object").map(slideFromAnswer) };
    if (looksLikeSlide(o)) return { kind: "append", slides: [slideFromAnswer(o)] };
  }
  if (Array.isArray(v)) {
    const slides = v.filter((s) => s && typeof s === "object").map(slideFromAnswer);
    if (slides.length) return { kind: "append", slides };
  }
  const md = markdownToSlides(answer);
  return md.length ? { kind: "append", slides: md } : { kind: "none" };
}

/** An assistant answer written into the deck, in the order: replace, notes, append. */
export function acceptInto(model: DeckModel, answer: string): string {
  const a = acceptAnswer(answer);
  switch (a.kind) {
    case "replace":
      model.replaceCurrentSlide(restoreHandles(a.slide, model.slide));
      return "replaced the current slide";
    case "notes":
      model.mapCurrent((s) => ({ ...s, notes: a.notes }));
      return "set the speaker notes";
    case "append":
      model.appendSlides(a.slides);
      return `added ${a.slides.length} slide(s)`;
    default:
      return "nothing to add";
  }
}
