// A deck as agents read it: the outline, search hits, one slide rendered for
// reading (descriptor lines an agent can send back, pictures as handles
// instead of their bytes) and the list of embedded pictures.

import { bulletItems, chartPointsOf, chartToContent, tableOf, type Block, type Deck, type Slide, type TextStyle } from "../../deck";

export const LIST_IMAGES_TOOL = "agent_tools_canvas_context_slides_list_images_both";
export const READ_CUT = 8000;
const OUTLINE_MAX = 200;

export function outline(deck: Deck): { slides: { n: number; id: string; heading: string }[]; total: number } {
  return {
    slides: deck.slides.slice(0, OUTLINE_MAX).map((s, i) => ({ n: i + 1, id: s.id, heading: s.heading.trim() || "(untitled)" })),
    total: deck.slides.length,
  };
}

const DATA_IMAGE = /^data:(image\/[a-z0-9.+-]+)[;,]/i;

/** A block holds a picture of its own when its content is a data URL of an image. */
export const imageMimeOf = (b: Block): string | null => DATA_IMAGE.exec(b.content)?.[1]?.toLowerCase() ?? null;

export interface ImageEntry {
  ref: string;
  slide: number;
  slideId: string;
  block: number;
  type: string;
  alt: string;
  mime: string;
  sizeKB: number;
  data: string;
}

/** The pictures of one slide in block order: block index and 1-based K. */
export function slideImages(s: Slide): { block: number; k: number; mime: string }[] {
  const out: { block: number; k: number; mime: string }[] = [];
  s.blocks.forEach((b, i) => {
    const mime = imageMimeOf(b);
    if (mime) out.push({ block: i, k: out.length + 1, mime });
  });
  return out;
}

export function listImages(deck: Deck): ImageEntry[] {
  return deck.slides.flatMap((s, si) =>
    slideImages(s).map(({ block, k, mime }) => {
      const b = s.blocks[block]!;
      const b64 = b.content.slice(b.content.indexOf(",") + 1);
      return { ref: `slide${si + 1}#img${k}`, slide: si + 1, slideId: s.id, block, type: b.type, alt: b.meta ?? "", mime, sizeKB: Math.round((b64.length * 3) / 4 / 1024), data: b.content };
    }),
  );
}

const handleText = (ref: string, alt: string, mime: string) => `![${alt}](image-ref:${ref} · ${mime} — bytes host-side; see ${LIST_IMAGES_TOOL})`;

const styleText = (s: TextStyle | undefined): string | null => {
  if (!s) return null;
  const parts = Object.entries(s)
    .filter(([, v]) => v !== undefined)
    .map(([k, v]) => `${k}=${v}`);
  return parts.length ? parts.join(" ") : null;
};

function position(b: Block): string {
  if (b.frame) {
    const r = Math.round;
    return `anchored ${r(b.frame.width)}×${r(b.frame.height)}% at (${r(b.frame.x)},${r(b.frame.y)}), z:${r(b.z ?? 0)}`;
  }
  return b.widthPct !== undefined ? `flow, width ${Math.round(b.widthPct)}%` : "flow";
}

export type ArtifactLookup = (id: string) => { title: string; source?: string } | null;

const LONG_DATA = /data:[^\s)"']{1025,}/g;

function blockText(b: Block, n: number, k: { next: number }, artifact: ArtifactLookup): string {
  const mime = imageMimeOf(b);
  if (mime) return handleText(`slide${n}#img${k.next++}`, b.meta ?? "", mime);
  switch (b.type) {
    case "bullets":
      return bulletItems(b.content)
        .map((it) => `${"  ".repeat(it.level)}- ${it.text}`)
        .join("\n");
    case "chart":
      return chartToContent(chartPointsOf(b).points);
    case "table": {
      const t = tableOf(b);
      return [t.headers, ...t.rows].filter((r) => r.length).map((r) => r.join("\t")).join("\n");
    }
    case "artifact": {
      const a = artifact(b.content);
      if (!a) return `[diagram: missing (${b.content}) — referenced artifact not found]`;
      return a.source !== undefined ? `[diagram: ${a.title} (${b.content})]\n${a.source}` : `[diagram: ${a.title} (${b.content})] (source unavailable)`;
    }
    default: {
      // Data of other kinds stays out of the text the model reads.
      const text = b.content.replace(LONG_DATA, (m) => `image-ref:?${m.slice(5, m.indexOf(";") > 0 ? m.indexOf(";") : 20)}`);
      return b.meta && (b.type === "quote" || b.type === "stat") ? `${text}\n— ${b.meta}` : text;
    }
  }
}

