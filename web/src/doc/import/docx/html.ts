// The HTML reader of the Word fallback: the well-formed HTML that mammoth
// writes, read into document content without a DOM (it runs in a worker).

import { parseXml, type XmlElement, type XmlNode } from "../../../ooxml";
import { normalizeInd, normalizeSpacing, normalizeTabs, type DocJson } from "../../format";

type Mark = NonNullable<DocJson["marks"]>[number];
const BLOCK = new Set(["p", "h1", "h2", "h3", "h4", "h5", "h6", "ul", "ol", "li", "blockquote", "pre", "table", "thead", "tbody", "tfoot", "tr", "th", "td", "hr", "div", "section", "article", "figure", "figcaption", "img"]);
const SCHEMES = ["http", "https", "mailto", "tel"];

function safeLink(href: string | undefined): string {
  const h = (href ?? "").trim();
  const m = /^([a-z][a-z0-9+.-]*):/i.exec(h.replace(/[\u0000-\u0020]/g, ""));
  return !m || SCHEMES.includes(m[1].toLowerCase()) ? h : "";
}

/** The declarations of a style attribute, by lower-cased property. */
function declarations(style: string | undefined): Map<string, string> {
  const out = new Map<string, string>();
  for (const part of (style ?? "").split(";")) {
    const i = part.indexOf(":");
    if (i > 0) out.set(part.slice(0, i).trim().toLowerCase(), part.slice(i + 1).trim());
  }
  return out;
}

