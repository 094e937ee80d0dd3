// The deck actions the intent router offers: each turns its arguments into a
// slides page event for the editor on screen. With no deck on screen the user
// is told so; a missing argument is asked for.

import { acted, ask, tell, type Outcome } from "../core/actionBus";
import { dispatchSlidesEvent } from "./events";

export type ActionArgs = Record<string, unknown>;

export interface SlideAction {
  id: string;
  label?: string;
  run(args: ActionArgs): Outcome;
}

/** The agent loop for actions handed to it; answers false when the loop is not ready. */
export type AgentHandOff = (text: string) => boolean;
let handOff: AgentHandOff | null = null;
export const setSlidesAgentHandOff = (f: AgentHandOff | null) => (handOff = f);

export const AGENT_LANE_NOT_READY = "The agent lane is not available yet — try again in a moment.";
export const WHICH_SLIDE = 'Which slide? Give a number — e.g. "go to slide 5".';
export const FIND_WHAT = 'Find what? Name the text — e.g. "find pricing".';
export const HIGHLIGHT_WHAT = 'Highlight what? Name a topic — e.g. "highlight slides about pricing".';
export const HOW_BIG = 'How big? Give a size — e.g. "set the title font size to 40", or say "bigger" or "smaller".';

const BLOCK_WORDS: Readonly<Record<string, string>> = {
  text: "text",
  "text box": "text",
  textbox: "text",
  paragraph: "text",
  image: "image",
  picture: "image",
  photo: "image",
  quote: "quote",
  code: "code",
  stat: "stat",
  kpi: "stat",
  number: "stat",
  metric: "stat",
  chart: "chart",
  graph: "chart",
  table: "table",
  bullets: "bullets",
  list: "bullets",
  "bullet list": "bullets",
  shape: "shape",
  rectangle: "shape",
  box: "shape",
  circle: "shape",
};

const BLOCK_NOTES: Readonly<Record<string, string>> = {
  text: "added a text box — type in it",
  image: "opened the image picker",
  quote: "added a quote — type in it",
  code: "added a code block — type in it",
  stat: "added a stat — type the number",
  chart: "added a chart block — paste or type its data",
  table: "added a table — type its rows",
  bullets: "added a bullet list — one bullet per line",
  shape: "added a shape",
};

const ORDINALS = ["first", "second", "third", "fourth", "fifth", "sixth", "seventh", "eighth", "ninth", "tenth"];
const INSERT_KINDS = new Set(["title", "blank", "section", "intro", "closing", "summary", "agenda"]);

/** A slide number from a number, an ordinal (first..tenth), "last" (-1) or "current" (absent). */
export function slideNumber(v: unknown): number | null | undefined {
  if (v === undefined || v === null || v === "" || v === "current") return undefined;
  if (typeof v === "number") return Number.isInteger(v) && v >= 1 ? v : null;
  const t = String(v).trim().toLowerCase();
  if (t === "last") return -1;
  const at = ORDINALS.indexOf(t);
  if (at >= 0) return at + 1;
  const n = Number(t.replace(/(st|nd|rd|th)$/, ""));
  return Number.isInteger(n) && n >= 1 ? n : null;
}

const str = (v: unknown) => (typeof v === "string" ? v.trim() : "");
const event = (name: Parameters<typeof dispatchSlidesEvent>[0], detail: unknown) => dispatchSlidesEvent(name, detail);
const nav = (kind: string) => (): Outcome => event("halm:slide-nav", { kind });

export const SLIDE_ACTIONS: readonly SlideAction[] = [
  { id: "slides.next", run: nav("next") },
  { id: "slides.previous", run: nav("prev") },
  { id: "slides.first", run: nav("first") },
  { id: "slides.last", run: nav("last") },
  {
    id: "slides.goto",
    run: (a) => {
      const n = slideNumber(a.index ?? a.n);
      if (!n || n < 1) return ask(WHICH_SLIDE);
      return event("halm:slide-nav", { kind: "goto", index: n - 1 });
    },
  },
  {
    id: "slides.insert_slide",
    run: (a) => {
      const kind = str(a.layout).toLowerCase();
      const topic = str(a.topic);
      const text = `Add a ${INSERT_KINDS.has(kind) ? `${kind} slide` : "slide"}${topic ? ` about ${topic}` : " to the current deck"}`;
      if (!handOff || !handOff(text)) return tell(AGENT_LANE_NOT_READY);
      return acted(`handed to the slides agent: ${text}`);
    },
  },
  {
    id: "slides.insert_block",
    label: "Insert Block",
    run: (a) => {
      const type = BLOCK_WORDS[str(a.type ?? a.block).toLowerCase()] ?? "text";
      const out = event("halm:slide-action", { kind: "insert", value: type });
      return out.kind === "acted" ? acted(BLOCK_NOTES[type]) : out;
    },
  },
  {
    id: "slides.insert_title",
    label: "Add Title / Subtitle",
    run: (a) => event("halm:slide-action", { kind: "edit-region", value: str(a.region) === "subheading" || str(a.region) === "subtitle" ? "subheading" : "heading" }),
  },
  { id: "slides.delete_slide", label: "Delete Slide", run: () => event("halm:slides-op", { op: "delete" }) },
  { id: "slides.duplicate_slide", label: "Duplicate Slide", run: () => event("halm:slides-op", { op: "duplicate" }) },
  { id: "slides.format_text_color", label: "Text Colour", run: (a) => event("halm:slide-format", { command: "color", value: a.value ?? a.color }) },
  { id: "slides.format_background", label: "Slide Background", run: (a) => event("halm:slide-format", { command: "background", value: a.value ?? a.color }) },
  {
    id: "slides.format_font_size",
    label: "Font Size",
    run: (a) => {
      const size = typeof a.size === "number" ? a.size : Number.isFinite(Number(a.size)) && a.size !== undefined && a.size !== "" ? Number(a.size) : undefined;
      const delta = a.sizeDelta === "up" || a.sizeDelta === "down" || typeof a.sizeDelta === "number" ? a.sizeDelta : undefined;
      if (size === undefined && delta === undefined) return ask(HOW_BIG);
      return event("halm:slide-format", { command: "size", ...(str(a.target) ? { target: str(a.target) } : {}), ...(size !== undefined ? { size } : { sizeDelta: delta }) });
    },
  },
  { id: "slides.shrink_to_fit", label: "Shrink to Fit", run: () => event("halm:slide-format", { command: "fit" }) },
  {
    id: "slides.set_heading",
    label: "Retitle Slide",
    run: (a) => {
      const n = slideNumber(a.n);
      if (n === null) return ask(WHICH_SLIDE);
      return event("halm:slides-op", { op: "retitle", heading: str(a.heading), ...(n !== undefined ? { n } : {}) });
    },
  },
  { id: "slides.present", label: "Present", run: () => event("halm:slide-action", { kind: "present" }) },
  {
    id: "slides.find",
    run: (a) => {
      const query = str(a.query);
      return query ? event("halm:slides-find", { query }) : ask(FIND_WHAT);
    },
  },
  {
    id: "slides.highlight_semantic",
    run: (a) => {
      const instruction = str(a.instruction ?? a.query);
      return instruction ? event("halm:slides-semantic", { instruction }) : ask(HIGHLIGHT_WHAT);
    },
  },
];

export const slideActionById = (id: string): SlideAction | undefined => SLIDE_ACTIONS.find((a) => a.id === id);
