// Region detection and signatures: which parts of an artifact an agent can
// address, and what each part looks like, so that a rewritten document's
// parts can be matched to the previous version's.

import { attrOf, textOf, type HtmlElement, type HtmlNode } from "../scan";

export type RegionKind = "section" | "table" | "list" | "code" | "figure" | "chart" | "diagram";

export interface Signature {
  kind: RegionKind;
  tagPath: string;
  hint?: string;
  label: string;
  ident: string[];
  shingles: string[];
  tags: string[];
}

export interface Candidate {
  kind: RegionKind;
  /** The element whose start tag carries the id (the heading of an implicit section). */
  el: HtmlElement;
  /** The element, or the heading and the siblings of its section. */
  nodes: HtmlNode[];
  start: number;
  end: number;
  signature: Signature;
}

const NEVER = new Set(
  "html head body meta link title base script style template noscript span a em strong b i u s small sup sub mark abbr cite q time var kbd samp code br wbr label p blockquote thead tbody tfoot tr td th caption colgroup col li dt dd figcaption form input button select option textarea".split(
    " ",
  ),
);
const SECTIONING = new Set(["section", "article", "header", "footer", "nav", "aside", "details", "main"]);
const MEDIA = new Set(["img", "picture", "video", "audio", "canvas", "svg", "iframe", "embed", "object"]);
const NOT_EXAMINED = new Set(["script", "style", "template", "noscript", "head", "svg"]);
const HEADING = /^h([1-6])$/;

export function tokens(text: string): string[] {
  return text.toLowerCase().match(/[a-z0-9]+/g) ?? [];
}

const uniqSorted = (xs: Iterable<string>) => [...new Set(xs)].sort();

function classWords(el: HtmlElement): string[] {
  return (attrOf(el, "class") ?? "").toLowerCase().split(/\s+/).filter(Boolean);
}

function idWords(el: HtmlElement): string[] {
  return (attrOf(el, "id") ?? "").toLowerCase().split(/[\s_-]+/).filter(Boolean);
}

const CHART_WORDS = new Set(["chart", "graph", "plot", "chartjs", "chart-container"]);

export function kindOf(el: HtmlElement): RegionKind | null {
  const cls = classWords(el);
  if (attrOf(el, "data-mermaid") !== undefined || attrOf(el, "data-diagram") !== undefined || cls.includes("mermaid") || cls.includes("diagram")) return "diagram";
  const ids = [(attrOf(el, "id") ?? "").toLowerCase(), ...idWords(el)];
  if (attrOf(el, "data-chart") !== undefined || attrOf(el, "data-plot") !== undefined || cls.some((c) => CHART_WORDS.has(c)) || ids.some((c) => CHART_WORDS.has(c))) return "chart";
  switch (el.name) {
    case "section":
    case "article":
    case "header":
    case "footer":
    case "nav":
    case "aside":
    case "details":
    case "h1":
    case "h2":
    case "h3":
      return "section";
    case "table":
      return "table";
    case "ul":
    case "ol":
    case "dl":
      return "list";
    case "pre":
      return "code";
    case "figure":
    case "img":
    case "picture":
    case "video":
    case "audio":
    case "iframe":
    case "embed":
    case "object":
    case "canvas":
      return "figure";
    case "svg":
      return "diagram";
  }
  return (attrOf(el, "data-artifact-region") ?? "").trim() ? "section" : null;
}

function hasContent(el: HtmlElement): boolean {
  return el.children.some((c) => c.kind === "element" || c.text.trim() !== "");
}

function elementChildren(el: HtmlElement): HtmlElement[] {
  return el.children.filter((c): c is HtmlElement => c.kind === "element");
}

function headingLevel(n: HtmlNode): number {
  if (n.kind !== "element") return 0;
  const m = HEADING.exec(n.name);
  return m ? Number(m[1]) : 0;
}

function tagPath(el: HtmlElement): string {
  const names: string[] = [];
  for (let e: HtmlElement | null = el; e && e.name !== "#document"; e = e.parent) names.push(e.name);
  return names.reverse().join(">");
}

function countTags(nodes: HtmlNode[]): string[] {
  const counts = new Map<string, number>();
  const walk = (n: HtmlNode) => {
    if (n.kind !== "element") return;
    counts.set(n.name, (counts.get(n.name) ?? 0) + 1);
    for (const c of n.children) walk(c);
  };
  nodes.forEach(walk);
  const out: string[] = [];
  for (const [tag, c] of counts) for (let k = 1; k <= Math.min(c, 32); k++) out.push(`${tag}#${k}`);
  return out.sort();
}

function captionOf(el: HtmlElement): string | undefined {
  for (const c of elementChildren(el)) if (c.name === "caption" || c.name === "figcaption") return textOf(c).trim().replace(/\s+/g, " ");
  const first = elementChildren(el)[0];
  if (first && HEADING.test(first.name)) return textOf(first).trim().replace(/\s+/g, " ");
  return undefined;
}

