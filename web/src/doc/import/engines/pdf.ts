// The "pdf-import" engine: runs in the Airlock's worker. PDF.js reads the
// file in this thread (its worker handler is bundled in and named on the
// global, so nothing is fetched), with code evaluation and font faces off;
// the page's lines become document content here too, so only JSON leaves.

import { nativeArrayPush } from "./globalShim";
import * as pdfjsWorker from "pdfjs-dist/legacy/build/pdf.worker.mjs";
import { AnnotationMode, getDocument, OPS } from "pdfjs-dist/legacy/build/pdf.mjs";
import { encodePngDeflated, imageLossDetail, MAX_PNG_BYTES_PER_FILE, pageImages, type DecodedImage, type ImageOps, type PdfImage } from "./pdfImages";
import { hasInterleavedColumns, hasSequentialColumns, pdfStructureToDoc, type OutlineEntry, type PdfLine, type PdfNote, type PdfSpan } from "./pdfStructure";
import { charEdges, fontFacts, glyphFacts, glyphUnit, type FontFacts, type LoadedFont, type TextOps } from "./pdfText";

import pdfjsData from "virtual:pdfjs-data";

(globalThis as unknown as { pdfjsWorker: unknown }).pdfjsWorker = pdfjsWorker;

// PDF.js's legacy build carries core-js, which swaps Array.prototype.push for
// a JavaScript one on engines whose own push mishandles lengths near 2^32 or a
// frozen length (V8 before 12.2, Safari 15.4 and older). No array in this
// engine comes near either, and the swapped-in push made reading the names in
// a file's dictionaries markedly slower, so the engine's own is put back.
if (Array.prototype.push !== nativeArrayPush) {
  Object.defineProperty(Array.prototype, "push", { ...Object.getOwnPropertyDescriptor(Array.prototype, "push"), value: nativeArrayPush });
}

/** Hands PDF.js the CMaps and standard fonts bundled into this engine: nothing is fetched. */
class BundledData {
  async fetch({ kind, filename }: { kind: string; filename: string }): Promise<Uint8Array> {
    const table = (pdfjsData as Record<string, Record<string, string> | undefined>)[kind];
    const b64 = table && Object.prototype.hasOwnProperty.call(table, filename) ? table[filename] : undefined;
    if (b64 === undefined) throw new Error(`no bundled PDF data ${filename}`);
    const bin = atob(b64);
    const out = new Uint8Array(bin.length);
    for (let i = 0; i < bin.length; i++) out[i] = bin.charCodeAt(i);
    return out;
  }
}

export const MAX_PDF_PAGES = 2000;

const IMAGE_OPS: ImageOps = {
  save: OPS.save,
  restore: OPS.restore,
  transform: OPS.transform,
  paintImageXObject: OPS.paintImageXObject,
  paintInlineImageXObject: OPS.paintInlineImageXObject,
  otherImageOps: [
    OPS.paintImageMaskXObject,
    OPS.paintImageMaskXObjectGroup,
    OPS.paintInlineImageXObjectGroup,
    OPS.paintImageXObjectRepeat,
    OPS.paintImageMaskXObjectRepeat,
    OPS.paintSolidColorImageMask,
  ],
};

const TEXT_OPS: TextOps = {
  save: OPS.save,
  restore: OPS.restore,
  setFillRGBColor: OPS.setFillRGBColor,
  unknownFill: [OPS.setFillColorN, OPS.setFillTransparent],
  nestOpen: [OPS.paintFormXObjectBegin, OPS.beginGroup],
  nestClose: [OPS.paintFormXObjectEnd, OPS.endGroup],
  showText: OPS.showText,
};

// How long a picture's decoded pixels may take to arrive before it counts as unreadable.
const IMAGE_WAIT_MS = 5000;
// Fonts arrive with the page's drawing operations; one that has not come by then is read as unnamed.
const FONT_WAIT_MS = 1000;

type PageObjs = { get(id: string, cb: (data: unknown) => void, err?: (e: unknown) => void): unknown };

