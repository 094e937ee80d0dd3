// The Word reader: a .docx package to document content. It runs inside the
// Airlock's worker, so it touches nothing of the page: the package is read
// through a zip layer that charges inflated bytes against the import budget
// (declared sizes are claims a crafted file can fake), and XML through the
// SAX-built element tree.

import { ZipPackage, looksLikeZip, InflateCapError, parseXml, parseRelationships, relsPathFor, dirOf, elements, child, attr, descendants, textContent, type XmlElement, type Relationship } from "../../../ooxml";
import type { DocJson } from "../../format";
import type { LossEntry } from "../../export/book";
import { mathText } from "./omml";
import { chrome, pageSetup } from "./sections";
import { W, int, onOff, wval } from "./wml";
import { readNumberingDefs, readStyleSheet, type NumLevel, type StyleInfo } from "./styles";
import { looksLikeImage, MIME, toBase64 } from "./pictures";
import { fieldMarks, tocEntry } from "./fields";
import { fallbackHeading, HIGHLIGHT, inlineText, mergeAttrs, mergeText, stripEmptyAttrs } from "./inline";

export const ENTRY_CAP = 104857600;
export const TOTAL_CAP = 314572800;
const LINK_SCHEMES = ["http", "https", "mailto", "tel"];

export class DocxBudgetError extends Error {
  override name = "DocxBudgetError";
}

type Mark = NonNullable<DocJson["marks"]>[number];
type Attrs = Record<string, unknown>;

export interface DocxModel {
  content: DocJson;
  title: string;
  chrome?: { header?: string; footer?: string };
  pageSetup?: Record<string, unknown>;
}