/** One slide (1-based) rendered for reading; null when there is no such slide. */
export function readAt(deck: Deck, n: number, artifact: ArtifactLookup = () => null): string | null {
  const s = deck.slides[n - 1];
  if (!s) return null;
  const head: string[] = [`layout: ${s.layout}`];
  if (s.accent) head.push(`accent: ${s.accent}`);
  if (s.background) head.push(`background: ${s.background}`);
  if (s.bgFill) head.push("bgFill: set");
  const lines = [`[slide: ${head.join(", ")}]`];
  const hs = styleText(s.headingStyle);
  if (s.heading) lines.push(...(hs ? [`[heading: flow, style: ${hs}]`] : []), `# ${s.heading}`);
  const ss = styleText(s.subheadingStyle);
  if (s.subheading) lines.push(...(ss ? [`[heading: flow, style: ${ss}]`] : []), `## ${s.subheading}`);
  const k = { next: 1 };
  for (const b of s.blocks) {
    const st = styleText(b.style);
    lines.push("", `[${b.type}: ${position(b)}${st ? `, style: ${st}` : ""}]`, blockText(b, n, k, artifact));
  }
  if (s.notes?.trim()) lines.push("", `[speaker notes] ${s.notes.trim()}`);
  const text = lines.join("\n");
  return text.length > READ_CUT ? `${text.slice(0, READ_CUT)}…[truncated at ${READ_CUT} of ${text.length} chars; ask for a narrower read]` : text;
}

export const readAll = (deck: Deck, artifact?: ArtifactLookup): string => deck.slides.map((_, i) => `--- Slide ${i + 1} ---\n${readAt(deck, i + 1, artifact)}`).join("\n\n");

/** Up to 20 hits, one per slide, over heading, subheading and block texts. */
export function search(deck: Deck, query: string): { anchor: string; snippet: string; location: string }[] {
  const q = query.trim().toLowerCase();
  if (!q) return [];
  const out: { anchor: string; snippet: string; location: string }[] = [];
  deck.slides.forEach((s, i) => {
    if (out.length >= 20) return;
    const texts = [s.heading, s.subheading ?? "", ...s.blocks.filter((b) => !imageMimeOf(b)).map((b) => b.content)];
    const hit = texts.find((t) => t.toLowerCase().includes(q));
    if (hit === undefined) return;
    const at = hit.toLowerCase().indexOf(q);
    const from = Math.max(0, at - 80);
    out.push({ anchor: `slide:${i + 1}`, snippet: hit.slice(from, from + 200), location: `slide ${i + 1}` });
  });
  return out;
}

// ---- the deck on screen as the generic canvas tools read it

/** What the slides editor's handle offers beyond the common one. */
interface SlidesHandle {
  getJson(): unknown;
  getSelection(): unknown;
  hasSelection(): boolean;
  measuredFit?: (forAgent?: boolean) => { overflow: number; unused: number; text: string } | null;
}

const SELECTION_CUT = 500;

/** The measured fit of the slide on screen, when `n` (1-based) is that slide or is left out. */
function fitOf(h: SlidesHandle, n?: number): { slide: number; overflowPx: number; freePx: number; text: string } | null {
  const sel = h.getSelection() as { slide?: number } | null;
  const current = typeof sel?.slide === "number" ? sel.slide : null;
  if (current === null || (n !== undefined && n !== current)) return null;
  const m = h.measuredFit?.(true);
  return m ? { slide: current, overflowPx: Math.round(m.overflow), freePx: Math.round(m.unused), text: m.text } : null;
}

function deckOverview(deck: Deck, h?: SlidesHandle): { kind: "slides"; summary: string; detail: Record<string, unknown> } {
  const slides = deck.slides.length;
  const blocks = deck.slides.reduce((n, s) => n + s.blocks.length, 0);
  const anchored = deck.slides.reduce((n, s) => n + s.blocks.filter((b) => !!b.frame).length, 0);
  const fit = h ? fitOf(h) : null;
  const summary = slides === 0 ? "empty deck" : `${slides} slide(s), ${blocks} blocks total${anchored ? `, ${anchored} anchored` : ""}${fit ? `; ${fit.text}` : ""}`;
  const detail: Record<string, unknown> = { slideCount: slides, anchoredBlocks: anchored, headings: deck.slides.slice(0, 20).map((s) => s.heading.trim() || "(untitled)") };
  if (fit) detail.onScreen = fit.slide;
  return { kind: "slides", summary, detail };
}

/** The adapter the generic canvas tools read a deck on screen through. */
export function slidesCanvasAdapter(h: SlidesHandle, deckOf: (raw: unknown) => Deck, artifact: ArtifactLookup = () => null) {
  const deck = () => deckOf(h.getJson());
  return {
    getOverview: () => deckOverview(deck(), h),
    getSelection: () => {
      if (!h.hasSelection()) return null;
      const sel = h.getSelection() as { text?: unknown } | null;
      return { kind: "slide", text: Array.from(String(sel?.text ?? "")).slice(0, SELECTION_CUT).join("") };
    },
    search: (query: string) => search(deck(), query),
    readAt: (anchor: string) => {
      const m = /^slide:(\d+)$/.exec(anchor.trim());
      return m ? (readAt(deck(), Number(m[1]), artifact) ?? "") : "";
    },
    readAll: () => readAll(deck(), artifact),
  };
}
