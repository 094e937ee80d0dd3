// How much text a slide holds, estimated from the geometry before anything is
// drawn (for slides built from agent input), and the texts that tell users and
// agents how a slide fits, both estimated and as measured on screen.

import { bulletItems } from "./bullets";
import { tableOf } from "./charts";
import type { Block, Dims, Layout, Slide } from "./deck";
import { geometryFor, headingHeight, largestFlowImage, roomAfterHeading, type Geometry } from "./geometry";

export const K_BODY = 0.5;
export const K_HEADING = 0.55;
export const K_CODE = 0.6;
export const BODY_FLOOR = 20;
const BODY_STEP = 2;

export function linesOf(text: string, width: number, size: number, k: number): number {
  const perLine = Math.max(1, Math.floor(width / (size * k)));
  let n = 0;
  for (const line of text.split("\n")) if (line.length) n += Math.max(1, Math.ceil(line.length / perLine));
  return n;
}

export interface FitEstimate {
  fits: boolean;
  /** Rounded height of everything in the flow. */
  total: number;
  usable: number;
  headingLines: number;
  /** Lines of body text and bullets. */
  bodyLines: number;
  /** Height of a flow image counted (0 when none). */
  imagePx: number;
}

const isBody = (b: Block) => b.type === "text" || b.type === "bullets";

function blockHeight(g: Geometry, slide: Slide, b: Block, width: number, headingLines: number, bodySize: number | undefined, count: { body: number; image: number }): number {
  const size = (kind: "text" | "bullets" | "quote" | "stat" | "code") => (isBody(b) && bodySize !== undefined ? bodySize : b.style?.fontSize ?? g.blocks[kind].size);
  switch (b.type) {
    case "text": {
      const s = size("text");
      const lines = linesOf(b.content, width, s, K_BODY);
      count.body += lines;
      return lines * s * g.blocks.text.lineHeight;
    }
    case "bullets": {
      const s = size("bullets");
      const items = bulletItems(b.content);
      const lines = items.reduce((n, it) => n + linesOf(it.text, width - 1.08 * s, s, K_BODY), 0);
      count.body += lines;
      return lines * s * g.blocks.bullets.lineHeight + Math.max(0, items.length - 1) * 0.72 * s;
    }
    case "quote": {
      const s = size("quote");
      return linesOf(b.content, width, s, K_HEADING) * s * g.blocks.quote.lineHeight;
    }
    case "stat": {
      const s = size("stat");
      return linesOf(b.content, width, s, K_BODY) * s * g.blocks.stat.lineHeight;
    }
    case "code": {
      const s = size("code");
      return linesOf(b.content, width - 2 * 20, s, K_CODE) * s * g.blocks.code.lineHeight + 2 * 16;
    }
    case "chart":
    case "artifact":
      return g.chartMin;
    case "table": {
      const t = tableOf(b);
      const rows = t.headers.length || t.rows.length ? t.rows.length + 1 : 3;
      return rows * g.blocks.text.size * g.blocks.text.lineHeight;
    }
    case "image": {
      if (slide.layout === "cover") return 0;
      const px = largestFlowImage(g, slide.layout, headingLines);
      count.image = Math.max(count.image, px);
      return px;
    }
    default:
      return 0;
  }
}

const stack = (heights: number[], gap: number) => (heights.length ? heights.reduce((a, b) => a + b, 0) + gap * (heights.length - 1) : 0);

export function estimateSlide(slide: Slide, dims: Dims, bodySize?: number): FitEstimate {
  const g = geometryFor(dims);
  const p = g.patterns[slide.layout];
  const headingLines = Math.max(1, linesOf(slide.heading, g.usableWidth, slide.headingStyle?.fontSize ?? p.heading, K_HEADING));
  let total = headingHeight(g, slide.layout, headingLines);
  if (slide.subheading?.trim()) {
    const s = slide.subheadingStyle?.fontSize ?? p.subheading;
    total += g.contentGap + linesOf(slide.subheading, g.usableWidth, s, K_BODY) * s * 1.4;
  }
  const flow = slide.blocks.filter((b) => !b.frame);
  const count = { body: 0, image: 0 };
  if (flow.length) {
    total += g.contentGap;
    if (slide.layout === "comparison") {
      const colW = (g.usableWidth - g.columnGap) / 2;
      const cols: number[][] = [[], []];
      flow.forEach((b, i) => cols[i % 2]!.push(blockHeight(g, slide, b, colW, headingLines, bodySize, count)));
      total += Math.max(stack(cols[0]!, g.blockGap), stack(cols[1]!, g.blockGap));
    } else if (slide.layout === "idea" && flow.every((b) => b.type === "stat")) {
      const perRow = Math.max(1, Math.floor((g.usableWidth + g.statsGap) / (g.statMin + g.statsGap)));
      const colW = (g.usableWidth - g.statsGap * (perRow - 1)) / perRow;
      const hs = flow.map((b) => blockHeight(g, slide, b, colW, headingLines, bodySize, count));
      const rows: number[] = [];
      for (let i = 0; i < hs.length; i += perRow) rows.push(Math.max(...hs.slice(i, i + perRow)));
      total += stack(rows, g.blockGap);
    } else {
      total += stack(
        flow.map((b) => blockHeight(g, slide, b, g.usableWidth, headingLines, bodySize, count)),
        g.blockGap,
      );
    }
  }
  const rounded = Math.round(total);
  return { fits: rounded <= p.usableHeight, total: rounded, usable: p.usableHeight, headingLines, bodyLines: count.body, imagePx: count.image };
}

