// Every size rule of a slide, given for a 960-pixel-wide canvas and scaled to
// the deck's width. The renderer, the fit estimator and the capacity texts all
// read these numbers, so what the estimate promises is what the stage draws.

import type { Dims, Layout } from "./deck";

const BASE = {
  padX: 64,
  padY: 56,
  contentGap: 16,
  blockGap: 12,
  headingSize: 72,
  subheadingSize: 24,
  metaSize: 18,
  quoteMark: 160,
  columnGap: 40,
  statsGap: 32,
  statMin: 180,
  glowSize: 400,
  glowOffset: 100,
  glowBlur: 120,
  coverGlow: 600,
  coverRuleX: 48,
  imageMax: 360,
  chartMin: 280,
} as const;

const PATTERNS: Readonly<Record<Layout, { top: number; heading: number; subheading: number }>> = {
  cover: { top: 56, heading: 120, subheading: 28 },
  idea: { top: 64, heading: 56, subheading: 24 },
  comparison: { top: 56, heading: 72, subheading: 24 },
};

export const BLOCK_TYPE_SIZES = {
  text: { size: 24, lineHeight: 1.55 },
  bullets: { size: 28, lineHeight: 1.45 },
  quote: { size: 44, lineHeight: 1.35 },
  stat: { size: 96, lineHeight: 1.0 },
  code: { size: 14, lineHeight: 1.6 },
} as const;
export type TextBlockKind = keyof typeof BLOCK_TYPE_SIZES;

export type Scaled<T> = { [K in keyof T]: T[K] extends number ? number : Scaled<T[K]> };

export interface PatternGeometry {
  top: number;
  heading: number;
  subheading: number;
  usableHeight: number;
  headingLine: number;
  headingOnlyLines: number;
}

export interface Geometry extends Scaled<typeof BASE> {
  w: number;
  h: number;
  usableWidth: number;
  patterns: Record<Layout, PatternGeometry>;
  blocks: Record<TextBlockKind, { size: number; lineHeight: number }>;
}

const cache = new Map<string, Geometry>();

export function geometryFor(dims: Dims): Geometry {
  const key = `${dims.w}x${dims.h}`;
  const hit = cache.get(key);
  if (hit) return hit;
  const k = dims.w / 960;
  const s = (n: number) => Math.round(n * k);
  const base = Object.fromEntries(Object.entries(BASE).map(([name, v]) => [name, s(v)])) as Scaled<typeof BASE>;
  const usableWidth = dims.w - 2 * base.padX;
  const patterns = {} as Record<Layout, PatternGeometry>;
  for (const [name, p] of Object.entries(PATTERNS) as [Layout, (typeof PATTERNS)[Layout]][]) {
    const top = s(p.top);
    const heading = s(p.heading);
    const usableHeight = dims.h - top - base.padY;
    const headingLine = Math.round(heading * 1.05);
    patterns[name] = { top, heading, subheading: s(p.subheading), usableHeight, headingLine, headingOnlyLines: Math.floor(usableHeight / headingLine) };
  }
  const blocks = {} as Geometry["blocks"];
  for (const [name, b] of Object.entries(BLOCK_TYPE_SIZES) as [TextBlockKind, { size: number; lineHeight: number }][]) {
    blocks[name] = { size: s(b.size), lineHeight: b.lineHeight };
  }
  const g: Geometry = { ...base, w: dims.w, h: dims.h, usableWidth, patterns, blocks };
  cache.set(key, g);
  return g;
}

export const headingHeight = (g: Geometry, layout: Layout, lines: number): number => g.patterns[layout].headingLine * Math.max(1, lines);

export const roomAfterHeading = (g: Geometry, layout: Layout, lines: number): number =>
  Math.max(0, g.patterns[layout].usableHeight - headingHeight(g, layout, lines) - g.contentGap);

export const largestFlowImage = (g: Geometry, layout: Layout, headingLines: number): number => Math.min(g.imageMax, roomAfterHeading(g, layout, headingLines));

/** The geometry as CSS variables on the slide box. */
export function geometryCssVars(g: Geometry, layout: Layout): Record<string, string> {
  const p = g.patterns[layout];
  const px = (n: number) => `${n}px`;
  return {
    "--slide-w": px(g.w),
    "--slide-h": px(g.h),
    "--slide-pad-x": px(g.padX),
    "--slide-pad-y": px(g.padY),
    "--slide-pad-top": px(p.top),
    "--slide-content-gap": px(g.contentGap),
    "--slide-block-gap": px(g.blockGap),
    "--slide-heading": px(p.heading),
    "--slide-subheading": px(p.subheading),
    "--slide-meta": px(g.metaSize),
    "--slide-quote-mark": px(g.quoteMark),
    "--slide-column-gap": px(g.columnGap),
    "--slide-stats-gap": px(g.statsGap),
    "--slide-stat-min": px(g.statMin),
    "--slide-glow": px(g.glowSize),
    "--slide-glow-offset": px(g.glowOffset),
    "--slide-glow-blur": px(g.glowBlur),
    "--slide-cover-glow": px(g.coverGlow),
    "--slide-cover-rule-x": px(g.coverRuleX),
    "--slide-image-max": px(g.imageMax),
    "--slide-chart-min": px(g.chartMin),
    "--slide-text": px(g.blocks.text.size),
    "--slide-bullets": px(g.blocks.bullets.size),
    "--slide-quote": px(g.blocks.quote.size),
    "--slide-stat": px(g.blocks.stat.size),
    "--slide-code": px(g.blocks.code.size),
  };
}