/** An object from the page's (or the file's shared) objects, or null when it does not come in time. */
function objectLookup<T extends object>(page: { objs: PageObjs; commonObjs: PageObjs }, waitMs: number) {
  return (id: string) =>
    new Promise<T | null>((resolve) => {
      const timer = setTimeout(() => resolve(null), waitMs);
      const done = (v: unknown) => {
        clearTimeout(timer);
        resolve(v && typeof v === "object" ? (v as T) : null);
      };
      (id.startsWith("g_") ? page.commonObjs : page.objs).get(id, done, () => done(null));
    });
}

const withColor = (span: Omit<PdfSpan, "text">, color: string | undefined): Omit<PdfSpan, "text"> => (color ? { ...span, color } : span);

/** Whether two pieces of text carry the same link, highlight, font and colour. */
function sameLook(a: Omit<PdfSpan, "text">, b: Omit<PdfSpan, "text">): boolean {
  return a.href === b.href && !!a.highlight === !!b.highlight && !!a.bold === !!b.bold && !!a.italic === !!b.italic && a.family === b.family && a.size === b.size && a.color === b.color;
}

class PdfTooManyPagesError extends Error {
  override name = "PdfTooManyPagesError";
}

interface TextItem {
  str: string;
  transform: number[];
  width: number;
  height: number;
  hasEOL: boolean;
  fontName: string;
}

const textItems = (content: { items: unknown[] }) => content.items.filter((x) => typeof (x as TextItem).str === "string") as TextItem[];
/** A page's plain text: its pieces joined, white space folded. */
const plainPageText = (items: readonly TextItem[]) => items.map((x) => x.str).join(" ").replace(/\s+/g, " ").trim();
/** Characters other than white space. */
const inkOf = (text: string) => text.replace(/\s+/g, "").length;
/** Fewer characters than this per page on average: the file is most likely a scan. */
const SCAN_INK_PER_PAGE = 10;

/** How every read opens a file: no code from strings, no font faces, nothing fetched. */
const documentOptions = (bytes: Uint8Array) => ({
  data: bytes,
  isEvalSupported: false,
  disableFontFace: true,
  useSystemFonts: false,
  disableStream: true,
  disableAutoFetch: true,
  useWorkerFetch: false,
  BinaryDataFactory: BundledData,
  cMapUrl: "bundled/",
  cMapPacked: true,
  standardFontDataUrl: "bundled/",
  stopAtErrors: false,
  verbosity: 0,
});

/** The file opened with those options and `extra`; one over the page limit is refused. */
async function openPdf(bytes: Uint8Array, extra: Record<string, unknown>) {
  const task = getDocument({ ...documentOptions(bytes), ...extra } as never);
  const doc = await task.promise;
  if (doc.numPages > MAX_PDF_PAGES) {
    await task.destroy();
    throw new PdfTooManyPagesError(`This PDF has ${doc.numPages} pages, over the ${MAX_PDF_PAGES}-page import limit. Split it and import the part you need.`);
  }
  return { task, doc };
}

