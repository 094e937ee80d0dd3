// PDF export: the page builds the document IR the core's engine typesets,
// decodes pictures into media blobs, and records as losses what the engine
// cannot draw instead of dropping it silently.

import { exportCapture, type EmbedCapture } from "../../artifacts/pages/embedCapture";
import { effectiveLeftIndent, normalizeInd, normalizePageSetup, normalizeSpacing, textOf, type DocChrome, type DocJson, type PageSetup } from "../format";
import { pdfRender, type MediaBlob } from "../../commands/pdf";
import { isShell, ShellUnavailableError } from "../../core/shell";
import { recordActivity } from "../../core/activity";
import { bookOf, chromeForExport, embedTitle, exportDocOf, pagesWith, pageSetupForExport, pushLoss, type LossEntry, type PageMap } from "./book";

export class PdfEngineUnavailableError extends Error {
  override name = "PdfEngineUnavailableError";
  constructor() {
    super(
      "PDF export needs Halm's built-in engine, which runs only in the desktop app — nothing was written. Export Word (.docx), HTML or Markdown here, or run the desktop build for PDF.",
    );
  }
}

export type IrMark = { kind: "strong" | "code" | "strike" | "underline" | "highlight" | "superscript" | "subscript" } | { kind: "link"; href: string };
export interface IrSpan { text: string; marks?: IrMark[] }
export interface IrMetrics { indentLeftPt?: number; indentRightPt?: number; firstLinePt?: number; spaceBeforePt?: number; spaceAfterPt?: number; leadingScale?: number; leadingPt?: number }
export interface IrListItem { spans: IrSpan[]; items: IrListItem[]; ordered: boolean }
export type IrBlock =
  | { kind: "heading"; level: number; spans: IrSpan[]; metrics?: IrMetrics }
  | { kind: "paragraph"; spans: IrSpan[]; metrics?: IrMetrics }
  | { kind: "code"; text: string }
  | { kind: "quote"; spans: IrSpan[] }
  | { kind: "label"; text: string }
  | { kind: "list"; ordered: boolean; items: IrListItem[] }
  | { kind: "table"; header: boolean; rows: IrSpan[][][]; columns?: number[] }
  | { kind: "image"; id: string; alt: string }
  | { kind: "rule" }
  | { kind: "pageBreak" };
export type IrChromeSpan = { kind: "text"; text: string } | { kind: "page" } | { kind: "pages" };
export interface IrPage {
  width: string;
  height: string;
  margins: { top: string; right: string; bottom: string; left: string };
  columns?: number;
  header?: IrChromeSpan[];
  footer?: IrChromeSpan[];
}
export interface PdfIr {
  version: 1;
  profile: "doc";
  page: IrPage;
  meta: { title: string; author?: string };
  blocks: IrBlock[];
  media: Record<string, { mime: string; width?: number; height?: number }>;
}

const MEDIA_MIMES = new Set(["image/png", "image/jpeg", "image/gif", "image/webp", "image/svg+xml"]);
const LINK_SCHEMES = ["http", "https", "mailto", "tel"];
const KEPT_MARKS: Record<string, IrMark["kind"]> = {
  bold: "strong",
  code: "code",
  strike: "strike",
  underline: "underline",
  highlight: "highlight",
  superscript: "superscript",
  subscript: "subscript",
};

const round = (v: number, places: number) => Math.round(v * 10 ** places) / 10 ** places;
const pt = (tw: number) => round(tw / 20, 2);

