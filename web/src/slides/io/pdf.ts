// A deck printed through the core's PDF engine: one page per slide in the
// slides profile of the document IR. What the engine cannot draw is counted
// and reported as "N × KIND" lines rather than dropped silently.

import { pdfRender, type MediaBlob } from "../../commands/pdf";
import type { LossEntry } from "../../doc/export/book";
import { reportPdfLoss } from "../../doc/export/pdf";
import { chartToSvg, viewBoxOf } from "../../canvas/chart";
import {
  bulletItems,
  chartPointsOf,
  dimsOf,
  geometryFor,
  MESH_BASE_COLOR,
  piecesOf,
  readColour,
  slideBgColor,
  tableOf,
  type Block,
  type Deck,
  type Run,
  type TextStyle,
} from "../../deck";
import { pageSize } from "./pptx";
import { testSeams } from "../../core/testSeams";

type Align = "start" | "center" | "end";
type Mark = { kind: "strong" | "code" | "underline" } | { kind: "link"; href: string };
interface Span {
  text: string;
  marks?: Mark[];
}
interface ListItem {
  spans: Span[];
  items: ListItem[];
  ordered: boolean;
}
export type SlideBlock =
  | { kind: "heading"; level: number; spans: Span[] }
  | { kind: "paragraph"; spans: Span[] }
  | { kind: "code"; text: string }
  | { kind: "quote"; spans: Span[] }
  | { kind: "list"; ordered: boolean; items: ListItem[] }
  | { kind: "table"; header: boolean; rows: Span[][][] }
  | { kind: "image"; id: string; alt: string };
export interface SlideItem {
  frame?: { x: number; y: number; width: number; height: number };
  z?: number;
  spanAll?: boolean;
  style?: { sizePt?: number; color?: string; bold?: boolean; align?: Align };
  blocks: SlideBlock[];
}
export interface SlidePage {
  fill?: string;
  flowColumns?: number;
  flowAlign?: Align;
  padXPt?: number;
  padYPt?: number;
  items: SlideItem[];
}
export interface SlidesIr {
  version: 1;
  profile: "slides";
  page: { width: string; height: string; margins: { top: string; right: string; bottom: string; left: string } };
  meta: { title: string };
  slides: SlidePage[];
  media: Record<string, { mime: string; width?: number }>;
}

const MEDIA_MIMES = new Set(["image/png", "image/jpeg", "image/gif", "image/webp", "image/svg+xml"]);
const FOLLOWED = /^(https?:|mailto:|tel:)/i;

const LOSS_TEXT: Readonly<Record<string, string>> = {
  shape: "a shape, printed as its text only",
  artifact: "a diagram block, left out",
  mesh: "a gradient mesh background, printed as its base colour (the .pptx export does the same)",
  backgroundImage: "a picture background, left out",
  runStyle: "a run's colour, size or font, printed in the block's style",
  italic: "italic text, printed upright",
  fontFamily: "a font choice, printed in the engine's face",
  chart: "a chart with no data points",
  image: "a picture that is not embedded image data the engine draws, left out",
  colour: "a colour the engine cannot print, left out",
};

/** A picture's pixel size from its header (PNG, JPEG, GIF, WebP, SVG); null when it does not say. */
function pictureSize(mime: string, bytes: Uint8Array): { w: number; h: number } | null {
  const be16 = (i: number) => (bytes[i]! << 8) | bytes[i + 1]!;
  const le16 = (i: number) => bytes[i]! | (bytes[i + 1]! << 8);
  const le24 = (i: number) => le16(i) | (bytes[i + 2]! << 16);
  const ok = (w: number, h: number) => (w > 0 && h > 0 && Number.isFinite(w) && Number.isFinite(h) ? { w, h } : null);
  switch (mime) {
    case "image/png":
      return bytes.length >= 24 ? ok(((be16(16) << 16) | be16(18)) >>> 0, ((be16(20) << 16) | be16(22)) >>> 0) : null;
    case "image/gif":
      return bytes.length >= 10 ? ok(le16(6), le16(8)) : null;
    case "image/jpeg": {
      let i = 2;
      while (i + 9 < bytes.length) {
        if (bytes[i] !== 0xff) return null;
        const marker = bytes[i + 1]!;
        if (marker >= 0xc0 && marker <= 0xcf && marker !== 0xc4 && marker !== 0xc8 && marker !== 0xcc) return ok(be16(i + 7), be16(i + 5));
        i += 2 + be16(i + 2);
      }
      return null;
    }
    case "image/webp": {
      if (bytes.length < 30) return null;
      const chunk = String.fromCharCode(...bytes.subarray(12, 16));
      if (chunk === "VP8 ") return ok(le16(26) & 0x3fff, le16(28) & 0x3fff);
      if (chunk === "VP8L") {
        const b = bytes[21]! | (bytes[22]! << 8) | (bytes[23]! << 16) | (bytes[24]! << 24);
        return ok((b & 0x3fff) + 1, ((b >>> 14) & 0x3fff) + 1);
      }
      if (chunk === "VP8X") return ok(le24(24) + 1, le24(27) + 1);
      return null;
    }
    case "image/svg+xml": {
      const text = new TextDecoder().decode(bytes.subarray(0, 4096));
      const vb = viewBoxOf(text);
      if (vb.length === 4) return ok(vb[2]!, vb[3]!);
      const w = /<svg[^>]*\swidth="([\d.]+)(?:px)?"/.exec(text)?.[1];
      const h = /<svg[^>]*\sheight="([\d.]+)(?:px)?"/.exec(text)?.[1];
      return w && h ? ok(Number(w), Number(h)) : null;
    }
    default:
      return null;
  }
}

