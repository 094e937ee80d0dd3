// Mail HTML read as plain text: the text version of an HTML body, and the
// list's one-line snippet, which the server takes from a raw peek at the body
// (an HTML-only message peeks as markup, often cut in the middle of a tag).

import type { ThreadSummary } from "../commands/email";

const ENTITIES: Record<string, string> = { amp: "&", lt: "<", gt: ">", quot: '"', apos: "'", nbsp: " ", mdash: "—", ndash: "–", hellip: "…", copy: "©", reg: "®" };

export function decodeEntities(s: string): string {
  return s.replace(/&(#x[0-9a-f]+|#\d+|[a-z]+);/gi, (whole, e: string) => {
    if (e[0] === "#") {
      const cp = e[1] === "x" || e[1] === "X" ? parseInt(e.slice(2), 16) : parseInt(e.slice(1), 10);
      return Number.isFinite(cp) && cp > 0 && cp <= 0x10ffff ? String.fromCodePoint(cp) : whole;
    }
    return ENTITIES[e.toLowerCase()] ?? whole;
  });
}

/** The text part of an HTML body. */
export function htmlToText(html: string): string {
  let s = html
    .replace(/<(script|style)\b[\s\S]*?<\/\1\s*>/gi, "")
    .replace(/<!--[\s\S]*?-->/g, "")
    .replace(/<br\s*\/?>/gi, "\n")
    .replace(/<li\b[^>]*>/gi, "\n• ")
    .replace(/<\/(?:p|div|h[1-6]|tr|table|ul|ol|blockquote|pre|section|article|header|footer)\s*>/gi, "\n")
    .replace(/<[^>]+>/g, "");
  s = decodeEntities(s);
  s = s
    .split("\n")
    .map((l) => l.replace(/[ \t]+$/, ""))
    .join("\n")
    .replace(/\n{3,}/g, "\n\n");
  return s.trim();
}

/**
 * An element tag, a closing tag, a comment or a doctype. "Name <a@b.com>" and
 * "a < b" are not tags, so a plain-text snippet that shows them stays as sent.
 */
const TAG = /<(?:\/?[a-z][a-z0-9]*(?:[\s/][^>]*)?>|!--|!doctype\b)/i;

/** Elements whose content is never shown as text. */
const HIDDEN = "script|style|head|title|template|noscript";

/**
 * The snippet as a user reads it. A peek that holds markup loses its tags,
 * comments and the content of script, style and head (also when the peek ends
 * inside them), has its entities decoded and its white space collapsed; a
 * plain-text peek is kept as it came.
 */
export function snippetText(snippet: string): string {
  if (!TAG.test(snippet)) return snippet;
  const s = snippet
    .replace(new RegExp(`<(${HIDDEN})\\b[\\s\\S]*?(?:<\\/\\1\\s*>|$)`, "gi"), " ")
    .replace(/<!--[\s\S]*?(?:-->|$)/g, " ")
    .replace(/<[!/?]?[a-z][^>]*(?:>|$)/gi, " ");
  return decodeEntities(s).replace(/\s+/g, " ").trim();
}

/** The threads with snippets as a user reads them (rows without one stay as they are). */
export function withPlainSnippets<T extends Pick<ThreadSummary, "snippet">>(threads: T[]): T[] {
  return threads.map((t) => (typeof t.snippet === "string" && TAG.test(t.snippet) ? { ...t, snippet: snippetText(t.snippet) } : t));
}
