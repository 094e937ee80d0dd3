// A PDF page's text lines into document content: the body size is the most
// common line size, clearly larger lines are headings, and lines separated by
// more than the usual leading, or set in by a first-line indent, start a new
// paragraph.

import type { DocJson } from "../../format";
import type { PdfImage } from "./pdfImages";

export interface PdfSpan {
  text: string;
  href?: string;
  /** Under a highlight annotation. */
  highlight?: boolean;
  bold?: boolean;
  italic?: boolean;
  family?: string;
  /** In pt. */
  size?: number;
  /** The fill colour it was shown in, "#rrggbb". */
  color?: string;
}

export interface PdfLine {
  text: string;
  /** The line's pieces with their marks and text style. */
  spans?: PdfSpan[];
  size: number;
  bold: boolean;
  x: number;
  /** Baseline, in PDF space (up is larger). */
  y: number;
  /** Horizontal extents of the line's non-blank pieces, sorted, merged where they touch within 2 pt. */
  segments?: [number, number][];
}

/** Text side by side in one content stream: four lines sharing a channel of at least 36 pt with 72 pt of text on each side. */
export function hasInterleavedColumns(lines: PdfLine[]): boolean {
  const gaps: { line: number; from: number; to: number; left: number; right: number }[] = [];
  lines.forEach((l, i) => {
    const seg = l.segments ?? [];
    for (let k = 1; k < seg.length; k++) {
      if (seg[k][0] - seg[k - 1][1] < 36) continue;
      const left = seg.slice(0, k).reduce((n, [a, b]) => n + (b - a), 0);
      const right = seg.slice(k).reduce((n, [a, b]) => n + (b - a), 0);
      if (left >= 72 && right >= 72) gaps.push({ line: i, from: seg[k - 1][1], to: seg[k][0], left, right });
    }
  });
  for (const start of gaps) {
    let [from, to] = [start.from, start.to];
    const seen = new Set<number>([start.line]);
    for (const g of gaps) {
      if (seen.has(g.line)) continue;
      const lo = Math.max(from, g.from);
      const hi = Math.min(to, g.to);
      if (hi - lo < 36) continue;
      [from, to] = [lo, hi];
      seen.add(g.line);
      if (seen.size >= 4) return true;
    }
  }
  return false;
}

/** A second column read after the first: the text rises back up the page and continues further right. */
export function hasSequentialColumns(lines: PdfLine[]): boolean {
  for (let i = 1; i < lines.length; i++) {
    const prev = lines[i - 1];
    const at = lines[i];
    if (at.y - prev.y < 48 || at.x - prev.x < 100) continue;
    const later = lines.slice(i).filter((l) => l.x >= at.x - 30);
    const earlier = lines.slice(0, i).filter((l) => l.y <= at.y + 2 && l.y >= Math.min(...later.map((x) => x.y)) - 2);
    const span = (ls: PdfLine[]) => (ls.length ? Math.max(...ls.map((l) => l.y)) - Math.min(...ls.map((l) => l.y)) : 0);
    const width = (ls: PdfLine[]) => {
      const ws = ls.map((l) => (l.segments ?? []).reduce((n, [a, b]) => n + (b - a), 0)).sort((a, b) => a - b);
      return ws.length ? ws[Math.floor(ws.length / 2)] : 0;
    };
    if (later.length < 3 || earlier.length < 3 || span(later) < 100 || span(earlier) < 100) continue;
    if (width(later) < 72 || width(earlier) < 72) continue;
    const crossers = earlier.filter((l) => (l.segments ?? []).some(([, b]) => b > at.x - 6)).length;
    if (crossers <= earlier.length * 0.2) return true;
  }
  return false;
}

const half = (v: number) => Math.round(v * 2) / 2;

function mode(values: number[]): number {
  const counts = new Map<number, number>();
  for (const v of values) counts.set(v, (counts.get(v) ?? 0) + 1);
  let best = 0;
  let n = 0;
  for (const [v, c] of counts) if (c > n || (c === n && v < best)) [best, n] = [v, c];
  return best;
}

export interface OutlineEntry {
  title: string;
  level: number;
  /** Page index, from 0. */
  page: number;
  /** Where its destination puts the top of the window, in PDF space; none: the page's top. */
  top?: number;
}

/** A note left on a page. */
export interface PdfNote {
  author: string;
  text: string;
  /** The middle of its rectangle, in PDF space; none: the page's end. */
  y?: number;
}

const norm = (t: string) => t.replace(/\s+/g, " ").trim().toLowerCase();

/**
 * A span's marks in the document's order: bold, italic, highlight, link, then
 * its text style. Black, a PDF's default fill, is left out, so imported body
 * text keeps the page's own text colour (it would vanish on a dark theme).
 */
