// PowerPoint files read into decks. The package is untrusted: every part read
// is charged to an inflation budget, XML is parsed without a DTD, relationship
// ids and part names only ever key maps, and media become data URLs only for
// picture types recognised by their bytes. Whatever cannot be carried is
// reported as a loss entry.

import {
  attr,
  child,
  dirOf,
  elements,
  looksLikeZip,
  parseRelationships,
  parseXml,
  relsPathFor,
  textContent,
  XmlError,
  ZipPackage,
  type Relationship,
  type XmlElement,
} from "../../ooxml";
import {
  chartToContent,
  deriveTheme,
  normaliseRuns,
  THEMES,
  type Block,
  type Dims,
  type Frame,
  type Run,
  type Shape,
  type Slide,
  type TableCell,
  type TableData,
  type TextStyle,
  type Theme,
} from "../../deck";
import { dataUrl, pictureMime } from "./pictureBytes";
import { LOSS_ORDER, type ImportLoss } from "./losses";

const MIB = 1024 * 1024;
export const PART_CAP = 100 * MIB;
export const TOTAL_CAP = 300 * MIB;
export const MAX_ENTRIES = 20_000;
const MAX_DEPTH = 256;
const MAX_ATTRS = 512;
const SHAPE_XML_CAP = 2 * MIB;
const SHAPE_RUN_CAP = 20_000;
const DEFAULT_W = 12_192_000;
const DEFAULT_H = 6_858_000;

export interface PptxModel {
  slides: Slide[];
  theme: Theme;
  dims: Dims;
}

export interface PptxImportResult {
  model: PptxModel;
  loss: ImportLoss[];
  warnings: string[];
}

export class PptxRefusal extends Error {
  override name = "PptxRefusal";
}

const LIMITS = {
  entryCap: PART_CAP,
  totalCap: TOTAL_CAP,
  entryText: (path: string, cap: number) => `${path} is too large to import — ${Math.round(cap / MIB)} MB uncompressed (limit 100 MB)`,
  totalText: "This file exceeds the 300 MB import limit once decompressed",
};

// ---- XML, guarded

function guardedXml(text: string, part: string, skip?: ReadonlySet<string>): XmlElement {
  // The caps are checked as the parser meets each declaration and element, so
  // a hostile part stops where it passes one instead of after its whole tree is built.
  try {
    return parseXml(text, { depth: MAX_DEPTH, attributes: MAX_ATTRS, noDoctype: true, skip });
  } catch (e) {
    if (e instanceof XmlError && e.kind === "doctype") throw new PptxRefusal(`${part} declares a DOCTYPE, which this importer does not read`);
    if (e instanceof XmlError && e.kind === "depth") throw new PptxRefusal(`${part} nests its elements too deeply to import`);
    if (e instanceof XmlError && e.kind === "attributes") throw new PptxRefusal(`${part} carries an element with too many attributes to import`);
    throw e;
  }
}

// Both searches go depth first in document order, the element itself excluded.
function collect(el: XmlElement, name: string, out: XmlElement[]): void {
  for (const c of el.children) {
    if (typeof c === "string") continue;
    if (c.name === name) out.push(c);
    if (c.children.length) collect(c, name, out);
  }
}
const desc = (el: XmlElement | undefined, name: string): XmlElement[] => {
  const out: XmlElement[] = [];
  if (el) collect(el, name, out);
  return out;
};
/** The first descendant of that name in document order, stopping there. */
function first(el: XmlElement | undefined, name: string): XmlElement | undefined {
  if (!el) return undefined;
  for (const c of el.children) {
    if (typeof c === "string") continue;
    if (c.name === name) return c;
    const hit = c.children.length ? first(c, name) : undefined;
    if (hit) return hit;
  }
  return undefined;
}

/** About the length of an element's XML text. */
function xmlLength(el: XmlElement): number {
  let n = 0;
  const stack: (XmlElement | string)[] = [el];
  while (stack.length) {
    const c = stack.pop()!;
    if (typeof c === "string") {
      n += c.length;
      continue;
    }
    n += 2 * c.name.length + 5;
    for (const [k, v] of Object.entries(c.attrs)) n += k.length + v.length + 4;
    for (const ch of c.children) stack.push(ch);
  }
  return n;
}
const textOf = textContent;
const num = (v: string | undefined): number | undefined => (v !== undefined && v.trim() !== "" && Number.isFinite(Number(v)) ? Number(v) : undefined);


// ---- colours

type Scheme = Record<string, string>;

function colourOf(el: XmlElement | undefined, scheme: Scheme): string | undefined {
  if (!el) return undefined;
  const srgb = child(el, "a:srgbClr");
  if (srgb) return /^[0-9a-f]{6}$/i.test(attr(srgb, "val") ?? "") ? `#${attr(srgb, "val")!.toLowerCase()}` : undefined;
  const sc = child(el, "a:schemeClr");
  if (sc) {
    const v = attr(sc, "val") ?? "";
    const alias: Record<string, string> = { bg1: "lt1", tx1: "dk1", bg2: "lt2", tx2: "dk2" };
    return scheme[alias[v] ?? v];
  }
  const sys = child(el, "a:sysClr");
  if (sys) return /^[0-9a-f]{6}$/i.test(attr(sys, "lastClr") ?? "") ? `#${attr(sys, "lastClr")!.toLowerCase()}` : undefined;
  return undefined;
}

