// The document format's value rules: what every writer of a document body,
// its header and footer and its page setup must respect, whether the value
// comes from the editor, an agent, an import or a paste.

export interface DocJson {
  type: string;
  attrs?: Record<string, unknown>;
  content?: DocJson[];
  text?: string;
  marks?: { type: string; attrs?: Record<string, unknown> }[];
}

export const TWIPS_PER_INCH = 1440;
export const TWIPS_PER_PX = 15;
export const MAX_TWIPS = 31680;
export const INDENT_STEP_TW = 600;

export const emptyDoc = (): DocJson => ({ type: "doc", content: [{ type: "paragraph" }] });

/** A tree is a document when its type is "doc" and its content a list. */
export function isDocument(v: unknown): v is DocJson {
  return !!v && typeof v === "object" && (v as DocJson).type === "doc" && Array.isArray((v as DocJson).content);
}

/**
 * Whether a page is a blank document a new document may fill instead of a new
 * page: not Home, untitled (or "Untitled…"), holding only empty paragraphs.
 */
export function isBlankUntitledDoc(p: { id: string; title: string; canvasType?: string; content: unknown }, homeId: string): boolean {
  if (p.id === homeId || (p.canvasType ?? "doc") !== "doc") return false;
  const t = p.title.trim().toLowerCase();
  if (t && !t.startsWith("untitled")) return false;
  const blocks = isDocument(p.content) ? (p.content.content ?? []) : [];
  return blocks.every((b) => b.type === "paragraph" && !(b.content && b.content.length));
}

export function isEmptyDoc(v: unknown): boolean {
  if (!isDocument(v)) return true;
  const c = v.content!;
  return c.length === 0 || (c.length === 1 && c[0].type === "paragraph" && !(c[0].content && c[0].content.length));
}

export const ID_TYPES = new Set([
  "paragraph", "heading", "blockquote", "bulletList", "orderedList", "listItem", "taskList", "taskItem", "codeBlock",
  "horizontalRule", "table", "tableRow", "tableCell", "tableHeader", "image", "video", "columnLayout", "column", "artifactEmbed",
]);
export const ANCHORABLE_BLOCKS = new Set(["paragraph", "heading", "blockquote", "codeBlock", "table", "image"]);

export const CODE_LANGUAGES = [
  "plaintext", "javascript", "typescript", "python", "rust", "go", "java", "c", "cpp", "csharp", "ruby", "php",
  "swift", "kotlin", "html", "css", "sql", "bash", "json", "yaml", "markdown", "xml",
] as const;

export function newNodeId(): string {
  if (typeof crypto.randomUUID === "function") return crypto.randomUUID();
  const b = new Uint8Array(16);
  crypto.getRandomValues(b);
  b[6] = (b[6] & 0x0f) | 0x40;
  b[8] = (b[8] & 0x3f) | 0x80;
  const h = Array.from(b, (x) => x.toString(16).padStart(2, "0")).join("");
  return `${h.slice(0, 8)}-${h.slice(8, 12)}-${h.slice(12, 16)}-${h.slice(16, 20)}-${h.slice(20)}`;
}

// ---- links

const ALLOWED_SCHEMES = new Set(["http", "https", "mailto", "tel"]);

/**
 * The href a link may keep: http, https, mailto, tel or no scheme at all.
 * The scheme is read with spaces and control characters ignored and in any
 * case, the way a browser reads it, so "java\tscript:" is still a script.
 */
