// What the assistant actions ask, built from the slide on screen and the deck.
// Pictures are sent as short handles, never as their data, and a handle in the
// answer is put back to the picture it stands for.

import { budgetSentence, capacityTable, flattenDeckText, MESH_BASE_COLOR, SLIDE_BLOCK_TYPES, SLIDE_FONTS, type Deck, type Dims, type Slide } from "../../deck";

export const SLIDE_TOOLS = [
  { id: "add-slide", label: "Add slide" },
  { id: "expand-deck", label: "Expand deck" },
  { id: "redesign", label: "Redesign slide" },
  { id: "ai-format", label: "AI Format" },
  { id: "polish-notes", label: "Polish notes" },
  { id: "tldr", label: "TL;DR this deck" },
] as const;
export type SlideToolId = (typeof SLIDE_TOOLS)[number]["id"];

export const SLIDES_SYSTEM_PROMPT = [
  "You create slide decks. Answer with a JSON array of slides, each:",
  '  { "layout": "...", "heading": "...", "subheading": "...", "blocks": [ { "type": "...", "content": "...", "meta": "..." } ], "notes": "..." }',
  "",
  "Layouts: title, section, content, bullets, two-column, quote, stats.",
  "Blocks:",
  "- text: a paragraph in content.",
  '- bullets: content is "- " lines, one bullet per line.',
  "- quote: content is the quote, meta the attribution.",
  "- stat: content is the figure, meta its label.",
  "- code: content is the code, meta the language.",
  "- image: content is an image URL or a search keyword.",
  '- chart: content is "Label: value" lines, meta is bar, pie or line.',
  "",
  "Rules:",
  "- Make the content rich and specific; every slide has at least one block, except title and section slides.",
  "- Put the array inside a fenced code block tagged json.",
  '- Write line breaks inside strings as "\\n" escapes, never as a backslash at the end of a line.',
  "- For a long story use fewer than 6 slides; keep text blocks under 240 characters and bullets under 60.",
  "",
  "Example:",
  "```json",
  "[",
  '  { "layout": "title", "heading": "Quarterly Review", "subheading": "Q3 results and next steps", "blocks": [] },',
  '  { "layout": "bullets", "heading": "Highlights", "blocks": [ { "type": "bullets", "content": "- Revenue up 18%\\n- Two new markets\\n- Churn down to 3%" } ] },',
  '  { "layout": "stats", "heading": "By the numbers", "blocks": [ { "type": "stat", "content": "18%", "meta": "revenue growth" }, { "type": "stat", "content": "3%", "meta": "churn" } ] },',
  '  { "layout": "content", "heading": "Revenue by quarter", "blocks": [ { "type": "chart", "content": "Q1: 120\\nQ2: 135\\nQ3: 160", "meta": "bar" } ] }',
  "]",
  "```",
  "",
  "Return ONLY the JSON array. No explanations. Make it visually compelling.",
].join("\n");

/** The slide as JSON for a model, pictures replaced by handles ("image:1", …). */
export function slideWithHandles(s: Slide): { json: string; handles: Map<string, string> } {
  const handles = new Map<string, string>();
  const blocks = s.blocks.map((b) => {
    if (b.type !== "image" || !b.content) return b;
    const h = `image:${handles.size + 1}`;
    handles.set(h, b.content);
    return { ...b, content: h };
  });
  const { bgFill, ...rest } = s;
  const out: Record<string, unknown> = { ...rest, blocks };
  if (bgFill?.color) out.bgFill = { color: bgFill.color };
  return { json: JSON.stringify(out, null, 2), handles };
}

/** Puts pictures back for the handles an answer passed through; keeps the backdrop picture of the slide it replaces. */
export function restoreHandles(next: Slide, before: Slide): Slide {
  const { handles } = slideWithHandles(before);
  const blocks = next.blocks.map((b) => (b.type === "image" && handles.has(b.content) ? { ...b, content: handles.get(b.content)! } : b));
  const out: Slide = { ...next, blocks };
  if (before.bgFill?.imageDataUrl && !out.bgFill?.imageDataUrl) out.bgFill = { ...(out.bgFill ?? {}), imageDataUrl: before.bgFill.imageDataUrl };
  return out;
}

export interface ToolRequest {
  prompt: string;
  displayOnly?: boolean;
  label: string;
}

function deckContext(deck: Deck): string {
  return `DECK (${deck.slides.length} slide${deck.slides.length === 1 ? "" : "s"}):\n${flattenDeckText(deck)}`;
}

