// What agents read about regions: the outline within a byte budget, the
// search by topic words, and the resolution of a selector to one region.

import { attrOf, parseHtml, textOf, type HtmlElement, type HtmlNode } from "../scan";
import { detectRegions, tokens, type Candidate } from "./detect";
import type { RegionMap, RegionRecord } from "./match";
import { regionById } from "./normalize";

const BUDGET = 2048;
const enc = new TextEncoder();
const bytes = (s: string) => enc.encode(s).length;
const plural = (n: number, one: string) => `${n} ${n === 1 ? one : `${one}s`}`;

/** Cuts a text to at most n bytes of UTF-8 at a character boundary, with "…". */
export function cutBytes(s: string, n: number): string {
  if (bytes(s) <= n) return s;
  let out = "";
  for (const ch of s) {
    if (bytes(`${out}${ch}…`) > n) break;
    out += ch;
  }
  return `${out}…`;
}

function els(n: HtmlNode): HtmlElement[] {
  return n.kind === "element" ? n.children.filter((c): c is HtmlElement => c.kind === "element") : [];
}

function descendants(el: HtmlElement): HtmlElement[] {
  const out: HtmlElement[] = [];
  const walk = (e: HtmlElement) => {
    for (const c of els(e)) {
      out.push(c);
      walk(c);
    }
  };
  walk(el);
  return out;
}

function language(el: HtmlElement): string | undefined {
  for (const e of [el, ...els(el).filter((c) => c.name === "code")]) {
    const cls = (attrOf(e, "class") ?? "").split(/\s+/);
    for (const c of cls) {
      const m = /^(?:language|lang)-(.+)$/.exec(c);
      if (m) return m[1];
    }
    const d = attrOf(e, "data-lang") ?? attrOf(e, "data-language");
    if (d) return d;
  }
  return undefined;
}

const SUMMARY = 28;

function summary(c: Candidate): string {
  const el = c.el;
  const fit = (s: string) => cutBytes(s, SUMMARY);
  switch (c.kind) {
    case "table": {
      const rows = descendants(el).filter((e) => e.name === "tr");
      if (rows.length === 0) return "empty table";
      const cols = Math.max(...rows.map((r) => els(r).filter((x) => x.name === "td" || x.name === "th").length));
      return fit(`${plural(cols, "col")} × ${plural(rows.length, "row")}`);
    }
    case "list": {
      const n = el.name === "dl" ? descendants(el).filter((e) => e.name === "dt").length : els(el).filter((e) => e.name === "li").length;
      return fit(plural(n, "item"));
    }
    case "code": {
      const lines = textOf(el).replace(/\n$/, "").split("\n").length;
      const lang = language(el);
      const withLang = lang ? `${lang}, ${plural(lines, "line")}` : "";
      return withLang && bytes(withLang) <= SUMMARY ? withLang : fit(plural(lines, "line"));
    }
    case "diagram": {
      if (el.name === "svg") return fit(`svg, ${plural(descendants(el).length, "shape")}`);
      const text = textOf(el).trim();
      const lines = text ? text.split("\n").length : 0;
      const first = text.split(/\s+/)[0] ?? "";
      const mermaid = (attrOf(el, "class") ?? "").split(/\s+/).includes("mermaid");
      const full = mermaid && first ? `mermaid ${first}, ${plural(lines, "line")}` : "";
      if (full && bytes(full) <= SUMMARY) return full;
      const tail = `, ${plural(lines, "line")}`;
      return `${cutBytes(first || "diagram", SUMMARY - bytes(tail))}${tail}`;
    }
    case "chart":
      return fit(`${el.name} chart`);
    case "figure": {
      if (el.name === "img") return "image";
      const media = descendants(el).filter((e) => ["img", "picture", "video", "audio", "canvas", "svg", "iframe", "embed", "object"].includes(e.name));
      if (media.length === 0) return "figure";
      const word = (e: HtmlElement) => (e.name === "img" || e.name === "picture" ? "image" : e.name);
      const kinds = new Set(media.map(word));
      const w = kinds.size === 1 ? [...kinds][0] : "item";
      return fit(`figure, ${plural(media.length, w)}`);
    }
    default: {
      const h = [el, ...descendants(el)].find((e) => /^h[1-6]$/.test(e.name));
      const t = h ? textOf(h).trim().replace(/\s+/g, " ") : "";
      return fit(t || el.name);
    }
  }
}

export interface RegionView {
  record: RegionRecord;
  candidate: Candidate;
  topLevel: boolean;
}

/** Regions of a normalised document, each with its detected element. */
export function regionViews(html: string, map: RegionMap): RegionView[] {
  const det = detectRegions(parseHtml(html), { textLength: html.length });
  const views: RegionView[] = [];
  det.candidates.forEach((c) => {
    const id = attrOf(c.el, "data-artifact-region");
    const record = id === undefined ? undefined : regionById(map, id);
    if (record) views.push({ record, candidate: c, topLevel: true });
  });
  for (const v of views) v.topLevel = !views.some((o) => o !== v && o.candidate.start <= v.candidate.start && o.candidate.end >= v.candidate.end && (o.candidate.start < v.candidate.start || o.candidate.end > v.candidate.end));
  return views;
}