/** Natural pixel size read from a PNG, GIF, JPEG or WebP header; null when it cannot be read. */
export function imagePixelSize(bytes: Uint8Array, mime: string): { width: number; height: number } | null {
  const b = bytes;
  const be32 = (i: number) => ((b[i] << 24) >>> 0) + (b[i + 1] << 16) + (b[i + 2] << 8) + b[i + 3];
  if (mime === "image/png" && b.length >= 24 && b[0] === 0x89 && b[1] === 0x50) return { width: be32(16), height: be32(20) };
  if (mime === "image/gif" && b.length >= 10 && b[0] === 0x47) return { width: b[6] | (b[7] << 8), height: b[8] | (b[9] << 8) };
  if (mime === "image/jpeg" && b[0] === 0xff && b[1] === 0xd8) {
    let i = 2;
    while (i + 9 < b.length) {
      if (b[i] !== 0xff) return null;
      const marker = b[i + 1];
      const len = (b[i + 2] << 8) | b[i + 3];
      if (marker >= 0xc0 && marker <= 0xcf && marker !== 0xc4 && marker !== 0xc8 && marker !== 0xcc) {
        return { height: (b[i + 5] << 8) | b[i + 6], width: (b[i + 7] << 8) | b[i + 8] };
      }
      i += 2 + len;
    }
    return null;
  }
  if (mime === "image/webp" && b.length >= 30 && String.fromCharCode(...b.slice(8, 12)) === "WEBP") {
    const kind = String.fromCharCode(...b.slice(12, 16));
    if (kind === "VP8 ") return { width: (b[26] | (b[27] << 8)) & 0x3fff, height: (b[28] | (b[29] << 8)) & 0x3fff };
    if (kind === "VP8L") {
      const v = b[21] | (b[22] << 8) | (b[23] << 16) | (b[24] << 24);
      return { width: (v & 0x3fff) + 1, height: ((v >> 14) & 0x3fff) + 1 };
    }
    if (kind === "VP8X") return { width: 1 + (b[24] | (b[25] << 8) | (b[26] << 16)), height: 1 + (b[27] | (b[28] << 8) | (b[29] << 16)) };
  }
  return null;
}

/** A data URL's MIME type and bytes; null when it is not base64 data. */
export function decodeDataUrl(src: string): { mime: string; bytes: Uint8Array } | null {
  const m = /^data:([^;,]+)(?:;[^,]*)?;base64,(.*)$/s.exec(src);
  if (!m) return null;
  try {
    const bin = atob(m[2].replace(/\s+/g, ""));
    const bytes = new Uint8Array(bin.length);
    for (let i = 0; i < bin.length; i++) bytes[i] = bin.charCodeAt(i);
    return { mime: m[1].toLowerCase(), bytes };
  } catch {
    return null;
  }
}

/** Captures an artifact embed as a PNG data URL; null when it cannot be drawn. */

class IrBuilder {
  readonly loss: LossEntry[] = [];
  readonly media: PdfIr["media"] = {};
  readonly blobs: MediaBlob[] = [];
  private readonly mediaBySrc = new Map<string, string | null>();
  private readonly droppedMarks = new Map<string, number>();
  private droppedRuns = 0;
  private itemBlocks = 0;
  private quoteBlocks = 0;
  private cellBlocks = 0;

  loss1(featureId: string, action: LossEntry["action"], detail: string) {
    pushLoss(this.loss, { featureId, action, detail });
  }

  spans(nodes: DocJson[] | undefined): IrSpan[] {
    const out: IrSpan[] = [];
    for (const n of nodes ?? []) {
      if (n.type === "hardBreak") out.push({ text: "\n" });
      else if (n.type === "image") out.push({ text: `[${String(n.attrs?.alt ?? "") || "picture"}]` });
      else if (n.type === "text") {
        const marks: IrMark[] = [];
        let dropped = false;
        for (const m of n.marks ?? []) {
          const kept = KEPT_MARKS[m.type];
          if (kept) marks.push({ kind: kept } as IrMark);
          else if (m.type === "link" && isFollowable(m.attrs?.href)) marks.push({ kind: "link", href: String(m.attrs!.href).trim() });
          else {
            dropped = true;
            this.droppedMarks.set(m.type, (this.droppedMarks.get(m.type) ?? 0) + 1);
          }
        }
        if (dropped) this.droppedRuns++;
        out.push(marks.length ? { text: n.text ?? "", marks } : { text: n.text ?? "" });
      }
    }
    return out;
  }

