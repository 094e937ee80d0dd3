// A standalone HTML file of a document or a book. Every text and attribute is
// escaped, links keep only the schemes a reader may follow, cell colours are
// written only when they pass the colour check, and no script is emitted.

import { isSafeColor, normalizeInd, normalizeSpacing, normalizeTabs, normalizePageSetup, indCss, spacingCss, safeHref, type DocJson } from "../format";
import { bookOf, embedTitle, exportDocOf, makeHeadingSlugger, pageSetupForExport, type PageMap } from "./book";

export const escapeHtml = (s: string): string =>
  s.replace(/&/g, "&amp;").replace(/</g, "&lt;").replace(/>/g, "&gt;").replace(/"/g, "&quot;").replace(/'/g, "&#39;");

const DEFAULT_TAB_TW = 720;

const EXPORT_CSS = [
  "body{font-family:Georgia,'Times New Roman',serif;font-size:17px;line-height:1.75;max-width:680px;margin:40px auto;padding:0 20px;color:#222}",
  "p,h1,h2,h3,h4,h5,h6,li,td,th,blockquote,figcaption{white-space:pre-wrap;tab-size:var(--halm-tab-size)}",
  "h1{font-size:2.2em;line-height:1.2}h2{font-size:1.55em;line-height:1.3}h3{font-size:1.2em}",
  "blockquote{border-left:3px solid #ccc;margin-left:0;padding-left:16px;color:#555;font-style:italic}",
  "code{background:#f2f2f2;padding:1px 4px;border-radius:3px;font-size:.9em}pre{background:#f2f2f2;padding:12px;overflow-x:auto}pre code{background:none;padding:0}",
  "table{width:100%;border-collapse:collapse;margin:1em 0}td,th{border:1px solid #ccc;padding:6px 8px;vertical-align:top}th{background:#f7f7f7;text-align:left}",
  "img{max-width:100%;height:auto}figure.diagram{margin:1em 0}figcaption{font-size:.85em;color:#666}",
  ".page-label{font-size:.75em;color:#888;text-transform:uppercase;letter-spacing:.08em;margin-top:2em}",
  ".page-sep{border:0;border-top:2px solid #ddd;margin:3em 0}",
  ".page-break{border-top:1px dashed #ccc;margin:2em 0}@media print{.page-break{border:0;margin:0;break-after:page}}",
].join("\n");

type Ctx = { slug: (text: string) => string };

const styleOf = (css: Record<string, string>) => Object.entries(css).map(([k, v]) => `${k}:${v}`).join(";");

/** The metric attributes and inline style of a heading or paragraph. */
function metricAttrs(b: DocJson, extra: Record<string, string> = {}): string {
  const a = b.attrs ?? {};
  const ind = normalizeInd(a.ind);
  const sp = normalizeSpacing(a.spacing);
  const tabs = normalizeTabs(a.tabs);
  const css: Record<string, string> = { ...indCss(ind), ...spacingCss(sp) };
  const align = a.textAlign;
  if (align === "center" || align === "right" || align === "justify") css["text-align"] = align;
  let out = "";
  for (const [k, v] of Object.entries(extra)) out += ` ${k}="${escapeHtml(v)}"`;
  if (ind) out += ` data-ind="${escapeHtml(JSON.stringify(ind))}"`;
  if (sp) out += ` data-spacing="${escapeHtml(JSON.stringify(sp))}"`;
  if (tabs) out += ` data-tabs="${escapeHtml(JSON.stringify(tabs))}"`;
  const style = styleOf(css);
  if (style) out += ` style="${escapeHtml(style)}"`;
  return out;
}

function inlineHtml(nodes: DocJson[] | undefined): string {
  let out = "";
  for (const n of nodes ?? []) {
    if (n.type === "hardBreak") out += "<br>";
    else if (n.type === "image") out += imageHtml(n);
    else if (n.type === "text") {
      let s = escapeHtml(n.text ?? "");
      for (const m of n.marks ?? []) {
        if (m.type === "bold") s = `<strong>${s}</strong>`;
        else if (m.type === "italic") s = `<em>${s}</em>`;
        else if (m.type === "underline") s = `<u>${s}</u>`;
        else if (m.type === "code") s = `<code>${s}</code>`;
        else if (m.type === "link") {
          const href = safeHref(m.attrs?.href);
          s = href ? `<a href="${escapeHtml(href)}">${s}</a>` : s;
        }
      }
      out += s;
    }
  }
  return out;
}

function imageHtml(n: DocJson): string {
  const src = String(n.attrs?.src ?? "");
  // Pictures are data URLs or web addresses; anything else (javascript:, file:) is not written.
  if (!/^data:image\/[a-z0-9.+-]+;base64,/i.test(src) && !/^https?:\/\//i.test(src)) return "";
  return `<img src="${escapeHtml(src)}" alt="${escapeHtml(String(n.attrs?.alt ?? ""))}" style="max-width:100%;height:auto;">`;
}

const anchorId = (b: DocJson, ctx: Ctx): Record<string, string> => {
  const a = b.attrs?.anchor;
  return typeof a === "string" && a.trim() ? { id: ctx.slug(a) } : {};
};

function blockHtml(b: DocJson, ctx: Ctx): string {
  switch (b.type) {
    case "heading": {
      const level = Math.max(1, Math.min(6, Number(b.attrs?.level ?? 1) || 1));
      const anchor = b.attrs?.anchor;
      const id = ctx.slug(typeof anchor === "string" && anchor.trim() ? anchor : (b.content ?? []).map((n) => n.text ?? "").join(""));
      return `<h${level}${metricAttrs(b, { id })}>${inlineHtml(b.content)}</h${level}>`;
    }
    case "paragraph": {
      const inner = inlineHtml(b.content);
      return `<p${metricAttrs(b, anchorId(b, ctx))}>${inner || "<br>"}</p>`;
    }
    case "bulletList":
    case "taskList":
      return `<ul>${(b.content ?? []).map((i) => itemHtml(i, ctx)).join("")}</ul>`;
    case "orderedList": {
      const start = Number(b.attrs?.start ?? 1);
      return `<ol${Number.isInteger(start) && start !== 1 ? ` start="${start}"` : ""}>${(b.content ?? []).map((i) => itemHtml(i, ctx)).join("")}</ol>`;
    }
    case "blockquote":
      return `<blockquote${attrList(anchorId(b, ctx))}>${(b.content ?? []).map((c) => blockHtml(c, ctx)).join("")}</blockquote>`;
    case "codeBlock": {
      const lang = typeof b.attrs?.language === "string" ? b.attrs.language : "";
      const code = (b.content ?? []).map((n) => n.text ?? "").join("");
      return `<pre${attrList(anchorId(b, ctx))}><code${lang ? ` class="language-${escapeHtml(lang)}"` : ""}>${escapeHtml(code)}</code></pre>`;
    }
    case "horizontalRule":
      return "<hr>";
    case "pageBreak":
      return `<div class="page-break"></div>`;
    case "image":
      return imageHtml(b);
    case "artifactEmbed": {
      const src = b.attrs?.__exportMermaid;
      const title = embedTitle(b);
      if (typeof src === "string" && src)
        return `<figure class="diagram"><pre class="mermaid">${escapeHtml(src)}</pre><figcaption>${escapeHtml(title)}</figcaption></figure>`;
      return `<p><em>[diagram: ${escapeHtml(title)} — source unavailable]</em></p>`;
    }
    case "table":
      return `<table${attrList(anchorId(b, ctx))}>${(b.content ?? []).map((r) => `<tr>${(r.content ?? []).map((c) => cellHtml(c, ctx)).join("")}</tr>`).join("")}</table>`;
    case "columnLayout":
    case "column":
      return (b.content ?? []).map((c) => blockHtml(c, ctx)).join("");
    default:
      return "";
  }
}

const attrList = (attrs: Record<string, string>) => Object.entries(attrs).map(([k, v]) => ` ${k}="${escapeHtml(v)}"`).join("");

function itemHtml(item: DocJson, ctx: Ctx): string {
  const box = item.type === "taskItem" ? (item.attrs?.checked ? "☑ " : "☐ ") : "";
  return `<li>${box}${(item.content ?? []).map((c) => blockHtml(c, ctx)).join("")}</li>`;
}

function cellHtml(c: DocJson, ctx: Ctx): string {
  const tag = c.type === "tableHeader" ? "th" : "td";
  const a = c.attrs ?? {};
  const attrs: Record<string, string> = {};
  const span = (v: unknown) => (typeof v === "number" && Number.isInteger(v) && v > 1 ? String(v) : null);
  if (span(a.colspan)) attrs.colspan = span(a.colspan)!;
  if (span(a.rowspan)) attrs.rowspan = span(a.rowspan)!;
  if (isSafeColor(a.backgroundColor)) attrs.style = `background-color:${a.backgroundColor}`;
  return `<${tag}${attrList(attrs)}>${(c.content ?? []).map((x) => blockHtml(x, ctx)).join("")}</${tag}>`;
}

/** A page's content as HTML, anchors counted by the given slugger. */
export function tiptapDocToHtml(content: DocJson, slug = makeHeadingSlugger()): string {
  return (content.content ?? []).map((b) => blockHtml(b, { slug })).join("\n");
}

export function exportHtml(ids: string[], pages: PageMap, bookTitle: string, pageId?: string): string {
  const book = bookOf(ids, pages, bookTitle, pageId);
  const setup = normalizePageSetup(pageSetupForExport(ids, pages, pageId));
  const tabPx = Math.round(((setup?.defaultTabStopTw ?? DEFAULT_TAB_TW) / 15) * 100) / 100;
  const slug = makeHeadingSlugger();
  const body: string[] = [];
  if (book.showTitle) body.push(`<h1>${escapeHtml(bookTitle.trim())}</h1>`);
  book.parts.forEach(({ page, label }, i) => {
    if (!book.single && i > 0) body.push(`<hr class="page-sep">`);
    if (label) body.push(`<p class="page-label">${escapeHtml(label)}</p>`);
    body.push(tiptapDocToHtml(exportDocOf(page, pages), slug));
  });
  return [
    "<!doctype html>",
    `<html lang="en">`,
    "<head>",
    `<meta charset="UTF-8">`,
    `<meta name="viewport" content="width=device-width, initial-scale=1">`,
    `<title>${book.showTitle ? escapeHtml(bookTitle.trim()) : ""}</title>`,
    `<style>:root{--halm-tab-size:${tabPx}px}\n${EXPORT_CSS}</style>`,
    "</head>",
    "<body>",
    body.join("\n"),
    "</body>",
    "</html>",
    "",
  ].join("\n");
}