async function extractPdf(bytes: Uint8Array, opts: { pdf?: { structure?: boolean } }): Promise<unknown> {
  const { task, doc } = await openPdf(bytes, {
    isOffscreenCanvasSupported: false,
    // Keeps each loaded font's name, from which its family, weight and slant are read.
    fontExtraProperties: !!opts.pdf?.structure,
  });
  try {
    const pages: string[] = [];
    const lines: PdfLine[][] = [];
    let taggedTables = 0;
    const pageNotes: PdfNote[][] = [];
    const pageImageLists: PdfImage[][] = [];
    const imageBudget = { left: MAX_PNG_BYTES_PER_FILE };
    let imageSkips = 0;
    const fonts = new Map<string, Promise<FontFacts & { unit: number }>>();
    for (let i = 1; i <= doc.numPages; i++) {
      const page = await doc.getPage(i);
      const content = await page.getTextContent();
      const items = textItems(content);
      pages.push(plainPageText(items));
      if (opts.pdf?.structure) {
        // Link areas with a followable target; a piece of text is linked when its middle and baseline lie inside one.
        const annots = (await page.getAnnotations()) as { subtype?: string; url?: string; rect?: number[]; quadPoints?: ArrayLike<number>; fieldValue?: unknown; hidden?: boolean; titleObj?: { str?: string }; contentsObj?: { str?: string } }[];
        const links = annots.filter((a) => a.subtype === "Link" && typeof a.url === "string" && /^(https?:|mailto:|tel:)/i.test(a.url) && Array.isArray(a.rect));
        const hrefAt = (x: number, y: number) =>
          links.find((l) => x >= Math.min(l.rect![0], l.rect![2]) - 1 && x <= Math.max(l.rect![0], l.rect![2]) + 1 && y >= Math.min(l.rect![1], l.rect![3]) - 1 && y <= Math.max(l.rect![1], l.rect![3]) + 1)?.url;
        // Highlighted areas: each quadrilateral's box (the annotation's rectangle when it has none).
        const marked: [number, number, number, number][] = annots
          .filter((a) => a.subtype === "Highlight" && (Array.isArray(a.rect) || a.quadPoints))
          .flatMap((a) => {
            const q = a.quadPoints ? Array.from(a.quadPoints) : [];
            const boxes: [number, number, number, number][] = [];
            for (let k = 0; k + 7 < q.length; k += 8) {
              const xs = [q[k], q[k + 2], q[k + 4], q[k + 6]];
              const ys = [q[k + 1], q[k + 3], q[k + 5], q[k + 7]];
              boxes.push([Math.min(...xs), Math.min(...ys), Math.max(...xs), Math.max(...ys)]);
            }
            if (!boxes.length && a.rect) boxes.push([Math.min(a.rect[0], a.rect[2]), Math.min(a.rect[1], a.rect[3]), Math.max(a.rect[0], a.rect[2]), Math.max(a.rect[1], a.rect[3])]);
            return boxes;
          });
        // A character counts when its middle lies inside; where its place is only estimated (spread evenly over its item), its whole width must.
        const highlightedAt = (from: number, to: number, y: number, exact: boolean) =>
          marked.some(([x1, y1, x2, y2]) => (exact ? (from + to) / 2 >= x1 - 1 && (from + to) / 2 <= x2 + 1 : from >= x1 - 1 && to <= x2 + 1) && y >= y1 - 1 && y <= y2 + 1);
        const ops = await page.getOperatorList({ annotationMode: AnnotationMode.DISABLE });
        const fontOf = objectLookup<LoadedFont>(page as never, FONT_WAIT_MS);
        for (const it of items) if (!fonts.has(it.fontName)) fonts.set(it.fontName, fontOf(it.fontName).then((f) => ({ ...fontFacts(f), unit: glyphUnit(f) })));
        const faces = new Map<string, FontFacts & { unit: number }>();
        for (const it of items) if (!faces.has(it.fontName)) faces.set(it.fontName, await fonts.get(it.fontName)!);
        // Each character's fill colour and glyph width; none on a page whose drawn glyphs do not line up with its text.
        const glyphs = glyphFacts(ops, TEXT_OPS, items.map((x) => x.str));
        const pageLines: PdfLine[] = [];
        let cur: PdfLine | null = null;
        let carry: string | undefined;
        for (const [itemIndex, it] of items.entries()) {
          const size = Math.abs(it.transform[0]) || Math.abs(it.transform[3]);
          const face = faces.get(it.fontName)!;
          if (!cur) cur = { text: "", spans: [], segments: [], size, bold: face.bold, x: it.transform[4], y: it.transform[5] };
          cur.text += it.str;
          if (it.str.trim()) {
            const seg = cur.segments!;
            const [a, b] = [it.transform[4], it.transform[4] + it.width];
            const last = seg[seg.length - 1];
            if (last && a <= last[1] + 2) last[1] = Math.max(last[1], b);
            else seg.push([a, b]);
          }
          const style: Omit<PdfSpan, "text"> = { ...(face.bold ? { bold: true } : {}), ...(face.italic ? { italic: true } : {}), ...(face.family ? { family: face.family } : {}), ...(size ? { size } : {}) };
          const shade = glyphs?.colors[itemIndex] ?? [];
          const spans = cur.spans!;
          const add = (text: string, span: Omit<PdfSpan, "text">) => {
            const last = spans[spans.length - 1];
            if (last && sameLook(last, span)) last.text += text;
            else spans.push({ text, ...span });
          };
          const chars = Array.from(it.str);
          const first = shade.find((x) => x !== undefined);
          const uniform = shade.every((c) => c === undefined || c === first);
          // White space takes the colour of the text before it on the line (at the line's start, of the text after it).
          if (!links.length && !marked.length && uniform) add(it.str, withColor(style, first ?? carry));
          else {
            // Each character placed by its glyph's width, and linked and highlighted by where it falls.
            const widths = glyphs?.widths[itemIndex];
            const exact = !!widths?.some((w) => w !== undefined);
            const edges = charEdges(chars.length, it.width, widths, size * face.unit);
            let color = carry ?? first;
            chars.forEach((ch, k) => {
              const [from, to] = [it.transform[4] + edges[k], it.transform[4] + edges[k + 1]];
              const href = hrefAt((from + to) / 2, it.transform[5]);
              const highlight = highlightedAt(from, to, it.transform[5], exact);
              color = shade[k] ?? color;
              add(ch, withColor({ ...style, ...(href ? { href } : {}), ...(highlight ? { highlight: true } : {}) }, color));
            });
          }
          for (const c of shade) carry = c ?? carry;
          cur.size = Math.max(cur.size, size);
          if (it.hasEOL) {
            pageLines.push(cur);
            cur = null;
            carry = undefined;
          }
        }
        if (cur) pageLines.push(cur);
        // Filled-in form fields join the line they sit on, or stand as a line of their own.
        const fields = annots
          .filter((a) => a.subtype === "Widget" && !a.hidden && typeof a.fieldValue === "string" && a.fieldValue.trim() && Array.isArray(a.rect))
          .sort((a, b) => b.rect![3] - a.rect![3] || a.rect![0] - b.rect![0]);
        for (const f of fields) {
          const [x1, y1, x2, y2] = f.rect!;
          const value = String(f.fieldValue).trim();
          const host = pageLines.find((l) => l.y >= Math.min(y1, y2) && l.y <= Math.max(y1, y2));
          if (host) {
            const before = Math.max(x1, x2) <= host.x;
            host.text = before ? `${value} ${host.text}` : `${host.text} ${value}`;
            if (host.spans) host.spans = before ? [{ text: `${value} ` }, ...host.spans] : [...host.spans, { text: ` ${value}` }];
          } else {
            const at = pageLines.findIndex((l) => l.y < Math.min(y1, y2));
            const line: PdfLine = { text: value, size: Math.abs(y2 - y1) * 0.7 || 10, bold: false, x: Math.min(x1, x2), y: Math.min(y1, y2) };
            if (at < 0) pageLines.push(line);
            else pageLines.splice(at, 0, line);
          }
        }
        // Notes left on the page, each at the middle of its rectangle: they follow the block beside them as quotes.
        const notes = annots
          .filter((a) => (a.subtype === "Text" || a.subtype === "FreeText") && a.contentsObj?.str?.trim())
          .map((a) => ({ author: a.titleObj?.str?.trim() || "Comment", text: a.contentsObj!.str!.trim(), ...(Array.isArray(a.rect) ? { y: (a.rect[1] + a.rect[3]) / 2 } : {}) }));
        pageNotes.push(notes);
        taggedTables += await tableRoles(page);
        const found = await pageImages(ops, IMAGE_OPS, objectLookup<DecodedImage>(page as never, IMAGE_WAIT_MS), imageBudget);
        pageImageLists.push(found.images);
        imageSkips += found.skipped;
        lines.push(pageLines.filter((l) => l.text.trim()));
      }
      page.cleanup();
    }
    const text = pages.join("\n\n");
    const likelyScanned = doc.numPages > 0 && inkOf(text) < SCAN_INK_PER_PAGE * doc.numPages;
    const model: Record<string, unknown> = { text, pages, pageCount: doc.numPages, likelyScanned };
    const loss: { featureId: string; action: "dropped" | "degraded"; detail: string }[] = [];
    if (opts.pdf?.structure) {
      model.content = pdfStructureToDoc(lines, await outlineOf(doc), pageNotes, pageImageLists);
      if (imageSkips) loss.push({ featureId: "pdf.import.image", action: "dropped", detail: imageLossDetail(imageSkips) });
      const interleaved = lines.filter(hasInterleavedColumns).length;
      const sequential = lines.filter(hasSequentialColumns).length;
      if (interleaved)
        loss.push({ featureId: "pdf.import.layout.columns", action: "degraded", detail: `text sits side-by-side on ${interleaved} page(s) (columns, or an untagged table) and arrives interleaved, in content-stream order` });
      else if (sequential)
        loss.push({ featureId: "pdf.import.layout.columns", action: "degraded", detail: `text laid out side-by-side on ${sequential} page(s) (columns, or a sidebar) arrives as one column after the other` });
      if (taggedTables === 1) loss.push({ featureId: "pdf.import.table.structure", action: "degraded", detail: "a tagged table’s structure was not carried — the cells arrive as loose text" });
      else if (taggedTables > 1)
        loss.push({ featureId: "pdf.import.table.structure", action: "degraded", detail: `${taggedTables} tagged tables’ structure was not carried — the cells arrive as loose text` });
      const names = await attachmentNames(doc);
      if (names.length === 1) loss.push({ featureId: "pdf.import.embedded-file", action: "dropped", detail: `an embedded file (${names[0]}) was not carried` });
      else if (names.length > 1)
        loss.push({
          featureId: "pdf.import.embedded-file",
          action: "dropped",
          detail: `${names.length} embedded files (${names.slice(0, 3).join(", ")}${names.length > 3 ? `, and ${names.length - 3} more` : ""}) were not carried`,
        });
    }
    model.pageCount = doc.numPages;
    return { model, loss, warnings: [] };
  } finally {
    await task.destroy();
  }
}