  /** The media id of a picture source, decoding it once; null when it cannot be sent. */
  mediaFor(src: string): string | null {
    if (this.mediaBySrc.has(src)) return this.mediaBySrc.get(src)!;
    const data = decodeDataUrl(src);
    let id: string | null = null;
    if (data) {
      if (!MEDIA_MIMES.has(data.mime)) {
        this.loss1("pdf.export.media.mime-whitelist", "dropped", `A picture of type ${data.mime} was left out: the PDF engine draws only PNG, JPEG, GIF, WebP and SVG.`);
      } else {
        id = `img${this.blobs.length + 1}`;
        const size = data.mime === "image/svg+xml" ? null : imagePixelSize(data.bytes, data.mime);
        if (!size || !size.width || !size.height) {
          this.media[id] = { mime: data.mime };
          this.loss1("pdf.export.image.sizing", "degraded", "A picture's pixel size could not be read, so it is drawn at the engine's default size.");
        } else this.media[id] = { mime: data.mime, width: size.width, height: size.height };
        this.blobs.push({ id, bytes: Array.from(data.bytes) });
      }
    }
    this.mediaBySrc.set(src, id);
    return id;
  }

  image(src: string, alt: string, fallback: string): IrBlock {
    const id = src ? this.mediaFor(src) : null;
    if (id) return { kind: "image", id, alt };
    this.loss1("pdf.export.image.source-unavailable", "dropped", `${fallback} could not be drawn and was replaced by its text.`);
    return { kind: "paragraph", spans: [{ text: fallback }] };
  }

  metrics(b: DocJson): IrMetrics | undefined {
    const a = b.attrs ?? {};
    const ind = normalizeInd(a.ind);
    const sp = normalizeSpacing(a.spacing);
    const m: IrMetrics = {};
    const left = effectiveLeftIndent(a);
    if (left) m.indentLeftPt = pt(left);
    if (ind?.right !== undefined) m.indentRightPt = pt(ind.right);
    if (ind?.hanging !== undefined) m.firstLinePt = -pt(ind.hanging);
    else if (ind?.firstLine !== undefined) m.firstLinePt = pt(ind.firstLine);
    if (sp?.before !== undefined) m.spaceBeforePt = pt(sp.before);
    if (sp?.after !== undefined) m.spaceAfterPt = pt(sp.after);
    if (sp?.line !== undefined) {
      if ((sp.lineRule ?? "auto") === "auto") m.leadingScale = round(sp.line / 240, 3);
      else m.leadingPt = pt(sp.line);
    }
    return Object.keys(m).length ? m : undefined;
  }

  listItem(item: DocJson): IrListItem {
    const spans: IrSpan[] = [];
    const nested: IrListItem[] = [];
    let nestedOrdered: boolean | null = null;
    if (item.type === "taskItem") spans.push({ text: item.attrs?.checked ? "[x] " : "[ ] " });
    let first = true;
    const join = (s: IrSpan[]) => {
      if (!first && s.length) spans.push({ text: " " });
      if (s.length) first = false;
      spans.push(...s);
    };
    for (const c of item.content ?? []) {
      if (c.type === "paragraph" || c.type === "heading") join(this.spans(c.content));
      else if (c.type === "bulletList" || c.type === "orderedList" || c.type === "taskList") {
        nestedOrdered ??= c.type === "orderedList";
        nested.push(...(c.content ?? []).map((i) => this.listItem(i)));
      } else {
        this.itemBlocks++;
        if (c.type === "image") join([{ text: `[${String(c.attrs?.alt ?? "") || "picture"}]` }]);
        else if (c.type === "artifactEmbed") join([{ text: `[${embedTitle(c)}]` }]);
        else join([{ text: textOf(c) }]);
      }
    }
    return { spans, items: nested, ordered: nestedOrdered ?? false };
  }

