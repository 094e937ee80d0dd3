// A deck written as a PowerPoint file. Every block either reaches the slide
// or is reported in the loss list; an export never fails on a block it
// cannot write. PptxGenJS is handed data URLs only: given a path it would
// try to load it itself.

import PptxGenJS from "pptxgenjs";
import {
  bulletItems,
  chartPointsOf,
  dimsOf,
  MESH_BASE_COLOR,
  piecesOf,
  readColour,
  tableOf,
  type Block,
  type Deck,
  type Run,
  type Slide,
  type TextStyle,
  type Theme,
} from "../../deck";
import { ZipEdit } from "../../ooxml/zipWrite";
import { chartToSvg, viewBoxOf } from "../../canvas/chart";

export const PPTX_MIME = "application/vnd.openxmlformats-officedocument.presentationml.presentation";

export const PPTX_EXPORT_LOSS_IDS = [
  "pptx.export.block.text",
  "pptx.export.block.bullets",
  "pptx.export.block.image",
  "pptx.export.block.quote",
  "pptx.export.block.code",
  "pptx.export.block.stat",
  "pptx.export.block.chart",
  "pptx.export.block.table",
  "pptx.export.block.shape",
  "pptx.export.block.artifact-diagram",
  "pptx.export.background.mesh-gradient",
  "pptx.export.background.unknown-name",
  "pptx.export.background.picture",
  "pptx.export.loss-report.emitter-drops",
  "pptx.export.text.hyperlink",
] as const;

export interface PptxLoss {
  featureId: (typeof PPTX_EXPORT_LOSS_IDS)[number];
  action: "dropped" | "degraded";
  detail: string;
  where: string;
}

/** Fetches a web picture for embedding; answers a data URL or why it could not. */
export type ImageFetcher = (url: string) => Promise<{ dataUrl: string } | { reason: string; detail: string }>;

export const IMAGE_REASONS = {
  notWeb: "that is not a web address the deck can read",
  timeout: "it did not answer in time",
  refused: "the server refused it",
  tooLarge: "it is too large to embed",
  notPicture: "the server did not send a picture",
  unreachable: "it could not be reached",
} as const;

const WIDE_W = 13.33;
const FLOW_W = 12.3;
const FOLLOWED = /^(https?:|mailto:|tel:)/i;

/** The page in inches: 13.33 wide, the deck's aspect for the height. */
export function pageSize(deck: Deck): { w: number; h: number; layout: string } {
  const d = dimsOf(deck);
  const h = Math.round(((WIDE_W * d.h) / d.w) * 100) / 100;
  return Math.abs(h - 7.5) <= 0.01 ? { w: WIDE_W, h: 7.5, layout: "LAYOUT_WIDE" } : { w: WIDE_W, h, layout: `HALM_${d.w}x${d.h}` };
}