/** How many "Table" roles the page's structure tree holds (0 for an untagged page). */
async function tableRoles(page: { getStructTree(): Promise<unknown> }): Promise<number> {
  let tree: unknown;
  try {
    tree = await page.getStructTree();
  } catch {
    return 0;
  }
  let n = 0;
  const walk = (node: unknown) => {
    if (!node || typeof node !== "object") return;
    const o = node as { role?: string; children?: unknown[] };
    if (o.role === "Table") n++;
    for (const c of o.children ?? []) walk(c);
  };
  walk(tree);
  return n;
}

/** Names of the files embedded in the document, each once. */
async function attachmentNames(doc: Doc): Promise<string[]> {
  try {
    // A map of name to file spec (an object in older releases).
    const a = (await doc.getAttachments()) as Map<string, { filename?: string }> | Record<string, { filename?: string }> | null;
    if (!a) return [];
    const entries = typeof (a as Map<string, unknown>).entries === "function" && typeof (a as Map<string, unknown>).get === "function" ? [...(a as Map<string, { filename?: string }>).entries()] : Object.entries(a);
    return [...new Set(entries.map(([k, v]) => v?.filename || k || "unnamed attachment"))];
  } catch {
    return [];
  }
}

type Doc = Awaited<ReturnType<typeof getDocument>["promise"]>;
interface OutlineNode {
  title: string;
  dest: unknown;
  items: OutlineNode[];
}

