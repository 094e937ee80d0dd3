// Word export with the open-source "docx" library. What Word cannot carry
// from a document (remote pictures, diagrams, unusable text styles, links in
// schemes a reader may not follow) is recorded as a loss, never dropped
// silently.

import {
  AlignmentType, Bookmark, BorderStyle, Document, ExternalHyperlink, Footer, Header, HeadingLevel, ImageRun, InternalHyperlink, LevelFormat, Packer, PageNumber,
  PageOrientation, Paragraph, ShadingType, Tab, Table, TableCell, TableRow, TabStopType, TextRun, WidthType,
  type IParagraphOptions, type IRunOptions, type ParagraphChild, type ILevelsOptions,
} from "docx";
import { normalizeInd, normalizePageSetup, normalizeSpacing, normalizeTabs, type DocJson } from "../format";
import { bookOf, chromeForExport, embedTitle, exportDocOf, makeHeadingSlugger, pagesWith, pageSetupForExport, pushLoss, type LossEntry, type PageMap } from "./book";
import { decodeDataUrl, imagePixelSize } from "./pdf";

// Every loss the Word export can record.
const DOCX_EXPORT_LOSS_IDS = [
  "docx.export.image.remote-url",
  "docx.export.image.svg-webp",
  "docx.export.artifact-embed",
  "docx.export.run.text-style",
  "docx.export.run.highlight",
  "docx.export.list.nested",
  "docx.export.headers-footers",
  "docx.export.hyperlink.external",
  "docx.export.section-properties",
] as const;
type DocxLossId = (typeof DOCX_EXPORT_LOSS_IDS)[number];

const BULLETS = ["•", "◦", "▪"];
const ORDERED = [LevelFormat.DECIMAL, LevelFormat.LOWER_LETTER, LevelFormat.LOWER_ROMAN];
const HEADINGS = [HeadingLevel.HEADING_1, HeadingLevel.HEADING_2, HeadingLevel.HEADING_3, HeadingLevel.HEADING_4, HeadingLevel.HEADING_5, HeadingLevel.HEADING_6];
const DOCX_IMAGES: Record<string, "png" | "jpg" | "gif" | "bmp"> = { "image/png": "png", "image/jpeg": "jpg", "image/gif": "gif", "image/bmp": "bmp" };
const NAMED_HIGHLIGHTS: Record<string, string> = {
  "#000000": "black", "#0000ff": "blue", "#00ffff": "cyan", "#00ff00": "green", "#ff00ff": "magenta", "#ff0000": "red", "#ffff00": "yellow", "#ffffff": "white",
  "#000080": "darkBlue", "#008080": "darkCyan", "#008000": "darkGreen", "#800080": "darkMagenta", "#800000": "darkRed", "#808000": "darkYellow", "#808080": "darkGray", "#c0c0c0": "lightGray",
};

const hex6 = (v: unknown): string | null => {
  if (typeof v !== "string") return null;
  const m = /^#([0-9a-f]{3}|[0-9a-f]{6})$/i.exec(v.trim());
  if (!m) return null;
  const h = m[1].length === 3 ? [...m[1]].map((c) => c + c).join("") : m[1];
  return h.toUpperCase();
};

/** A bookmark name Word accepts: a leading digit gets "h", at most 40 characters, repeats made unique. */
function bookmarkNamer(): (slug: string) => string {
  const used = new Set<string>();
  return (slug) => {
    const base = (/^\d/.test(slug) ? `h${slug}` : slug).replace(/[^A-Za-z0-9_]/g, "_").slice(0, 40);
    let name = base;
    for (let n = 1; used.has(name); n++) name = `${base.slice(0, 40 - `_${n}`.length)}_${n}`;
    used.add(name);
    return name;
  };
}

class DocxBuilder {
  readonly loss: LossEntry[] = [];
  readonly numbering: { reference: string; levels: ILevelsOptions[] }[] = [];
  private orderedCount = 0;
  private bulletsMade = false;
  private taskMade = new Set<string>();
  private readonly slug = makeHeadingSlugger();
  private readonly bookmark = bookmarkNamer();
  /** Heading slug → bookmark name, filled as headings are written (links resolve to earlier and later headings alike). */
  readonly anchors = new Map<string, string>();

  constructor(private readonly bookTitle: string) {}

  lose(featureId: DocxLossId, action: LossEntry["action"], detail: string) {
    pushLoss(this.loss, { featureId, action, detail });
  }

