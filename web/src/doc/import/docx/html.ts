// The HTML reader of the Word fallback: the well-formed HTML that mammoth
// writes, read into document content without a DOM (it runs in a worker).

import { parseXml, type XmlElement, type XmlNode } from "../../../ooxml";
import type { DocJson } from "../../format";

type Mark = NonNullable<DocJson["marks"]>[number];
const BLOCK = new Set(["p", "h1", "h2", "h3", "h4", "h5", "h6", "ul", "ol", "li", "blockquote", "pre", "table", "thead", "tbody", "tfoot", "tr", "th", "td", "hr", "div", "section", "article", "figure", "figcaption", "img"]);
const SCHEMES = ["http", "https", "mailto", "tel"];

function safeLink(href: string | undefined): string {
  const h = (href ?? "").trim();
  const m = /^([a-z][a-z0-9+.-]*):/i.exec(h.replace(/[\u0000-\u0020]/g, ""));
  return !m || SCHEMES.includes(m[1].toLowerCase()) ? h : "";
}

function inline(nodes: XmlNode[], marks: Mark[], out: DocJson[]): void {
  for (const n of nodes) {
    if (typeof n === "string") {
      const text = n.replace(/\s+/g, " ");
      if (text) out.push(marks.length ? { type: "text", text, marks: [...marks] } : { type: "text", text });
      continue;
    }
    const tag = n.name.toLowerCase();
    const add = (m: Mark) => inline(n.children, [...marks, m], out);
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
      else inline(n.children, marks, out);
    } else inline(n.children, marks, out);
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
  const flush = () => {
    const inl: DocJson[] = [];
    inline(run, [], inl);
    run = [];
    const p = para(inl);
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
  return out.length ? out : [{ type: "paragraph" }];
}

function block(el: XmlElement): DocJson[] {
  const tag = el.name.toLowerCase();
  const h = /^h([1-6])$/.exec(tag);
  if (h) {
    const inl: DocJson[] = [];
    inline(el.children.filter((c) => typeof c === "string" || c.name.toLowerCase() !== "img"), [], inl);
    return [para(inl, "heading", { level: Number(h[1]) })];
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