/** Where a destination puts the top of the window, in page space: XYZ's top, FitH's and FitBH's, FitR's upper edge; none for the others or a null. */
function destinationTop(dest: unknown[]): number | undefined {
  const kind = (dest[1] as { name?: unknown } | null)?.name;
  const at = kind === "XYZ" ? 3 : kind === "FitH" || kind === "FitBH" ? 2 : kind === "FitR" ? 5 : -1;
  const v = at > 0 ? dest[at] : undefined;
  return typeof v === "number" && Number.isFinite(v) ? v : undefined;
}

/** The outline's entries with non-blank titles, their depth (1 at the top), page index and, where the destination gives one, the top they point at. */
async function outlineOf(doc: Doc): Promise<OutlineEntry[]> {
  const out: OutlineEntry[] = [];
  let nodes: OutlineNode[] | null = null;
  try {
    nodes = (await doc.getOutline()) as OutlineNode[] | null;
  } catch {
    return out;
  }
  const walk = async (list: OutlineNode[], level: number) => {
    for (const n of list) {
      if (n.title?.trim()) {
        try {
          const dest = typeof n.dest === "string" ? await doc.getDestination(n.dest) : (n.dest as unknown[] | null);
          const page = !Array.isArray(dest) ? null : dest[0] && typeof dest[0] === "object" ? await doc.getPageIndex(dest[0] as never) : typeof dest[0] === "number" ? dest[0] : null;
          const top = page === null ? undefined : destinationTop(dest as unknown[]);
          if (page !== null) out.push({ title: n.title, level, page, ...(top === undefined ? {} : { top }) });
        } catch {
          // an entry pointing nowhere readable is skipped
        }
      }
      if (n.items?.length) await walk(n.items, level + 1);
    }
  };
  if (nodes) await walk(nodes, 1);
  return out;
}