function luminance(hex: string): number {
  const v = [1, 3, 5].map((i) => parseInt(hex.slice(i, i + 2), 16) / 255).map((x) => (x <= 0.03928 ? x / 12.92 : ((x + 0.055) / 1.055) ** 2.4));
  return 0.2126 * v[0]! + 0.7152 * v[1]! + 0.0722 * v[2]!;
}

const FOLLOWED = /^(https?:|mailto:|tel:)/i;

// ---- the walk

interface Placeholder {
  type: string;
  idx?: string;
  xfrm?: XmlElement;
  lstStyle?: XmlElement;
}

interface Part {
  path: string;
  /** Characters of the part's XML: a shape cannot be larger than its part. */
  size: number;
  root: XmlElement;
  rels: Map<string, Relationship>;
  placeholders: Placeholder[];
}

interface Counters {
  [k: string]: number;
}

interface Ctx {
  pkg: ZipPackage;
  f: number;
  slideW: number;
  slideH: number;
  scheme: Scheme;
  bgFills: XmlElement[];
  loss: Counters;
  lossSlides: Record<string, Set<number>>;
  n: number;
}

const mark = (ctx: Ctx, id: string, by = 1) => {
  ctx.loss[id] = (ctx.loss[id] ?? 0) + by;
  (ctx.lossSlides[id] ??= new Set()).add(ctx.n);
};

async function readPart(pkg: ZipPackage, path: string, withPlaceholders = true): Promise<Part | null> {
  const text = await pkg.text(path);
  if (text === null) return null;
  const root = guardedXml(text, path);
  const relText = await pkg.text(relsPathFor(path));
  const rels = relText ? parseRelationships(relText, dirOf(path)) : new Map<string, Relationship>();
  const placeholders: Placeholder[] = [];
  for (const sp of withPlaceholders ? desc(root, "p:sp") : []) {
    const ph = first(sp, "p:ph");
    if (!ph) continue;
    placeholders.push({ type: attr(ph, "type") ?? "body", idx: attr(ph, "idx"), xfrm: first(child(sp, "p:spPr"), "a:xfrm"), lstStyle: first(child(sp, "p:txBody"), "a:lstStyle") });
  }
  return { path, size: text.length, root, rels, placeholders };
}

const relTarget = (part: Part, id: string | undefined): Relationship | undefined => (id ? part.rels.get(id) : undefined);

interface Xf {
  sx: number;
  sy: number;
  ox: number;
  oy: number;
}
const IDENTITY: Xf = { sx: 1, sy: 1, ox: 0, oy: 0 };

function frameOf(xfrm: XmlElement | undefined, t: Xf, ctx: Ctx): Frame | undefined {
  const off = child(xfrm, "a:off");
  const ext = child(xfrm, "a:ext");
  if (!off || !ext) return undefined;
  const x = t.ox + (num(attr(off, "x")) ?? 0) * t.sx;
  const y = t.oy + (num(attr(off, "y")) ?? 0) * t.sy;
  const w = (num(attr(ext, "cx")) ?? 0) * t.sx;
  const h = (num(attr(ext, "cy")) ?? 0) * t.sy;
  const px = (v: number, of: number) => Math.max(0, Math.min(100, (v / of) * 100));
  let fw = px(w, ctx.slideW);
  let fh = px(h, ctx.slideH);
  if (fw < 0.3 && fh < 0.3) return undefined;
  const fx = Math.min(99.7, px(x, ctx.slideW));
  const fy = Math.min(99.7, px(y, ctx.slideH));
  fw = Math.min(Math.max(0.3, fw), 100 - fx);
  fh = Math.min(Math.max(0.3, fh), 100 - fy);
  const r = (v: number) => Math.round(v * 100) / 100;
  return { x: r(fx), y: r(fy), width: r(fw), height: r(fh) };
}

function rPrStyle(rPr: XmlElement | undefined, ctx: Ctx): TextStyle {
  const s: TextStyle = {};
  if (!rPr) return s;
  const sz = num(attr(rPr, "sz"));
  if (sz && sz > 0) s.fontSize = Math.round((sz / 100) * ctx.f);
  if (attr(rPr, "b") === "1") s.bold = true;
  if (attr(rPr, "b") === "0") s.bold = false;
  if (attr(rPr, "i") === "1") s.italic = true;
  const u = attr(rPr, "u");
  if (u && u !== "none") s.underline = true;
  const fill = child(rPr, "a:solidFill");
  const c = colourOf(fill, ctx.scheme);
  if (c) s.color = c;
  const face = attr(child(rPr, "a:latin"), "typeface");
  if (face && !face.startsWith("+")) s.fontFamily = face;
  return s;
}

const levelStyle = (list: XmlElement | undefined, lvl: number, ctx: Ctx): TextStyle => rPrStyle(child(child(list, `a:lvl${lvl + 1}pPr`), "a:defRPr"), ctx);

interface Para {
  text: string;
  level: number;
  bullet: boolean;
  numbered: boolean;
  style: TextStyle;
  runs: Run[];
}