export function safeHref(href: unknown): string {
  if (typeof href !== "string") return "";
  const trimmed = href.trim();
  // eslint-disable-next-line no-control-regex
  const squeezed = trimmed.replace(/[\u0000-\u0020\u007f]/g, "");
  const m = /^([a-zA-Z][a-zA-Z0-9+.-]*):/.exec(squeezed);
  if (!m) return /^[^/?#]*:/.test(squeezed) ? "" : trimmed;
  return ALLOWED_SCHEMES.has(m[1].toLowerCase()) ? trimmed : "";
}

// ---- values that become CSS

const COLOR_NAME = /^[a-zA-Z]{3,30}$/;
const HEX = /^#(?:[0-9a-fA-F]{3}|[0-9a-fA-F]{6})$/;
const NUM = String.raw`\s*-?(?:\d+(?:\.\d+)?|\.\d+)%?\s*`;
const RGB = new RegExp(String.raw`^rgb\((?:${NUM},){2}${NUM}\)$`, "i");
const RGBA = new RegExp(String.raw`^rgba\((?:${NUM},){3}${NUM}\)$`, "i");

export const isSafeColor = (v: unknown): v is string => typeof v === "string" && (HEX.test(v) || RGB.test(v) || RGBA.test(v) || COLOR_NAME.test(v));
export const isSafeFontFamily = (v: unknown): v is string => typeof v === "string" && /^[A-Za-z0-9 ,'"-]{1,200}$/.test(v) && /[A-Za-z0-9]/.test(v);
export const isSafeFontSize = (v: unknown): v is string => typeof v === "string" && /^\d{1,3}(?:\.\d{1,2})?(?:px|pt)$/.test(v);

// ---- paragraph metrics

type Obj = Record<string, unknown>;
const isObj = (v: unknown): v is Obj => !!v && typeof v === "object" && !Array.isArray(v);
const num = (v: unknown): number | null => (typeof v === "number" && Number.isFinite(v) ? Math.round(v) : typeof v === "string" && v.trim() !== "" && Number.isFinite(Number(v)) ? Math.round(Number(v)) : null);
const px = (tw: number) => Math.round((tw / TWIPS_PER_PX) * 100) / 100;

export interface Ind { left?: number; right?: number; firstLine?: number; hanging?: number }
export function normalizeInd(v: unknown): Ind | null {
  if (!isObj(v)) return null;
  const out: Ind = {};
  const left = num(v.left);
  if (left !== null && left >= 0 && left <= 6000) out.left = left;
  const right = num(v.right);
  if (right !== null && right >= 1 && right <= MAX_TWIPS) out.right = right;
  const hanging = num(v.hanging);
  const first = num(v.firstLine);
  if (hanging !== null && hanging >= 1 && hanging <= MAX_TWIPS) out.hanging = hanging;
  else if (first !== null && first >= 1 && first <= MAX_TWIPS) out.firstLine = first;
  return Object.keys(out).length ? out : null;
}
export function indCss(ind: Ind | null): Record<string, string> {
  const css: Record<string, string> = {};
  if (!ind) return css;
  if (ind.left !== undefined) css["margin-left"] = `${px(ind.left)}px`;
  if (ind.right !== undefined) css["margin-right"] = `${px(ind.right)}px`;
  if (ind.hanging !== undefined) {
    css["text-indent"] = `${-px(ind.hanging)}px`;
    css["padding-left"] = `${px(ind.hanging)}px`;
  } else if (ind.firstLine !== undefined) css["text-indent"] = `${px(ind.firstLine)}px`;
  return css;
}

export interface Spacing { before?: number; after?: number; line?: number; lineRule?: "auto" | "exact" | "atLeast" }
export function normalizeSpacing(v: unknown): Spacing | null {
  if (!isObj(v)) return null;
  const out: Spacing = {};
  for (const k of ["before", "after", "line"] as const) {
    const n = num(v[k]);
    if (n !== null && n >= 1 && n <= MAX_TWIPS) out[k] = n;
  }
  if (out.line !== undefined && (v.lineRule === "auto" || v.lineRule === "exact" || v.lineRule === "atLeast")) out.lineRule = v.lineRule;
  return Object.keys(out).length ? out : null;
}
export function spacingCss(s: Spacing | null): Record<string, string> {
  const css: Record<string, string> = {};
  if (!s) return css;
  if (s.before !== undefined) css["margin-top"] = `${px(s.before)}px`;
  if (s.after !== undefined) css["margin-bottom"] = `${px(s.after)}px`;
  if (s.line !== undefined) css["line-height"] = (s.lineRule ?? "auto") === "auto" ? `${Math.round((s.line / 240) * 1000) / 1000}` : `${s.line / 20}pt`;
  return css;
}

const TAB_ALIGNS = new Set(["left", "right", "center", "decimal", "bar", "num", "clear"]);
const LEADERS = new Set(["dot", "heavy", "hyphen", "middleDot", "underscore"]);
export interface TabStop { posTw: number; align: string; leader?: string }
export function normalizeTabs(v: unknown): { stops: TabStop[] } | null {
  if (!isObj(v) || !Array.isArray(v.stops)) return null;
  const byPos = new Map<number, TabStop>();
  for (const s of v.stops) {
    if (!isObj(s)) continue;
    const pos = num(s.posTw);
    if (pos === null || pos < -MAX_TWIPS || pos > MAX_TWIPS) continue;
    let align = s.align === undefined ? "left" : s.align === "start" ? "left" : s.align === "end" ? "right" : s.align;
    if (typeof align !== "string" || !TAB_ALIGNS.has(align)) align = "left";
    const stop: TabStop = { posTw: pos, align: align as string };
    if (typeof s.leader === "string" && LEADERS.has(s.leader)) stop.leader = s.leader;
    byPos.delete(pos);
    byPos.set(pos, stop);
  }
  return byPos.size ? { stops: [...byPos.values()] } : null;
}

export function normalizeIndentLevel(v: unknown): number {
  const n = num(v);
  return n === null ? 0 : Math.max(0, Math.min(10, n));
}

/** The block's left indent in twips: the left of `ind` wins over the older level. */
export function effectiveLeftIndent(attrs: { ind?: unknown; indent?: unknown }): number {
  const ind = normalizeInd(attrs.ind);
  if (ind?.left !== undefined) return ind.left;
  return normalizeIndentLevel(attrs.indent) * INDENT_STEP_TW;
}

/** One indent step in or out: the new left goes into `ind`, the older level is reset. */
export function stepIndent(attrs: { ind?: unknown; indent?: unknown }, dir: 1 | -1): { ind: Ind | null; indent: 0 } {
  const left = Math.max(0, Math.min(6000, effectiveLeftIndent(attrs) + dir * INDENT_STEP_TW));
  const base = { ...(normalizeInd(attrs.ind) ?? {}) };
  if (left > 0) base.left = left;
  else delete base.left;
  return { ind: normalizeInd(base), indent: 0 };
}

// ---- header and footer

const PICTURE_MIME = /^data:image\/(png|jpeg|jpg|gif|bmp|webp);base64,[A-Za-z0-9+/=\s]*$/;
const MAX_PICTURE_TEXT = 3 * 1024 * 1024;

export interface ChromePicture { src: string; width?: number; height?: number }
export interface DocChrome { header?: string; footer?: string; headerPicture?: ChromePicture; footerPicture?: ChromePicture }

export function normalizeChromeText(v: unknown): string | undefined {
  if (typeof v !== "string") return undefined;
  const t = v.replace(/[\r\n\t]/g, " ").replace(/\s+/g, " ").trim();
  const cut = Array.from(t).slice(0, 200).join("");
  return cut || undefined;
}

function normalizePicture(v: unknown): ChromePicture | undefined {
  if (!isObj(v) || typeof v.src !== "string" || v.src.length > MAX_PICTURE_TEXT || !PICTURE_MIME.test(v.src)) return undefined;
  const out: ChromePicture = { src: v.src };
  for (const k of ["width", "height"] as const) {
    const x = v[k];
    if (x === undefined || x === null) continue;
    if (typeof x !== "number" || !Number.isInteger(x) || x <= 0) return undefined;
    out[k] = x;
  }
  if (out.height !== undefined && out.height > 240) return undefined;
  return out;
}

export function normalizeChrome(v: unknown): DocChrome | null {
  if (!isObj(v)) return null;
  const out: DocChrome = {};
  const header = normalizeChromeText(v.header);
  const footer = normalizeChromeText(v.footer);
  if (header) out.header = header;
  if (footer) out.footer = footer;
  const hp = normalizePicture(v.headerPicture);
  const fp = normalizePicture(v.footerPicture);
  if (hp) out.headerPicture = hp;
  if (fp) out.footerPicture = fp;
  return Object.keys(out).length ? out : null;
}

export function chromeSummary(c: DocChrome | null): string {
  if (!c) return "";
  const side = (name: string, text?: string, pic?: ChromePicture) =>
    text ? `${name} “${text}”${pic ? " with a picture" : ""}` : pic ? `${name} is a picture` : "";
  return [side("header", c.header, c.headerPicture), side("footer", c.footer, c.footerPicture)].filter(Boolean).join("; ");
}

export function chromesEqual(a: unknown, b: unknown): boolean {
  const x = normalizeChrome(a) ?? {};
  const y = normalizeChrome(b) ?? {};
  const pic = (p?: ChromePicture, q?: ChromePicture) => (!p && !q) || (!!p && !!q && p.src === q.src && p.width === q.width && p.height === q.height);
  return x.header === y.header && x.footer === y.footer && pic(x.headerPicture, y.headerPicture) && pic(x.footerPicture, y.footerPicture);
}

// ---- page setup

export interface PageSetup {
  sizeTw?: { w: number; h: number };
  landscape?: true;
  marginsTw?: Partial<Record<"top" | "right" | "bottom" | "left" | "header" | "footer" | "gutter", number>>;
  columns?: { count: number; spaceTw?: number; equalWidth?: boolean };
  defaultTabStopTw?: number;
}

export const PAPERS: Record<string, { w: number; h: number }> = {
  Letter: { w: 12240, h: 15840 },
  Legal: { w: 12240, h: 20160 },
  A4: { w: 11906, h: 16838 },
  A3: { w: 16838, h: 23811 },
};
export const DEFAULT_PAPER = PAPERS.Letter;

/** The paper name a size matches: both sides within 2 twips, either way round. */
export function paperName(size: { w: number; h: number }): string | null {
  const near = (a: number, b: number) => Math.abs(a - b) <= 2;
  for (const [name, p] of Object.entries(PAPERS)) {
    if ((near(size.w, p.w) && near(size.h, p.h)) || (near(size.w, p.h) && near(size.h, p.w))) return name;
  }
  return null;
}

const inRange = (v: unknown, lo: number, hi: number): number | null => {
  const n = num(v);
  return n !== null && n >= lo && n <= hi ? n : null;
};

export function normalizePageSetup(v: unknown): PageSetup | null {
  if (!isObj(v)) return null;
  const out: PageSetup = {};
  if (isObj(v.sizeTw)) {
    const w = inRange(v.sizeTw.w, 1, MAX_TWIPS);
    const h = inRange(v.sizeTw.h, 1, MAX_TWIPS);
    if (w !== null && h !== null) out.sizeTw = { w, h };
  }
  if (v.landscape === true) out.landscape = true;
  if (isObj(v.marginsTw)) {
    const m: PageSetup["marginsTw"] = {};
    for (const k of ["top", "right", "bottom", "left", "header", "footer", "gutter"] as const) {
      const n = k === "top" || k === "bottom" ? inRange(v.marginsTw[k], -MAX_TWIPS, MAX_TWIPS) : inRange(v.marginsTw[k], 0, MAX_TWIPS);
      if (n !== null) m[k] = n;
    }
    if (Object.keys(m).length) out.marginsTw = m;
  }
  if (isObj(v.columns)) {
    const count = inRange(v.columns.count, 2, 45);
    if (count !== null) {
      const c: NonNullable<PageSetup["columns"]> = { count };
      const space = inRange(v.columns.spaceTw, 0, MAX_TWIPS);
      if (space !== null) c.spaceTw = space;
      if (typeof v.columns.equalWidth === "boolean") c.equalWidth = v.columns.equalWidth;
      out.columns = c;
    }
  }
  const tab = inRange(v.defaultTabStopTw, 1, MAX_TWIPS);
  if (tab !== null) out.defaultTabStopTw = tab;
  return Object.keys(out).length ? out : null;
}

const inches = (tw: number) => `${Math.round((tw / TWIPS_PER_INCH) * 100) / 100}`;

export function pageSetupSummary(v: unknown): string {
  const s = normalizePageSetup(v);
  if (!s) return "";
  const parts: string[] = [];
  if (s.sizeTw) parts.push(paperName(s.sizeTw) ?? `${inches(s.sizeTw.w)}×${inches(s.sizeTw.h)}in`);
  if (s.landscape) parts.push("landscape");
  const m = s.marginsTw;
  if (m && (["top", "right", "bottom", "left"] as const).some((k) => m[k] !== undefined)) {
    const four = [m.top, m.right, m.bottom, m.left];
    parts.push(four.every((x) => x !== undefined && x === four[0]) ? `${inches(four[0]!)}in margins` : "custom margins");
  }
  if (s.columns) parts.push(`${s.columns.count} columns`);
  if (s.defaultTabStopTw !== undefined) parts.push(`tab stop ${inches(s.defaultTabStopTw)}in`);
  return parts.join(", ");
}

function sortedJson(v: unknown): string {
  if (Array.isArray(v)) return `[${v.map(sortedJson).join(",")}]`;
  if (isObj(v)) return `{${Object.keys(v).sort().map((k) => `${JSON.stringify(k)}:${sortedJson(v[k])}`).join(",")}}`;
  return JSON.stringify(v);
}
export { sortedJson };

export const pageSetupsEqual = (a: unknown, b: unknown) => sortedJson(normalizePageSetup(a)) === sortedJson(normalizePageSetup(b));

/** A margin typed in inches in the page setup form: blank leaves it unset. */
export function marginFromInches(field: string): number | undefined {
  if (field.trim() === "") return undefined;
  const n = Number(field);
  if (!Number.isFinite(n)) return undefined;
  return Math.max(0, Math.min(MAX_TWIPS, Math.round(n * TWIPS_PER_INCH)));
}

// ---- headings and contents

export interface HeadingEntry { id: string; level: number; text: string }

export const textOf = (n: DocJson): string => (n.text ?? "") + (n.content ?? []).map(textOf).join("");

const blockHeadings = new WeakMap<object, { level: number; text: string }[]>();

/** The headings of a document in order; each block's are found once per block object (a keystroke changes one block). */
export function extractHeadings(doc: unknown): HeadingEntry[] {
  const out: HeadingEntry[] = [];
  if (!isDocument(doc)) return out;
  const inBlock = (b: DocJson) => {
    const found: { level: number; text: string }[] = [];
    const walk = (n: DocJson) => {
      if (n.type === "heading") {
        const text = textOf(n).trim();
        if (text) found.push({ level: Number(n.attrs?.level ?? 1) || 1, text });
        return;
      }
      for (const c of n.content ?? []) walk(c);
    };
    walk(b);
    return found;
  };
  for (const b of doc.content ?? []) {
    if (!b || typeof b !== "object") continue;
    let found = blockHeadings.get(b);
    if (!found) blockHeadings.set(b, (found = inBlock(b)));
    for (const h of found) out.push({ id: `h-${out.length}`, level: h.level, text: h.text });
  }
  return out;
}

export function headingSlug(text: string): string {
  return text.toLowerCase().replace(/[^a-z0-9]+/g, "-").replace(/^-+|-+$/g, "") || "section";
}

export function buildTocFragment(headings: HeadingEntry[], opts: { withTitle?: boolean } = {}): DocJson[] {
  const seen = new Map<string, number>();
  const items: DocJson[] = headings.map((h) => {
    const base = headingSlug(h.text);
    const n = seen.get(base) ?? 0;
    seen.set(base, n + 1);
    const slug = n === 0 ? base : `${base}-${n}`;
    const pad = "  ".repeat(Math.max(0, h.level - 1));
    return {
      type: "listItem",
      content: [{ type: "paragraph", content: [{ type: "text", text: pad + h.text, marks: [{ type: "link", attrs: { href: `#${slug}` } }] }] }],
    };
  });
  const out: DocJson[] = [];
  if (opts.withTitle !== false) out.push({ type: "heading", attrs: { level: 2 }, content: [{ type: "text", text: "Contents" }] });
  if (items.length) out.push({ type: "bulletList", content: items });
  return out;
}

// ---- column layouts

/** Re-flows a layout's words into N columns; formatting inside the layout is not kept. */
export function redistributeColumns(layout: DocJson, n: number): DocJson {
  const cols = Math.max(1, Math.min(4, Math.round(n)));
  const texts: string[] = [];
  const walk = (b: DocJson) => {
    if (b.type === "column" || b.type === "columnLayout") (b.content ?? []).forEach(walk);
    else texts.push(textOf(b).trim());
  };
  walk(layout);
  const words = texts.filter(Boolean).join(" ").split(/\s+/).filter(Boolean);
  const per = Math.ceil(words.length / cols);
  const columns: DocJson[] = [];
  for (let i = 0; i < cols; i++) {
    const chunk = words.slice(i * per, (i + 1) * per);
    columns.push({ type: "column", content: [chunk.length ? { type: "paragraph", content: [{ type: "text", text: chunk.join(" ") }] } : { type: "paragraph" }] });
  }
  return { ...layout, attrs: { ...(layout.attrs ?? {}), columns: cols }, content: columns };
}

const wordCounts = new WeakMap<object, number>();
const SPACE = /\s/;

/** The words of a run of nodes that starts and ends at a word's edge. */
function wordsOf(nodes: DocJson[]): number {
  let n = 0;
  let inWord = false;
  const walk = (node: DocJson) => {
    if (node.type === "text") {
      const t = node.text ?? "";
      for (let i = 0; i < t.length; i++) {
        const c = t.charCodeAt(i);
        const space = c === 32 || (c >= 9 && c <= 13) || c === 160 || (c > 127 && SPACE.test(t[i]));
        if (space) inWord = false;
        else if (!inWord) {
          inWord = true;
          n++;
        }
      }
    } else if (node.type === "hardBreak") inWord = false;
    (node.content ?? []).forEach(walk);
    if (node.type !== "text" && node.type !== "doc") inWord = false;
  };
  nodes.forEach(walk);
  return n;
}

/**
 * The document's words, as the top bar counts them: runs of non-blank text,
 * where a block's edge and a line break separate. Counted character by
 * character (the bar asks on every keystroke, and joining a long document's
 * text into one string to split it was costly), once per block object: a
 * block's edges end its words, so the count is the sum of its blocks', and
 * after a keystroke only the block it changed is counted again.
 */
export function documentWordCount(doc: unknown): number {
  if (!isDocument(doc)) return 0;
  const known = wordCounts.get(doc);
  if (known !== undefined) return known;
  const blocks = doc.content ?? [];
  let n = 0;
  // Text straight under the document has no block edge after it: counted as one run.
  if (blocks.some((b) => !b || typeof b !== "object" || b.type === "text" || b.type === "hardBreak")) n = wordsOf(blocks);
  else
    for (const b of blocks) {
      let k = wordCounts.get(b);
      if (k === undefined) wordCounts.set(b, (k = wordsOf([b])));
      n += k;
    }
  wordCounts.set(doc, n);
  return n;
}