/** Turns a BMP (or another picture the engine does not draw) into PNG; absent outside a page with a canvas. */
export type PictureConverter = (dataUrl: string) => Promise<string | null>;

function decode(src: string): { mime: string; bytes: Uint8Array } | null {
  const m = /^data:([^;,]+)(?:;[^,]*)?;base64,(.*)$/s.exec(src);
  if (!m) return null;
  try {
    const bin = atob(m[2]!.replace(/\s+/g, ""));
    const bytes = new Uint8Array(bin.length);
    for (let i = 0; i < bin.length; i++) bytes[i] = bin.charCodeAt(i);
    return { mime: m[1]!.toLowerCase(), bytes };
  } catch {
    return null;
  }
}

/** Converts through an offscreen canvas, where the page has one. */
export const canvasPictureConverter: PictureConverter = async (dataUrl) => {
  if (typeof document === "undefined" || typeof Image === "undefined") return null;
  const img = new Image();
  const loaded = new Promise<boolean>((r) => {
    img.onload = () => r(true);
    img.onerror = () => r(false);
  });
  img.src = dataUrl;
  if (!(await loaded) || !img.naturalWidth) return null;
  const c = document.createElement("canvas");
  c.width = img.naturalWidth;
  c.height = img.naturalHeight;
  const ctx = c.getContext("2d");
  if (!ctx) return null;
  ctx.drawImage(img, 0, 0);
  const out = c.toDataURL("image/png");
  return out.startsWith("data:image/png") ? out : null;
};

class Builder {
  readonly counts = new Map<string, number>();
  readonly media: SlidesIr["media"] = {};
  readonly blobs: MediaBlob[] = [];
  private next = 1;
  constructor(private readonly convert: PictureConverter) {}

  lose(kind: string, n = 1): void {
    this.counts.set(kind, (this.counts.get(kind) ?? 0) + n);
  }

  addMedia(mime: string, bytes: Uint8Array): string {
    const id = `m${String(this.next++).padStart(4, "0")}`;
    this.media[id] = { mime };
    this.blobs.push({ id, bytes: Array.from(bytes) });
    const size = pictureSize(mime, bytes);
    if (size) this.sizes.set(id, size);
    return id;
  }

  /**
   * The engine draws a picture at its entry's width (pixels × 0.75 pt, at
   * most the page), so each picture is given the width at which it fits the
   * box the editor shows it in, keeping its proportions.
   */
  fit(id: string, boxWPt: number, boxHPt: number): void {
    const size = this.sizes.get(id);
    const wPt = Math.max(1, size ? Math.min(boxWPt, (boxHPt * size.w) / size.h) : boxWPt);
    this.media[id]!.width = Math.max(1, Math.floor(wPt / 0.75));
  }
  private readonly sizes = new Map<string, { w: number; h: number }>();

  async picture(src: string, alt: string): Promise<SlideBlock | null> {
    let data = decode(src);
    if (data && !MEDIA_MIMES.has(data.mime)) {
      const png = await this.convert(src);
      data = png ? decode(png) : null;
    }
    if (!data || !MEDIA_MIMES.has(data.mime)) {
      this.lose("image");
      return null;
    }
    return { kind: "image", id: this.addMedia(data.mime, data.bytes), alt };
  }