  table(t: DocJson): IrBlock | null {
    const rows = t.content ?? [];
    if (!rows.length) return null;
    // Slots taken by cells spanning down from earlier rows.
    const taken = new Map<number, Set<number>>();
    const isTaken = (r: number, c: number) => taken.get(r)?.has(c) ?? false;
    const take = (r: number, c: number) => {
      if (!taken.has(r)) taken.set(r, new Set());
      taken.get(r)!.add(c);
    };
    const placed: { r: number; c: number; cell: DocJson }[] = [];
    let width = 0;
    let merged = false;
    let header = false;
    rows.forEach((row, r) => {
      let c = 0;
      for (const cell of row.content ?? []) {
        while (isTaken(r, c)) c++;
        const cs = Math.max(1, Number(cell.attrs?.colspan ?? 1) || 1);
        const rs = Math.max(1, Number(cell.attrs?.rowspan ?? 1) || 1);
        if (cs > 1 || rs > 1) merged = true;
        if (cell.type === "tableHeader") header = true;
        placed.push({ r, c, cell });
        for (let dr = 0; dr < Math.min(rs, rows.length - r); dr++) for (let dc = 0; dc < cs; dc++) take(r + dr, c + dc);
        c += cs;
      }
      width = Math.max(width, c, ...[...(taken.get(r) ?? [])].map((x) => x + 1));
    });
    if (!width) return null;
    const grid: IrSpan[][][] = rows.map(() => Array.from({ length: width }, () => []));
    for (const { r, c, cell } of placed) grid[r][c] = this.cellSpans(cell);
    if (merged) this.loss1("pdf.export.table.merged-cells", "degraded", "Merged table cells were printed in their first slot; the slots they covered are left empty.");
    const out: IrBlock = { kind: "table", header, rows: grid };
    const columns = this.columnWidths(rows, width);
    if (columns) out.columns = columns;
    return out;
  }

  private columnWidths(rows: DocJson[], width: number): number[] | undefined {
    for (const row of rows) {
      const widths: number[] = [];
      for (const cell of row.content ?? []) {
        const cw = cell.attrs?.colwidth;
        const cs = Math.max(1, Number(cell.attrs?.colspan ?? 1) || 1);
        if (!Array.isArray(cw) || cw.length !== cs || !cw.every((x) => typeof x === "number" && x > 0)) {
          widths.length = 0;
          break;
        }
        widths.push(...(cw as number[]));
      }
      if (widths.length === width) return widths;
    }
    return undefined;
  }

  private cellSpans(cell: DocJson): IrSpan[] {
    const out: IrSpan[] = [];
    for (const c of cell.content ?? []) {
      const s = c.type === "paragraph" || c.type === "heading" ? this.spans(c.content) : (this.cellBlocks++, [{ text: textOf(c) }]);
      if (out.length && s.length) out.push({ text: "\n" });
      out.push(...s);
    }
    return out;
  }

  blocks(nodes: DocJson[] | undefined, out: IrBlock[]): void {
    for (const b of nodes ?? []) {
      switch (b.type) {
        case "heading":
        case "paragraph": {
          if (!textOf(b).trim() && !(b.content ?? []).some((n) => n.type === "image" || n.type === "hardBreak")) break;
          const spans = this.spans(b.content);
          const metrics = this.metrics(b);
          const blk: IrBlock =
            b.type === "heading"
              ? { kind: "heading", level: Math.max(1, Math.min(6, Number(b.attrs?.level ?? 1) || 1)), spans }
              : { kind: "paragraph", spans };
          if (metrics) (blk as { metrics?: IrMetrics }).metrics = metrics;
          out.push(blk);
          break;
        }
        case "bulletList":
        case "taskList":
        case "orderedList":
          out.push({ kind: "list", ordered: b.type === "orderedList", items: (b.content ?? []).map((i) => this.listItem(i)) });
          break;
        case "blockquote": {
          const spans: IrSpan[] = [];
          for (const c of b.content ?? []) {
            const s = c.type === "paragraph" || c.type === "heading" ? this.spans(c.content) : (this.quoteBlocks++, [{ text: textOf(c) }]);
            if (spans.length && s.length) spans.push({ text: "\n" });
            spans.push(...s);
          }
          out.push({ kind: "quote", spans });
          break;
        }
        case "codeBlock":
          out.push({ kind: "code", text: (b.content ?? []).map((n) => n.text ?? "").join("") });
          break;
        case "horizontalRule":
          out.push({ kind: "rule" });
          break;
        case "pageBreak":
          out.push({ kind: "pageBreak" });
          break;
        case "image": {
          const alt = String(b.attrs?.alt ?? "");
          out.push(this.image(String(b.attrs?.src ?? ""), alt, `[image: ${alt || "remote image"}]`));
          break;
        }
        case "artifactEmbed": {
          const png = b.attrs?.__exportPng;
          const title = typeof b.attrs?.__exportTitle === "string" && b.attrs.__exportTitle ? b.attrs.__exportTitle : "diagram";
          out.push(this.image(typeof png === "string" ? png : "", title, `[diagram: ${title} — render unavailable at export]`));
          break;
        }
        case "table": {
          const t = this.table(b);
          if (t) out.push(t);
          break;
        }
        case "columnLayout":
        case "column":
          this.blocks(b.content, out);
          break;
        default:
          break;
      }
    }
  }