function marksOf(s: PdfSpan): DocJson["marks"] {
  const marks: NonNullable<DocJson["marks"]> = [];
  if (s.bold) marks.push({ type: "bold" });
  if (s.italic) marks.push({ type: "italic" });
  if (s.highlight) marks.push({ type: "highlight" });
  if (s.href) marks.push({ type: "link", attrs: { href: s.href } });
  const style: Record<string, string> = {};
  if (s.size && s.size > 0) style.fontSize = `${Math.round(s.size * 10) / 10}pt`;
  if (s.family) style.fontFamily = s.family;
  if (s.color && s.color !== "#000000") style.color = s.color;
  if (Object.keys(style).length) marks.push({ type: "textStyle", attrs: style });
  return marks.length ? marks : undefined;
}

/**
 * Whether white space at the node's edge would carry its marks: a highlight's
 * colour, a link's underline, or bold and italic that a Markdown copy could not
 * close ("**four **metres"). PDF.js often gives a word's following space to the
 * word's own font.
 */
const SHOWN = new Set(["bold", "italic", "highlight", "link"]);
const shows = (n: DocJson | undefined) => !!n?.marks?.some((m) => SHOWN.has(m.type));

/** White space with only the node's text style. */
function plain(n: DocJson, text: string): DocJson {
  const marks = n.marks?.filter((m) => !SHOWN.has(m.type));
  return marks?.length ? { type: "text", text, marks } : { type: "text", text };
}

function inlineOf(line: PdfLine): DocJson[] {
  if (!line.spans?.length) return [{ type: "text", text: line.text.replace(/\s+/g, " ").trim() }];
  const out: DocJson[] = [];
  let lastKey = "";
  for (const s of line.spans) {
    const text = s.text.replace(/\s+/g, " ");
    if (!text) continue;
    const marks = marksOf(s);
    const key = JSON.stringify(marks ?? null);
    const last = out[out.length - 1];
    if (last && key === lastKey) last.text = (last.text ?? "") + text;
    else out.push(marks ? { type: "text", text, marks } : { type: "text", text });
    lastKey = key;
  }
  // White space at the edge of a marked run belongs to the plainer text beside it,
  // or stands between two marked runs with only their text style.
  for (let k = 0; k < out.length; k++) {
    const n = out[k];
    if (!shows(n)) continue;
    const lead = /^\s+/.exec(n.text!)?.[0] ?? "";
    const trail = /\s+$/.exec(n.text!.slice(lead.length))?.[0] ?? "";
    const prev = out[k - 1];
    const next = out[k + 1];
    if (lead && prev) {
      n.text = n.text!.slice(lead.length);
      if (!shows(prev)) prev.text += lead;
      else out.splice(k++, 0, plain(n, lead));
    }
    if (trail && next) {
      n.text = n.text!.slice(0, n.text!.length - trail.length);
      if (!shows(next)) next.text = trail + next.text;
      else out.splice(k + 1, 0, plain(n, trail));
    }
  }
  // One space where pieces meet, none at the line's ends.
  const kept = out.filter((n) => n.text);
  kept.forEach((n, k) => {
    n.text = n.text!.replace(/\s+/g, " ");
    if (k === 0 || / $/.test(kept[k - 1].text!)) n.text = n.text.replace(/^ /, "");
  });
  const tail = kept[kept.length - 1];
  if (tail) tail.text = tail.text!.replace(/\s+$/, "");
  return kept.filter((n) => n.text);
}

/** Two lines' pieces as one run of text: the space between them joins the piece it matches, or the one that shows no mark. */
function joinInline(a: DocJson[], b: DocJson[]): DocJson[] {
  if (!a.length) return b;
  if (!b.length) return a;
  const last = a[a.length - 1];
  const first = b[0];
  if (JSON.stringify(last.marks ?? null) === JSON.stringify(first.marks ?? null)) return [...a.slice(0, -1), { ...last, text: `${last.text} ${first.text}` }, ...b.slice(1)];
  if (!shows(last)) return [...a.slice(0, -1), { ...last, text: `${last.text} ` }, ...b];
  if (!shows(first)) return [...a, { ...first, text: ` ${first.text}` }, ...b.slice(1)];
  return [...a, plain(last, " "), ...b];
}

/** Indent breaks: the margin shared by at least this many lines, or none. */
export const MARGIN_MIN_LINES = 4;
export const INDENT_MIN_PT = 8;
export const INDENT_MAX_PT = 60;
/** Lines that must start at an indent (within 1 pt) for it to mark paragraphs. */
export const INDENT_CLUSTER_MIN = 2;
/** The line before an indent break stops at least this far short of the full edge: it ended a paragraph. */
export const SHORT_LINE_MIN_PT = 18;

const rightEnd = (l: PdfLine) => (l.segments?.length ? l.segments[l.segments.length - 1][1] : l.x);

