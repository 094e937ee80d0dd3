// Which page a document operation addresses, and where inside it: by id, title
// or ordinal; by section heading.

import type { Page } from "../../store/schema";
import { HOME_ID } from "../../store/schema";
import { isDocument, type DocJson } from "../format";

export interface Workspace {
  pages: Pick<Page, "id" | "title" | "canvasType">[];
  currentPageId: string | null;
}

export type Addressed = "explicit" | "deictic";

export function resolveTargetPage(args: { doc?: unknown }, ws: Workspace, run?: { boundPageId?: string }): { pageId: string; addressed: Addressed } | { error: string } {
  const raw = typeof args.doc === "string" ? args.doc.trim() : "";
  const has = (id: string | null | undefined): id is string => !!id && ws.pages.some((p) => p.id === id);
  const current = () => (has(run?.boundPageId) ? run!.boundPageId! : has(ws.currentPageId) ? ws.currentPageId : null);
  const lower = raw.toLowerCase();
  if (raw === "" || lower === "current" || lower === "active") {
    const id = current();
    return id ? { pageId: id, addressed: "deictic" } : { error: "(no active page)" };
  }
  if (lower === "first" || lower === "last") {
    const list = ws.pages.filter((p) => p.id !== HOME_ID);
    const pick = lower === "first" ? list[0] : list[list.length - 1];
    if (pick) return { pageId: pick.id, addressed: "explicit" };
    const id = current();
    return id ? { pageId: id, addressed: "deictic" } : { error: "(no active page)" };
  }
  if (has(raw)) return { pageId: raw, addressed: "explicit" };
  if (!ws.pages.length) return { error: "(no active page)" };
  const matches = ws.pages.filter((p) => p.title.trim().toLowerCase() === lower);
  if (matches.length === 1) return { pageId: matches[0].id, addressed: "explicit" };
  if (!matches.length) return { error: `(no page matches doc="${raw}" — use a page id, exact title, 'first', 'last', or 'current')` };
  const ids = matches.slice(0, 3).map((p) => `"${p.id}"`).join(", ");
  return { error: `(ambiguous doc="${raw}" — ${matches.length} documents share that title: ${ids}. Pass one of those ids as \`doc\`.)` };
}

export interface LoadedDoc { doc: DocJson[]; isCurrent: boolean; generation: number; content: DocJson; title: string }

export interface PageSource {
  page(id: string): Page | undefined;
  /** Whether the stored record of the page could not be read. */
  unreadable(id: string): boolean;
  currentPageId(): string | null;
  generationOf(id: string): number;
}

export function loadDocPage(pageId: string, src: PageSource): LoadedDoc | { error: string } {
  const page = src.page(pageId);
  if (!page) return { error: `(no page with id "${pageId}")` };
  if (src.unreadable(pageId)) {
    return { error: `(page "${pageId}" could not be read from the store — its stored record is not a readable document, so nothing can be read from or written to it; tell the user)` };
  }
  const kind = page.canvasType ?? "doc";
  if (kind !== "doc") return { error: `(target document is canvasType="${kind}", not a doc — switch to a doc or target one by title)` };
  const content: DocJson = isDocument(page.content) ? (page.content as DocJson) : { type: "doc", content: [{ type: "paragraph" }] };
  return { doc: structuredClone(content.content ?? []), isCurrent: src.currentPageId() === pageId, generation: src.generationOf(pageId), content, title: page.title };
}

// ---- sections

const wanted = (heading: string) => heading.trim().replace(/^#+\s*/, "").toLowerCase();
const headingText = (b: DocJson) => (b.content ?? []).filter((c) => c.type === "text").map((c) => c.text ?? "").join("").trim().toLowerCase();

function sectionOf(blocks: DocJson[], at: number): number {
  const level = Number(blocks[at].attrs?.level);
  for (let k = at + 1; k < blocks.length; k++) {
    if (blocks[k].type !== "heading") continue;
    if (!Number.isFinite(level) || Number(blocks[k].attrs?.level ?? 1) <= level) return k;
  }
  return blocks.length;
}

function matches(blocks: DocJson[], heading: string): number[] {
  const w = wanted(heading);
  return blocks.flatMap((b, i) => (b.type === "heading" && headingText(b) === w ? [i] : []));
}

export function resolveInsertIndex(blocks: DocJson[], section: string | undefined, edge: string | undefined): { index: number } | { error: string } {
  const atStart = (edge ?? "").toLowerCase() === "start";
  if (!section || !section.trim()) return { index: atStart ? 0 : blocks.length };
  const m = matches(blocks, section);
  if (!m.length || !wanted(section)) {
    return { error: `(no section heading exactly matches "${section}" — call agent_tools_doc_read_full_document_both and copy the heading verbatim, or omit "section" to append to the page end)` };
  }
  return { index: atStart ? m[0] + 1 : sectionOf(blocks, m[0]) };
}

export function resolveSectionBodyRange(blocks: DocJson[], heading: string, occurrence = 1): { start: number; end: number } | { error: string } {
  if (!wanted(heading)) return { error: "(a non-empty section heading is required to match)" };
  const m = matches(blocks, heading);
  const n = Math.max(1, Math.floor(Number.isFinite(occurrence) ? occurrence : 1));
  if (!m.length) return { error: `(no section heading exactly matches "${heading}" — call read_full_document and copy the heading verbatim)` };
  if (m.length < n) return { error: `(section "${heading}" appears ${m.length}× but not ${n}× — pass a smaller occurrence; use get_document_outline to see the count)` };
  const at = m[n - 1];
  return { start: at + 1, end: sectionOf(blocks, at) };
}