/** Temporary canvases PDF.js needs while drawing (patterns, masks, groups), made without a document. */
class OffscreenCanvasFactory {
  create(width: number, height: number) {
    if (width <= 0 || height <= 0) throw new Error("Invalid canvas size");
    const canvas = new OffscreenCanvas(width, height);
    return { canvas, context: canvas.getContext("2d", { willReadFrequently: true }) };
  }
  reset(cc: { canvas: OffscreenCanvas | null }, width: number, height: number) {
    if (!cc.canvas) throw new Error("Canvas is not specified");
    cc.canvas.width = width;
    cc.canvas.height = height;
  }
  destroy(cc: { canvas: OffscreenCanvas | null; context: unknown }) {
    if (cc.canvas) cc.canvas.width = cc.canvas.height = 0;
    cc.canvas = null;
    cc.context = null;
  }
  getNoAlphaContext(canvas: OffscreenCanvas) {
    return canvas.getContext("2d", { alpha: false, willReadFrequently: true });
  }
}

/** SVG filters need a document; without one a page draws without them (transfer functions, high contrast). */
class NoFilterFactory {
  addFilter() {
    return "none";
  }
  addHCMFilter() {
    return "none";
  }
  addAlphaFilter() {
    return "none";
  }
  addLuminosityFilter() {
    return "none";
  }
  addHighlightHCMFilter() {
    return "none";
  }
  destroy() {}
}

export interface PageRender {
  from: number;
  count: number;
  maxEdge: number;
}

function base64Of(b: Uint8Array): string {
  let s = "";
  for (let i = 0; i < b.length; i += 0x8000) s += String.fromCharCode(...b.subarray(i, i + 0x8000));
  return btoa(s);
}

export interface TextWindow {
  /** The first page wanted (1-based). */
  from: number;
  /** Pages are read from `from` until their text passes this many characters (or the file ends). */
  chars: number;
}

/**
 * The plain text of the pages a reading window needs and no others: pages
 * from `from` until their text passes `chars`, as a list of { page, text }.
 * Whether the file is a scan is answered as the whole-file read answers it
 * (too few characters per page over all pages), reading further pages only
 * while the pages read so far leave it open.
 */