/** Text with element boundaries as word breaks, so table cells and list items stay separate words. */
function wordsText(n: HtmlNode): string {
  if (n.kind === "text") return n.text;
  if (n.name === "script" || n.name === "style" || n.name === "template") return "";
  return n.children.map((c) => (c.kind === "element" ? ` ${wordsText(c)} ` : c.text)).join("");
}

function signatureOf(kind: RegionKind, el: HtmlElement, nodes: HtmlNode[]): Signature {
  const text = nodes.map((n) => wordsText(n)).join(" ");
  const words = tokens(text);
  const attr = (n: string) => {
    const v = attrOf(el, n);
    return v && v.trim() ? v.trim() : undefined;
  };
  const hint = attr("data-artifact-region");
  const caption = captionOf(el);
  const headingText = HEADING.test(el.name) ? textOf(el).trim().replace(/\s+/g, " ") : undefined;
  const label = hint ?? attr("id") ?? (headingText || undefined) ?? (caption || undefined) ?? attr("aria-label") ?? attr("alt") ?? attr("title") ?? attr("name") ?? (words.length ? words.slice(0, 8).join(" ") : kind);
  const src = attr("src");
  const file = src ? src.split(/[?#]/)[0].split("/").pop() ?? "" : "";
  const ident = uniqSorted([label, hint, attr("id"), attr("aria-label"), attr("alt"), attr("title"), attr("name"), file, caption].flatMap((v) => (v ? tokens(v) : [])));
  const shingles: string[] = [];
  if (words.length > 0 && words.length < 3) shingles.push(words.join(" "));
  for (let i = 0; i + 3 <= words.length; i++) shingles.push(`${words[i]} ${words[i + 1]} ${words[i + 2]}`);
  return { kind, tagPath: tagPath(el), ...(hint ? { hint } : {}), label, ident, shingles: uniqSorted(shingles), tags: countTags(nodes) };
}

export interface Detection {
  candidates: Candidate[];
  unaddressable: { kind: RegionKind; label: string; reason: string }[];
}

/** Every addressable part, in document order. */
export function detectRegions(root: HtmlElement, opts: { truncated?: boolean; textLength: number }): Detection {
  const found: Candidate[] = [];
  const unaddressable: Detection["unaddressable"] = [];
  const regionEls = new Set<HtmlElement>();

  const visit = (el: HtmlElement, inFigure: boolean) => {
    const kids = el.children;
    for (let i = 0; i < kids.length; i++) {
      const c = kids[i];
      if (c.kind !== "element") continue;
      let kind: RegionKind | null = null;
      const excluded =
        NEVER.has(c.name) ||
        (HEADING.test(c.name) && SECTIONING.has(el.name) && regionEls.has(el) && elementChildren(el)[0] === c) ||
        (MEDIA.has(c.name) && inFigure) ||
        (c.name === "img" && (attrOf(c, "alt") ?? "x").trim() === "");
      if (!excluded) kind = kindOf(c);
      if (kind && !MEDIA.has(c.name) && !hasContent(c)) kind = null;
      let childInFigure = inFigure;
      if (kind) {
        let nodes: HtmlNode[] = [c];
        let end = c.end;
        const level = headingLevel(c);
        if (level > 0) {
          let j = i + 1;
          for (; j < kids.length; j++) {
            const l = headingLevel(kids[j]);
            if (l > 0 && l <= level) break;
          }
          nodes = kids.slice(i, j).filter((n) => n.kind === "element" || n.text.trim() !== "");
          const last = nodes[nodes.length - 1];
          end = last.end;
        }
        const sig = signatureOf(kind, c, nodes);
        if (!c.startTag) unaddressable.push({ kind, label: sig.label, reason: "no start tag to write into" });
        else {
          found.push({ kind, el: c, nodes, start: c.start, end, signature: sig });
          regionEls.add(c);
          if (kind === "figure") childInFigure = true;
        }
      }
      if (NOT_EXAMINED.has(c.name) || kind === "diagram") continue;
      visit(c, childInFigure);
    }
  };
  visit(root, false);

  // An outer region whose only content is a region of the same kind keeps only the outer one.
  const drop = new Set<Candidate>();
  const byEl = new Map(found.map((f) => [f.el, f]));
  for (const f of found) {
    if (f.nodes.length !== 1) continue;
    const el = f.el;
    if (el.children.some((n) => n.kind === "text" && n.text.trim() !== "")) continue;
    let kids = elementChildren(el);
    if (SECTIONING.has(el.name) && kids.length > 0 && HEADING.test(kids[0].name)) kids = kids.slice(1);
    if (kids.length !== 1) continue;
    const inner = byEl.get(kids[0]);
    if (inner && inner.kind === f.kind && inner.nodes.length === 1) drop.add(inner);
  }
  let candidates = found.filter((f) => !drop.has(f));
  if (opts.truncated) candidates = candidates.filter((f) => f.end < opts.textLength);
  return { candidates, unaddressable };
}