function paragraphs(body: XmlElement | undefined, part: Part, ctx: Ctx, inherited: (lvl: number) => TextStyle, xmlSize: number): Para[] {
  if (!body) return [];
  const ps = elements(body, "a:p");
  const runCount = ps.reduce((n, p) => n + 1 + elements(p, "a:r").length, 0);
  if (xmlSize > SHAPE_XML_CAP || runCount > SHAPE_RUN_CAP) {
    return [{ text: desc(body, "a:t").map(textOf).join(" ").slice(0, 200_000), level: 0, bullet: false, numbered: false, style: {}, runs: [] }];
  }
  return ps.map((p) => {
    const pPr = child(p, "a:pPr");
    const level = Math.min(8, num(attr(pPr, "lvl")) ?? 0);
    const runEls = p.children.filter((c): c is XmlElement => typeof c !== "string" && (c.name === "a:r" || c.name === "a:fld" || c.name === "a:br"));
    let text = "";
    const runs: Run[] = [];
    const firstR = runEls.find((r) => r.name !== "a:br");
    const style: TextStyle = { ...inherited(level), ...rPrStyle(child(p, "a:endParaRPr"), ctx), ...rPrStyle(child(pPr, "a:defRPr"), ctx), ...rPrStyle(child(firstR, "a:rPr"), ctx) };
    for (const r of runEls) {
      if (r.name === "a:br") {
        text += "\n";
        continue;
      }
      const t = child(r, "a:t");
      const piece = t ? textOf(t) : "";
      const rPr = child(r, "a:rPr");
      const rs: TextStyle = rPrStyle(rPr, ctx);
      const link = relTarget(part, attr(child(rPr, "a:hlinkClick"), "r:id"));
      if (link?.external && FOLLOWED.test(link.target)) rs.link = link.target;
      const start = text.length;
      text += piece;
      const differs = (Object.keys(rs) as (keyof TextStyle)[]).some((k) => rs[k] !== style[k]);
      if (piece && differs) runs.push({ start, end: text.length, style: rs });
    }
    const bullet = !!child(pPr, "a:buChar");
    const numbered = !!child(pPr, "a:buAutoNum");
    return { text, level, bullet: bullet || numbered, numbered, style, runs: normaliseRuns(runs, text.length) };
  });
}

const BULLET_TEXT = /^[-•*] /;

function shapeKind(prst: string): Shape["kind"] {
  if (/^(ellipse|circle|oval)$/i.test(prst)) return "ellipse";
  if (/^round/i.test(prst)) return "roundRect";
  if (/triangle/i.test(prst)) return "triangle";
  if (/^(line|straightConnector1)$/i.test(prst) || /connector/i.test(prst)) return "line";
  return "rect";
}
const DRAWN_PRESETS = new Set(["rect", "ellipse", "circle", "oval", "roundRect", "triangle", "line", "straightConnector1"]);

interface SlideOut {
  heading?: { text: string; style: TextStyle; runs: Run[] };
  subheading?: { text: string; style: TextStyle; runs: Run[] };
  shapes: Block[];
  texts: Block[];
  grids: Block[];
  images: Block[];
}

function matchPlaceholder(list: Placeholder[], type: string, idx: string | undefined): Placeholder | undefined {
  const norm = (t: string) => (t === "ctrTitle" ? "title" : t);
  return (idx !== undefined ? list.find((p) => p.idx === idx) : undefined) ?? list.find((p) => norm(p.type) === norm(type));
}

async function walkTree(tree: XmlElement, t: Xf, part: Part, layout: Part | null, master: Part | null, ctx: Ctx, out: SlideOut): Promise<void> {
  for (const el of tree.children) {
    if (typeof el === "string") continue;
    if (el.name === "p:grpSp") {
      const x = child(child(el, "p:grpSpPr"), "a:xfrm");
      const off = child(x, "a:off");
      const ext = child(x, "a:ext");
      const chOff = child(x, "a:chOff");
      const chExt = child(x, "a:chExt");
      let inner = t;
      if (off && ext && chOff && chExt) {
        const sx = (num(attr(ext, "cx")) ?? 1) / (num(attr(chExt, "cx")) || 1);
        const sy = (num(attr(ext, "cy")) ?? 1) / (num(attr(chExt, "cy")) || 1);
        const ox = (num(attr(off, "x")) ?? 0) - (num(attr(chOff, "x")) ?? 0) * sx;
        const oy = (num(attr(off, "y")) ?? 0) - (num(attr(chOff, "y")) ?? 0) * sy;
        inner = { sx: t.sx * sx, sy: t.sy * sy, ox: t.ox + ox * t.sx, oy: t.oy + oy * t.sy };
      }
      await walkTree(el, inner, part, layout, master, ctx, out);
    } else if (el.name === "p:sp") readShape(el, t, part, layout, master, ctx, out);
    else if (el.name === "p:graphicFrame") await readGraphicFrame(el, t, part, ctx, out);
    else if (el.name === "p:pic") await readPicture(el, t, part, ctx, out);
  }
}