async function extractPdfWindow(bytes: Uint8Array, w: TextWindow): Promise<unknown> {
  const { task, doc } = await openPdf(bytes, { isOffscreenCanvasSupported: false });
  try {
    const read = new Set<number>();
    let ink = 0;
    const readPage = async (i: number) => {
      const page = await doc.getPage(i);
      const text = plainPageText(textItems(await page.getTextContent()));
      page.cleanup();
      read.add(i);
      ink += inkOf(text);
      return text;
    };
    const window: Array<{ page: number; text: string }> = [];
    for (let i = Math.max(1, Math.floor(w.from)), chars = 0; i <= doc.numPages && chars <= w.chars; i++) {
      const text = await readPage(i);
      window.push({ page: i, text });
      chars += text.length;
    }
    const enough = SCAN_INK_PER_PAGE * doc.numPages;
    for (let i = 1; i <= doc.numPages && ink < enough; i++) if (!read.has(i)) await readPage(i);
    const likelyScanned = doc.numPages > 0 && ink < enough;
    return { model: { pageCount: doc.numPages, likelyScanned, window }, loss: [], warnings: [] };
  } finally {
    await task.destroy();
  }
}

/**
 * Pages drawn as PNG images by the same engine, on OffscreenCanvas, each at
 * most `maxEdge` pixels on its long side. Without OffscreenCanvas the answer
 * says so (`rasterUnavailable`) rather than failing.
 */
async function renderPdfPages(bytes: Uint8Array, r: PageRender): Promise<unknown> {
  if (typeof OffscreenCanvas !== "function") return { model: { pageCount: 0, images: [], rasterUnavailable: true }, loss: [], warnings: [] };
  const { task, doc } = await openPdf(bytes, { CanvasFactory: OffscreenCanvasFactory, FilterFactory: NoFilterFactory, isOffscreenCanvasSupported: true, disableWorkerRendering: true });
  try {
    const images: { page: number; width: number; height: number; png: string }[] = [];
    const last = Math.min(doc.numPages, r.from + Math.max(0, r.count) - 1);
    for (let i = Math.max(1, r.from); i <= last; i++) {
      const page = await doc.getPage(i);
      const one = page.getViewport({ scale: 1 });
      const viewport = page.getViewport({ scale: r.maxEdge / Math.max(one.width, one.height, 1) });
      const width = Math.max(1, Math.min(r.maxEdge, Math.round(viewport.width)));
      const height = Math.max(1, Math.min(r.maxEdge, Math.round(viewport.height)));
      const canvas = new OffscreenCanvas(width, height);
      const ctx = canvas.getContext("2d");
      if (!ctx) return { model: { pageCount: doc.numPages, images: [], rasterUnavailable: true }, loss: [], warnings: [] };
      ctx.fillStyle = "#ffffff";
      ctx.fillRect(0, 0, width, height);
      await page.render({ canvasContext: ctx as never, canvas: canvas as never, viewport, annotationMode: AnnotationMode.ENABLE } as never).promise;
      // Pixels, not convertToBlob: a blob made in the Airlock's worker cannot be read back there.
      const rgba = ctx.getImageData(0, 0, width, height).data;
      const rgb = new Uint8Array(width * height * 3);
      for (let k = 0, o = 0; k < rgba.length; k += 4, o += 3) {
        rgb[o] = rgba[k]!;
        rgb[o + 1] = rgba[k + 1]!;
        rgb[o + 2] = rgba[k + 2]!;
      }
      images.push({ page: i, width, height, png: base64Of(await encodePngDeflated(rgb, width, height, 3)) });
      page.cleanup();
    }
    return { model: { pageCount: doc.numPages, images }, loss: [], warnings: [] };
  } finally {
    await task.destroy();
  }
}

(globalThis as unknown as { __airlockImport: unknown }).__airlockImport = (bytes: Uint8Array, opts: { pdf?: { structure?: boolean; render?: PageRender; window?: TextWindow } } = {}) =>
  opts.pdf?.render ? renderPdfPages(bytes, opts.pdf.render) : opts.pdf?.window ? extractPdfWindow(bytes, opts.pdf.window) : extractPdf(bytes, opts);