export function redesignPrompt(deck: Deck, dims: Dims, s: Slide): string {
  const fonts = SLIDE_FONTS.filter((f) => f.value).map((f) => f.label).join(", ");
  return [
    "Redesign the CURRENT SLIDE below so it reads better and looks better, keeping its message.",
    "",
    "Layouts: cover (one big centred idea), idea (heading over flowing blocks), comparison (two parallel columns).",
    `Backgrounds (the slide's \`background\`): ${Object.keys(MESH_BASE_COLOR).join(", ")}, or none.`,
    `Block types: ${SLIDE_BLOCK_TYPES.join(", ")}.`,
    "A block may be anchored with `frame` {x, y, width, height} in percent of the slide, stacked with `z` (negative draws behind the text, positive in front); a flow block may set `widthPct` (5-100).",
    `Text styles (\`headingStyle\`, \`subheadingStyle\`, a block's \`style\`): fontFamily (${fonts}), fontSize (8-200 px), color, bold, italic, underline.`,
    "Styling is never text: do not put markup or tags in the text; set the style fields instead.",
    'Pictures appear as handles such as "image:1": pass a handle back unchanged to keep that picture.',
    "",
    budgetSentence(dims),
    capacityTable(dims),
    "",
    "CURRENT SLIDE:",
    slideWithHandles(s).json,
    "",
    deckContext(deck),
    "",
    'Reply with exactly one JSON object: {"intent": "replace", "slide": {...}} and nothing else.',
  ].join("\n");
}

export function toolRequest(id: SlideToolId, deck: Deck, dims: Dims, current: number): ToolRequest | null {
  const s = deck.slides[current];
  if (!s) return null;
  const heading = s.heading.trim() || "untitled";
  switch (id) {
    case "add-slide":
      return {
        label: "Add slide",
        prompt: `Write ONE new slide that fits this deck, following the current slide "${heading}" (slide ${current + 1} of ${deck.slides.length}). Answer in Markdown: "# Heading", then the content.\n\n${deckContext(deck)}`,
      };
    case "expand-deck":
      return {
        label: "Expand deck",
        prompt: `Write 3 to 5 more slides that continue this deck. Answer in Markdown, one "# Heading" per slide, slides separated by a line "---".\n\n${deckContext(deck)}`,
      };
    case "polish-notes":
      return {
        label: "Polish notes",
        prompt: `Rewrite the speaker notes of the slide "${heading}" so they are clear and easy to say aloud.\n\nCURRENT NOTES:\n${s.notes?.trim() || "(empty)"}\n\n${deckContext(deck)}\n\nReply ONLY with the JSON object {"intent": "notes", "notes": "..."}.`,
      };
    case "tldr":
      return {
        label: "TL;DR this deck",
        displayOnly: true,
        prompt: `Summarise this deck in ONE sentence of at most 25 words.\n\n${flattenDeckText(deck)}`,
      };
    case "redesign":
      return { label: "Redesign slide", prompt: redesignPrompt(deck, dims, s) };
    default:
      return null;
  }
}

export function aiFormatInstructions(s: Slide, n: number): string {
  return [
    `Format slide ${n} ("${s.heading || "untitled"}", id ${s.id}) of the deck on screen.`,
    "1. Look at it with canvas_vision.",
    "2. Read it with agent_tools_canvas_context_slides_get_slide_both.",
    "3. Diagnose what hurts it: overflow, crowding, weak hierarchy, poor contrast, misplaced pictures.",
    `4. Replace ONLY this slide, by its id ${s.id}, with agent_tools_slides_set_slide_both. Leave every other slide alone.`,
  ].join("\n");
}

// ---- semantic selection

export const SEMANTIC_SYSTEM = [
  "You select slides in a deck that match a user's instruction.",
  "",
  'You are given a DECK as "Slide N: text" lines and an INSTRUCTION. Return ONLY a',
  "JSON array of the matching slides, each:",
  '  { "slide": <1-based slide number>, "score": <0..1>, "why": "<short reason>" }',
  "",
  "Rules:",
  '- "slide" must be a slide number present in the DECK.',
  '- "score" is relevance 0..1; "why" is ≤ 12 words.',
  "- Return [] if nothing matches. Output ONLY the JSON array — no prose, no code fences.",
].join("\n");

export const SEMANTIC_LIMIT = 8000;