/** A CSS colour as "#rrggbb" where it is given by rgb() or hexadecimal digits, else as written. */
function colour(v: string): string {
  const rgb = /^rgba?\(\s*(\d{1,3})\s*,\s*(\d{1,3})\s*,\s*(\d{1,3})/i.exec(v);
  if (rgb) return `#${rgb.slice(1, 4).map((n) => Math.min(255, Number(n)).toString(16).padStart(2, "0")).join("")}`;
  const hex = /^#([0-9a-f]{3}|[0-9a-f]{6})$/i.exec(v);
  if (hex) return `#${(hex[1].length === 3 ? [...hex[1]].map((c) => c + c).join("") : hex[1]).toLowerCase()}`;
  return v;
}

/** The marks an element's inline style adds: text style, highlight, weight, italics and decorations. */
function styleMarks(el: XmlElement): Mark[] {
  const d = declarations(el.attrs.style);
  if (!d.size) return [];
  const marks: Mark[] = [];
  const text: Record<string, string> = {};
  const color = d.get("color");
  if (color) text.color = colour(color);
  const family = d.get("font-family")?.split(",")[0].trim().replace(/^["']|["']$/g, "");
  if (family) text.fontFamily = family;
  const size = d.get("font-size");
  if (size) text.fontSize = size;
  if (Object.keys(text).length) marks.push({ type: "textStyle", attrs: text });
  const bg = d.get("background-color") ?? d.get("background");
  if (bg && !/^(transparent|none|initial|inherit)$/i.test(bg) && !/^rgba\([^)]*,\s*0\s*\)$/i.test(bg)) marks.push({ type: "highlight", attrs: { color: colour(bg) } });
  const weight = (d.get("font-weight") ?? "").toLowerCase();
  if (weight === "bold" || weight === "bolder" || (/^\d+$/.test(weight) && Number(weight) >= 600 && Number(weight) <= 900)) marks.push({ type: "bold" });
  if (/^(italic|oblique)/i.test(d.get("font-style") ?? "")) marks.push({ type: "italic" });
  const deco = `${d.get("text-decoration") ?? ""} ${d.get("text-decoration-line") ?? ""}`.toLowerCase();
  if (deco.includes("underline")) marks.push({ type: "underline" });
  if (deco.includes("line-through")) marks.push({ type: "strike" });
  return marks;
}

/** Marks with the new ones added; an inner text style refines the outer one. */
function withMarks(marks: Mark[], more: Mark[]): Mark[] {
  const out = [...marks];
  for (const m of more) {
    const i = out.findIndex((x) => x.type === m.type);
    if (i < 0) out.push(m);
    else if (m.attrs) out[i] = { ...out[i], attrs: { ...(out[i].attrs ?? {}), ...m.attrs } };
  }
  return out;
}

/** Alignment from the style or the align attribute. */
function alignOf(el: XmlElement): "center" | "right" | "justify" | undefined {
  const a = (declarations(el.attrs.style).get("text-align") ?? el.attrs.align ?? "").trim().toLowerCase();
  return a === "center" || a === "right" || a === "justify" ? a : undefined;
}

function inline(nodes: XmlNode[], marks: Mark[], out: DocJson[]): void {
  for (const n of nodes) {
    if (typeof n === "string") {
      const text = n.replace(/\s+/g, " ");
      if (text) out.push(marks.length ? { type: "text", text, marks: [...marks] } : { type: "text", text });
      continue;
    }
    const tag = n.name.toLowerCase();
    const styled = withMarks(marks, styleMarks(n));
    const add = (m: Mark) => inline(n.children, withMarks(styled, [m]), out);
    if (tag === "br") out.push({ type: "hardBreak" });
    else if (tag === "strong" || tag === "b") add({ type: "bold" });
    else if (tag === "em" || tag === "i") add({ type: "italic" });
    else if (tag === "u") add({ type: "underline" });
    else if (tag === "s" || tag === "strike" || tag === "del") add({ type: "strike" });
    else if (tag === "code") add({ type: "code" });
    else if (tag === "sup") add({ type: "superscript" });
    else if (tag === "sub") add({ type: "subscript" });
    else if (tag === "mark") add({ type: "highlight" });
    else if (tag === "a") {
      const href = safeLink(n.attrs.href);
      if (href) add({ type: "link", attrs: { href } });
      else inline(n.children, styled, out);
    } else inline(n.children, styled, out);
  }
}

function trimInline(nodes: DocJson[]): DocJson[] {
  const out: DocJson[] = [];
  for (const n of nodes) {
    if (n.type === "text" && !n.text) continue;
    const last = out[out.length - 1];
    if (n.type === "text" && last?.type === "text" && JSON.stringify(last.marks ?? []) === JSON.stringify(n.marks ?? [])) out[out.length - 1] = { ...last, text: last.text! + n.text };
    else out.push(n);
  }
  if (out[0]?.type === "text") out[0] = { ...out[0], text: out[0].text!.replace(/^\s+/, "") };
  const last = out[out.length - 1];
  if (last?.type === "text") out[out.length - 1] = { ...last, text: last.text!.replace(/\s+$/, "") };
  return out.filter((n) => n.type !== "text" || n.text);
}

const para = (nodes: DocJson[], type = "paragraph", attrs?: Record<string, unknown>): DocJson => {
  const content = trimInline(nodes);
  return { type, ...(attrs ? { attrs } : {}), ...(content.length ? { content } : {}) };
};

function image(el: XmlElement): DocJson | null {
  const src = el.attrs.src ?? "";
  if (!/^(data:image\/|https?:\/\/)/i.test(src)) return null;
  return { type: "image", attrs: { src, alt: el.attrs.alt ?? "" } };
}

/** Reads block children; loose inline content between blocks forms paragraphs. */
function blocks(nodes: XmlNode[]): DocJson[] {
  const out: DocJson[] = [];
  let loose: XmlNode[] = [];
  const flush = () => {
    const inl: DocJson[] = [];
    inline(loose, [], inl);
    loose = [];
    const p = para(inl);
    if (p.content) out.push(p);
  };
  for (const n of nodes) {
    if (typeof n === "string" || !BLOCK.has(n.name.toLowerCase())) {
      loose.push(n);
      continue;
    }
    flush();
    out.push(...block(n));
  }
  flush();
  return out;
}

/** A paragraph's inline content, each picture splitting it and standing as its own block. */
function paragraphWithImages(el: XmlElement): DocJson[] {
  const out: DocJson[] = [];
  let run: XmlNode[] = [];
  const align = alignOf(el);
  const own = styleMarks(el);
  const flush = () => {
    const inl: DocJson[] = [];
    inline(run, own, inl);
    run = [];
    const p = para(inl, "paragraph", align ? { textAlign: align } : undefined);
    if (p.content) out.push(p);
  };
  const visit = (nodes: XmlNode[]) => {
    for (const n of nodes) {
      if (typeof n !== "string" && n.name.toLowerCase() === "img") {
        flush();
        const img = image(n);
        if (img) out.push(img);
      } else run.push(n);
    }
  };
  visit(el.children);
  flush();
  return out.length ? out : [{ type: "paragraph", ...(align ? { attrs: { textAlign: align } } : {}) }];
}

function block(el: XmlElement): DocJson[] {
  const tag = el.name.toLowerCase();
  const h = /^h([1-6])$/.exec(tag);
  if (h) {
    const inl: DocJson[] = [];
    inline(el.children.filter((c) => typeof c === "string" || c.name.toLowerCase() !== "img"), styleMarks(el), inl);
    const attrs: Record<string, unknown> = { level: Number(h[1]) };
    const align = alignOf(el);
    if (align) attrs.textAlign = align;
    const json = (name: string): unknown => {
      try {
        return el.attrs[name] ? JSON.parse(el.attrs[name]) : null;
      } catch {
        return null;
      }
    };
    const ind = normalizeInd(json("data-ind"));
    const spacing = normalizeSpacing(json("data-spacing"));
    const tabs = normalizeTabs(json("data-tabs"));
    if (ind) attrs.ind = ind;
    if (spacing) attrs.spacing = spacing;
    if (tabs) attrs.tabs = tabs;
    return [para(inl, "heading", attrs)];
  }
  switch (tag) {
    case "p":
    case "figcaption":
      return paragraphWithImages(el);
    case "ul":
    case "ol": {
      const items = el.children
        .filter((c): c is XmlElement => typeof c !== "string" && c.name.toLowerCase() === "li")
        .map((li) => {
          const content = blocks(li.children).map((b) => (b.type === "heading" ? { ...b, type: "paragraph", attrs: undefined } : b));
          return { type: "listItem", content: content.length && content[0].type === "paragraph" ? content : [{ type: "paragraph" }, ...content] };
        });
      return items.length ? [{ type: tag === "ul" ? "bulletList" : "orderedList", content: items }] : [];
    }
    case "blockquote": {
      const content = blocks(el.children);
      return [{ type: "blockquote", content: content.length ? content : [{ type: "paragraph" }] }];
    }
    case "pre": {
      const text = textOf(el);
      return [{ type: "codeBlock", ...(text ? { content: [{ type: "text", text }] } : {}) }];
    }
    case "hr":
      return [{ type: "horizontalRule" }];
    case "img": {
      const img = image(el);
      return img ? [img] : [];
    }
    case "table": {
      const rows: DocJson[] = [];
      const walkRows = (e: XmlElement) => {
        for (const c of e.children) {
          if (typeof c === "string") continue;
          const t = c.name.toLowerCase();
          if (t === "tr") {
            const cells = c.children
              .filter((x): x is XmlElement => typeof x !== "string" && ["td", "th"].includes(x.name.toLowerCase()))
              .map((x) => {
                const attrs: Record<string, unknown> = {};
                const cs = Number(x.attrs.colspan);
                const rs = Number(x.attrs.rowspan);
                if (cs > 1) attrs.colspan = cs;
                if (rs > 1) attrs.rowspan = rs;
                const content = blocks(x.children).map((b) => (b.type === "heading" ? { ...b, type: "paragraph", attrs: undefined } : b));
                return { type: x.name.toLowerCase() === "th" ? "tableHeader" : "tableCell", ...(Object.keys(attrs).length ? { attrs } : {}), content: content.length ? content : [{ type: "paragraph" }] };
              });
            if (cells.length) rows.push({ type: "tableRow", content: cells });
          } else if (t === "thead" || t === "tbody" || t === "tfoot") walkRows(c);
        }
      };
      walkRows(el);
      return rows.length ? [{ type: "table", content: rows }] : [];
    }
    case "li":
    case "tr":
    case "td":
    case "th":
    case "thead":
    case "tbody":
    case "tfoot":
    case "div":
    case "section":
    case "article":
    case "figure":
      return blocks(el.children);
    default:
      return [];
  }
}

const textOf = (el: XmlElement): string => el.children.map((c) => (typeof c === "string" ? c : c.name.toLowerCase() === "br" ? "\n" : textOf(c))).join("");

/** Reads mammoth's HTML into document content; an empty or unreadable text is one empty paragraph. */
export function htmlToDoc(html: string): DocJson {
  let root: XmlElement;
  try {
    root = parseXml(`<root>${html.replace(/&nbsp;/g, "\u00a0")}</root>`);
  } catch {
    return { type: "doc", content: [{ type: "paragraph" }] };
  }
  const content = blocks(root.children);
  return { type: "doc", content: content.length ? content : [{ type: "paragraph" }] };
}
