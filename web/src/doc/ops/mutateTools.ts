// The structural inserts built on the pipeline (Markdown, tables, artifact
// embeds), document deletion, and the mirror of a store-side write into the
// editor that shows the page.

import { dispatchDomAction, type Outcome } from "../../core/actionBus";
import { HOME_ID } from "../../store/schema";
import { deletePack, generationOf, isPlaceholder, useWorkspaceStore } from "../../store/workspaceStore";
import type { DocJson } from "../format";
import { markdownBlocks } from "../markdown/projection";
import { writeDocPage, type WriteOptions, type WriteResult } from "./pipeline";
import type { RunContext } from "../../agent/runContext";
import { loadDocPage, resolveInsertIndex, type PageSource } from "./target";

export const storePages: PageSource = {
  page: (id) => useWorkspaceStore.getState().packs[id],
  unreadable: (id) => isPlaceholder(id),
  currentPageId: () => useWorkspaceStore.getState().currentPackId,
  generationOf,
};

const onScreen = (id: string) => useWorkspaceStore.getState().currentPackId === id;

/** Mirrors an insert into the open editor: the new blocks at their index, the whole stored content as fallback. */
export function reflectInsertInEditor(stored: DocJson, at: number, count: number): Outcome {
  const blocks = stored.content ?? [];
  return dispatchDomAction("halm:doc-op", { op: "insert", at, nodes: blocks.slice(at, at + count), expectedCount: blocks.length, content: stored });
}

/** Mirrors any other write: the editor takes the whole stored content. */
export function reflectInEditor(stored: DocJson): Outcome {
  return dispatchDomAction("halm:doc-op", { op: "replace", content: stored });
}

export type InsertResult = { landed: true; pageId: string; at: number; blocks: number; note: string } | { landed: false; refusal: string };

function insertBlocks(pageId: string, nodes: DocJson[], section: string | undefined, edge: string | undefined, run: RunContext | undefined, opts: WriteOptions, src: PageSource): InsertResult {
  const loaded = loadDocPage(pageId, src);
  if ("error" in loaded) return { landed: false, refusal: loaded.error };
  const at = resolveInsertIndex(loaded.doc, section, edge);
  if ("error" in at) return { landed: false, refusal: at.error };
  const list = loaded.doc.slice();
  list.splice(at.index, 0, ...nodes);
  const content: DocJson = { ...loaded.content, content: list };
  const r: WriteResult = writeDocPage(
    { id: pageId, title: loaded.title, content: loaded.content },
    content,
    { ...opts, whole: false, parent: opts.parent ?? loaded.generation, reflect: (stored) => reflectInsertInEditor(stored, at.index, nodes.length) },
    run,
    { isOnScreen: onScreen },
  );
  if (!r.landed) return r;
  return { landed: true, pageId, at: at.index, blocks: nodes.length, note: r.note };
}

export function insertMarkdownIntoPage(pageId: string, markdown: string, where: { section?: string; edge?: string }, run: RunContext | undefined, opts: WriteOptions, src: PageSource = storePages): InsertResult {
  const nodes = markdownBlocks(markdown);
  if (!markdown.trim() || !nodes.length) return { landed: false, refusal: "(empty markdown — nothing appended)" };
  return insertBlocks(pageId, nodes, where.section, where.edge, run, opts, src);
}

const cellOf = (type: string, text: string): DocJson => ({ type, content: [text ? { type: "paragraph", content: [{ type: "text", text }] } : { type: "paragraph" }] });

export function buildTable(headers: string[], rows: string[][]): DocJson {
  return {
    type: "table",
    content: [
      { type: "tableRow", content: headers.map((h) => cellOf("tableHeader", String(h ?? ""))) },
      ...rows.map((r) => ({ type: "tableRow", content: headers.map((_, i) => cellOf("tableCell", String(r?.[i] ?? ""))) })),
    ],
  };
}

export function insertTable(pageId: string, args: { headers?: unknown; rows?: unknown; caption?: unknown; section?: string; edge?: string }, run: RunContext | undefined, opts: WriteOptions, src: PageSource = storePages): InsertResult {
  const headers = Array.isArray(args.headers) ? args.headers.map((h) => String(h ?? "")) : [];
  if (!headers.length) return { landed: false, refusal: "(agent_tools_mutate_insert_table_both needs non-empty headers array)" };
  const rows = Array.isArray(args.rows) ? args.rows.map((r) => (Array.isArray(r) ? r.map((c) => String(c ?? "")) : [])) : [];
  const nodes: DocJson[] = [];
  if (typeof args.caption === "string" && args.caption.trim()) nodes.push({ type: "heading", attrs: { level: 2 }, content: [{ type: "text", text: args.caption.trim() }] });
  nodes.push(buildTable(headers, rows));
  const edge = (args.edge ?? "").toLowerCase() === "start" ? "start" : "end";
  const r = insertBlocks(pageId, nodes, args.section, edge, run, opts, src);
  if (!r.landed) return r;
  const where = args.section ? ` in section "${args.section}" (${edge})` : "";
  return { ...r, note: `inserted table (${headers.length} cols × ${rows.length} rows) to doc ${pageId}${where}` };
}

export function embedArtifact(pageId: string, args: { artifact_ref?: unknown; width_pct?: unknown }, run: RunContext | undefined, opts: WriteOptions, src: PageSource = storePages): InsertResult {
  const ref = String(args.artifact_ref ?? "");
  const art = src.page(ref);
  if (!art || art.canvasType !== "artifact") return { landed: false, refusal: `(no artifact with id "${ref}" — agent_tools_artifact_create_both first, then embed the id its receipt names)` };
  if (ref === pageId) return { landed: false, refusal: "(an artifact cannot embed itself)" };
  const w = Number(args.width_pct);
  const widthPct = typeof args.width_pct === "number" && Number.isFinite(w) && w > 0 ? Math.max(10, Math.min(100, Math.round(w))) : null;
  const node: DocJson = { type: "artifactEmbed", attrs: { packRef: ref, widthPct, align: null, zoomPct: null, linked: false } };
  const r = insertBlocks(pageId, [node], undefined, "end", run, opts, src);
  if (!r.landed) return r;
  return { ...r, note: `embedded artifact "${art.title}" (${ref}) in doc ${pageId}` };
}

export function deleteDocument(pageId: string, runId?: string): { landed: true; note: string } | { landed: false; refusal: string } {
  const s = useWorkspaceStore.getState();
  const page = s.packs[pageId];
  if (!page) return { landed: false, refusal: `(no page with id "${pageId}")` };
  if (pageId === HOME_ID) return { landed: false, refusal: "(refusing to delete the Home document — it is the always-available landing)" };
  if (s.items.length <= 1) return { landed: false, refusal: "(refusing to delete the only document in this workspace)" };
  const editable = s.items.filter((id) => id !== HOME_ID);
  if (editable.length <= 1) return { landed: false, refusal: "(refusing to delete the project's only editable document — create another first)" };
  deletePack(pageId, runId);
  if (useWorkspaceStore.getState().packs[pageId]) return { landed: false, refusal: `(could not delete document "${page.title}" — it may be protected)` };
  return { landed: true, note: `deleted document "${page.title}" (${pageId})` };
}