/** "#rrggbb" (or rgb()) as PowerPoint's six hex digits; null for anything else. */
export function hexOf(c: string | undefined): string | null {
  const v = readColour(c);
  if (!v) return null;
  if (v.startsWith("#")) return v.slice(1).toUpperCase();
  const m = /^rgba?\((\d+), (\d+), (\d+)/.exec(v);
  return m ? [m[1], m[2], m[3]].map((n) => Number(n).toString(16).padStart(2, "0")).join("").toUpperCase() : null;
}

const firstFamily = (f: string | undefined) => f?.split(",")[0]?.trim().replace(/^['"]|['"]$/g, "");

// Every option object handed to the writer is a literal grown by assignment,
// never a spread with more keys after it: on this engine each such spread
// makes an object of its own hidden class, so the writer's property lookups
// over hundreds of them fall to the slow generic path and the classes pile up
// as garbage (about a fifth more time for a large deck).
type Opts = Record<string, unknown>;

/** The style's text options, assigned onto `o` (a fresh object by default). */
function textOpts(s: TextStyle | undefined, o: Opts = {}): Opts {
  if (!s) return o;
  const face = firstFamily(s.fontFamily);
  if (face) o.fontFace = face;
  if (s.fontSize) o.fontSize = Math.round(s.fontSize * 0.75);
  const c = hexOf(s.color);
  if (c) o.color = c;
  if (s.bold !== undefined) o.bold = s.bold;
  if (s.italic !== undefined) o.italic = s.italic;
  if (s.underline) o.underline = { style: "sng" };
  return o;
}

interface Ctx {
  loss: PptxLoss[];
  n: number;
  badLinks: string[];
}

const lossAt = (ctx: Ctx, featureId: PptxLoss["featureId"], action: PptxLoss["action"], detail: string) =>
  ctx.loss.push({ featureId, action, detail: `slide ${ctx.n}: ${detail}`, where: `slide ${ctx.n}` });

const boxed = (box: Box, more: Opts): Opts => Object.assign({ x: box.x, y: box.y, w: box.w, h: box.h }, more);

/** A style merged over another, without a copy when one side is missing. */
const overStyle = (under: TextStyle | undefined, over: TextStyle | undefined): TextStyle | undefined =>
  !over ? under : !under ? over : { ...under, ...over };

function pieces(ctx: Ctx, text: string, runs: readonly Run[] | undefined, base: Opts): PptxGenJS.TextProps[] {
  return piecesOf(text, runs).map((p) => {
    const options = textOpts(p.style, Object.assign({}, base));
    const link = p.style?.link;
    if (link) {
      if (FOLLOWED.test(link)) options.hyperlink = { url: link };
      else ctx.badLinks.push(link.split(":")[0] || link);
    }
    return { text: p.text, options };
  });
}

const flowHeight = (b: Block): number => {
  switch (b.type) {
    case "text":
      return Math.min(3, 0.6 + b.content.length / 240);
    case "bullets":
      return 0.5 + 0.4 * Math.max(1, bulletItems(b.content).length);
    case "quote":
    case "stat":
      return 1.6;
    case "code":
      return Math.min(3, 0.6 + b.content.length / 320);
    case "image":
      return 3.5 * ((b.widthPct ?? 100) / 100);
    case "chart":
      return 4;
    case "table":
      return 0.4 + 0.35 * Math.max(1, b.content.split("\n").length);
    default:
      return 1;
  }
};

function masterName(s: Slide): string {
  const base = s.layout === "cover" ? "Halm Cover" : s.layout === "comparison" ? "Halm Comparison" : "Halm Idea";
  const t = !!s.heading.trim();
  const sub = !!s.subheading?.trim();
  return t && sub ? base : `${base} (${t ? "title" : sub ? "subtitle" : "blank"})`;
}

export interface PptxOptions {
  fetchImage?: ImageFetcher;
}

export interface PptxResult {
  bytes: Uint8Array;
  skipped: string[];
  loss: PptxLoss[];
}

async function pictureOf(src: string, opts: PptxOptions): Promise<{ data: string } | { reason: string; detail: string }> {
  if (/^data:image\//i.test(src)) return { data: src.slice(5) };
  if (!/^https?:\/\//i.test(src)) return { reason: IMAGE_REASONS.notWeb, detail: src.split(":")[0] || "no address" };
  if (!opts.fetchImage) return { reason: IMAGE_REASONS.unreachable, detail: "no fetcher" };
  const r = await opts.fetchImage(src);
  return "dataUrl" in r ? { data: r.dataUrl.slice(5) } : r;
}

const sourceOf = (src: string) => (src.startsWith("data:") ? src.slice(0, 20) : src.slice(0, 80) || "empty");

export async function slidesToPptx(deck: Deck, opts: PptxOptions = {}): Promise<PptxResult> {
  const pptx = new PptxGenJS();
  const page = pageSize(deck);
  if (page.layout !== "LAYOUT_WIDE") pptx.defineLayout({ name: page.layout, width: page.w, height: page.h });
  pptx.layout = page.layout;
  pptx.title = deck.slides[0]?.heading || "Untitled Deck";
  if (deck.slides[0]?.subheading) pptx.subject = deck.slides[0].subheading;
  pptx.author = "";
  pptx.company = "";
  const k = page.h / 7.5;
  const theme: Theme = deck.theme;
  const textColor = hexOf(theme.textColor) ?? "FFFFFF";
  const accent = hexOf(theme.accentColor) ?? "6366F1";
  const loss: PptxLoss[] = [];
  const masters = new Set<string>();

  for (let i = 0; i < deck.slides.length; i++) {
    const s = deck.slides[i]!;
    const ctx: Ctx = { loss, n: i + 1, badLinks: [] };
    const name = masterName(s);
    if (!masters.has(name)) {
      masters.add(name);
      const objects: PptxGenJS.SlideMasterProps["objects"] = [];
      const cover = s.layout === "cover";
      if (s.heading.trim()) objects.push({ placeholder: { options: { name: "title", type: "title", x: cover ? 0.5 : 0.4, y: (cover ? 2.6 : 0.4) * k, w: FLOW_W, h: 1 * k }, text: "" } });
      if (s.subheading?.trim()) objects.push({ placeholder: { options: { name: "subtitle", type: "body", x: 0.5, y: 3.7 * k, w: FLOW_W, h: 0.5 * k }, text: "" } });
      pptx.defineSlideMaster({ title: name, objects });
    }
    const slide = pptx.addSlide({ masterName: name });

    // Background
    let bg = hexOf(theme.bgColor) ?? "0F0F1A";
    if (s.bgFill?.imageDataUrl) {
      if (/^data:image\//.test(s.bgFill.imageDataUrl)) slide.background = { data: s.bgFill.imageDataUrl.slice(5) };
      else lossAt(ctx, "pptx.export.background.picture", "dropped", `a picture background was not written — its source is not embedded image data (${sourceOf(s.bgFill.imageDataUrl)})`);
    }
    if (!slide.background) {
      if (s.bgFill?.color) bg = hexOf(s.bgFill.color) ?? bg;
      else if (s.background) {
        if (Object.hasOwn(MESH_BASE_COLOR, s.background)) {
          bg = hexOf(MESH_BASE_COLOR[s.background]) ?? bg;
          lossAt(ctx, "pptx.export.background.mesh-gradient", "degraded", `"${s.background}" gradient background exported as its flat base colour (PowerPoint has no mesh-gradient fill)`);
        } else if (!readColour(s.background)) lossAt(ctx, "pptx.export.background.unknown-name", "degraded", `unknown background "${s.background}" exported as the theme colour`);
        else bg = hexOf(s.background) ?? bg;
      }
      slide.background = { color: bg };
    }

    // Stacking: anchored behind, then the heading, then flow and anchored in z order.
    const indexed = s.blocks.map((b, j) => ({ b, j }));
    const behind = indexed.filter(({ b }) => b.frame && (b.z ?? 0) < 0).sort((a, b) => (a.b.z ?? 0) - (b.b.z ?? 0));
    const front = indexed.filter(({ b }) => !b.frame || (b.z ?? 0) >= 0).sort((a, b) => (a.b.frame ? a.b.z ?? 0 : 0) - (b.b.frame ? b.b.z ?? 0 : 0) || a.j - b.j);
    let y = (s.heading.trim() ? 1.7 : 0.5) * k;
    const flowSlots = new Map<number, { x: number; y: number; w: number; h: number }>();
    for (const { b, j } of indexed) {
      if (b.frame) continue;
      const h = flowHeight(b) * k;
      const w = b.type === "image" ? FLOW_W * ((b.widthPct ?? 100) / 100) : FLOW_W;
      flowSlots.set(j, { x: (page.w - w) / 2, y, w, h });
      y += h + 0.2 * k;
    }
    const place = (b: Block, j: number) =>
      b.frame ? { x: (b.frame.x / 100) * page.w, y: (b.frame.y / 100) * page.h, w: (b.frame.width / 100) * page.w, h: (b.frame.height / 100) * page.h } : flowSlots.get(j)!;

    for (const { b, j } of behind) await writeBlock(pptx, slide, b, place(b, j), ctx, opts, { textColor, accent, deckStyles: theme.styles });
    const cover = s.layout === "cover";
    if (s.heading.trim()) {
      const base = textOpts(overStyle(theme.styles?.heading, s.headingStyle), { fontSize: cover ? 44 : 28, bold: true, color: textColor, align: cover ? "center" : "left" });
      slide.addText(pieces(ctx, s.heading, s.headingRuns, base), { placeholder: "title" });
    }
    if (s.subheading?.trim()) {
      const base = textOpts(overStyle(theme.styles?.subheading, s.subheadingStyle), { fontSize: 18, color: textColor, align: "center" });
      slide.addText(pieces(ctx, s.subheading, s.subheadingRuns, base), { placeholder: "subtitle" });
    }
    for (const { b, j } of front) await writeBlock(pptx, slide, b, place(b, j), ctx, opts, { textColor, accent, deckStyles: theme.styles });
    if (s.notes?.trim()) slide.addNotes(s.notes);
    if (ctx.badLinks.length) {
      const n = ctx.badLinks.length;
      lossAt(
        ctx,
        "pptx.export.text.hyperlink",
        "degraded",
        `${n} link target(s) ${n === 1 ? "was" : "were"} not written (${[...new Set(ctx.badLinks)].join(", ")}) — the target is not an absolute URL in a scheme a reader may follow (http, https, mailto, tel). The words are on the slide; the link is not`,
      );
    }
  }
  if (!deck.slides.length) pptx.addSlide();
  const out = (await pptx.write({ outputType: "uint8array" })) as Uint8Array;
  const subtitled = deck.slides.map((s) => (s.subheading?.trim() ? (s.heading.trim() ? "101" : "100") : null));
  return { bytes: markSubtitles(out, subtitled), skipped: loss.map((l) => l.detail), loss };
}

/**
 * The writer knows only title and body placeholders; a subheading is written
 * into a body one. Readers (ours included) tell a subtitle by its type, so the
 * subtitle placeholders of slides and their layouts are retyped.
 */
function markSubtitles(bytes: Uint8Array, subtitleIdx: (string | null)[]): Uint8Array {
  if (!subtitleIdx.some(Boolean)) return bytes;
  // The writer stores every part, so the few retyped ones are swapped in place
  // and the rest (pictures above all) are copied as they are.
  const zip = ZipEdit.open(bytes);
  const retype = (xml: string, idx: string) => xml.replace(new RegExp(`(<p:ph\\s+idx="${idx}"\\s+type=")body(")`, "g"), "$1subTitle$2");
  const layouts = new Set<string>();
  for (let i = 0; i < subtitleIdx.length; i++) {
    const idx = subtitleIdx[i];
    if (!idx) continue;
    const path = `ppt/slides/slide${i + 1}.xml`;
    const xml = zip.text(path);
    if (xml === null) continue;
    zip.replace(path, retype(xml, idx));
    const rels = zip.text(`ppt/slides/_rels/slide${i + 1}.xml.rels`);
    const layout = rels && /Target="\.\.\/slideLayouts\/(slideLayout\d+\.xml)"/.exec(rels)?.[1];
    if (layout && !layouts.has(layout)) {
      layouts.add(layout);
      const lp = `ppt/slideLayouts/${layout}`;
      const lx = zip.text(lp);
      if (lx !== null) zip.replace(lp, retype(lx, idx));
    }
  }
  return zip.bytes();
}

interface Look {
  textColor: string;
  accent: string;
  deckStyles: Theme["styles"];
}

type Box = { x: number; y: number; w: number; h: number };

const SHAPES: Readonly<Record<string, string>> = { ellipse: "ellipse", rect: "rect", roundRect: "roundRect", triangle: "triangle", line: "line" };

async function writeBlock(pptx: PptxGenJS, slide: PptxGenJS.Slide, b: Block, box: Box, ctx: Ctx, opts: PptxOptions, look: Look): Promise<void> {
  const base = textOpts(overStyle(look.deckStyles?.body, b.style), { color: look.textColor });
  const sized = (fontSize: number) => Object.assign({ fontSize }, base);
  switch (b.type) {
    case "text":
      slide.addText(pieces(ctx, b.content, b.runs, sized(16)), boxed(box, { valign: "top" }));
      return;
    case "bullets": {
      const items = bulletItems(b.content);
      const props: PptxGenJS.TextProps[] = [];
      for (const it of items) {
        const runs = (b.runs ?? [])
          .filter((r) => r.end > it.offset && r.start < it.offset + it.text.length)
          .map((r) => ({ start: Math.max(0, r.start - it.offset), end: Math.min(it.text.length, r.end - it.offset), style: r.style }));
        // Each piece has an options object of its own, so they are set in place.
        const ps = pieces(ctx, it.text, runs, sized(16));
        const first = ps[0]!.options as Opts;
        first.bullet = true;
        first.indentLevel = it.level;
        (ps[ps.length - 1]!.options as Opts).breakLine = true;
        props.push(...ps);
      }
      slide.addText(props, boxed(box, { valign: "top" }));
      return;
    }
    case "quote": {
      const options = Object.assign({ fontSize: 22, italic: true }, base);
      options.breakLine = true;
      const props: PptxGenJS.TextProps[] = [{ text: `“${b.content}”`, options }];
      if (b.meta) props.push({ text: `— ${b.meta}`, options: { fontSize: 14, color: look.textColor } });
      slide.addText(props, box);
      return;
    }
    case "stat": {
      const props: PptxGenJS.TextProps[] = [{ text: b.content, options: { fontSize: 56, bold: true, color: look.accent, breakLine: true } }];
      if (b.meta) props.push({ text: b.meta, options: { fontSize: 14, color: look.textColor } });
      slide.addText(props, boxed(box, { align: "center", valign: "middle" }));
      return;
    }
    case "code":
      slide.addText(b.content, boxed(box, { fontFace: "Courier New", fontSize: 12, color: look.textColor, valign: "top" }));
      return;
    case "image": {
      if (!b.content.trim()) {
        lossAt(ctx, "pptx.export.block.image", "dropped", "an image block with no image source");
        return;
      }
      const pic = await pictureOf(b.content.trim(), opts);
      if ("data" in pic) {
        const o: Opts = { data: pic.data, x: box.x, y: box.y, w: box.w, h: box.h };
        if (b.meta) o.altText = b.meta;
        slide.addImage(o as PptxGenJS.ImageProps);
        return;
      }
      const source = sourceOf(b.content.trim());
      slide.addText(`🖼 image unavailable — ${source}`, boxed(box, { fontSize: 14, color: look.textColor, align: "center", valign: "middle" }));
      lossAt(ctx, "pptx.export.block.image", "degraded", `an image was replaced by a text placeholder — ${pic.reason} (${source}: ${pic.detail})`);
      return;
    }
    case "artifact": {
      const id = b.content.trim() ? b.content.trim().slice(0, 8) : "unresolved";
      slide.addText(`⧉ diagram (artifact ${id})`, boxed(box, { fontSize: 14, color: look.textColor, align: "center", valign: "middle" }));
      lossAt(ctx, "pptx.export.block.artifact-diagram", "degraded", `a diagram (artifact ${id}) exported as a text placeholder — the drawing is not carried`);
      return;
    }
    case "table": {
      const t = tableOf(b);
      const all = [t.headers, ...t.rows].filter((r) => r.length);
      if (!all.length) {
        lossAt(ctx, "pptx.export.block.table", "dropped", "a table block with no rows");
        return;
      }
      const headerRows = t.headers.length ? 1 : 0;
      const rows: PptxGenJS.TableRow[] = all.map((r, ri) =>
        r.map((text, ci) => {
          const cell = t.cells?.[`${ri},${ci}`];
          const o: Opts = {};
          if (ri < headerRows || cell?.bold) o.bold = true;
          if (cell?.italic) o.italic = true;
          if (cell?.colSpan && cell.colSpan > 1) o.colspan = cell.colSpan;
          if (cell?.rowSpan && cell.rowSpan > 1) o.rowspan = cell.rowSpan;
          const fill = hexOf(cell?.fill);
          if (fill) o.fill = { color: fill };
          return { text, options: o };
        }),
      );
      const cols = Math.max(...all.map((r) => r.length));
      const widths = t.colWidths && t.colWidths.length === cols ? t.colWidths : null;
      const sum = widths ? widths.reduce((a, c) => a + c, 0) : 0;
      const o: Opts = { x: box.x, y: box.y, w: box.w, fontSize: 12, color: look.textColor, border: { type: "solid", pt: 0.5, color: look.accent } };
      if (widths && sum > 0) o.colW = widths.map((c) => (c / sum) * box.w);
      slide.addTable(rows, o);
      return;
    }
    case "shape": {
      if (!b.shape) {
        lossAt(ctx, "pptx.export.block.shape", "dropped", "a shape block with no geometry");
        return;
      }
      const fill = hexOf(b.shape.fill);
      const line = hexOf(b.shape.lineColor);
      const o = boxed(box, {});
      if (fill) o.fill = { color: fill, transparency: Math.round((1 - (b.shape.opacity ?? 1)) * 100) };
      if (line) o.line = { color: line, width: b.shape.lineWidth ?? 1 };
      slide.addShape(SHAPES[b.shape.kind] as PptxGenJS.ShapeType, o);
      if (b.content.trim()) {
        const t = boxed(box, { fontSize: 16 });
        Object.assign(t, base);
        t.align = "center";
        t.valign = "middle";
        slide.addText(b.content, t);
      }
      return;
    }
    case "chart": {
      const { kind, points } = chartPointsOf(b);
      if (!points.length) {
        lossAt(ctx, "pptx.export.block.chart", "dropped", "a chart block with no data points");
        return;
      }
      if (nativeChartHolds(kind, points)) {
        try {
          const type = kind === "pie" ? pptx.ChartType.pie : kind === "line" ? pptx.ChartType.line : pptx.ChartType.bar;
          slide.addChart(type, [{ name: "Series 1", labels: points.map((p) => p.label), values: points.map((p) => p.value) }], boxed(box, { showLegend: kind === "pie", showValue: false }));
          return;
        } catch {
          // Falls through to the picture.
        }
      }
      try {
        const svg = chartToSvg(points, kind);
        const fit = containIn(box, svgAspect(svg));
        slide.addImage({ data: `data:image/svg+xml;base64,${base64Of(new TextEncoder().encode(svg))}`, ...fit, altText: `${kind} chart` } as PptxGenJS.ImageProps);
        lossAt(ctx, "pptx.export.block.chart", "degraded", `a "${kind}" chart exported as a PICTURE — its numbers are no longer editable in PowerPoint`);
      } catch {
        slide.addText("📊 chart", boxed(box, { fontSize: 16, color: look.textColor, align: "center", valign: "middle" }));
        lossAt(ctx, "pptx.export.block.chart", "dropped", `a "${kind}" chart could be written neither as a chart nor as a picture`);
      }
      return;
    }
    default:
      lossAt(ctx, "pptx.export.loss-report.emitter-drops", "dropped", `a ${b.type} block the exporter could not write`);
  }
}

/**
 * A native one-series chart shows the points as the deck does, except a pie
 * whose slices are not all positive amounts: the deck draws negative values as
 * empty slices, which a native pie cannot, so that chart goes as its picture.
 */
function nativeChartHolds(kind: string, points: readonly { value: number }[]): boolean {
  if (!points.every((p) => Number.isFinite(p.value))) return false;
  if (kind !== "pie") return true;
  return points.every((p) => p.value >= 0) && points.some((p) => p.value > 0);
}

/** Width over height of the chart picture's view box. */
function svgAspect(svg: string): number {
  const [, , w = 0, h = 0] = viewBoxOf(svg);
  return w > 0 && h > 0 ? w / h : 580 / 320;
}

/** The largest box of that aspect centred in `box`: a picture is never stretched. */
function containIn(box: { x: number; y: number; w: number; h: number }, aspect: number): { x: number; y: number; w: number; h: number } {
  const w = Math.min(box.w, box.h * aspect);
  const h = w / aspect;
  return { x: box.x + (box.w - w) / 2, y: box.y + (box.h - h) / 2, w, h };
}

function base64Of(bytes: Uint8Array): string {
  let bin = "";
  for (let i = 0; i < bytes.length; i += 0x8000) bin += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
  return btoa(bin);
}

/** The export's file name: the first heading in lower case, other characters as dashes, at most 60. */
export function deckFileStem(deck: Deck): string {
  const stem = (deck.slides[0]?.heading ?? "")
    .toLowerCase()
    .replace(/[^a-z0-9]+/g, "-")
    .replace(/^-+|-+$/g, "")
    .slice(0, 60)
    .replace(/-+$/g, "");
  return stem || "untitled-deck";
}