  spans(text: string, runs: readonly Run[] | undefined, base?: TextStyle): Span[] {
    return piecesOf(text, runs).map((p) => {
      const s = { ...base, ...p.style };
      const marks: Mark[] = [];
      if (s.bold) marks.push({ kind: "strong" });
      if (s.underline) marks.push({ kind: "underline" });
      if (p.style?.link && FOLLOWED.test(p.style.link)) marks.push({ kind: "link", href: p.style.link });
      if (p.style?.italic) this.lose("italic");
      if (p.style?.fontFamily) this.lose("fontFamily");
      if (p.style && (p.style.color || p.style.fontSize)) this.lose("runStyle");
      return marks.length ? { text: p.text, marks } : { text: p.text };
    });
  }
}

const hexColour = (c: string | undefined): string | undefined => {
  const v = readColour(c);
  return v && /^#[0-9a-f]{6}$/.test(v) ? v : undefined;
};

function listOf(b: Block, build: Builder): SlideBlock {
  const root: ListItem[] = [];
  const stack: { level: number; items: ListItem[] }[] = [{ level: -1, items: root }];
  for (const it of bulletItems(b.content)) {
    const runs = (b.runs ?? [])
      .filter((r) => r.end > it.offset && r.start < it.offset + it.text.length)
      .map((r) => ({ start: Math.max(0, r.start - it.offset), end: Math.min(it.text.length, r.end - it.offset), style: r.style }));
    const item: ListItem = { spans: build.spans(it.text, runs), items: [], ordered: false };
    while (stack.length > 1 && stack[stack.length - 1]!.level >= it.level) stack.pop();
    stack[stack.length - 1]!.items.push(item);
    stack.push({ level: it.level, items: item.items });
  }
  return { kind: "list", ordered: false, items: root };
}

