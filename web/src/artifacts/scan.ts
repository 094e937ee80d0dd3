// A tolerant HTML scanner that keeps source offsets: every start tag, end tag
// and attribute knows where it sits in the text, so support can be inserted,
// ids written and regions cut out without re-serialising the document (which
// would change what the author wrote). Comments, CDATA, processing
// instructions and doctypes are skipped; script, style, textarea and title
// hold raw text up to their own end tag.

export interface Attr {
  name: string; // lower-cased
  value: string; // character references decoded
  start: number; // offset of the name
  end: number; // offset after the value (or the name when there is none)
}

export type Token =
  | { type: "start"; name: string; start: number; end: number; attrs: Attr[]; selfClosing: boolean }
  | { type: "end"; name: string; start: number; end: number }
  | { type: "text"; start: number; end: number }
  | { type: "other"; start: number; end: number }; // comment, doctype, CDATA, processing instruction

const RAW_TEXT = new Set(["script", "style", "textarea", "title", "xmp", "iframe", "noembed", "noframes", "plaintext"]);

const NAMED: Record<string, string> = {
  amp: "&",
  lt: "<",
  gt: ">",
  quot: '"',
  apos: "'",
  nbsp: "\u00a0",
  copy: "©",
  reg: "®",
  trade: "™",
  hellip: "…",
  mdash: "—",
  ndash: "–",
  lsquo: "‘",
  rsquo: "’",
  ldquo: "“",
  rdquo: "”",
  bull: "•",
  middot: "·",
  times: "×",
  divide: "÷",
  deg: "°",
  euro: "€",
  pound: "£",
  yen: "¥",
  cent: "¢",
  sect: "§",
  para: "¶",
  laquo: "«",
  raquo: "»",
  larr: "←",
  rarr: "→",
  uarr: "↑",
  darr: "↓",
  plusmn: "±",
};

