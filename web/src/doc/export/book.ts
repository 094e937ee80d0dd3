// What every export format shares: which pages go out and in which order,
// the title lines a book prints, the file slug, and the deep copy of a page
// whose artifact embeds carry their Mermaid source for the writers.

import { normalizeChrome, normalizePageSetup, type DocChrome, type DocJson, type PageSetup } from "../format";
import type { Page } from "../../store/schema";

export const HOME_PAGE_ID = "p-home";

/** A loss entry: what an export or import could not carry. */
export interface LossEntry {
  featureId: string;
  action: "dropped" | "degraded";
  detail: string;
}

/** Adds an entry unless an equal one is already there. */
export function pushLoss(list: LossEntry[], e: LossEntry): void {
  if (!list.some((x) => x.featureId === e.featureId && x.action === e.action && x.detail === e.detail)) list.push(e);
}

const PLACEHOLDER_TITLES = new Set(["", "untitled document", "untitled", "untitled workspace"]);
export const isPlaceholderBookTitle = (title: string | undefined | null): boolean => PLACEHOLDER_TITLES.has((title ?? "").trim().toLowerCase());

export const pageNeedsOwnTitle = (pageTitle: string, bookTitle: string): boolean => pageTitle.trim() !== bookTitle.trim();

export function toFileSlug(text: string): string {
  return text.toLowerCase().replace(/[^a-z0-9]+/g, "-").replace(/^-+|-+$/g, "") || "untitled";
}

export type PageMap = Record<string, Page | undefined>;

const isDocPage = (p: Page | undefined): p is Page => !!p && (p.canvasType ?? "doc") === "doc";

export interface BookPart {
  page: Page;
  /** The title line this page prints ("" when none). */
  label: string;
}

export interface Book {
  title: string;
  /** Whether the book title is printed (not a placeholder). */
  showTitle: boolean;
  single: boolean;
  parts: BookPart[];
}

/**
 * The pages an export prints: the one page asked for, or every document page
 * in workspace order except Home, each with the title line it prints.
 */
export function bookOf(ids: string[], pages: PageMap, bookTitle: string, pageId?: string): Book {
  const showTitle = !isPlaceholderBookTitle(bookTitle);
  if (pageId) {
    const page = pages[pageId];
    const parts = page ? [{ page, label: pageNeedsOwnTitle(page.title, bookTitle) ? page.title : "" }] : [];
    return { title: bookTitle, showTitle, single: true, parts };
  }
  const parts = ids
    .filter((id) => id !== HOME_PAGE_ID)
    .map((id) => pages[id])
    .filter(isDocPage)
    .map((page) => ({ page, label: page.title }));
  return { title: bookTitle, showTitle, single: false, parts };
}

function artifactHtml(p: Page | undefined): string | null {
  if (!p || p.canvasType !== "artifact") return null;
  const c = p.content as unknown;
  if (typeof c === "string") return c;
  if (c && typeof c === "object" && typeof (c as { html?: unknown }).html === "string") return (c as { html: string }).html;
  return null;
}

/** The Mermaid source inside an artifact's HTML: the text of its first element of class "mermaid". */
export function mermaidSourceOf(html: string): string | null {
  const m = /<([a-z][a-z0-9]*)\b[^>]*\bclass\s*=\s*["'][^"']*\bmermaid\b[^"']*["'][^>]*>([\s\S]*?)<\/\1>/i.exec(html);
  if (!m) return null;
  const src = m[2].replace(/<[^>]+>/g, "").replace(/&lt;/g, "<").replace(/&gt;/g, ">").replace(/&quot;/g, '"').replace(/&#39;/g, "'").replace(/&amp;/g, "&").trim();
  return src || null;
}

/** The page's content deep-copied, its artifact embeds marked with their Mermaid source and title. */
export function exportDocOf(page: Page, pages: PageMap): DocJson {
  const copy = JSON.parse(JSON.stringify(page.content ?? { type: "doc", content: [] })) as DocJson;
  const walk = (n: DocJson) => {
    if (!n || typeof n !== "object") return;
    if (n.type === "artifactEmbed") {
      const ref = String(n.attrs?.packRef ?? "");
      const art = ref ? pages[ref] : undefined;
      const html = artifactHtml(art);
      const attrs: Record<string, unknown> = { ...(n.attrs ?? {}) };
      if (art && art.canvasType === "artifact") attrs.__exportTitle = art.title;
      const src = html ? mermaidSourceOf(html) : null;
      if (src) attrs.__exportMermaid = src;
      n.attrs = attrs;
    }
    (n.content ?? []).forEach(walk);
  };
  walk(copy);
  if (copy.type !== "doc" || !Array.isArray(copy.content)) return { type: "doc", content: [] };
  return copy;
}

/** The embed's printed title: its artifact's title, else its reference, else "missing". */
export function embedTitle(n: DocJson): string {
  const t = n.attrs?.__exportTitle;
  if (typeof t === "string" && t.trim()) return t;
  const ref = n.attrs?.packRef;
  return typeof ref === "string" && ref ? ref : "missing";
}

/** The chosen page's header and footer, or the first document page that has one. */
export function chromeForExport(ids: string[], pages: PageMap, pageId?: string): { chrome: DocChrome | null; title: string } {
  if (pageId) {
    const p = pages[pageId];
    return { chrome: normalizeChrome(p?.docChrome), title: p?.title ?? "" };
  }
  for (const id of ids) {
    const p = pages[id];
    if (id === HOME_PAGE_ID || !isDocPage(p)) continue;
    const c = normalizeChrome(p.docChrome);
    if (c) return { chrome: c, title: p.title };
  }
  return { chrome: null, title: "" };
}

/** The chosen page's page setup, or the first document page's non-empty one. */
export function pageSetupForExport(ids: string[], pages: PageMap, pageId?: string): PageSetup | null {
  if (pageId) return normalizePageSetup(pages[pageId]?.pageSetup);
  for (const id of ids) {
    const p = pages[id];
    if (id === HOME_PAGE_ID || !isDocPage(p)) continue;
    const s = normalizePageSetup(p.pageSetup);
    if (s) return s;
  }
  return null;
}

/** Titles of the workspace's pages that set their own chrome or page setup (for the "which one was used" loss). */
export function pagesWith(ids: string[], pages: PageMap, which: "chrome" | "pageSetup"): string[] {
  return ids
    .filter((id) => id !== HOME_PAGE_ID && isDocPage(pages[id]))
    .filter((id) => (which === "chrome" ? normalizeChrome(pages[id]!.docChrome) : normalizePageSetup(pages[id]!.pageSetup)))
    .map((id) => pages[id]!.title);
}

/** Heading slugs unique within one export: "a", "a-1", "a-2" … */
export function makeHeadingSlugger(): (text: string) => string {
  const seen = new Map<string, number>();
  return (text: string) => {
    const base = text.toLowerCase().replace(/[^a-z0-9]+/g, "-").replace(/^-+|-+$/g, "") || "section";
    const n = seen.get(base) ?? 0;
    seen.set(base, n + 1);
    return n === 0 ? base : `${base}-${n}`;
  };
}

export const inlineText = (n: DocJson): string => (n.type === "hardBreak" ? "\n" : (n.text ?? "") + (n.content ?? []).map(inlineText).join(""));