function readShape(sp: XmlElement, t: Xf, part: Part, layout: Part | null, master: Part | null, ctx: Ctx, out: SlideOut): void {
  const ph = first(child(sp, "p:nvSpPr"), "p:ph");
  const phType = ph ? attr(ph, "type") ?? "body" : null;
  const idx = attr(ph, "idx");
  const spPr = child(sp, "p:spPr");
  const lay = ph ? matchPlaceholder(layout?.placeholders ?? [], phType!, idx) : undefined;
  const mas = ph ? matchPlaceholder(master?.placeholders ?? [], phType!, idx) : undefined;
  const frame = frameOf(child(spPr, "a:xfrm"), t, ctx) ?? frameOf(lay?.xfrm, IDENTITY, ctx) ?? frameOf(mas?.xfrm, IDENTITY, ctx);
  if (child(spPr, "a:custGeom")) {
    mark(ctx, "pptx.import.shape.custom-geometry");
    return;
  }
  if (ph && ["dt", "ftr", "sldNum"].includes(phType!)) {
    if (desc(sp, "a:t").some((x) => textOf(x).trim())) mark(ctx, "pptx.import.slide.chrome");
    return;
  }
  if (child(spPr, "a:effectLst") || child(spPr, "a:scene3d") || child(spPr, "a:sp3d")) mark(ctx, "pptx.import.shape.effects");
  if (child(spPr, "a:pattFill")) mark(ctx, "pptx.import.shape.pattern-fill");
  const body = child(sp, "p:txBody");
  const bodyPr = child(body, "a:bodyPr");
  if (child(bodyPr, "a:normAutofit")) mark(ctx, "pptx.import.text.autofit");
  const numCol = num(attr(bodyPr, "numCol"));
  if (numCol && numCol >= 2 && numCol <= 9) mark(ctx, "pptx.import.text.columns");
  const masterStyles = child(master?.root, "p:txStyles");
  const kindList = phType === "title" || phType === "ctrTitle" ? "p:titleStyle" : phType === "body" || phType === "subTitle" ? "p:bodyStyle" : "p:otherStyle";
  const inherited = (lvl: number): TextStyle =>
    ph ? { ...levelStyle(child(masterStyles, kindList), lvl, ctx), ...levelStyle(mas?.lstStyle, lvl, ctx), ...levelStyle(lay?.lstStyle, lvl, ctx), ...levelStyle(first(body, "a:lstStyle"), lvl, ctx) } : levelStyle(first(body, "a:lstStyle"), lvl, ctx);
  // Measuring a shape's XML costs a walk; only a part past the cap can hold a shape past it.
  const xmlSize = part.size > SHAPE_XML_CAP ? xmlLength(sp) : 0;
  const paras = paragraphs(body, part, ctx, inherited, xmlSize);
  const numbered = paras.filter((p) => p.numbered).length;
  if (numbered) mark(ctx, "pptx.import.text.bullets", new Set(paras.filter((p) => p.numbered).map((p) => p.level)).size);

  // A preset shape with a frame and a fill or line colour is drawn as a shape block.
  const prst = attr(child(spPr, "a:prstGeom"), "prst");
  if (!phType || (ph && !attr(ph, "type") && !idx && false)) {
    const solid = child(spPr, "a:solidFill");
    const grad = child(spPr, "a:gradFill");
    const fill = colourOf(solid, ctx.scheme) ?? colourOf(first(grad, "a:gs"), ctx.scheme);
    if (grad) mark(ctx, "pptx.import.shape.gradient-fill");
    const ln = child(spPr, "a:ln");
    const lineColor = colourOf(child(ln, "a:solidFill"), ctx.scheme);
    if (prst && frame && (fill || lineColor)) {
      if (!DRAWN_PRESETS.has(prst)) mark(ctx, "pptx.import.shape.preset-geometry");
      const shape: Shape = { kind: shapeKind(prst) };
      if (fill) shape.fill = fill;
      const alpha = num(attr(first(solid ?? grad, "a:alpha"), "val"));
      if (alpha !== undefined) shape.opacity = Math.max(0, Math.min(1, alpha / 100_000));
      if (lineColor) shape.lineColor = lineColor;
      const lw = num(attr(ln, "w"));
      if (lw !== undefined) shape.lineWidth = Math.max(0.5, (lw / 12_700) * ctx.f);
      out.shapes.push({ type: "shape", content: "", shape, frame });
    }
  }
  const nonEmpty = paras.filter((p) => p.text.trim());
  if (!nonEmpty.length) return;
  const region = () => ({ text: nonEmpty[0]!.text.trim().split("\n")[0]!, style: nonEmpty[0]!.style, runs: nonEmpty[0]!.runs });
  if (phType === "title" || phType === "ctrTitle") {
    out.heading ??= region();
    return;
  }
  if (phType === "subTitle") {
    out.subheading ??= region();
    return;
  }
  if (phType && phType !== "body" && phType !== "obj") return;
  const bulletish = nonEmpty.filter((p) => p.bullet || BULLET_TEXT.test(p.text.trim()));
  const style = nonEmpty[0]!.style;
  if (bulletish.length >= 2 || bulletish.length === nonEmpty.length) {
    let content = "";
    const runs: Run[] = [];
    nonEmpty.forEach((p, i) => {
      if (i) content += "\n";
      const raw = p.text.trim();
      const stripped = raw.replace(BULLET_TEXT, "");
      const lead = raw.length - stripped.length + (p.text.length - p.text.trimStart().length);
      content += `${"  ".repeat(p.level)}- `;
      for (const r of p.runs) runs.push({ start: content.length + Math.max(0, r.start - lead), end: content.length + Math.max(0, r.end - lead), style: r.style });
      content += stripped;
    });
    out.texts.push(withStyle({ type: "bullets", content, ...(frame ? { frame } : {}) }, style, normaliseRuns(runs, content.length)));
  } else {
    const content = nonEmpty.map((p) => p.text).join("\n").trim();
    const runs = nonEmpty.length === 1 && content === nonEmpty[0]!.text ? nonEmpty[0]!.runs : [];
    out.texts.push(withStyle({ type: "text", content, ...(frame ? { frame } : {}) }, style, runs));
  }
}