/**
 * The lines of a page that start a paragraph by their first-line indent, in
 * text set without space between paragraphs: indented from the common margin,
 * shared by other lines at that indent, after a line that stopped short of the
 * full width. (After a full line, an indented line is a wrapped list item's or
 * a hanging paragraph's continuation, not a new paragraph.)
 */
export function indentBreakSet(lines: PdfLine[]): Set<PdfLine> {
  const breaks = new Set<PdfLine>();
  const starts = lines.map((l) => half(l.x));
  const margin = mode(starts);
  if (starts.filter((x) => x === margin).length < MARGIN_MIN_LINES) return breaks;
  const ends = lines.map(rightEnd).sort((a, b) => a - b);
  const full = ends[Math.max(0, Math.ceil(ends.length * 0.9) - 1)];
  for (let i = 1; i < lines.length; i++) {
    const l = lines[i];
    const indent = l.x - margin;
    if (indent < INDENT_MIN_PT || indent > INDENT_MAX_PT) continue;
    if (Math.abs(l.x - lines[i - 1].x) <= 1) continue;
    if (lines.filter((o) => Math.abs(o.x - l.x) <= 1).length < INDENT_CLUSTER_MIN) continue;
    if (rightEnd(lines[i - 1]) > full - SHORT_LINE_MIN_PT) continue;
    breaks.add(l);
  }
  return breaks;
}

/** A block of the page with the baselines of its first and last line, for placing pictures and notes. */
interface Block {
  node: DocJson;
  first: number;
  last: number;
}

/**
 * A page's pictures and notes among its blocks. Pictures, top to bottom, go
 * before the first block that starts below them; notes, and the pictures that
 * found no such block, go after the first block that ends at or below them,
 * top to bottom; what is left goes at the end of the page.
 */
function placeFloating(blocks: Block[], images: PdfImage[], notes: PdfNote[]): DocJson[] {
  const before = new Map<number, DocJson[]>();
  const after = new Map<number, DocJson[]>();
  const tail: DocJson[] = [];
  const put = (m: Map<number, DocJson[]>, k: number, node: DocJson) => m.set(k, [...(m.get(k) ?? []), node]);
  const later: { node: DocJson; top: number; at: number }[] = [];
  for (const img of [...images].sort((a, b) => b.y - a.y)) {
    const node: DocJson = { type: "image", attrs: { src: img.src, alt: "", width: Math.max(1, Math.round((img.w * 4) / 3)) } };
    const bottom = img.y - img.h;
    const i = blocks.findIndex((b) => b.first <= bottom);
    if (i >= 0) put(before, i, node);
    else later.push({ node, top: img.y, at: bottom });
  }
  for (const note of notes) {
    const node: DocJson = { type: "blockquote", content: [{ type: "paragraph", content: [{ type: "text", text: `${note.author}: ${note.text}` }] }] };
    later.push({ node, top: note.y ?? -Infinity, at: note.y ?? -Infinity });
  }
  for (const f of later.sort((a, b) => b.top - a.top)) {
    const j = blocks.findIndex((b) => b.last <= f.at);
    if (j >= 0) put(after, j, f.node);
    else tail.push(f.node);
  }
  return [...blocks.flatMap((b, k) => [...(before.get(k) ?? []), b.node, ...(after.get(k) ?? [])]), ...tail];
}

const bodySize = (pages: PdfLine[][]) => mode(pages.flat().map((l) => half(l.size)).filter((s) => s > 0)) || 12;

/** The size of a line's first piece (the line's own size when it has no pieces). */
const firstSize = (l: PdfLine) => l.spans?.[0]?.size ?? l.size;

/** Beyond this many times their size, two lines of one size are further apart than any leading: a gap, not a leading. */
export const SANE_LEADING_RATIO = 2.2;
/** A gap beyond this many times the usual leading ends a paragraph. */
export const PARAGRAPH_GAP_RATIO = 1.35;

/** The usual gap between consecutive lines of one size: the most frequent one (the smaller on a tie), 0 when none. */
export function modalLeading(pages: PdfLine[][]): number {
  const gaps: number[] = [];
  for (const page of pages)
    for (let i = 1; i < page.length; i++) {
      const size = half(firstSize(page[i]));
      if (size <= 0 || size !== half(firstSize(page[i - 1]))) continue;
      const g = half(page[i - 1].y - page[i].y);
      if (g > 0 && g <= size * SANE_LEADING_RATIO) gaps.push(g);
    }
  return mode(gaps);
}

/**
 * The page's outline entries against its lines: each entry's line is the
 * first line at or below the top it points at (the page's first line when it
 * points at none; an entry below every line is skipped). When that line or one
 * of the next two reads as the entry's title, that line becomes the heading;
 * else a heading with the title goes in before the line. A line is promoted by
 * at most one entry.
 */