export function outline(html: string, map: RegionMap): string {
  const views = regionViews(html, map);
  if (views.length === 0) return "No addressable regions — no sections, tables, lists, figures or diagrams. Read it whole, or rewrite it.";
  const entry = (v: RegionView) => `#${v.record.id}  ${v.record.kind}  ${summary(v.candidate)}`;
  const all = [`${plural(views.length, "region")}. Anchor = #id.`, ...views.map(entry)].join("\n");
  if (bytes(all) <= BUDGET) return all;
  const top = views.filter((v) => v.topLevel);
  const header = (k: number) => `${plural(views.length, "region")}, ${k} listed — ${views.length - k} nested or over budget, not shown. Search this artifact to reach them. Anchor = #id.`;
  const lines = top.map(entry);
  const full = [header(top.length), ...lines].join("\n");
  if (bytes(full) <= BUDGET) return full;
  let k = lines.length;
  while (k > 0 && bytes([header(k), ...lines.slice(0, k)].join("\n")) > BUDGET) k--;
  return [header(k), ...lines.slice(0, k)].join("\n");
}

const STOP = new Set(
  "a an the this that these those and or but of in on at to for from with about into is are was were be it its as by my our their bit part section thing show showing where".split(" "),
);

const matches = (a: string, b: string) => a === b || (a.length >= 4 && b.startsWith(a)) || (b.length >= 4 && a.startsWith(b));

export function searchRegions(html: string, map: RegionMap, query: string): string {
  const views = regionViews(html, map);
  let q = tokens(query);
  const kept = q.filter((t) => !STOP.has(t));
  if (kept.length > 0) q = kept;
  if (q.length === 0 || views.length === 0) return `No region of this artifact matches. ${plural(views.length, "region")} searched.`;
  const hits: { v: RegionView; score: number; where: string[]; order: number }[] = [];
  views.forEach((v, order) => {
    const sig = v.record.signature;
    const idWords = v.record.id.split(/[^a-z0-9]+/).filter(Boolean);
    const shingleWords = new Set(sig.shingles.flatMap((s) => s.split(" ")));
    let sum = 0;
    const where = new Set<string>();
    for (const t of q) {
      if (idWords.some((w) => matches(t, w))) {
        sum += 1;
        where.add("id");
        if (sig.ident.some((w) => matches(t, w))) where.add("name");
      } else if (sig.ident.some((w) => matches(t, w))) {
        sum += 1;
        where.add("name");
      } else if ([...shingleWords].some((w) => matches(t, w))) {
        sum += 0.6;
        where.add("text");
      }
    }
    const score = sum / q.length;
    if (score >= 0.34) hits.push({ v, score, where: [...where], order });
  });
  if (hits.length === 0) return `No region of this artifact matches. ${plural(views.length, "region")} searched.`;
  hits.sort((a, b) => b.score - a.score || a.order - b.order);
  const shown = hits.slice(0, 12);
  const head = `${hits.length} of ${plural(views.length, "region")} match${hits.length > shown.length ? ` (best ${shown.length})` : ""}. Anchor = #id.`;
  return [head, ...shown.map((h) => `#${h.v.record.id}  ${h.v.record.kind}  ${Math.round(h.score * 100)}%  ${h.where.join(", ")}`)].join("\n");
}

export type Resolved = { ok: true; record: RegionRecord; source: string; start: number; end: number } | { ok: false; reason: string };

const ANCHOR = /^#([a-zA-Z0-9][a-zA-Z0-9_-]*)$/;

/** One region named by "#id" or by any CSS selector; refusals say what to do instead. */
export function resolveSelector(html: string, map: RegionMap, selector: string): Resolved {
  const sel = selector.trim();
  if (!sel) return { ok: false, reason: "an empty selector addresses nothing" };
  const views = regionViews(html, map);
  const pick = (v: RegionView): Resolved => ({ ok: true, record: v.record, source: html.slice(v.candidate.start, v.candidate.end), start: v.candidate.start, end: v.candidate.end });
  const anchor = ANCHOR.exec(sel);
  if (anchor) {
    const v = views.find((x) => x.record.id === anchor[1]);
    if (v) return pick(v);
  }
  let matched: Element[];
  const doc = new DOMParser().parseFromString(html, "text/html");
  try {
    matched = Array.from(doc.querySelectorAll(sel));
  } catch {
    return { ok: false, reason: `"${sel}" is not a valid CSS selector` };
  }
  const ids = new Set(views.map((v) => v.record.id));
  const hitIds = [...new Set(matched.map((e) => e.getAttribute("data-artifact-region")).filter((id): id is string => !!id && ids.has(id)))];
  if (hitIds.length === 1) return pick(views.find((v) => v.record.id === hitIds[0])!);
  if (hitIds.length > 1) {
    const listed = hitIds.slice(0, 8).map((i) => `#${i}`).join(", ");
    const more = hitIds.length > 8 ? `, and ${hitIds.length - 8} more` : "";
    return {
      ok: false,
      reason: `"${sel}" matches ${hitIds.length} regions: ${listed}${more}. Name one of them and try again — editing a region you did not mean is not recoverable, so this is refused rather than guessed.`,
    };
  }
  if (matched.length > 0) {
    const inside = [...new Set(matched.flatMap((e) => Array.from(e.querySelectorAll("[data-artifact-region]")).map((x) => x.getAttribute("data-artifact-region")!)))].filter((id) => ids.has(id));
    if (inside.length > 0)
      return { ok: false, reason: `"${sel}" matches ${matched.length} element(s), none of which is an addressable region. The addressable regions inside it are ${inside.map((i) => `#${i}`).join(", ")}.` };
  }
  return { ok: false, reason: `"${sel}" matches no region of this artifact. Anchors are "#id" — call the outline verb for the list, or the search verb to find one by content.` };
}
