// The text forms of a deck: Markdown (export, import and diff editing), the
// one-line-per-slide digest given to models, and the plain text used for
// search and context.

import { chartPointsOf, chartToContent, tableOf } from "./charts";
import { newSlideId, type Block, type Deck, type Slide } from "./deck";

const fence = (body: string) => {
  let ticks = "```";
  while (body.includes(ticks)) ticks += "`";
  return ticks;
};

const escapeCell = (s: string) => s.replace(/\\/g, "\\\\").replace(/\|/g, "\\|").replace(/\r?\n/g, " ");

function blockToMarkdown(b: Block): string {
  switch (b.type) {
    case "quote":
      return b.content.split("\n").map((l) => `> ${l}`).join("\n") + (b.meta ? `\n> — ${b.meta}` : "");
    case "stat":
      return `**${b.content}**${b.meta ? ` — ${b.meta}` : ""}`;
    case "code": {
      const f = fence(b.content);
      return `${f}${b.meta ?? ""}\n${b.content}\n${f}`;
    }
    case "image":
      return `![${b.meta || "image"}](${b.content})`;
    case "chart": {
      const { kind, points } = chartPointsOf(b);
      const body = chartToContent(points);
      const f = fence(body);
      return `${f}chart:${kind}\n${body}\n${f}`;
    }
    case "table": {
      const t = tableOf(b);
      const cols = Math.max(t.headers.length, ...t.rows.map((r) => r.length), 1);
      const row = (cells: string[]) => `| ${Array.from({ length: cols }, (_, i) => escapeCell(cells[i] ?? "")).join(" | ")} |`;
      return [row(t.headers), `|${" --- |".repeat(cols)}`, ...t.rows.map(row)].join("\n");
    }
    case "artifact":
      return `[diagram: artifact:${b.content}]`;
    default:
      return b.content;
  }
}

/**
 * The editor's own "deck.md" writes three blocks its own way: a stat always
 * carries its label separator, a chart is its content text under its kind,
 * and tables and diagrams are left out.
 */
function editorBlockToMarkdown(b: Block): string | null {
  switch (b.type) {
    case "stat":
      return `**${b.content}** — ${b.meta ?? ""}`;
    case "chart": {
      const f = fence(b.content);
      return `${f}chart:${b.meta || "bar"}\n${b.content}\n${f}`;
    }
    case "table":
    case "artifact":
      return null;
    default:
      return blockToMarkdown(b);
  }
}

export function slideToMarkdown(s: Slide, write: (b: Block) => string | null = blockToMarkdown): string {
  const parts = [`# ${s.heading}`];
  if (s.subheading) parts.push(`*${s.subheading}*`);
  for (const b of s.blocks) {
    const text = write(b);
    if (text !== null) parts.push("", text);
  }
  if (s.notes?.trim()) parts.push("", `<!-- notes: ${s.notes.replace(/-->/g, "-- >")} -->`);
  return parts.join("\n");
}

export const slidesToMarkdown = (deck: Pick<Deck, "slides">): string => deck.slides.map((s) => slideToMarkdown(s)).join("\n\n---\n\n") + "\n";

/** The editor's "deck.md": the deck's Markdown with the editor's three block forms. */
export const slidesToEditorMarkdown = (deck: Pick<Deck, "slides">): string => deck.slides.map((s) => slideToMarkdown(s, editorBlockToMarkdown)).join("\n\n---\n\n") + "\n";

const NOTES = /<!--\s*notes:\s*([\s\S]*?)\s*-->/;
const BULLET_LINE = /^\s*[-•*] /;

/** Slides read from Markdown: split at lines of three or more dashes; fresh ids. */
export function markdownToSlides(md: string): Slide[] {
  const chunks = md.replace(/\r\n?/g, "\n").split(/^\s*-{3,}\s*$/m);
  const out: Slide[] = [];
  for (const chunk of chunks) {
    let text = chunk;
    let notes: string | undefined;
    const nm = NOTES.exec(text);
    if (nm) {
      notes = nm[1]!.trim();
      text = text.slice(0, nm.index) + text.slice(nm.index + nm[0].length);
    }
    const lines = text.split("\n");
    while (lines.length && !lines[0]!.trim()) lines.shift();
    while (lines.length && !lines[lines.length - 1]!.trim()) lines.pop();
    if (!lines.length && notes === undefined) continue;
    let heading: string | undefined;
    let subheading: string | undefined;
    const hm = lines.length ? /^#{1,2} (.*)$/.exec(lines[0]!) : null;
    if (hm) {
      heading = hm[1]!.trim();
      lines.shift();
      const sm = lines.length ? /^\*([^*].*[^*]|[^*])\*$/.exec(lines[0]!.trim()) : null;
      if (sm) {
        subheading = sm[1]!;
        lines.shift();
      }
    }
    while (lines.length && !lines[0]!.trim()) lines.shift();
    const body = lines.join("\n").trim();
    const slide: Slide = { id: newSlideId(), layout: body ? "idea" : "cover", heading: heading || "Slide", blocks: [] };
    if (subheading !== undefined) slide.subheading = subheading;
    if (body) {
      const bulletLines = lines.filter((l) => BULLET_LINE.test(l)).length;
      slide.blocks.push({ type: bulletLines >= 2 ? "bullets" : "text", content: body });
    }
    if (notes) slide.notes = notes;
    out.push(slide);
  }
  return out;
}

// ---- digests

const DATA_URL = /data:[^\s)"']+/g;

function blockDigest(b: Block): string {
  if (b.type === "image") return "[image]";
  if (b.type === "chart") return `[chart: ${b.meta ?? chartPointsOf(b).kind}]`;
  return b.content.replace(DATA_URL, "[data]");
}

export const FLATTEN_LIMIT = 6000;

export function flattenDeckText(deck: Pick<Deck, "slides">): string {
  const text = deck.slides
    .map((s, i) => `[${i + 1}] ${s.heading} — ${s.blocks.map(blockDigest).filter(Boolean).join(" · ")}`)
    .join("\n");
  return text.length > FLATTEN_LIMIT ? text.slice(0, FLATTEN_LIMIT) : text;
}

function blockPlain(b: Block, n: number, i: number): string {
  if (b.type === "image") return b.content.startsWith("data:") ? `[image: slide ${n} block ${i + 1}]` : `[image: ${b.content}]`;
  if (b.type === "chart") return chartToContent(chartPointsOf(b).points);
  if (b.type === "table") {
    const t = tableOf(b);
    return [t.headers, ...t.rows].map((r) => r.join("\t")).join("\n");
  }
  return [b.content.replace(DATA_URL, "[data]"), b.meta ?? ""].filter(Boolean).join("\n");
}

/** The searchable text of one slide: heading, subheading, block texts (images as references) and notes. */
export function slidePlainText(s: Slide, n: number): string {
  return [s.heading, s.subheading ?? "", ...s.blocks.map((b, i) => blockPlain(b, n, i)), s.notes ?? ""].filter(Boolean).join("\n");
}

export function deckPlainText(deck: Pick<Deck, "slides">): string {
  return deck.slides
    .map((s, i) => [`## ${s.heading || `Slide ${i + 1}`}`, ...s.blocks.map((b, j) => blockPlain(b, i + 1, j)).filter(Boolean)].join("\n\n"))
    .join("\n\n");
}