export function placeOutline(lines: PdfLine[], entries: OutlineEntry[]): { promoted: Map<PdfLine, OutlineEntry>; inserted: Map<PdfLine, OutlineEntry[]> } {
  const promoted = new Map<PdfLine, OutlineEntry>();
  const inserted = new Map<PdfLine, OutlineEntry[]>();
  for (const entry of entries) {
    const at = entry.top === undefined ? (lines.length ? 0 : -1) : lines.findIndex((l) => l.y <= entry.top!);
    if (at < 0) continue;
    const title = norm(entry.title);
    const match = lines.slice(at, at + 3).find((l) => !promoted.has(l) && norm(l.text) === title);
    if (match) promoted.set(match, entry);
    else inserted.set(lines[at], [...(inserted.get(lines[at]) ?? []), entry]);
  }
  return { promoted, inserted };
}

const headingLevel = (entry: OutlineEntry) => Math.max(1, Math.min(6, entry.level));

interface PageLayout {
  /** The document's body size, against which larger lines read as headings. */
  body: number;
  /** A gap between lines beyond this ends a paragraph. */
  limit: number;
  indentBreaks: Set<PdfLine>;
  outline: ReturnType<typeof placeOutline>;
}

/**
 * A page's lines into headings and paragraphs. A line the outline names is a
 * heading at the outline's depth; a clearly larger one is a heading by its
 * size. A paragraph ends where the next line is not below the one before, its
 * size differs, the gap exceeds the paragraph limit, or it is an indent break.
 */
export function groupParagraphs(lines: PdfLine[], layout: PageLayout): Block[] {
  const { body, limit, indentBreaks, outline } = layout;
  const out: Block[] = [];
  let para: DocJson[] = [];
  let paraFirst = 0;
  let prev: PdfLine | null = null;
  // The last block is a heading made of the line before, which a wrapped second line may join.
  let headingLine = false;
  const flush = () => {
    if (para.length) out.push({ node: { type: "paragraph", content: para }, first: paraFirst, last: prev!.y });
    para = [];
  };
  for (const line of lines) {
    const text = line.text.replace(/\s+/g, " ").trim();
    for (const entry of outline.inserted.get(line) ?? []) {
      flush();
      out.push({ node: { type: "heading", attrs: { level: headingLevel(entry) }, content: [{ type: "text", text: entry.title.replace(/\s+/g, " ").trim() }] }, first: line.y, last: line.y });
      headingLine = false;
      prev = null;
    }
    const ratio = line.size / body;
    const entry = outline.promoted.get(line);
    if (entry || (ratio >= 1.25 && text.length <= 200)) {
      flush();
      const level = entry ? headingLevel(entry) : ratio >= 1.8 ? 1 : ratio >= 1.45 ? 2 : 3;
      const last = out[out.length - 1];
      // A heading that wraps onto a second line of the same size stays one heading.
      if (!entry && headingLine && prev && last.node.attrs?.level === level && half(prev.size) === half(line.size) && prev.y - line.y <= line.size * 1.6) {
        last.node.content = joinInline(last.node.content!, inlineOf(line));
        last.last = line.y;
      } else out.push({ node: { type: "heading", attrs: { level }, content: inlineOf(line) }, first: line.y, last: line.y });
      headingLine = true;
    } else {
      const sizeChanged = prev && half(prev.size) !== half(line.size);
      if (prev && (prev.y - line.y > limit || prev.y < line.y || sizeChanged || indentBreaks.has(line) || headingLine)) flush();
      if (!para.length) paraFirst = line.y;
      para = joinInline(para, inlineOf(line));
      headingLine = false;
    }
    prev = line;
  }
  flush();
  return out;
}

export function pdfStructureToDoc(pages: PdfLine[][], outline: OutlineEntry[] = [], notes: PdfNote[][] = [], images: PdfImage[][] = []): DocJson {
  const body = bodySize(pages);
  const leading = modalLeading(pages);
  const limit = leading > 0 ? leading * PARAGRAPH_GAP_RATIO : Infinity;
  const out: DocJson[] = [];
  pages.forEach((page, pageIndex) => {
    // A bare number opening or closing a page is its page number, not content.
    const lines = page.filter((l, at) => l.text.trim() && !((at === 0 || at === page.length - 1) && /^\d{1,4}$/.test(l.text.trim())));
    const blocks = groupParagraphs(lines, {
      body,
      limit,
      indentBreaks: indentBreakSet(lines),
      outline: placeOutline(
        lines,
        outline.filter((o) => o.page === pageIndex),
      ),
    });
    out.push(...placeFloating(blocks, images[pageIndex] ?? [], notes[pageIndex] ?? []));
  });
  return { type: "doc", content: out.length ? out : [{ type: "paragraph" }] };
}