  /** Registers every heading's bookmark before writing, so links can point forward. */
  collectAnchors(blocks: DocJson[] | undefined) {
    const walk = (n: DocJson) => {
      if (n.type === "heading") {
        const a = n.attrs?.anchor;
        const text = (n.content ?? []).map((c) => c.text ?? "").join("");
        const slug = this.slug(typeof a === "string" && a.trim() ? a : text);
        n.attrs = { ...(n.attrs ?? {}), __slug: slug };
        this.anchors.set(slug, this.bookmark(slug));
      }
      (n.content ?? []).forEach(walk);
    };
    (blocks ?? []).forEach(walk);
  }

  private bulletRef(): string {
    if (!this.bulletsMade) {
      this.bulletsMade = true;
      this.numbering.push({
        reference: "halm-bullet",
        levels: Array.from({ length: 9 }, (_, level) => ({
          level,
          format: LevelFormat.BULLET,
          text: BULLETS[level % 3],
          alignment: AlignmentType.LEFT,
          style: { paragraph: { indent: { left: 720 * (level + 1), hanging: 360 } } },
        })),
      });
    }
    return "halm-bullet";
  }

  private orderedRef(start: number): string {
    const reference = `halm-ordered-${++this.orderedCount}`;
    this.numbering.push({
      reference,
      levels: Array.from({ length: 9 }, (_, level) => ({
        level,
        format: ORDERED[level % 3],
        text: `%${level + 1}.`,
        alignment: AlignmentType.LEFT,
        ...(level === 0 ? { start } : {}),
        style: { paragraph: { indent: { left: 720 * (level + 1), hanging: 360 } } },
      })),
    });
    return reference;
  }

  private taskRef(done: boolean): string {
    const reference = done ? "halm-task-done" : "halm-task-todo";
    if (!this.taskMade.has(reference)) {
      this.taskMade.add(reference);
      this.numbering.push({ reference, levels: [{ level: 0, format: LevelFormat.BULLET, text: done ? "☑" : "☐", alignment: AlignmentType.LEFT, style: { paragraph: { indent: { left: 720, hanging: 360 } } } }] });
    }
    return reference;
  }

