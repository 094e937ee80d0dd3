// Search of the left panel: the open workspace's pages by title and text, and
// inside the shell the core's document index as well.

import { docsSearchHybrid, type DocSearchHit } from "../commands/search";
import { isShell } from "../core/shell";
import { docToText } from "../docs";
import { HOME_ID } from "../store/schema";
import type { WorkspaceState } from "../store/workspaceStore";

export interface PageHit {
  pageId: string;
  title: string;
  /** Up to 40 characters either side of the first match in the text, or "". */
  snippet: string;
}

/** Pages whose title or text holds every word of the query, in page order. */
export function searchPages(query: string, s: Pick<WorkspaceState, "items" | "packs">): PageHit[] {
  const words = query.toLowerCase().split(/\s+/).filter(Boolean);
  if (!words.length) return [];
  const hits: PageHit[] = [];
  for (const id of s.items) {
    const page = s.packs[id];
    if (!page || id === HOME_ID) continue;
    const title = page.title || "Untitled page";
    const text = (page.canvasType ?? "doc") === "doc" ? docToText(page.content) : "";
    const hay = `${title}\n${text}`.toLowerCase();
    if (!words.every((w) => hay.includes(w))) continue;
    const at = text.toLowerCase().indexOf(words[0]);
    const snippet = at < 0 ? "" : `${at > 40 ? "…" : ""}${text.slice(Math.max(0, at - 40), at + words[0].length + 40).replace(/\s+/g, " ")}${at + words[0].length + 40 < text.length ? "…" : ""}`;
    hits.push({ pageId: id, title, snippet });
  }
  return hits;
}

/** The core's hybrid document search; nothing outside the shell. */
export async function searchIndex(query: string): Promise<DocSearchHit[]> {
  if (!isShell() || !query.trim()) return [];
  return docsSearchHybrid(query.trim(), 20);
}