function withStyle(b: Block, style: TextStyle, runs: Run[]): Block {
  const { link: _l, ...rest } = style;
  if (Object.keys(rest).length) b.style = rest;
  if (runs.length && !(runs.length === 1 && runs[0]!.start === 0 && runs[0]!.end === b.content.length)) b.runs = runs;
  return b;
}

const CHART_KINDS: Readonly<Record<string, string>> = {
  "c:barChart": "bar",
  "c:bar3DChart": "bar",
  "c:pieChart": "pie",
  "c:pie3DChart": "pie",
  "c:doughnutChart": "pie",
  "c:ofPieChart": "pie",
  "c:lineChart": "line",
  "c:line3DChart": "line",
};

async function readGraphicFrame(gf: XmlElement, t: Xf, part: Part, ctx: Ctx, out: SlideOut): Promise<void> {
  const frame = frameOf(child(gf, "p:xfrm"), t, ctx);
  const data = first(gf, "a:graphicData");
  const tbl = child(data, "a:tbl");
  if (tbl) {
    const grid = elements(child(tbl, "a:tblGrid"), "a:gridCol").map((g) => num(attr(g, "w")) ?? 0);
    const rows: string[][] = [];
    const cells: Record<string, TableCell> = {};
    let firstStyle: TextStyle | undefined;
    let firstFill: string | undefined;
    elements(tbl, "a:tr").forEach((tr, ri) => {
      const row: string[] = [];
      elements(tr, "a:tc").forEach((tc, ci) => {
        const text = elements(child(tc, "a:txBody"), "a:p")
          .map((p) => desc(p, "a:t").map(textOf).join("").replace(/\t/g, " ").trim())
          .filter(Boolean)
          .join(" ");
        row.push(text);
        const tcPr = child(tc, "a:tcPr");
        for (const b of ["a:lnL", "a:lnR", "a:lnT", "a:lnB"]) if (child(child(tcPr, b), "a:solidFill")) mark(ctx, "pptx.import.table.cell-borders");
        if (attr(tc, "hMerge") === "1" || attr(tc, "vMerge") === "1") return;
        const cell: TableCell = {};
        const span = num(attr(tc, "gridSpan"));
        if (span && span > 1) cell.colSpan = span;
        const rs = num(attr(tc, "rowSpan"));
        if (rs && rs > 1) cell.rowSpan = rs;
        const fill = colourOf(child(tcPr, "a:solidFill"), ctx.scheme);
        if (fill) cell.fill = fill;
        if (ri === 0 && ci === 0) {
          firstFill = fill;
          const p0 = first(tc, "a:p");
          firstStyle = { ...rPrStyle(child(child(p0, "a:pPr"), "a:defRPr"), ctx), ...rPrStyle(first(p0, "a:rPr"), ctx) };
        }
        if (Object.keys(cell).length) cells[`${ri},${ci}`] = cell;
      });
      rows.push(row);
    });
    if (!rows.length) return;
    const b: Block = { type: "table", content: rows.map((r) => r.join("\t")).join("\n"), ...(frame ? { frame } : {}) };
    const style = { ...firstStyle };
    // White text reads on its dark header fill only; on the deck's own background it would vanish.
    if (style.color && luminance(style.color) > 0.5 && !(firstFill && luminance(firstFill) <= 0.5)) delete style.color;
    if (Object.keys(style).length) b.style = style;
    const mean = grid.length ? grid.reduce((a, c) => a + c, 0) / grid.length : 0;
    const widths = mean > 0 ? grid.map((w) => Math.round((w / mean) * 10_000) / 10_000) : [];
    const cols = Math.max(...rows.map((r) => r.length));
    const keepWidths = widths.length === cols && widths.some((w) => Math.abs(w - 1) > 0.005);
    if (Object.keys(cells).length || keepWidths) {
      const td: TableData = { headers: rows[0]!, rows: rows.slice(1) };
      if (Object.keys(cells).length) td.cells = cells;
      if (keepWidths) td.colWidths = widths;
      b.tableData = td;
    }
    out.grids.push(b);
    return;
  }
  const chartRef = first(data, "c:chart");
  if (chartRef) {
    const rel = relTarget(part, attr(chartRef, "r:id"));
    if (!rel || rel.external) return;
    const text = await ctx.pkg.text(rel.target);
    if (!text) return;
    mark(ctx, "pptx.import.chart");
    const plot = first(guardedXml(text, rel.target), "c:plotArea");
    const chartEl = plot?.children.find((c): c is XmlElement => typeof c !== "string" && c.name in CHART_KINDS);
    if (!chartEl) return;
    const ser = child(chartEl, "c:ser");
    const pts = (el: XmlElement | undefined) => {
      const m = new Map<number, string>();
      for (const pt of desc(el, "c:pt")) m.set(num(attr(pt, "idx")) ?? 0, desc(pt, "c:v").map(textOf).join(""));
      return m;
    };
    const cats = pts(child(ser, "c:cat"));
    const vals = pts(child(ser, "c:val"));
    const points = [...vals.entries()]
      .sort((a, b) => a[0] - b[0])
      .map(([i, v]) => ({ label: cats.get(i) ?? String(i + 1), value: Number(v) }))
      .filter((p) => Number.isFinite(p.value))
      .slice(0, 200);
    if (!points.length) return;
    const kind = CHART_KINDS[chartEl.name]!;
    out.grids.push({ type: "chart", meta: kind, content: chartToContent(points), chartData: { kind, points }, ...(frame ? { frame } : {}) });
    return;
  }
  const uri = attr(data, "uri") ?? "";
  if (/diagram/.test(uri)) mark(ctx, "pptx.import.smartart");
  else if (/ole/i.test(uri) || first(data, "p:oleObj")) mark(ctx, "pptx.import.embedded-ole");
}