  runs(nodes: DocJson[] | undefined): ParagraphChild[] {
    const out: ParagraphChild[] = [];
    for (const n of nodes ?? []) {
      if (n.type === "hardBreak") {
        out.push(new TextRun({ text: "", break: 1 }));
        continue;
      }
      if (n.type === "image") {
        const img = this.imageRun(n);
        if (img) out.push(img);
        continue;
      }
      if (n.type !== "text") continue;
      const opts: Record<string, unknown> = {};
      let href: string | null = null;
      for (const m of n.marks ?? []) {
        switch (m.type) {
          case "bold":
            opts.bold = true;
            break;
          case "italic":
            opts.italics = true;
            break;
          case "underline":
            opts.underline = {};
            break;
          case "strike":
            opts.strike = true;
            break;
          case "code":
            opts.font = "Courier New";
            opts.style = "VerbatimChar";
            break;
          case "superscript":
            opts.superScript = true;
            break;
          case "subscript":
            opts.subScript = true;
            break;
          case "highlight": {
            const c = m.attrs?.color;
            const h = hex6(c);
            if (c === null || c === undefined) opts.highlight = "yellow";
            else if (h) {
              opts.shading = { type: ShadingType.CLEAR, color: "auto", fill: h };
              const named = NAMED_HIGHLIGHTS[`#${h.toLowerCase()}`];
              if (named) opts.highlight = named;
            } else {
              opts.highlight = "yellow";
              this.lose("docx.export.run.highlight", "degraded", `A highlight colour (${String(c)}) Word cannot name was written as yellow.`);
            }
            break;
          }
          case "textStyle": {
            const a = m.attrs ?? {};
            if (a.color != null) {
              const h = hex6(a.color);
              if (h) opts.color = h;
              else this.lose("docx.export.run.text-style", "degraded", `A text colour (${String(a.color)}) was dropped: Word takes hexadecimal colours only.`);
            }
            if (typeof a.fontFamily === "string" && a.fontFamily.trim()) {
              const first = a.fontFamily.split(",")[0].trim().replace(/^["']|["']$/g, "");
              if (first) opts.font = first;
            }
            if (a.fontSize != null) {
              const sz = /^(\d+(?:\.\d+)?)(px|pt)$/.exec(String(a.fontSize));
              if (sz) opts.size = Math.round((sz[2] === "px" ? (Number(sz[1]) * 72) / 96 : Number(sz[1])) * 2);
              else this.lose("docx.export.run.text-style", "degraded", `A text size (${String(a.fontSize)}) was dropped: it is not in px or pt.`);
            }
            break;
          }
          case "link":
            href = String(m.attrs?.href ?? "");
            break;
          default:
            break;
        }
      }
      const pieces = (n.text ?? "").split("\t");
      const children: TextRun[] = [];
      pieces.forEach((piece, i) => {
        if (i > 0) children.push(new TextRun({ ...(opts as object), children: [new Tab()] }));
        if (piece) children.push(new TextRun({ ...(opts as IRunOptions), text: piece } as IRunOptions));
      });
      if (href === null) out.push(...children);
      else out.push(...this.link(href, children));
    }
    return out;
  }

  private link(href: string, children: TextRun[]): ParagraphChild[] {
    if (href.startsWith("#")) {
      const target = this.anchors.get(href.slice(1));
      if (target) return [new InternalHyperlink({ anchor: target, children })];
      this.lose("docx.export.hyperlink.external", "degraded", `A link to "${href}" was written as text: no heading in this export carries that anchor.`);
      return children;
    }
    if (/^(https?:\/\/|mailto:|tel:)/i.test(href.trim()) && !/[\u0000-\u0020]/.test(href.trim())) return [new ExternalHyperlink({ link: href.trim(), children })];
    this.lose("docx.export.hyperlink.external", "degraded", `A link to "${href}" was written as plain text: only absolute http, https, mailto and tel links are followable.`);
    return children;
  }

  imageRun(n: DocJson): ImageRun | null {
    const src = String(n.attrs?.src ?? "");
    const data = decodeDataUrl(src);
    if (!data) {
      this.lose("docx.export.image.remote-url", "dropped", "A picture stored at a web address was left out: a Word file carries only pictures stored inside it.");
      return null;
    }
    const type = DOCX_IMAGES[data.mime];
    if (!type) {
      this.lose("docx.export.image.svg-webp", "dropped", `A picture of type ${data.mime} was left out: Word export embeds PNG, JPEG, GIF and BMP only.`);
      return null;
    }
    const natural = data.mime === "image/bmp" ? bmpSize(data.bytes) : imagePixelSize(data.bytes, data.mime);
    const want = typeof n.attrs?.width === "number" && n.attrs.width > 0 ? n.attrs.width : (natural?.width ?? 480);
    const width = Math.min(480, Math.round(want));
    const ratio = natural && natural.width > 0 ? natural.height / natural.width : 270 / 480;
    return new ImageRun({ type, data: data.bytes, transformation: { width, height: Math.max(1, Math.round(width * ratio)) } });
  }

  private paraOptions(b: DocJson): Partial<IParagraphOptions> {
    const a = b.attrs ?? {};
    const o: Record<string, unknown> = {};
    if (a.textAlign === "center") o.alignment = AlignmentType.CENTER;
    else if (a.textAlign === "right") o.alignment = AlignmentType.RIGHT;
    else if (a.textAlign === "justify") o.alignment = AlignmentType.JUSTIFIED;
    const sp = normalizeSpacing(a.spacing);
    if (sp) o.spacing = { before: sp.before, after: sp.after, line: sp.line, ...(sp.lineRule ? { lineRule: sp.lineRule === "atLeast" ? "atLeast" : sp.lineRule } : {}) };
    const ind = normalizeInd(a.ind);
    if (ind) o.indent = { left: ind.left, right: ind.right, firstLine: ind.firstLine, hanging: ind.hanging };
    const tabs = normalizeTabs(a.tabs);
    if (tabs) o.tabStops = tabs.stops.filter((t) => t.align !== "clear" && t.align !== "bar" && t.align !== "num").map((t) => ({ type: (TAB_TYPES[t.align] ?? TabStopType.LEFT), position: t.posTw }));
    return o as Partial<IParagraphOptions>;
  }

  blocks(nodes: DocJson[] | undefined, listLevel = -1, listRef?: string): (Paragraph | Table)[] {
    const out: (Paragraph | Table)[] = [];
    for (const b of nodes ?? []) out.push(...this.block(b, listLevel, listRef));
    return out;
  }

  private block(b: DocJson, level: number, ref?: string): (Paragraph | Table)[] {
    switch (b.type) {
      case "heading": {
        const lvl = Math.max(1, Math.min(6, Number(b.attrs?.level ?? 1) || 1));
        const slug = String(b.attrs?.__slug ?? "");
        const name = this.anchors.get(slug);
        const runs = this.runs(b.content);
        return [new Paragraph({ ...this.paraOptions(b), heading: HEADINGS[lvl - 1], children: name ? [new Bookmark({ id: name, children: runs })] : runs })];
      }
      case "paragraph":
        return [new Paragraph({ ...this.paraOptions(b), children: this.runs(b.content), ...(ref ? { numbering: { reference: ref, level: Math.max(0, level) } } : {}) })];
      case "bulletList":
      case "orderedList":
      case "taskList": {
        if (level + 1 > 8) this.lose("docx.export.list.nested", "degraded", "A list nested more than nine levels deep was written at Word's deepest level.");
        const next = Math.min(8, level + 1);
        const out: (Paragraph | Table)[] = [];
        const listRef = b.type === "bulletList" ? this.bulletRef() : b.type === "orderedList" ? (level < 0 || ref?.startsWith("halm-bullet") || !ref ? this.orderedRef(Number(b.attrs?.start ?? 1) || 1) : ref) : "";
        for (const item of b.content ?? []) {
          const itemRef = b.type === "taskList" ? this.taskRef(!!item.attrs?.checked) : listRef;
          let first = true;
          for (const c of item.content ?? []) {
            if (c.type === "paragraph" || c.type === "heading") {
              const p = { ...c, type: "paragraph" };
              out.push(...this.block(p, next, first ? itemRef : undefined));
              if (!first) this.lose("docx.export.list.nested", "degraded", "A list item's second paragraph was written as an ordinary paragraph.");
              first = false;
            } else out.push(...this.block(c, next, itemRef));
          }
        }
        return out;
      }
      case "blockquote":
        return (b.content ?? []).flatMap((c) => (c.type === "paragraph" ? [new Paragraph({ ...this.paraOptions(c), style: "Quote", children: this.runs(c.content) })] : this.block(c, level)));
      case "codeBlock": {
        const lines = (b.content ?? []).map((n) => n.text ?? "").join("").split("\n");
        return lines.map((l) => new Paragraph({ style: "SourceCode", children: [new TextRun({ text: l, font: "Courier New" })] }));
      }
      case "horizontalRule":
        return [new Paragraph({ style: "HorizontalRule", children: [] })];
      case "pageBreak":
        return [new Paragraph({ pageBreakBefore: true, children: [] })];
      case "image": {
        const img = this.imageRun(b);
        return img ? [new Paragraph({ alignment: b.attrs?.align === "left" ? AlignmentType.LEFT : b.attrs?.align === "right" ? AlignmentType.RIGHT : AlignmentType.CENTER, children: [img] })] : [];
      }
      case "artifactEmbed":
        this.lose("docx.export.artifact-embed", "degraded", "A diagram was written as a named stub: Word export does not render diagrams.");
        return [new Paragraph({ children: [new TextRun({ text: `[diagram: ${embedTitle(b)} — render unavailable in DOCX export]`, italics: true })] })];
      case "table":
        return [this.table(b)];
      case "columnLayout":
      case "column":
        return this.blocks(b.content, level, ref);
      default:
        return [];
    }
  }

  private table(t: DocJson): Table {
    const rows = t.content ?? [];
    const gridOf = (row: DocJson) => {
      const w: number[] = [];
      for (const c of row.content ?? []) {
        const cw = c.attrs?.colwidth;
        const span = Math.max(1, Number(c.attrs?.colspan ?? 1) || 1);
        if (!Array.isArray(cw) || cw.length !== span || !cw.every((x) => typeof x === "number" && x > 0)) return null;
        w.push(...(cw as number[]));
      }
      return w;
    };
    const width = Math.max(1, ...rows.map((r) => (r.content ?? []).reduce((n, c) => n + Math.max(1, Number(c.attrs?.colspan ?? 1) || 1), 0)));
    const full = rows.map(gridOf).find((g) => g && g.length === width) ?? null;
    const columnWidths = full ? full.map((px) => Math.round(px * 15)) : undefined;
    return new Table({
      width: full ? { size: columnWidths!.reduce((a, b) => a + b, 0), type: WidthType.DXA } : { size: 100, type: WidthType.PERCENTAGE },
      ...(columnWidths ? { columnWidths } : {}),
      rows: rows.map((r) => {
        const header = (r.content ?? []).length > 0 && (r.content ?? []).every((c) => c.type === "tableHeader");
        return new TableRow({
          tableHeader: header,
          children: (r.content ?? []).map((c) => {
            const span = Math.max(1, Number(c.attrs?.colspan ?? 1) || 1);
            const rs = Math.max(1, Number(c.attrs?.rowspan ?? 1) || 1);
            const fill = hex6(c.attrs?.backgroundColor);
            const children = this.blocks(c.content).map((x) => (header && x instanceof Paragraph ? x : x));
            const body = header ? (c.content ?? []).map((p) => new Paragraph({ children: this.runs((p.content ?? []).map((n) => (n.type === "text" ? { ...n, marks: [...(n.marks ?? []), { type: "bold" }] } : n))) })) : children;
            return new TableCell({
              children: body.length ? body : [new Paragraph({ children: [] })],
              ...(span > 1 ? { columnSpan: span } : {}),
              ...(rs > 1 ? { rowSpan: rs } : {}),
              ...(fill ? { shading: { type: ShadingType.CLEAR, color: "auto", fill } } : {}),
              ...(full ? {} : { width: { size: Math.round((100 * span) / width), type: WidthType.PERCENTAGE } }),
            });
          }),
        });
      }),
    });
  }

  /** Page-title label: grey small capitals, 8 pt, 200 twips after; later pages of a book start with a light rule above it. */
  label(text: string, ruled: boolean): Paragraph[] {
    const label = new Paragraph({ spacing: { after: 200 }, children: [new TextRun({ text, smallCaps: true, color: "999999", size: 16 })] });
    if (!ruled) return [label];
    return [new Paragraph({ spacing: { after: 200 }, border: { bottom: { style: BorderStyle.SINGLE, size: 6, color: "E8E8E8", space: 1 } }, children: [] }), label];
  }

  chromeParagraph(text: string, date: string, center: boolean): Paragraph {
    const filled = text.replace(/\{title\}/g, this.bookTitle).replace(/\{date\}/g, date);
    const children: (string | (typeof PageNumber)[keyof typeof PageNumber])[] = [];
    for (const piece of filled.split(/(\{page\}|\{pages\})/)) {
      if (piece === "{page}") children.push(PageNumber.CURRENT);
      else if (piece === "{pages}") children.push(PageNumber.TOTAL_PAGES);
      else if (piece) children.push(piece);
    }
    return new Paragraph({ ...(center ? { alignment: AlignmentType.CENTER } : {}), children: [new TextRun({ children })] });
  }
}


const TAB_TYPES: Record<string, (typeof TabStopType)[keyof typeof TabStopType]> = {
  left: TabStopType.LEFT,
  right: TabStopType.RIGHT,
  center: TabStopType.CENTER,
  decimal: TabStopType.DECIMAL,
};

function bmpSize(b: Uint8Array): { width: number; height: number } | null {
  if (b.length < 26 || b[0] !== 0x42 || b[1] !== 0x4d) return null;
  const dv = new DataView(b.buffer, b.byteOffset, b.byteLength);
  return { width: Math.abs(dv.getInt32(18, true)), height: Math.abs(dv.getInt32(22, true)) };
}

export interface DocxExport {
  bytes: Uint8Array;
  loss: LossEntry[];
}

export async function exportDocxWithLoss(ids: string[], pages: PageMap, bookTitle: string, pageId?: string, now = new Date()): Promise<DocxExport> {
  const book = bookOf(ids, pages, bookTitle, pageId);
  const b = new DocxBuilder(book.showTitle ? bookTitle.trim() : "");
  const docs = book.parts.map((p) => ({ ...p, doc: exportDocOf(p.page, pages) }));
  for (const d of docs) b.collectAnchors(d.doc.content);
  const children: (Paragraph | Table)[] = [];
  if (book.showTitle) children.push(new Paragraph({ heading: HeadingLevel.TITLE, children: [new TextRun(bookTitle.trim())] }));
  docs.forEach((d, i) => {
    if (d.label) children.push(...b.label(d.label, !book.single && i > 0));
    children.push(...b.blocks(d.doc.content));
  });
  const setup = normalizePageSetup(pageSetupForExport(ids, pages, pageId));
  const { chrome, title: chromePage } = chromeForExport(ids, pages, pageId);
  const date = now.toISOString().slice(0, 10);
  const headers: Record<string, Header> = {};
  const footers: Record<string, Footer> = {};
  if (chrome?.header || chrome?.headerPicture) {
    const kids: Paragraph[] = [];
    if (chrome.headerPicture) {
      const img = b.imageRun({ type: "image", attrs: { src: chrome.headerPicture.src, width: chrome.headerPicture.width } });
      if (img) kids.push(new Paragraph({ children: [img] }));
      else b.lose("docx.export.headers-footers", "dropped", "The header's picture was left out: Word export embeds PNG, JPEG, GIF and BMP only.");
    }
    if (chrome.header) kids.push(b.chromeParagraph(chrome.header, date, false));
    headers.default = new Header({ children: kids });
  }
  if (chrome?.footer || chrome?.footerPicture) {
    const kids: Paragraph[] = [];
    if (chrome.footer) kids.push(b.chromeParagraph(chrome.footer, date, true));
    if (chrome.footerPicture) {
      const img = b.imageRun({ type: "image", attrs: { src: chrome.footerPicture.src, width: chrome.footerPicture.width } });
      if (img) kids.push(new Paragraph({ alignment: AlignmentType.CENTER, children: [img] }));
      else b.lose("docx.export.headers-footers", "dropped", "The footer's picture was left out: Word export embeds PNG, JPEG, GIF and BMP only.");
    }
    footers.default = new Footer({ children: kids });
  }
  if (!pageId) {
    const withSetup = pagesWith(ids, pages, "pageSetup");
    const firstSetup = withSetup[0];
    if (withSetup.length > 1) b.lose("docx.export.section-properties", "degraded", `Several pages set their own page setup; the one of "${firstSetup}" was used for the whole document.`);
    if (pagesWith(ids, pages, "chrome").length > 1) b.lose("docx.export.headers-footers", "degraded", `Several pages set their own header or footer; the one of "${chromePage}" was used for the whole document.`);
  }
  const page: Record<string, unknown> = {};
  if (setup?.sizeTw) {
    const { w, h } = setup.sizeTw;
    // The library swaps the sides itself for a landscape page.
    page.size = setup.landscape ? { width: Math.min(w, h), height: Math.max(w, h), orientation: PageOrientation.LANDSCAPE } : { width: w, height: h };
  } else if (setup?.landscape) page.size = { orientation: PageOrientation.LANDSCAPE };
  if (setup?.marginsTw) page.margin = setup.marginsTw;
  const doc = new Document({
    creator: "Halm",
    title: book.showTitle ? bookTitle.trim() : "",
    ...(setup?.defaultTabStopTw ? { defaultTabStop: setup.defaultTabStopTw } : {}),
    styles: {
      paragraphStyles: [
        { id: "Quote", name: "Quote", basedOn: "Normal", run: { italics: true, color: "555555" }, paragraph: { indent: { left: 720 } } },
        { id: "SourceCode", name: "Source Code", basedOn: "Normal", run: { font: "Courier New", size: 20, color: "333333" }, paragraph: { indent: { left: 360, right: 360 }, spacing: { before: 0, after: 0 }, shading: { type: ShadingType.CLEAR, color: "auto", fill: "F2F2F2" } } },
        { id: "HorizontalRule", name: "Horizontal Rule", basedOn: "Normal", paragraph: { border: { bottom: { style: BorderStyle.SINGLE, size: 6, color: "D0D0D0", space: 1 } } } },
      ],
      characterStyles: [{ id: "VerbatimChar", name: "Verbatim Char", run: { font: "Courier New" } }],
    },
    numbering: { config: b.numbering },
    sections: [
      {
        properties: {
          ...(Object.keys(page).length ? { page } : {}),
          ...(setup?.columns ? { column: { count: setup.columns.count, ...(setup.columns.spaceTw !== undefined ? { space: setup.columns.spaceTw } : {}), ...(setup.columns.equalWidth !== undefined ? { equalWidth: setup.columns.equalWidth } : {}) } } : {}),
        },
        ...(Object.keys(headers).length ? { headers } : {}),
        ...(Object.keys(footers).length ? { footers } : {}),
        children: children.length ? children : [new Paragraph({ children: [] })],
      },
    ],
  });
  const bytes = new Uint8Array(await Packer.toArrayBuffer(doc));
  return { bytes, loss: b.loss };
}

export async function exportDocx(ids: string[], pages: PageMap, bookTitle: string, pageId?: string): Promise<Uint8Array> {
  return (await exportDocxWithLoss(ids, pages, bookTitle, pageId)).bytes;
}