/** Bullet lines and characters per bullet line that fit under a one-line heading. */
export function bulletCapacity(g: Geometry, layout: Layout): { lines: number; chars: number } {
  const s = g.blocks.bullets.size;
  const room = roomAfterHeading(g, layout, 1);
  const lines = Math.max(0, Math.floor((room + 0.72 * s) / (s * g.blocks.bullets.lineHeight + 0.72 * s)));
  const width = layout === "comparison" ? (g.usableWidth - g.columnGap) / 2 : g.usableWidth;
  return { lines, chars: Math.max(1, Math.floor((width - 1.08 * s) / (s * K_BODY))) };
}

export type SlideFit = { ok: true; bodySize?: number; note?: string; estimate: FitEstimate } | { ok: false; error: string; estimate: FitEstimate };

/**
 * Fits a slide built from agent input: as given when it fits or a body size
 * was asked for; else the body text shrinks 2 px at a time down to 20 px;
 * else the slide is refused with what would make it fit.
 */
export function fitSlide(slide: Slide, n: number, dims: Dims, given?: number, label = `Slide ${n}`): SlideFit {
  const g = geometryFor(dims);
  const first = estimateSlide(slide, dims, given);
  if (first.fits || given !== undefined) return { ok: true, estimate: first };
  const start = g.blocks.text.size;
  for (let s = start - BODY_STEP; s >= BODY_FLOOR; s -= BODY_STEP) {
    const e = estimateSlide(slide, dims, s);
    if (e.fits) return { ok: true, bodySize: s, note: `slide ${n} body ${start}→${s} px to fit the frame (~${e.total}/${e.usable} px)`, estimate: e };
  }
  const floor = estimateSlide(slide, dims, BODY_FLOOR);
  return { ok: false, error: refusalText(slide, floor, dims, label), estimate: floor };
}

export function refusalText(slide: Slide, e: FitEstimate, dims: Dims, label: string): string {
  const g = geometryFor(dims);
  const cap = bulletCapacity(g, slide.layout);
  let t = `${label} holds too much: about ${e.bodyLines} lines of body/bullets`;
  if (e.headingLines > 1) t += ` under a ${e.headingLines}-line heading`;
  if (e.imagePx > 0) t += ` plus a ~${e.imagePx}px image (a flow image takes what the heading leaves, whatever else is on the slide)`;
  t += ` — ~${e.total}px in a ${e.usable}px \`${slide.layout}\` frame even at the ${BODY_FLOOR}px floor. Split it into two slides, or cut it to ${cap.lines} short bullets`;
  if (slide.layout === "comparison") t += " per column";
  t += ` (≈${cap.chars} characters each)`;
  if (e.imagePx > 0) t += ", or drop the image";
  return `${t}. Nothing was created.`;
}

// ---- capacity texts for agents

export function budgetSentence(dims: Dims): string {
  const g = geometryFor(dims);
  const cap = bulletCapacity(g, "idea");
  const room = roomAfterHeading(g, "idea", 1);
  const t = g.blocks.text;
  const bodyLines = Math.floor(room / (t.size * t.lineHeight));
  const bodyChars = Math.floor(g.usableWidth / (t.size * K_BODY));
  return (
    `BUDGET — a slide is a fixed ${dims.w}×${dims.h}px frame. Under a one-line heading an \`idea\` slide holds about ${cap.lines} bullet lines ` +
    `(≈${cap.chars} characters each) OR ${bodyLines} body lines (≈${bodyChars} characters) at the default size — ` +
    "anything more is cut off in Present and in Export, so split a long story over more slides instead of filling one."
  );
}

export function capacityTable(dims: Dims): string {
  const g = geometryFor(dims);
  const rows = (["cover", "idea", "comparison"] as const).map((l) => {
    const p = g.patterns[l];
    return `| ${l} | ${p.heading}px | ${p.headingLine}px | ${p.usableHeight}px | ${p.headingOnlyLines} | ${roomAfterHeading(g, l, 1)}px | ${roomAfterHeading(g, l, 2)}px |`;
  });
  return [
    "| pattern | heading size | px per heading line | usable height | heading-only lines | room after a 1-line heading | room after a 2-line heading |",
    "|---|---|---|---|---|---|---|",
    ...rows,
  ].join("\n");
}

// ---- the fit measured on screen

export interface MeasuredFit {
  overflow: number;
  unused: number;
  /** Text lines whose top lies past the frame's bottom. */
  hidden: string[];
}

export function measuredFitText(n: number, m: MeasuredFit, forAgent = false): string {
  if (m.overflow <= 0) return `slide ${n} (on screen) fits — about ${Math.round(m.unused)}px of unused height left`;
  let t = `slide ${n} (on screen) OVERFLOWS by ${Math.round(m.overflow)}px — that much is cut off in Present and in Export`;
  if (m.hidden.length) {
    const cut = (s: string) => (s.length > 80 ? `${s.slice(0, 80)}…` : s);
    t += ". Not visible: " + m.hidden.slice(0, 3).map((l) => `“${cut(l)}”`).join(", ");
    if (m.hidden.length > 3) t += ` and ${m.hidden.length - 3} more line(s)`;
  } else {
    t += ". No text line starts past the edge, so the overflow is a block running over (an image or a single long region)";
  }
  if (forAgent) t += ". Fix it before moving on: split the slide, cut text, or call agent_tools_slides_shrink_to_fit_headed.";
  return t;
}