const labelOf = (path: string) => (path.endsWith("_rels/.rels") ? "_rels/.rels" : /document[^/]*\.xml$/.test(path) ? "document.xml" : /\/media\//.test(path) ? "image" : "file");

const limits = {
  entryCap: ENTRY_CAP,
  totalCap: TOTAL_CAP,
  // The size the entry claims when that is over the cap; one that claims less and inflates past it is cut at the cap.
  entryText: (path: string, cap: number, declared: number) =>
    `${labelOf(path)} is too large to import — ${declared > cap ? `${Math.round(declared / 1048576)} MB` : `more than ${Math.round(cap / 1048576)} MB`} uncompressed (limit 100 MB)`,
  totalText: "This file exceeds the 300 MB import limit once decompressed",
};

const headingSlugger = () => {
  const seen = new Map<string, number>();
  return (text: string) => {
    const base = text.toLowerCase().replace(/[^a-z0-9]+/g, "-").replace(/^-+|-+$/g, "") || "section";
    const n = seen.get(base) ?? 0;
    seen.set(base, n + 1);
    return n === 0 ? base : `${base}-${n}`;
  };
};

/** One paragraph as read, before blocks are assembled. */
interface ReadPara {
  kind: "para" | "quote" | "rule" | "code";
  level?: number;
  list?: { numId: string; ilvl: number; info: NumLevel };
  attrs: Attrs;
  inline: DocJson[];
  lifted: DocJson[];
  bookmarks: string[];
  pageBreakBefore: boolean;
  titleStyle: boolean;
  /** Pieces when a page break splits the paragraph. */
  splitAfter: DocJson[][];
}

class Reader {
  readonly loss: LossEntry[] = [];
  private styles = new Map<string, StyleInfo>();
  private numbering = new Map<string, NumLevel[]>();
  rels = new Map<string, Relationship>();
  private images = new Map<string, string | null>();
  private fieldKinds = new Set<string>();
  private found = new Set<string>();
  private bookmarkNames: string[] = [];
  private linkedAnchors = new Set<string>();

  constructor(readonly pkg: ZipPackage) {}

  addLoss(featureId: string, action: LossEntry["action"], detail: string) {
    if (!this.loss.some((l) => l.featureId === featureId && l.detail === detail && l.action === action)) this.loss.push({ featureId, action, detail });
  }

  once(featureId: string, detail: string) {
    if (this.found.has(featureId)) return;
    this.found.add(featureId);
    this.addLoss(featureId, "dropped", detail);
  }

  async xml(path: string): Promise<XmlElement | null> {
    const text = await this.pkg.text(path);
    return text === null ? null : parseXml(text);
  }

  async read(): Promise<DocxModel> {
    const rootRels = (await this.pkg.text("_rels/.rels")) ?? "";
    const pkgRels = rootRels ? parseRelationships(rootRels, "") : new Map();
    const officeRel = [...pkgRels.values()].find((r) => r.type.endsWith("/officeDocument") && !r.external);
    const main = officeRel?.target || "word/document.xml";
    const docXml = await this.pkg.text(main);
    if (docXml === null) throw new Error(`not a docx: missing ${main}`);
    const dir = dirOf(main);
    const relsText = await this.pkg.text(relsPathFor(main));
    this.rels = relsText ? parseRelationships(relsText, dir) : new Map();
    await this.readStyles(`${dir}styles.xml`);
    await this.readNumbering(`${dir}numbering.xml`);
    const doc = parseXml(docXml);
    const body = W(doc, "body");
    if (!body) throw new Error("docx has no body");
    let coreTitle = "";
    const core = await this.xml("docProps/core.xml").catch(() => null);
    if (core) {
      const t = child(core, "dc:title");
      if (t) coreTitle = textContent(t).trim();
    }
    this.scanDocumentWide(body);
    const paras: (ReadPara | DocJson)[] = [];
    // A table-of-contents field runs across paragraphs: its entries become one list of links.
    let toc: { depth: number; items: DocJson[] } | null = null;
    const closeToc = () => {
      if (toc && toc.items.length) paras.push({ type: "bulletList", content: toc.items });
      toc = null;
    };
    for (const el of this.bodyChildren(body)) {
      if (el.name === "w:p") {
        const fields = fieldMarks(el);
        if (!toc && fields.tocBegins) {
          toc = { depth: 0, items: [] };
          // The paragraph that opens the field is kept when it has text of its own (a "Contents" line).
          const own = this.readParagraph(el).filter((rp) => "inline" in rp && rp.inline.some((n) => (n.text ?? "").trim()));
          const entry = tocEntry(el);
          if (entry && el.attrs !== undefined && /^toc\d/i.test(wval(W(W(el, "pPr"), "pStyle")) ?? "")) toc.items.push(this.tocItem(entry));
          else paras.push(...own);
          toc.depth += fields.delta;
          if (toc.depth <= 0) closeToc();
          continue;
        }
        if (toc) {
          const entry = tocEntry(el);
          if (entry) toc.items.push(this.tocItem(entry));
          toc.depth += fields.delta;
          if (toc.depth <= 0) closeToc();
          continue;
        }
        paras.push(...this.readParagraph(el));
      } else if (el.name === "w:tbl") {
        closeToc();
        paras.push(this.readTable(el));
      }
    }
    closeToc();
    let title = "";
    const first = paras[0];
    if (first && "inline" in first && first.titleStyle && !first.list && !first.bookmarks.length && !first.pageBreakBefore && !first.lifted.length && !first.splitAfter.length) {
      const text = first.inline.map((n) => n.text ?? "").join("").trim();
      if (first.inline.every((n) => n.type === "text") && text && (!coreTitle || text === coreTitle)) {
        title = text;
        paras.shift();
      }
    }
    const content = this.assemble(paras);
    this.resolveLinks(content);
    const out: DocxModel = { content: { type: "doc", content: content.length ? content : [{ type: "paragraph" }] }, title: title || coreTitle || fallbackHeading(content) || "Imported document" };
    const sect = child(body, "w:sectPr");
    const sects = descendants(body, "w:sectPr").length;
    if (sects > 1)
      this.addLoss("docx.import.section-breaks", "dropped", `This document is in ${sects} sections with their own page setups; only the last one — the page size, margins and columns Word shows in Page Setup — was kept.`);
    if (sect) {
      const ps = await pageSetup(this, sect, main, dir);
      if (ps) out.pageSetup = ps;
      const bands = await chrome(this, sect);
      if (bands) out.chrome = bands;
    }
    this.fieldLoss();
    this.bookmarkLoss();
    return out;
  }

  /** Body children with content controls unwrapped. */
  private bodyChildren(el: XmlElement): XmlElement[] {
    const out: XmlElement[] = [];
    for (const c of elements(el)) {
      if (c.name === "w:sdt") out.push(...this.bodyChildren(W(c, "sdtContent") ?? c));
      else if (c.name === "w:p" || c.name === "w:tbl" || c.name === "w:bookmarkStart") out.push(c);
    }
    return out;
  }

  private async readStyles(path: string) {
    const root = await this.xml(path);
    if (!root) return;
    readStyleSheet(root, this.styles);
  }

  private async readNumbering(path: string) {
    const root = await this.xml(path).catch(() => null);
    if (!root) return;
    readNumberingDefs(root, this.numbering);
  }

  private scanDocumentWide(body: XmlElement) {
    const has = (name: string) => descendants(body, name).length > 0;
    if (has("w:ins") || has("w:del"))
      this.once("docx.import.tracked-changes", "Tracked changes were accepted automatically: inserted text was kept and deleted text was left out. This document has no revision history to record them in.");
    if (has("c:chart"))
      this.once("docx.import.charts", "A chart was left out: it is drawn from data this document cannot hold, and Word stores no picture of it.");
    if (has("w:footnoteReference") || has("w:endnoteReference"))
      this.once("docx.import.footnotes-endnotes", "Footnotes or endnotes were left out: their reference marks and the notes themselves are not carried, so any text that was only in a note is not in this document.");
    if (has("w:commentRangeStart") || has("w:commentReference"))
      this.once("docx.import.comments", "Review comments were left out: the comment text and the places it was anchored to are not carried.");
    if (has("w:object") || has("o:OLEObject"))
      this.once("docx.import.ole-objects", "An embedded object (a workbook, a drawing, a PDF placed inside the document) was left out: this document model cannot hold another application's file, and Word stores no picture of one.");
    if (has("w:ffData"))
      this.once("docx.import.form-fields", "A form field (a checkbox, a drop-down or a text input) was left out: its current text imports as ordinary words, and the control itself — with whatever it was set to — does not.");
  }

  private styleChain(id: string | undefined): StyleInfo[] {
    const chain: StyleInfo[] = [];
    const seen = new Set<StyleInfo>();
    let at = id ? this.styles.get(id.toLowerCase()) : undefined;
    while (at && !seen.has(at)) {
      seen.add(at);
      chain.unshift(at);
      at = at.basedOn ? this.styles.get(at.basedOn) : undefined;
    }
    return chain;
  }

  private runMarks(rPrs: (XmlElement | undefined)[], codeStyle: boolean): Mark[] {
    const marks: Mark[] = [];
    const last = (name: string) => {
      let found: XmlElement | undefined;
      for (const r of rPrs) found = W(r, name) ?? found;
      return found;
    };
    if (onOff(last("b"))) marks.push({ type: "bold" });
    if (onOff(last("i"))) marks.push({ type: "italic" });
    const u = last("u");
    if (u && wval(u) !== "none" && onOff(u)) marks.push({ type: "underline" });
    if (onOff(last("strike")) || onOff(last("dstrike"))) marks.push({ type: "strike" });
    const va = wval(last("vertAlign"));
    if (va === "superscript") marks.push({ type: "superscript" });
    else if (va === "subscript") marks.push({ type: "subscript" });
    const rStyle = rPrs.map((r) => wval(W(r, "rStyle"))).filter(Boolean).pop();
    if (codeStyle || rStyle?.toLowerCase() === "verbatimchar") marks.push({ type: "code" });
    const shd = attr(last("shd"), "w:fill");
    const hl = wval(last("highlight"));
    if (shd && /^[0-9a-f]{6}$/i.test(shd)) marks.push({ type: "highlight", attrs: { color: `#${shd.toLowerCase()}` } });
    else if (hl && hl !== "none") marks.push(HIGHLIGHT[hl] && hl !== "yellow" ? { type: "highlight", attrs: { color: HIGHLIGHT[hl] } } : { type: "highlight" });
    const style: Attrs = {};
    const color = wval(last("color"));
    if (color && /^[0-9a-f]{6}$/i.test(color)) style.color = `#${color.toLowerCase()}`;
    const fonts = last("rFonts");
    const family = attr(fonts, "w:ascii") ?? attr(fonts, "w:hAnsi");
    if (family && !codeStyle) style.fontFamily = family;
    const sz = int(wval(last("sz")));
    if (sz) style.fontSize = `${sz / 2}pt`;
    if (Object.keys(style).length) marks.push({ type: "textStyle", attrs: style });
    return marks;
  }

  private image(rid: string | undefined): string | null {
    if (!rid) return null;
    if (this.images.has(rid)) return this.images.get(rid)!;
    this.images.set(rid, null);
    return null;
  }

  /** Reads every picture part once (charged to the budget) before paragraphs are built. */
  async preloadImages(body: XmlElement) {
    const ids = new Set<string>();
    for (const b of descendants(body, "a:blip")) {
      const id = attr(b, "r:embed") ?? attr(b, "r:link");
      if (id) ids.add(id);
    }
    for (const v of descendants(body, "v:imagedata")) {
      const id = attr(v, "r:id");
      if (id) ids.add(id);
    }
    for (const id of ids) this.images.set(id, await this.loadImage(id));
  }

  async loadImage(rid: string, rels: Map<string, Relationship> = this.rels): Promise<string | null> {
    const rel = rels.get(rid);
    if (!rel || rel.external) {
      this.addLoss("docx.import.image.external", "dropped", "A linked image was left out: it is stored on a remote server, not inside this .docx.");
      return null;
    }
    const ext = (rel.target.split(".").pop() ?? "").toLowerCase();
    if (ext === "emf" || ext === "wmf") {
      this.addLoss("docx.import.image.metafile", "dropped", `A .${ext} image (a pasted chart, SmartArt or equation) was left out: that Windows metafile format cannot be displayed.`);
      return null;
    }
    const bytes = await this.pkg.bytes(rel.target);
    if (!bytes) {
      this.addLoss("docx.import.image.missing", "dropped", "An image referenced by this document is missing from the .docx file itself, so it could not be imported.");
      return null;
    }
    if (!looksLikeImage(bytes)) {
      this.addLoss("docx.import.image.corrupt", "dropped", "An image inside this .docx is corrupt (the stored file is not a readable image), so it was left out.");
      return null;
    }
    return `data:${MIME[ext] ?? "image/png"};base64,${toBase64(bytes)}`;
  }

  private readParagraph(p: XmlElement): ReadPara[] {
    if (p.name === "w:bookmarkStart") {
      const name = attr(p, "w:name");
      if (name) this.pendingBookmarks.push(name);
      return [];
    }
    const pPr = W(p, "pPr");
    const styleId = wval(W(pPr, "pStyle"));
    const chain = this.styleChain(styleId);
    const own = styleId ? this.styles.get(styleId.toLowerCase()) : undefined;
    const level = own?.level;
    const kind = level === undefined ? (own?.kind ?? "para") : "para";
    // List styles (Word's "List Bullet" and its kin) carry their numbering in the style.
    const numPr = W(pPr, "numPr") ?? [...chain].reverse().map((st) => W(st.pPr, "numPr")).find(Boolean);
    let list: ReadPara["list"];
    const numId = wval(W(numPr, "numId"));
    if (numId && numId !== "0" && level === undefined) {
      const ilvl = Math.max(0, Math.min(8, int(wval(W(numPr, "ilvl"))) ?? 0));
      const info = this.numbering.get(numId)?.[ilvl] ?? this.numbering.get(numId)?.[0];
      if (info) list = { numId, ilvl, info };
    }
    if (W(pPr, "shd") && attr(W(pPr, "shd"), "w:fill") && attr(W(pPr, "shd"), "w:fill") !== "auto" && kind === "para")
      this.once("docx.import.paragraph.shading", "Paragraph shading was left out: a paragraph that sat on its own background colour arrives on the page colour. Shading inside a run or a table cell is carried.");
    if (W(pPr, "pBdr") && kind === "para")
      this.once("docx.import.paragraph.borders", "Paragraph borders were left out: a rule drawn above, below or around a paragraph — the divider under a heading — is not carried.");
    const attrs: Attrs = {};
    // A display equation's own justification (centred as a group unless it says otherwise) comes before the style's.
    const display = child(p, "m:oMathPara");
    const mathJc = display ? (attr(child(child(display, "m:oMathParaPr"), "m:jc"), "m:val") ?? "centerGroup") : undefined;
    const jc = wval(W(pPr, "jc")) ?? (mathJc ? (mathJc === "centerGroup" ? "center" : mathJc) : undefined) ?? [...chain].reverse().map((s) => wval(W(s.pPr, "jc"))).find(Boolean);
    if (jc === "center") attrs.textAlign = "center";
    else if (jc === "right" || jc === "end") attrs.textAlign = "right";
    else if (jc === "both") attrs.textAlign = "justify";
    const spacing = mergeAttrs([...chain.map((s) => W(s.pPr, "spacing")), W(pPr, "spacing")], ["before", "after", "line", "lineRule"]);
    if (spacing) {
      const sp: Attrs = {};
      for (const k of ["before", "after", "line"]) if (int(spacing[k]) && int(spacing[k])! > 0) sp[k] = int(spacing[k]);
      if (sp.line !== undefined && ["auto", "exact", "atLeast"].includes(spacing.lineRule ?? "")) sp.lineRule = spacing.lineRule;
      if (Object.keys(sp).length) attrs.spacing = sp;
    }
    if (!list && kind === "para") {
      const ind = mergeAttrs([...chain.map((s) => W(s.pPr, "ind")), W(pPr, "ind")], ["left", "start", "right", "end", "firstLine", "hanging"]);
      if (ind) {
        const out: Attrs = {};
        let left = int(ind.left ?? ind.start);
        if (left !== undefined && left > 6000) {
          this.addLoss("docx.import.paragraph.metrics", "degraded", `A paragraph asks for a ${left}-twip left indent; this document model holds 6000 (ten levels), so it was brought back to the edge of that range.`);
          left = 6000;
        }
        if (left) out.left = left;
        const right = int(ind.right ?? ind.end);
        if (right) out.right = right;
        const hanging = int(ind.hanging);
        const firstLine = int(ind.firstLine);
        if (hanging) out.hanging = hanging;
        else if (firstLine) out.firstLine = firstLine;
        if (Object.keys(out).length) attrs.ind = out;
      }
    }
    const tabs = elements(W(pPr, "tabs"), "w:tab")
      .map((t) => ({ posTw: int(attr(t, "w:pos")) ?? 0, align: attr(t, "w:val") ?? "left", ...(attr(t, "w:leader") && attr(t, "w:leader") !== "none" ? { leader: attr(t, "w:leader") } : {}) }))
      .filter((t) => t.align !== "clear");
    if (tabs.length) attrs.tabs = { stops: tabs };
    // Heading and block styles bring their own look; only other styles lend runs their properties.
    const BLOCK_STYLES = ["quote", "horizontalrule", "sourcecode", "verbatimchar", "hyperlink"];
    const styleRPr = level !== undefined || BLOCK_STYLES.includes((styleId ?? "").toLowerCase()) ? [] : chain.filter((s) => s.level === undefined).map((s) => s.rPr);
    const codeStyle = kind === "code";
    const para: ReadPara = {
      kind,
      level,
      list,
      attrs,
      inline: [],
      lifted: [],
      bookmarks: this.pendingBookmarks.splice(0),
      pageBreakBefore: onOff(W(pPr, "pageBreakBefore")),
      titleStyle: !!own?.title,
      splitAfter: [],
    };
    let current = para.inline;
    const pieces: DocJson[][] = [];
    const push = (n: DocJson) => current.push(n);
    const field = { depth: 0, inInstr: false, instr: "", showing: true, toc: false };
    const walk = (el: XmlElement, linkMark: Mark | null, rPrs: (XmlElement | undefined)[]) => {
      for (const c of elements(el)) {
        switch (c.name) {
          case "w:r": {
            const rPr = W(c, "rPr");
            const marks = this.runMarks([...styleRPr, ...rPrs, rPr], codeStyle);
            if (linkMark) marks.push(linkMark);
            for (const rc of elements(c)) {
              if (rc.name === "w:fldChar") {
                const t = attr(rc, "w:fldCharType");
                if (t === "begin") {
                  field.depth++;
                  field.inInstr = true;
                  field.instr = "";
                } else if (t === "separate") {
                  field.inInstr = false;
                  this.noteField(field.instr);
                } else if (t === "end") {
                  field.depth = Math.max(0, field.depth - 1);
                  if (field.inInstr) this.noteField(field.instr);
                  field.inInstr = false;
                }
              } else if (rc.name === "w:instrText") field.instr += textContent(rc);
              else if (field.inInstr) continue;
              else if (rc.name === "w:t") {
                const text = textContent(rc);
                if (text) push(marks.length ? { type: "text", text, marks: [...marks] } : { type: "text", text });
              } else if (rc.name === "w:tab") push(marks.length ? { type: "text", text: "\t", marks: [...marks] } : { type: "text", text: "\t" });
              else if (rc.name === "w:br" || rc.name === "w:cr") {
                const type = attr(rc, "w:type");
                if (type === "page") {
                  pieces.push(current);
                  current = [];
                } else {
                  if (type === "column") this.addLoss("docx.import.column-break", "degraded", "A column break was kept only as a line break: this document has no columns to break.");
                  push({ type: "hardBreak" });
                }
              } else if (rc.name === "w:drawing" || rc.name === "w:pict" || rc.name === "mc:AlternateContent") this.readDrawing(rc, para);
            }
            break;
          }
          case "w:hyperlink": {
            const rid = attr(c, "r:id");
            const anchor = attr(c, "w:anchor");
            let href: string | null = null;
            if (rid) {
              const rel = this.rels.get(rid);
              const target = rel?.target ?? "";
              const scheme = /^([a-z][a-z0-9+.-]*):/i.exec(target)?.[1]?.toLowerCase();
              if (scheme && LINK_SCHEMES.includes(scheme)) href = anchor ? `${target}#${anchor}` : target;
              else
                this.addLoss(
                  "docx.import.hyperlink.external",
                  "degraded",
                  `a hyperlink kept its text but lost its target: the target is not an absolute URL in a scheme a reader may follow (${LINK_SCHEMES.join(", ")})`,
                );
            } else if (anchor) {
              href = `#${anchor}`;
              this.linkedAnchors.add(anchor);
            }
            walk(c, href ? { type: "link", attrs: { href } } : linkMark, rPrs);
            break;
          }
          case "w:fldSimple": {
            this.noteField(attr(c, "w:instr") ?? "");
            walk(c, linkMark, rPrs);
            break;
          }
          case "w:smartTag":
          case "w:sdt":
          case "w:sdtContent":
          case "w:ins":
          case "w:customXml":
            walk(c.name === "w:sdt" ? (W(c, "sdtContent") ?? c) : c, linkMark, rPrs);
            break;
          case "w:bookmarkStart": {
            const name = attr(c, "w:name");
            if (name) para.bookmarks.push(name);
            break;
          }
          case "m:oMath":
          case "m:oMathPara": {
            const { tex, unread } = mathText(c);
            if (unread.length) this.addLoss("docx.import.equations", "degraded", `Part of an equation could not be read (${unread.join(", ")}) and was kept as plain symbols.`);
            push({ type: "text", text: `$${tex}$`, ...(linkMark ? { marks: [linkMark] } : {}) });
            break;
          }
          default:
            break;
        }
      }
    };
    walk(p, null, []);
    for (const b of para.bookmarks) this.bookmarkNames.push(b);
    para.inline = mergeText(para.inline);
    if (pieces.length) {
      const all = [...pieces, current];
      para.inline = mergeText(all[0]);
      para.splitAfter = all.slice(1).map(mergeText);
    }
    return [para];
  }
  private pendingBookmarks: string[] = [];

  private tocItem(e: { text: string; level: number; anchor?: string }): DocJson {
    let href: string;
    if (e.anchor) {
      href = `#${e.anchor}`;
      this.linkedAnchors.add(e.anchor);
    } else href = `#${e.text.toLowerCase().replace(/[^a-z0-9]+/g, "-").replace(/^-+|-+$/g, "") || "section"}`;
    const mark = { type: "link", attrs: { href, ...(e.anchor ? {} : { __slug: true }) } };
    return { type: "listItem", content: [{ type: "paragraph", content: [{ type: "text", text: "  ".repeat(e.level - 1) + e.text, marks: [mark] }] }] };
  }

  private noteField(instr: string) {
    const kind = instr.trim().split(/\s+/)[0]?.toUpperCase();
    if (!kind || kind === "TOC" || kind === "HYPERLINK" || kind === "PAGEREF") return;
    this.fieldKinds.add(kind);
  }

  private fieldLoss() {
    const kinds = [...this.fieldKinds].sort();
    if (!kinds.length) return;
    const shown = kinds.slice(0, 5).join(", ") + (kinds.length > 5 ? `, and ${kinds.length - 5} more` : "");
    this.addLoss(
      "docx.import.fields.other",
      "degraded",
      `${kinds.length} ${kinds.length === 1 ? "kind" : "kinds"} of Word field (${shown}) were kept only as the text they last showed: the field itself is not carried, so it will never update again.`,
    );
  }

  private bookmarkLoss() {
    const unused = [...new Set(this.bookmarkNames)].filter((n) => !this.linkedAnchors.has(n) && !/^_(GoBack|Toc|Ref|Hlk)/.test(n)).sort();
    if (!unused.length) return;
    const shown = unused.slice(0, 3).map((n) => `"${n}"`).join(", ") + (unused.length > 3 ? `, and ${unused.length - 3} more` : "");
    this.addLoss(
      "docx.import.bookmarks",
      "dropped",
      `${unused.length} ${unused.length === 1 ? "bookmark" : "bookmarks"} nobody links to (${shown}) were left out: the text they marked is here, the address is not, so a link from another document that pointed at one will no longer land.`,
    );
  }

  private readDrawing(el: XmlElement, para: ReadPara) {
    if (el.name === "mc:AlternateContent") {
      const choice = child(el, "mc:Choice") ?? child(el, "mc:Fallback");
      if (choice) for (const c of elements(choice)) this.readDrawing(c, para);
      return;
    }
    const blips = descendants(el, "a:blip");
    const vml = descendants(el, "v:imagedata");
    if (descendants(el, "wp:anchor").length) this.once("docx.import.image.floating", "A floating picture was placed in the flow: the image itself is here, but the way it was anchored — its text wrap, its offset and what it sat in front of — is not carried, so it lands in document order.");
    if (blips.length || vml.length) {
      const rid = blips.length ? (attr(blips[0], "r:embed") ?? attr(blips[0], "r:link")) : attr(vml[0], "r:id");
      const src = this.image(rid);
      if (src) {
        const attrs: Attrs = { src, alt: "" };
        const extent = descendants(el, "wp:extent")[0];
        const cx = int(attr(extent, "cx"));
        if (cx) attrs.width = Math.round((cx / 914400) * 96);
        else {
          const shape = descendants(el, "v:shape")[0];
          const w = /width:\s*([\d.]+)(px|pt|pc|in|cm|mm)/.exec(attr(shape, "style") ?? "");
          if (w) attrs.width = Math.round(Number(w[1]) * ({ px: 1, pt: 96 / 72, pc: 16, in: 96, cm: 96 / 2.54, mm: 96 / 25.4 } as Record<string, number>)[w[2]]);
        }
        para.lifted.push({ type: "image", attrs });
      }
      return;
    }
    const boxes = [...descendants(el, "w:txbxContent")];
    if (boxes.length) {
      this.once("docx.import.text-boxes", "The text of a text box was placed in the flow after its paragraph.");
      for (const p of elements(boxes[0])) {
        if (p.name === "w:p") for (const rp of this.readParagraph(p)) para.lifted.push(...this.assemble([rp]));
        else if (p.name === "w:tbl") para.lifted.push(this.readTable(p));
      }
      return;
    }
    if (descendants(el, "c:chart").length) return;
    const diagram = descendants(el, "dgm:relIds").length > 0;
    this.once(
      "docx.import.shapes",
      `A drawn shape${diagram ? " (a SmartArt diagram, whose labels live inside the diagram data)" : ""} was left out: this document model has no geometry — no arrow, no callout, no connector — so a shape carrying no text and no picture has nothing left to arrive as.`,
    );
  }

  private readTable(tbl: XmlElement): DocJson {
    const tblPr = W(tbl, "tblPr");
    const pct = attr(W(tblPr, "tblW"), "w:type") === "pct";
    const grid = elements(W(tbl, "tblGrid"), "w:gridCol").map((g) => int(attr(g, "w:w")));
    const rows: DocJson[] = [];
    // For each grid column, the cell a vertical merge is extending.
    const open = new Map<number, DocJson>();
    for (const tr of elements(tbl, "w:tr")) {
      const header = !!W(W(tr, "trPr"), "tblHeader") && onOff(W(W(tr, "trPr"), "tblHeader"));
      const cells: DocJson[] = [];
      let col = 0;
      for (const tc of elements(tr).flatMap((c) => (c.name === "w:sdt" ? elements(W(c, "sdtContent")) : [c])).filter((c) => c.name === "w:tc")) {
        const tcPr = W(tc, "tcPr");
        const span = Math.max(1, int(wval(W(tcPr, "gridSpan"))) ?? 1);
        const vm = W(tcPr, "vMerge");
        const vmVal = vm ? (wval(vm) ?? "continue") : null;
        if (vmVal === "continue") {
          const host = open.get(col);
          if (host) host.attrs!.rowspan = Number(host.attrs!.rowspan ?? 1) + 1;
          col += span;
          continue;
        }
        const attrs: Attrs = { colspan: span, rowspan: 1 };
        const widths = grid.slice(col, col + span);
        if (!pct && widths.length === span && widths.every((w) => w !== undefined && w > 0)) attrs.colwidth = widths.map((w) => Math.round(w! / 15));
        const fill = attr(W(tcPr, "shd"), "w:fill");
        if (fill && /^[0-9a-f]{6}$/i.test(fill)) attrs.backgroundColor = `#${fill.toLowerCase()}`;
        const content: DocJson[] = [];
        const paras: (ReadPara | DocJson)[] = [];
        for (const c of this.bodyChildren(tc)) {
          if (c.name === "w:p") paras.push(...this.readParagraph(c).map((rp) => ({ ...rp, level: undefined, list: undefined })));
          else if (c.name === "w:tbl") paras.push(this.readTable(c));
        }
        content.push(...this.assemble(paras));
        const cell: DocJson = { type: header ? "tableHeader" : "tableCell", attrs, content: content.length ? content : [{ type: "paragraph" }] };
        if (vmVal === "restart") open.set(col, cell);
        else open.delete(col);
        cells.push(cell);
        col += span;
      }
      if (cells.length) rows.push({ type: "tableRow", content: cells });
    }
    return { type: "table", content: rows.length ? rows : [{ type: "tableRow", content: [{ type: "tableCell", content: [{ type: "paragraph" }] }] }] };
  }

  /** Paragraphs into blocks: quotes and code merge, list paragraphs nest by level. */
  private assemble(items: (ReadPara | DocJson)[]): DocJson[] {
    const out: DocJson[] = [];
    let stack: { list: DocJson; kind: NumLevel["kind"]; ilvl: number; numId: string }[] = [];
    const closeLists = () => (stack = []);
    const listType = (k: NumLevel["kind"]) => (k === "bullet" ? "bulletList" : k === "ordered" ? "orderedList" : "taskList");
    for (const it of items) {
      if (!("inline" in it)) {
        closeLists();
        out.push(it);
        continue;
      }
      const para = it;
      if (para.pageBreakBefore) {
        closeLists();
        out.push({ type: "pageBreak" });
      }
      const anchorAttrs: Attrs = para.bookmarks.length ? { anchor: para.bookmarks[0] } : {};
      const text = (para.inline.length ? { content: para.inline } : {}) as Partial<DocJson>;
      if (para.list) {
        const { ilvl, info } = para.list;
        while (stack.length && stack[stack.length - 1].ilvl > ilvl) stack.pop();
        const top = stack[stack.length - 1];
        // Another kind starts a new list, and so does another numbered definition (its numbering restarts);
        // bullets of another definition read on as the same list.
        if (top && top.ilvl === ilvl && (top.kind !== info.kind || (info.kind === "ordered" && top.numId !== para.list.numId))) stack.pop();
        let host = stack[stack.length - 1];
        if (!host || host.ilvl < ilvl) {
          const list: DocJson = { type: listType(info.kind), content: [] };
          if (info.kind === "ordered" && info.start && info.start !== 1 && ilvl === 0) list.attrs = { start: info.start };
          const parentItem = host ? host.list.content![host.list.content!.length - 1] : undefined;
          if (parentItem) parentItem.content!.push(list);
          else out.push(list);
          host = { list, kind: info.kind, ilvl, numId: para.list.numId };
          stack.push(host);
        }
        const item: DocJson =
          info.kind === "task"
            ? { type: "taskItem", attrs: { checked: !!info.checked }, content: [{ type: "paragraph", attrs: { ...para.attrs, ...anchorAttrs }, ...text }] }
            : { type: "listItem", content: [{ type: "paragraph", attrs: { ...para.attrs, ...anchorAttrs }, ...text }] };
        host.list.content!.push(item);
        out.push(...para.lifted);
        continue;
      }
      closeLists();
      const prev = out[out.length - 1];
      if (para.kind === "rule") out.push({ type: "horizontalRule" });
      else if (para.kind === "code") {
        const code = para.inline.map((n) => (n.type === "hardBreak" ? "\n" : (n.text ?? ""))).join("");
        if (prev?.type === "codeBlock" && !prev.attrs?.__closed) prev.content = [{ type: "text", text: `${prev.content?.[0]?.text ?? ""}\n${code}` }];
        else out.push({ type: "codeBlock", ...(code ? { content: [{ type: "text", text: code }] } : {}) });
      } else if (para.kind === "quote") {
        const p: DocJson = { type: "paragraph", attrs: { ...para.attrs, ...anchorAttrs }, ...text };
        if (prev?.type === "blockquote") prev.content!.push(p);
        else out.push({ type: "blockquote", content: [p] });
      } else if (para.level !== undefined) {
        out.push({ type: "heading", attrs: { level: para.level, ...para.attrs, ...anchorAttrs }, content: para.inline.filter((n) => n.type !== "image") });
      } else {
        out.push({ type: "paragraph", attrs: { ...para.attrs, ...anchorAttrs }, ...text });
      }
      out.push(...para.lifted);
      for (const piece of para.splitAfter) {
        out.push({ type: "pageBreak" });
        if (piece.length) out.push({ type: "paragraph", content: piece });
      }
    }
    return out.map(stripEmptyAttrs);
  }

  /** Internal links "#bookmark" become "#<slug>" of the block carrying it; unknown ones stay with a loss. */
  private resolveLinks(content: DocJson[]) {
    const slug = headingSlugger();
    const bySlug = new Map<string, string>();
    const walk = (n: DocJson) => {
      const a = n.attrs?.anchor;
      if (typeof a === "string") {
        n.attrs!.__bookmark = a;
        const s = slug(n.type === "heading" ? inlineText(n) || a : a);
        bySlug.set(a, s);
        if (n.type !== "heading") n.attrs!.anchor = s;
        else n.attrs!.anchor = a;
      } else if (n.type === "heading") slug(inlineText(n));
      (n.content ?? []).forEach(walk);
    };
    content.forEach(walk);
    const fix = (n: DocJson) => {
      for (const m of n.marks ?? []) {
        const href = m.type === "link" ? String(m.attrs?.href ?? "") : "";
        if (m.attrs?.__slug) {
          const { __slug: _s, ...rest } = m.attrs;
          m.attrs = rest;
          continue;
        }
        if (!href.startsWith("#")) continue;
        const name = href.slice(1);
        const s = bySlug.get(name);
        if (s) m.attrs = { ...m.attrs, href: `#${s}` };
        else
          this.addLoss(
            "docx.import.hyperlink.internal",
            "degraded",
            `An internal link to the bookmark "${name}" was kept but will not navigate: nothing in this document declares that bookmark.`,
          );
      }
      (n.content ?? []).forEach(fix);
    };
    content.forEach(fix);
    // A bookmark nobody links to is reported, not kept as an anchor.
    const strip = (n: DocJson) => {
      const orig = n.attrs?.__bookmark;
      if (typeof orig === "string") {
        if (!this.linkedAnchors.has(orig)) delete n.attrs!.anchor;
        delete n.attrs!.__bookmark;
        if (!Object.keys(n.attrs!).length) delete n.attrs;
      }
      (n.content ?? []).forEach(strip);
    };
    content.forEach(strip);
  }
}

export interface DocxOutcome {
  model: DocxModel;
  loss: LossEntry[];
  warnings: string[];
}

/** Opens and checks the package: the zip signature, then the inflation budget over every entry. */
export async function openDocx(bytes: Uint8Array): Promise<ZipPackage> {
  if (!looksLikeZip(bytes)) throw new Error("not a docx: the file is not a zip archive (it may be an old .doc, or renamed)");
  return ZipPackage.open(bytes, limits);
}

export async function readDocx(bytes: Uint8Array): Promise<DocxOutcome> {
  const pkg = await openDocx(bytes);
  const reader = new Reader(pkg);
  try {
    const mainRels = await pkg.text("_rels/.rels");
    void mainRels;
    const model = await readWithImages(reader, pkg);
    return { model, loss: reader.loss, warnings: reader.loss.map((l) => l.detail) };
  } catch (e) {
    if (e instanceof InflateCapError) throw new DocxBudgetError(e.message);
    throw e;
  }
}

async function readWithImages(reader: Reader, pkg: ZipPackage): Promise<DocxModel> {
  // Pictures are read (and charged) once, before the body is walked synchronously.
  const main = (await findMain(pkg)) ?? "word/document.xml";
  const text = await pkg.text(main);
  if (text !== null) {
    const body = child(parseXml(text), "w:body");
    const relsText = await pkg.text(relsPathFor(main));
    (reader as unknown as { rels: Map<string, Relationship> }).rels = relsText ? parseRelationships(relsText, dirOf(main)) : new Map();
    if (body) await reader.preloadImages(body);
  }
  return reader.read();
}

async function findMain(pkg: ZipPackage): Promise<string | null> {
  const t = await pkg.text("_rels/.rels");
  if (!t) return null;
  const rel = [...parseRelationships(t, "").values()].find((r) => r.type.endsWith("/officeDocument") && !r.external);
  return rel?.target ?? null;
}