/** Decodes numeric and the common named character references. */
export function decodeEntities(s: string): string {
  if (!s.includes("&")) return s;
  return s.replace(/&(#x[0-9a-f]{1,6}|#[0-9]{1,7}|[a-z][a-z0-9]{1,31});?/gi, (m, ref: string) => {
    if (ref[0] === "#") {
      const cp = ref[1] === "x" || ref[1] === "X" ? Number.parseInt(ref.slice(2), 16) : Number.parseInt(ref.slice(1), 10);
      if (!Number.isFinite(cp) || cp <= 0 || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return "\ufffd";
      return String.fromCodePoint(cp);
    }
    const v = NAMED[ref.toLowerCase()] ?? NAMED[ref];
    return v ?? m;
  });
}

function isSpace(c: number): boolean {
  return c === 32 || c === 9 || c === 10 || c === 12 || c === 13;
}

function isNameStart(c: number): boolean {
  return (c >= 97 && c <= 122) || (c >= 65 && c <= 90);
}

/** Reads a start tag at `at` (text[at] === "<"); null when it is not one. */
function readStartTag(text: string, at: number): Extract<Token, { type: "start" }> | null {
  let i = at + 1;
  if (!isNameStart(text.charCodeAt(i))) return null;
  const nameStart = i;
  while (i < text.length && !isSpace(text.charCodeAt(i)) && text[i] !== ">" && text[i] !== "/") i++;
  const name = text.slice(nameStart, i).toLowerCase();
  const attrs: Attr[] = [];
  let selfClosing = false;
  for (;;) {
    while (i < text.length && (isSpace(text.charCodeAt(i)) || (text[i] === "/" && text[i + 1] !== ">"))) i++;
    if (i >= text.length) return { type: "start", name, start: at, end: text.length, attrs, selfClosing };
    if (text[i] === ">") return { type: "start", name, start: at, end: i + 1, attrs, selfClosing };
    if (text[i] === "/" && text[i + 1] === ">") {
      selfClosing = true;
      return { type: "start", name, start: at, end: i + 2, attrs, selfClosing };
    }
    const aStart = i;
    i++; // a name may start with any character but space, "/", ">"
    while (i < text.length && !isSpace(text.charCodeAt(i)) && text[i] !== ">" && text[i] !== "=" && !(text[i] === "/" && text[i + 1] === ">")) i++;
    const aName = text.slice(aStart, i).toLowerCase();
    let j = i;
    while (j < text.length && isSpace(text.charCodeAt(j))) j++;
    if (text[j] !== "=") {
      attrs.push({ name: aName, value: "", start: aStart, end: i });
      continue;
    }
    j++;
    while (j < text.length && isSpace(text.charCodeAt(j))) j++;
    const q = text[j];
    let value: string;
    if (q === '"' || q === "'") {
      const close = text.indexOf(q, j + 1);
      const vEnd = close < 0 ? text.length : close;
      value = text.slice(j + 1, vEnd);
      i = close < 0 ? text.length : close + 1;
    } else {
      let k = j;
      while (k < text.length && !isSpace(text.charCodeAt(k)) && text[k] !== ">") k++;
      value = text.slice(j, k);
      i = k;
    }
    attrs.push({ name: aName, value: decodeEntities(value), start: aStart, end: i });
  }
}

/**
 * The document's tokens in order. A "<" that opens no tag is text. Raw-text
 * elements end only at their own end tag, so a tag written inside a script is
 * never taken for a tag of the document.
 */
export function scanHtml(text: string): Token[] {
  const out: Token[] = [];
  let i = 0;
  let textStart = 0;
  const flushText = (to: number) => {
    if (to > textStart) out.push({ type: "text", start: textStart, end: to });
  };
  while (i < text.length) {
    const lt = text.indexOf("<", i);
    if (lt < 0) break;
    const next = text.charCodeAt(lt + 1);
    if (text.startsWith("<!--", lt)) {
      flushText(lt);
      const close = text.indexOf("-->", lt + 4);
      const end = close < 0 ? text.length : close + 3;
      out.push({ type: "other", start: lt, end });
      i = textStart = end;
      continue;
    }
    if (next === 33 /* ! */ || next === 63 /* ? */) {
      flushText(lt);
      const cdata = text.startsWith("<![CDATA[", lt);
      const close = cdata ? text.indexOf("]]>", lt) : text.indexOf(">", lt);
      const end = close < 0 ? text.length : close + (cdata ? 3 : 1);
      out.push({ type: "other", start: lt, end });
      i = textStart = end;
      continue;
    }
    if (next === 47 /* / */) {
      if (isNameStart(text.charCodeAt(lt + 2))) {
        flushText(lt);
        let k = lt + 2;
        while (k < text.length && !isSpace(text.charCodeAt(k)) && text[k] !== ">" && text[k] !== "/") k++;
        const name = text.slice(lt + 2, k).toLowerCase();
        const close = text.indexOf(">", k);
        const end = close < 0 ? text.length : close + 1;
        out.push({ type: "end", name, start: lt, end });
        i = textStart = end;
        continue;
      }
      i = lt + 1;
      continue;
    }
    const tag = readStartTag(text, lt);
    if (!tag) {
      i = lt + 1;
      continue;
    }
    flushText(lt);
    out.push(tag);
    i = textStart = tag.end;
    if (RAW_TEXT.has(tag.name) && !tag.selfClosing) {
      const re = new RegExp(`</${tag.name}(?=[\\s/>]|$)`, "ig");
      re.lastIndex = i;
      const m = re.exec(text);
      const bodyEnd = m ? m.index : text.length;
      flushText(bodyEnd);
      if (m) {
        const close = text.indexOf(">", bodyEnd);
        const end = close < 0 ? text.length : close + 1;
        out.push({ type: "end", name: tag.name, start: bodyEnd, end });
        i = textStart = end;
      } else {
        i = textStart = text.length;
      }
    }
  }
  flushText(text.length);
  return out;
}

export function attrOf(tag: { attrs: Attr[] }, name: string): string | undefined {
  for (const a of tag.attrs) if (a.name === name) return a.value;
  return undefined;
}

// ---- The element tree, with the usual implied end tags ----

export const VOID = new Set(["area", "base", "br", "col", "embed", "hr", "img", "input", "link", "meta", "param", "source", "track", "wbr", "keygen"]);

/** Start tags that close an open <p>. */
const CLOSES_P = new Set([
  "address", "article", "aside", "blockquote", "details", "dialog", "div", "dl", "fieldset", "figcaption", "figure", "footer", "form",
  "h1", "h2", "h3", "h4", "h5", "h6", "header", "hgroup", "hr", "main", "menu", "nav", "ol", "p", "pre", "section", "table", "ul",
]);

export interface HtmlElement {
  kind: "element";
  name: string;
  attrs: Attr[];
  /** The start tag's span; null for an implied element (html, head, body written by nobody). */
  startTag: { start: number; end: number } | null;
  /** Offset where the element's source starts and ends (end: after its end tag, or where it was closed). */
  start: number;
  end: number;
  children: HtmlNode[];
  parent: HtmlElement | null;
}
export interface HtmlText {
  kind: "text";
  start: number;
  end: number;
  text: string; // decoded
  parent: HtmlElement;
}
export type HtmlNode = HtmlElement | HtmlText;

function implicitClose(open: HtmlElement[], name: string): string[] {
  // Names of the open elements the new start tag ends, innermost first.
  const top = open[open.length - 1]?.name;
  const closes: string[] = [];
  const inScope = (n: string, stops: string[]) => {
    for (let k = open.length - 1; k >= 0; k--) {
      if (open[k].name === n) return true;
      if (stops.includes(open[k].name)) return false;
    }
    return false;
  };
  if (CLOSES_P.has(name) && inScope("p", ["button", "table", "td", "th", "li", "dd", "dt", "div", "section", "article"])) closes.push("p");
  if (name === "li" && inScope("li", ["ul", "ol", "menu"])) closes.push("li");
  if ((name === "dt" || name === "dd") && (inScope("dd", ["dl"]) || inScope("dt", ["dl"]))) closes.push(inScope("dd", ["dl"]) ? "dd" : "dt");
  if (name === "option" && top === "option") closes.push("option");
  if (name === "optgroup" && (top === "option" || top === "optgroup")) closes.push(top);
  if (name === "tr" && inScope("tr", ["table", "thead", "tbody", "tfoot"])) closes.push("tr");
  if ((name === "td" || name === "th") && (inScope("td", ["tr", "table"]) || inScope("th", ["tr", "table"]))) closes.push(inScope("td", ["tr", "table"]) ? "td" : "th");
  if ((name === "thead" || name === "tbody" || name === "tfoot") && (inScope("thead", ["table"]) || inScope("tbody", ["table"]) || inScope("tfoot", ["table"]))) {
    for (const t of ["thead", "tbody", "tfoot"]) if (inScope(t, ["table"])) closes.push(t);
  }
  return closes;
}

const HEAD_CONTENT = new Set(["meta", "link", "title", "base", "style", "script", "noscript", "template"]);

/** Builds the element tree: implied html, head and body; implied end tags of p, li, dt/dd, option, table parts. */
export function parseHtml(text: string, tokens: Token[] = scanHtml(text)): HtmlElement {
  const root: HtmlElement = { kind: "element", name: "#document", attrs: [], startTag: null, start: 0, end: text.length, children: [], parent: null };
  const open: HtmlElement[] = [root];
  let htmlEl: HtmlElement | null = null;
  let headEl: HtmlElement | null = null;
  let bodyEl: HtmlElement | null = null;
  const cur = () => open[open.length - 1];
  const push = (name: string, attrs: Attr[], tag: { start: number; end: number } | null, at: number) => {
    const parent = cur();
    const el: HtmlElement = { kind: "element", name, attrs, startTag: tag, start: tag ? tag.start : at, end: tag ? tag.end : at, children: [], parent };
    parent.children.push(el);
    open.push(el);
    return el;
  };
  const closeTo = (depth: number, at: number) => {
    while (open.length > depth) {
      const el = open.pop()!;
      if (el.end < at) el.end = at;
    }
  };
  const ensureHtml = (at: number) => {
    if (!htmlEl) htmlEl = push("html", [], null, at);
  };
  const ensureBody = (at: number) => {
    ensureHtml(at);
    if (bodyEl) return;
    // Leave the head first.
    const hi = headEl ? open.indexOf(headEl) : -1;
    if (hi >= 0) closeTo(hi, at);
    bodyEl = push("body", [], null, at);
  };
  for (const t of tokens) {
    if (t.type === "other") continue;
    if (t.type === "text") {
      const raw = text.slice(t.start, t.end);
      const inRaw = RAW_TEXT.has(cur().name);
      if (!inRaw && !bodyEl && /^\s*$/.test(raw)) continue;
      if (!inRaw && !bodyEl) ensureBody(t.start);
      const parent = cur();
      parent.children.push({ kind: "text", start: t.start, end: t.end, text: inRaw ? raw : decodeEntities(raw), parent });
      continue;
    }
    if (t.type === "start") {
      const name = t.name;
      if (name === "html") {
        if (!htmlEl) htmlEl = push("html", t.attrs, t, t.start);
        continue;
      }
      if (name === "head") {
        ensureHtml(t.start);
        if (!headEl && !bodyEl) headEl = push("head", t.attrs, t, t.start);
        continue;
      }
      if (name === "body") {
        ensureHtml(t.start);
        if (!bodyEl) {
          const hi = headEl ? open.indexOf(headEl) : -1;
          if (hi >= 0) closeTo(hi, t.start);
          bodyEl = push("body", t.attrs, t, t.start);
        }
        continue;
      }
      if (!bodyEl && HEAD_CONTENT.has(name) && (!headEl || open.includes(headEl))) {
        ensureHtml(t.start);
        if (!headEl) headEl = push("head", [], null, t.start);
      } else if (!bodyEl || (headEl && open.includes(headEl))) {
        ensureBody(t.start);
      }
      for (const n of implicitClose(open, name)) {
        const k = open.map((e) => e.name).lastIndexOf(n);
        if (k > 0) closeTo(k, t.start);
      }
      const el = push(name, t.attrs, t, t.start);
      if (VOID.has(name) || t.selfClosing) {
        open.pop();
        el.end = t.end;
      }
      continue;
    }
    // End tag: closes the nearest open element of that name, and what it holds.
    const name = t.name;
    if (name === "br" || name === "p") {
      if (!open.some((e) => e.name === "p")) continue;
    }
    let k = open.length - 1;
    while (k > 0 && open[k].name !== name) k--;
    if (k <= 0) continue;
    // Only html and body outlive a stray end tag of an element outside the current table/list scope.
    closeTo(k + 1, t.start);
    const el = open.pop()!;
    el.end = t.end;
  }
  closeTo(1, text.length);
  root.end = text.length;
  return root;
}

/** The element's text with white space kept as written (decoded). */
export function textOf(node: HtmlNode, skip: ReadonlySet<string> = new Set(["script", "style", "template"])): string {
  if (node.kind === "text") return node.text;
  if (skip.has(node.name)) return "";
  let s = "";
  for (const c of node.children) s += textOf(c, skip);
  return s;
}