  finish(): void {
    if (this.droppedRuns) {
      const parts = [...this.droppedMarks].map(([mark, count]) => `${mark} (${count}): ${markReason(mark)}`);
      this.loss1("pdf.export.text.inline-marks", "degraded", `${this.droppedRuns} formatted run(s) exported as plain text — ${parts.join("; ")}`);
    }
    if (this.itemBlocks) this.loss1("pdf.export.list.item-blocks", "degraded", `${this.itemBlocks} block(s) inside list items were printed as their text.`);
    if (this.quoteBlocks) this.loss1("pdf.export.quote.blocks", "degraded", `${this.quoteBlocks} block(s) inside quotes were printed as their text.`);
    if (this.cellBlocks) this.loss1("pdf.export.table.cell-blocks", "degraded", `${this.cellBlocks} block(s) inside table cells were printed as their text.`);
  }
}

function markReason(mark: string): string {
  if (mark === "italic") return "no embedded face carries an oblique axis and this engine does not synthesise one";
  if (mark === "link") return `the target is not an absolute URL in a scheme a reader may follow (${LINK_SCHEMES.join(", ")})`;
  return "this engine has no rendering for that mark";
}

function isFollowable(href: unknown): boolean {
  if (typeof href !== "string") return false;
  const m = /^([a-z][a-z0-9+.-]*):/i.exec(href.trim());
  if (!m || !LINK_SCHEMES.includes(m[1].toLowerCase())) return false;
  return !/[\u0000-\u0020\u007f]/.test(href.trim());
}

/** Header or footer text as spans: "{page}" and "{pages}" become fields, "{title}" and "{date}" are filled in. */
export function chromeSpans(text: string, title: string, date: string): IrChromeSpan[] {
  const out: IrChromeSpan[] = [];
  for (const piece of text.replace(/\{title\}/g, title).replace(/\{date\}/g, date).split(/(\{page\}|\{pages\})/)) {
    if (piece === "{page}") out.push({ kind: "page" });
    else if (piece === "{pages}") out.push({ kind: "pages" });
    else if (piece) out.push({ kind: "text", text: piece });
  }
  return out;
}

export function irPage(setup: PageSetup | null, chrome: DocChrome | null, title: string, date: string): IrPage {
  const s = normalizePageSetup(setup);
  let page: IrPage;
  if (s) {
    let w = s.sizeTw?.w ?? 11906;
    let h = s.sizeTw?.h ?? 16838;
    if (s.landscape) [w, h] = [Math.max(w, h), Math.min(w, h)];
    const m = s.marginsTw ?? {};
    const len = (tw: number | undefined) => (tw === undefined ? "20mm" : `${pt(tw)}pt`);
    page = { width: `${pt(w)}pt`, height: `${pt(h)}pt`, margins: { top: len(m.top), right: len(m.right), bottom: len(m.bottom), left: len(m.left) } };
    if (s.columns && s.columns.count > 1) page.columns = s.columns.count;
  } else page = { width: "210mm", height: "297mm", margins: { top: "20mm", right: "20mm", bottom: "20mm", left: "20mm" } };
  if (chrome?.header) page.header = chromeSpans(chrome.header, title, date);
  if (chrome?.footer) page.footer = chromeSpans(chrome.footer, title, date);
  return page;
}

export interface PdfBuild {
  ir: PdfIr;
  media: MediaBlob[];
  loss: LossEntry[];
}

export type { EmbedCapture };