async function slidesIr(deck: Deck, convert: PictureConverter = canvasPictureConverter): Promise<{ ir: SlidesIr; media: MediaBlob[]; loss: LossEntry[] }> {
  const dims = dimsOf(deck);
  const size = pageSize(deck);
  const g = geometryFor(dims);
  const wPt = size.w * 72;
  const hPt = size.h * 72;
  const scale = wPt / dims.w;
  const b = new Builder(convert);
  const accent = hexColour(deck.theme.accentColor);
  const textColour = hexColour(deck.theme.textColor);
  const slides: SlidePage[] = [];
  for (const s of deck.slides) {
    const p = g.patterns[s.layout];
    const cover = s.layout === "cover";
    const page: SlidePage = { items: [] };
    const fill = hexColour(slideBgColor(s, deck.theme));
    if (fill) page.fill = fill;
    if (s.background && Object.hasOwn(MESH_BASE_COLOR, s.background)) b.lose("mesh");
    if (s.bgFill?.imageDataUrl) b.lose("backgroundImage");
    if (s.layout === "comparison") page.flowColumns = 2;
    if (cover) page.flowAlign = "center";
    page.padXPt = Math.round(g.padX * scale * 100) / 100;
    page.padYPt = Math.round(p.top * scale * 100) / 100;
    const align: Align | undefined = cover ? "center" : undefined;
    const region = (text: string, runs: readonly Run[] | undefined, style: TextStyle | undefined, size: number, level: number) => {
      const st = { ...deck.theme.styles?.[level === 1 ? "heading" : "subheading"], ...style };
      const colour = hexColour(st.color) ?? textColour;
      page.items.push({
        spanAll: true,
        style: { sizePt: Math.round((st.fontSize ?? size) * scale * 100) / 100, ...(colour ? { color: colour } : {}), bold: level === 1 ? st.bold !== false : !!st.bold, ...(align ? { align } : {}) },
        blocks: [{ kind: "heading", level, spans: b.spans(text, runs) }],
      });
    };
    if (s.heading.trim()) region(s.heading, s.headingRuns, s.headingStyle, p.heading, 1);
    if (s.subheading?.trim()) region(s.subheading, s.subheadingRuns, s.subheadingStyle, p.subheading, 2);
    for (const blk of s.blocks) {
      const blocks: SlideBlock[] = [];
      switch (blk.type) {
        case "text":
          blocks.push({ kind: "paragraph", spans: b.spans(blk.content, blk.runs) });
          break;
        case "bullets":
          blocks.push(listOf(blk, b));
          break;
        case "quote":
          blocks.push({ kind: "quote", spans: b.spans(blk.content, blk.runs) });
          if (blk.meta) blocks.push({ kind: "paragraph", spans: [{ text: `— ${blk.meta}` }] });
          break;
        case "code":
          blocks.push({ kind: "code", text: blk.content });
          break;
        case "stat":
          blocks.push({ kind: "heading", level: 1, spans: b.spans(blk.content, blk.runs) });
          if (blk.meta) blocks.push({ kind: "paragraph", spans: [{ text: blk.meta }] });
          break;
        case "table": {
          const t = tableOf(blk);
          const rows = [...(t.headers.length ? [t.headers] : []), ...t.rows];
          const cols = Math.max(1, ...rows.map((r) => r.length));
          if (rows.length) blocks.push({ kind: "table", header: t.headers.length > 0, rows: rows.map((r) => Array.from({ length: cols }, (_, i) => [{ text: r[i] ?? "" }])) });
          break;
        }
        case "chart": {
          const { kind, points } = chartPointsOf(blk);
          if (!points.length) {
            b.lose("chart");
            break;
          }
          const svg = chartToSvg(points, kind);
          blocks.push({ kind: "image", id: b.addMedia("image/svg+xml", new TextEncoder().encode(svg)), alt: `${kind} chart` });
          break;
        }
        case "image": {
          const pic = await b.picture(blk.content, blk.meta ?? "");
          if (pic) blocks.push(pic);
          break;
        }
        case "shape":
          b.lose("shape");
          if (blk.content.trim()) blocks.push({ kind: "paragraph", spans: [{ text: blk.content }] });
          break;
        case "artifact":
          b.lose("artifact");
          break;
      }
      if (!blocks.length) continue;
      const kindSize = blk.type in g.blocks ? g.blocks[blk.type as keyof typeof g.blocks].size : g.blocks.text.size;
      const colour = blk.type === "stat" ? accent : hexColour(blk.style?.color) ?? textColour;
      if (blk.style?.color && !hexColour(blk.style.color)) b.lose("colour");
      const item: SlideItem = {
        style: { sizePt: Math.round((blk.style?.fontSize ?? kindSize) * scale * 100) / 100, ...(colour ? { color: colour } : {}), ...(blk.style?.bold ? { bold: true } : {}), ...(align ? { align } : {}) },
        blocks,
      };
      if (blk.frame) {
        item.frame = { ...blk.frame };
        if (blk.z) item.z = blk.z;
      }
      for (const pic of blocks) {
        if (pic.kind !== "image") continue;
        if (blk.frame) b.fit(pic.id, (blk.frame.width / 100) * wPt, (blk.frame.height / 100) * hPt);
        else if (blk.type === "image") b.fit(pic.id, (wPt - 2 * (page.padXPt ?? 0)) * ((blk.widthPct ?? 100) / 100), g.imageMax * scale);
        else b.fit(pic.id, wPt - 2 * (page.padXPt ?? 0), Infinity);
      }
      page.items.push(item);
    }
    slides.push(page);
  }
  const ir: SlidesIr = {
    version: 1,
    profile: "slides",
    page: { width: `${size.w}in`, height: `${size.h}in`, margins: { top: "0pt", right: "0pt", bottom: "0pt", left: "0pt" } },
    meta: { title: deck.slides[0]?.heading ?? "" },
    slides,
    media: b.media,
  };
  const loss = [...b.counts].map(([kind, n]): LossEntry => {
    const detail = `${n} × ${LOSS_TEXT[kind] ?? kind}`;
    return { featureId: "pdf.export.profile.slides", action: /left out$/.test(detail) ? "dropped" : "degraded", detail };
  });
  return { ir, media: b.blobs, loss };
}

/** The deck as PDF bytes from the core's engine, with what it could not print; its losses go to the activity log under the deck's title. */
export async function exportSlidesPdfBytes(deck: Deck, convert?: PictureConverter): Promise<{ bytes: Uint8Array; loss: LossEntry[] }> {
  const { ir, media, loss } = await slidesIr(deck, convert);
  const bytes = await pdfRender(ir, media);
  reportPdfLoss(ir.meta.title || "Presentation", loss);
  return { bytes, loss };
}

// What tests take from here; they import it from ./pdf.test-support.
declare global {
  interface HalmTestSeams {
    "slides/io/pdf": { slidesIr: typeof slidesIr };
  }
}
testSeams("slides/io/pdf", { slidesIr });