async function readPicture(pic: XmlElement, t: Xf, part: Part, ctx: Ctx, out: SlideOut): Promise<void> {
  const blip = first(child(pic, "p:blipFill"), "a:blip");
  const frame = frameOf(child(child(pic, "p:spPr"), "a:xfrm"), t, ctx);
  if (first(pic, "a:videoFile") || first(pic, "a:audioFile")) mark(ctx, "pptx.import.media.video-audio");
  if (attr(blip, "r:link")) {
    mark(ctx, "pptx.import.image.linked-external");
    return;
  }
  const rel = relTarget(part, attr(blip, "r:embed"));
  if (!rel || rel.external) return;
  const bytes = await ctx.pkg.bytes(rel.target);
  if (!bytes) return;
  const mime = pictureMime(bytes);
  if (!mime) {
    mark(ctx, "pptx.import.image.unsupported-format");
    return;
  }
  const alt = attr(child(child(pic, "p:nvPicPr"), "p:cNvPr"), "descr");
  out.images.push({ type: "image", content: dataUrl(mime, bytes), ...(alt ? { meta: alt } : {}), ...(frame ? { frame } : {}) });
}

async function background(part: Part, master: Part | null, ctx: Ctx): Promise<Slide["bgFill"] | undefined> {
  for (const src of [part, master]) {
    const bg = first(src?.root, "p:bg");
    if (!bg || !src) continue;
    const pr = child(bg, "p:bgPr");
    let fillEl: XmlElement | undefined = pr;
    let refColour: string | undefined;
    const ref = child(bg, "p:bgRef");
    if (ref) {
      refColour = colourOf(ref, ctx.scheme);
      const idx = num(attr(ref, "idx")) ?? 0;
      if (idx >= 1001) fillEl = { name: "wrap", attrs: {}, children: [ctx.bgFills[idx - 1001] ?? { name: "none", attrs: {}, children: [] }] };
      else return refColour ? { color: refColour } : undefined;
    }
    const blip = first(fillEl, "a:blip");
    if (blip) {
      const rel = relTarget(src, attr(blip, "r:embed"));
      const bytes = rel && !rel.external ? await ctx.pkg.bytes(rel.target) : null;
      const mime = bytes ? pictureMime(bytes) : null;
      if (bytes && mime) return { imageDataUrl: dataUrl(mime, bytes) };
    }
    const solid = first(fillEl, "a:solidFill");
    const withPh = (el: XmlElement | undefined) => {
      const c = colourOf(el, ctx.scheme);
      return c ?? (el && child(el, "a:schemeClr") && attr(child(el, "a:schemeClr"), "val") === "phClr" ? refColour : undefined);
    };
    if (solid) {
      const c = withPh(solid);
      if (c) return { color: c };
    }
    const grad = first(fillEl, "a:gradFill");
    if (grad) {
      mark(ctx, "pptx.import.background.gradient");
      const c = withPh(first(grad, "a:gs"));
      if (c) return { color: c };
    }
    return undefined;
  }
  return undefined;
}

// Notes are read for their placeholder types and run text alone; the property
// elements around them hold neither and are not built.
const NOTES_UNREAD: ReadonlySet<string> = new Set(["p:nvGrpSpPr", "p:grpSpPr", "p:cNvPr", "p:cNvSpPr", "p:spPr", "a:bodyPr", "a:lstStyle", "a:pPr", "a:rPr", "a:endParaRPr"]);

