// Reader mode: the page's HTML, fetched, becomes an article by Readability on
// a parsed document (no script of the page runs), within the thresholds that
// tell an article from an empty or script-built page.

import { Readability } from "@mozilla/readability";

export interface ReaderArticle {
  title: string;
  byline?: string;
  siteName?: string;
  contentHtml: string;
  textContent: string;
  length: number;
  readMinutes: number;
  url: string;
}

/** A body shorter than this is no page to read. */
export const MIN_BODY = 100;
/** An article with less text than this is no article. */
export const MIN_TEXT = 100;

export const fetchFailed = (url: string, message: string) => `Couldn't fetch ${url}: ${message}`;
export const tinyBody = (n: number) => `Page returned empty / tiny body (${n} bytes). May be JS-rendered or auth-walled.`;
export const NO_ARTICLE = "Reader mode found no article content on this page. Try AI clean \u2191 or open the page directly.";

export const readMinutes = (length: number) => Math.max(1, Math.round(length / 1000));

/** The article of `html` fetched from `url`, or the reason there is none. */
export function extractArticle(html: string, url: string): { ok: true; article: ReaderArticle } | { ok: false; error: string } {
  if (html.length < MIN_BODY) return { ok: false, error: tinyBody(new TextEncoder().encode(html).length) };
  const doc = new DOMParser().parseFromString(html, "text/html");
  // Relative links and images of the article resolve against the page.
  const base = doc.createElement("base");
  base.setAttribute("href", url);
  doc.head.prepend(base);
  const parsed = new Readability(doc).parse();
  const text = (parsed?.textContent ?? "").trim();
  if (!parsed || text.length < MIN_TEXT) return { ok: false, error: NO_ARTICLE };
  const length = parsed.length ?? text.length;
  return {
    ok: true,
    article: {
      title: parsed.title?.trim() || "Untitled",
      ...(parsed.byline ? { byline: parsed.byline } : {}),
      ...(parsed.siteName ? { siteName: parsed.siteName } : {}),
      contentHtml: parsed.content ?? "",
      textContent: text,
      length,
      readMinutes: readMinutes(length),
      url,
    },
  };
}