/** Builds the IR and media of an export; embeds are captured once each through `capture` (else the slot the artifacts feature fills). */
export async function buildPdfIr(
  ids: string[],
  pages: PageMap,
  bookTitle: string,
  pageId?: string,
  opts: { capture?: EmbedCapture; now?: Date } = {},
): Promise<PdfBuild> {
  const book = bookOf(ids, pages, bookTitle, pageId);
  const b = new IrBuilder();
  const blocks: IrBlock[] = [];
  if (book.showTitle) blocks.push({ kind: "heading", level: 1, spans: [{ text: bookTitle.trim() }] });
  const captured = new Map<string, string | null>();
  for (let i = 0; i < book.parts.length; i++) {
    const { page, label } = book.parts[i];
    const doc = exportDocOf(page, pages);
    await attachCaptures(doc, captured, opts.capture ?? exportCapture());
    if (!book.single && i > 0) blocks.push({ kind: "pageBreak" });
    if (label) blocks.push({ kind: "label", text: label.toUpperCase() });
    b.blocks(doc.content, blocks);
  }
  b.finish();
  const { chrome, title: chromePage } = chromeForExport(ids, pages, pageId);
  const setup = pageSetupForExport(ids, pages, pageId);
  const date = (opts.now ?? new Date()).toISOString().slice(0, 10);
  const page = irPage(setup, chrome, book.showTitle ? bookTitle.trim() : "", date);
  if (chrome?.headerPicture || chrome?.footerPicture)
    b.loss1("pdf.export.page.running-chrome", "dropped", "The running header's or footer's picture is not drawn in PDF; its text is.");
  if (!pageId) {
    const withSetup = pagesWith(ids, pages, "pageSetup");
    if (withSetup.length > 1) b.loss1("pdf.export.page.setup", "degraded", `Several pages set their own page setup; the one of "${withSetup[0]}" was used for the whole book.`);
    const withChrome = pagesWith(ids, pages, "chrome");
    if (withChrome.length > 1) b.loss1("pdf.export.page.running-chrome", "degraded", `Several pages set their own header or footer; the one of "${chromePage}" was used for the whole book.`);
  }
  const ir: PdfIr = { version: 1, profile: "doc", page, meta: { title: book.showTitle ? bookTitle.trim() : "" }, blocks, media: b.media };
  return { ir, media: b.blobs, loss: b.loss };
}

async function attachCaptures(doc: DocJson, captured: Map<string, string | null>, capture?: EmbedCapture): Promise<void> {
  const embeds: DocJson[] = [];
  const walk = (n: DocJson) => {
    if (n.type === "artifactEmbed") embeds.push(n);
    (n.content ?? []).forEach(walk);
  };
  walk(doc);
  for (const e of embeds) {
    const ref = String(e.attrs?.packRef ?? "");
    if (!ref || !capture) continue;
    if (!captured.has(ref)) {
      let png: string | null = null;
      try {
        png = await capture(ref);
      } catch {
        png = null;
      }
      captured.set(ref, png);
    }
    const png = captured.get(ref);
    e.attrs = { ...(e.attrs ?? {}), __exportTitle: e.attrs?.__exportTitle ?? ref };
    if (png) e.attrs.__exportPng = png;
  }
}

/** Writes each loss to the activity log as a warning. */
export function reportPdfLoss(bookTitle: string, loss: LossEntry[]): void {
  for (const l of loss) recordActivity({ category: "file", level: "warn", label: "export.pdf.loss", detail: `${bookTitle}: ${l.featureId} ${l.action} — ${l.detail}` });
}

/** Calls the engine; outside the desktop shell it fails with PdfEngineUnavailableError. */
export async function renderPdfBytes(ir: PdfIr, media: MediaBlob[]): Promise<Uint8Array> {
  if (!isShell()) throw new PdfEngineUnavailableError();
  let bytes: Uint8Array;
  try {
    bytes = await pdfRender(ir, media);
  } catch (e) {
    if (e instanceof ShellUnavailableError) throw new PdfEngineUnavailableError();
    throw e;
  }
  const out = bytes instanceof Uint8Array ? bytes : Array.isArray(bytes) ? Uint8Array.from(bytes as number[]) : new Uint8Array();
  if (!out.length) throw new Error("The PDF engine returned no bytes, so nothing was written.");
  return out;
}

export async function exportPdfBytes(
  ids: string[],
  pages: PageMap,
  bookTitle: string,
  pageId?: string,
  opts: { capture?: EmbedCapture; now?: Date } = {},
): Promise<{ bytes: Uint8Array; loss: LossEntry[] }> {
  const { ir, media, loss } = await buildPdfIr(ids, pages, bookTitle, pageId, opts);
  reportPdfLoss(bookTitle, loss);
  return { bytes: await renderPdfBytes(ir, media), loss };
}