async function notesOf(part: Part, ctx: Ctx, n: number, hadRels: boolean): Promise<string | undefined> {
  let path: string | undefined;
  for (const r of part.rels.values()) if (/notesSlide$/.test(r.type) && !r.external) path = r.target;
  if (!path && !hadRels) path = `ppt/notesSlides/notesSlide${n}.xml`;
  if (!path) return undefined;
  const text = await ctx.pkg.text(path);
  if (!text) return undefined;
  const root = guardedXml(text, path, NOTES_UNREAD);
  const lines: string[] = [];
  for (const sp of desc(root, "p:sp")) {
    const type = attr(first(sp, "p:ph"), "type");
    if (type && ["sldNum", "dt", "ftr", "hdr", "sldImg"].includes(type)) continue;
    for (const p of desc(sp, "a:p")) lines.push(p.children.filter((c): c is XmlElement => typeof c !== "string" && c.name === "a:r").map((r) => desc(r, "a:t").map(textOf).join("")).join(""));
  }
  const out = lines.join("\n").trim();
  return out || undefined;
}


// ---- the importer

export async function importPptx(input: Uint8Array | ArrayBuffer): Promise<PptxImportResult> {
  const bytes = input instanceof Uint8Array ? input : new Uint8Array(input);
  if (bytes[0] === 0xd0 && bytes[1] === 0xcf && bytes[2] === 0x11 && bytes[3] === 0xe0)
    throw new PptxRefusal("This is a legacy binary PowerPoint file (.ppt). Open it in PowerPoint (or LibreOffice) and save as .pptx, then import that.");
  if (!looksLikeZip(bytes)) throw new PptxRefusal("Not a PowerPoint file — could not be read as an Office package (.pptx is a zip; this file is not).");
  let pkg: ZipPackage;
  try {
    pkg = await ZipPackage.open(bytes, LIMITS);
  } catch {
    throw new PptxRefusal("Not a PowerPoint file — could not be read as an Office package (.pptx is a zip; this file is not).");
  }
  const paths = pkg.paths;
  if (paths.length > MAX_ENTRIES) throw new PptxRefusal(`This package holds ${paths.length} parts — more than the ${MAX_ENTRIES} this importer reads.`);
  if (paths.some((p) => /^index\.apxl/i.test(p) || p.startsWith("Index/") || p === "Index.zip"))
    throw new PptxRefusal("This is an Apple Keynote presentation (.key). Export it from Keynote as .pptx (File → Export To → PowerPoint), then import that.");
  if (pkg.has("mimetype")) {
    const type = ((await pkg.text("mimetype")) ?? "").trim();
    if (type.includes("opendocument.presentation")) throw new PptxRefusal("This is an OpenDocument presentation (.odp). Save it as .pptx from LibreOffice Impress (File → Save As → PowerPoint), then import that.");
    throw new PptxRefusal(`Not a PowerPoint file (package type: ${type.slice(0, 60)}).`);
  }
  if (!paths.some((p) => p.startsWith("ppt/")) && !pkg.has("[Content_Types].xml")) throw new PptxRefusal("Not a PowerPoint file — the package carries no PowerPoint parts.");

  const pres = await readPart(pkg, "ppt/presentation.xml");
  const sz = first(pres?.root, "p:sldSz");
  let slideW = num(attr(sz, "cx")) ?? 0;
  let slideH = num(attr(sz, "cy")) ?? 0;
  if (slideW < 100_000 || slideH < 100_000) [slideW, slideH] = [DEFAULT_W, DEFAULT_H];
  const order: string[] = [];
  if (pres)
    for (const id of desc(pres.root, "p:sldId")) {
      const rel = relTarget(pres, attr(id, "r:id"));
      if (rel && !rel.external && !order.includes(rel.target)) order.push(rel.target);
    }
  const rest = paths
    .map((p) => /^ppt\/slides\/slide(\d+)\.xml$/.exec(p))
    .filter((m): m is RegExpExecArray => !!m)
    .sort((a, b) => Number(a[1]) - Number(b[1]))
    .map((m) => m[0]);
  for (const p of rest) if (!order.includes(p)) order.push(p);
  const slidePaths = order.filter((p) => pkg.has(p));
  if (!slidePaths.length)
    throw new PptxRefusal("Not a PowerPoint presentation — this package carries no slides (ppt/slides/slide1.xml). If it opens in PowerPoint, re-save it as .pptx and import that.");

  const scheme: Scheme = {};
  const themeText = await pkg.text("ppt/theme/theme1.xml");
  const themeRoot = themeText ? guardedXml(themeText, "ppt/theme/theme1.xml") : undefined;
  const clr = first(themeRoot, "a:clrScheme");
  for (const k of ["dk1", "lt1", "dk2", "lt2", "accent1", "accent2", "accent3", "accent4", "accent5", "accent6", "hlink", "folHlink"]) {
    const c = colourOf(child(clr, `a:${k}`), {});
    if (c) scheme[k] = c;
  }
  const bgFills = (first(themeRoot, "a:bgFillStyleLst")?.children ?? []).filter((c): c is XmlElement => typeof c !== "string");
  const f = DEFAULT_W / slideW;
  const ctx: Ctx = { pkg, f, slideW, slideH, scheme, bgFills, loss: {}, lossSlides: {}, n: 0 };

  // Package-wide findings.
  ctx.loss["pptx.import.comments"] = paths.filter((p) => /^ppt\/(comments|modernComments)\//.test(p)).length;
  ctx.loss["pptx.import.fonts.embedded"] = paths.filter((p) => p.startsWith("ppt/fonts/")).length;
  if (paths.some((p) => p.startsWith("ppt/diagrams/"))) ctx.loss["pptx.import.smartart"] ??= 0;
  if (paths.some((p) => /^ppt\/media\/.*\.(mp4|mov|m4v|avi|wmv|mp3|wav|m4a|wma)$/i.test(p))) ctx.loss["pptx.import.media.video-audio"] = 1;
  ctx.loss["pptx.import.presentation.sections"] = pres ? desc(pres.root, "p14:section").length + desc(pres.root, "section").length : 0;

  const parts = new Map<string, Part | null>();
  const cached = async (p: string | undefined) => {
    if (!p) return null;
    if (!parts.has(p)) parts.set(p, await readPart(pkg, p));
    return parts.get(p)!;
  };
  const firstMaster = pres ? [...pres.rels.values()].find((r) => /slideMaster$/.test(r.type))?.target : undefined;
  const master0 = await cached(firstMaster ?? "ppt/slideMasters/slideMaster1.xml");

  const slides: Slide[] = [];
  for (let i = 0; i < slidePaths.length; i++) {
    ctx.n = i + 1;
    const path = slidePaths[i]!;
    const hadRels = pkg.has(relsPathFor(path));
    const part = (await readPart(pkg, path, false))!;
    if (attr(part.root, "show") === "0") ctx.loss["pptx.import.presentation.hidden-slides"] = (ctx.loss["pptx.import.presentation.hidden-slides"] ?? 0) + 1;
    if (child(part.root, "p:timing")) mark(ctx, "pptx.import.animation");
    // Writers leave empty transition elements on every slide; only one naming an effect is a transition.
    if (desc(part.root, "p:transition").some((t) => t.children.some((c) => typeof c !== "string"))) mark(ctx, "pptx.import.transition");
    for (const r of part.rels.values()) {
      if (/diagram/i.test(r.type)) mark(ctx, "pptx.import.smartart");
      if (/(video|audio|media)$/i.test(r.type)) mark(ctx, "pptx.import.media.video-audio");
    }
    const layout = await cached([...part.rels.values()].find((r) => /slideLayout$/.test(r.type) && !r.external)?.target);
    const master = (await cached(layout ? [...layout.rels.values()].find((r) => /slideMaster$/.test(r.type) && !r.external)?.target : undefined)) ?? master0;
    const out: SlideOut = { shapes: [], texts: [], grids: [], images: [] };
    const tree = first(child(part.root, "p:cSld"), "p:spTree");
    if (tree) await walkTree(tree, IDENTITY, part, layout, master, ctx, out);
    const blocks = [...out.shapes, ...out.texts, ...out.grids, ...out.images];
    const hasText = out.texts.length > 0;
    const layoutName: Slide["layout"] = out.heading && !hasText && !out.images.length ? "cover" : out.images.length && hasText ? "comparison" : "idea";
    const slide: Slide = { id: `slide-${i + 1}-${Math.random().toString(36).slice(2, 8)}`, layout: layoutName, heading: out.heading?.text ?? "", blocks };
    const regionStyle = (s: TextStyle) => {
      const { link: _l, ...rest } = s;
      return Object.keys(rest).length ? rest : undefined;
    };
    if (out.heading) {
      const st = regionStyle(out.heading.style);
      if (st) slide.headingStyle = st;
      const runs = normaliseRuns(out.heading.runs, slide.heading.length);
      if (runs.length) slide.headingRuns = runs;
    }
    if (out.subheading) {
      slide.subheading = out.subheading.text;
      const st = regionStyle(out.subheading.style);
      if (st) slide.subheadingStyle = st;
      const runs = normaliseRuns(out.subheading.runs, slide.subheading.length);
      if (runs.length) slide.subheadingRuns = runs;
    }
    const bg = await background(part, master, ctx);
    if (bg) slide.bgFill = bg;
    const notes = await notesOf(part, ctx, i + 1, hadRels);
    if (notes) slide.notes = notes;
    slides.push(slide);
  }

  const masterBg = master0 ? await background({ ...master0 }, null, { ...ctx, loss: {}, lossSlides: {} }) : undefined;
  // PowerPoint paints a master without a background in the scheme's first light colour; reading that as
  // "no colour" put the deck on the dark shell with its dark text unreadable.
  const base = masterBg?.color ?? (master0 && !first(master0.root, "p:bg") ? scheme.lt1 : undefined);
  const theme: Theme = base ? (luminance(base) > 0.5 ? deriveTheme("clean", 220, "Imported") : deriveTheme("midnight", 240, "Imported")) : { ...THEMES.midnight! };

  const loss: ImportLoss[] = [];
  for (const [id, action, text] of LOSS_ORDER) {
    const n = ctx.loss[id] ?? 0;
    const s = ctx.lossSlides[id]?.size ?? 0;
    if (n <= 0 && s <= 0) continue;
    loss.push({ featureId: id, action, detail: text(n, s) });
  }
  const h = Math.round((960 * slideH) / slideW);
  return { model: { slides, theme, dims: { w: 960, h: Math.max(240, Math.min(8192, h)) } }, loss, warnings: loss.map((l) => l.detail) };
}
