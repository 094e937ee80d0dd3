// The open document as the canvas context reads it (overview, selection,
// search, reads at an anchor), and the document tools that act on the canvas
// on screen: outline, section, an AI picture, and the embed controls.

import { registerCanvasAdapter, type CanvasAdapter, type SearchMatch, type ToolEntry } from "../../canvas/tools";
import type { CanvasHandle } from "../../canvas/registry";
import type { Outcome } from "../../core/actionBus";
import { parseImageAspect } from "../../ai/images";
import { documentWordCount, isDocument, isEmptyDoc, textOf, type DocJson } from "../format";
import { resolveInsertIndex, resolveTargetPage, writeDocPage } from "../ops";
import { arg, entry, isGeneratedPicture, json, kindOf, pageById, str } from "./common";
import { docToolEnv, type DocToolRuntime } from "./env";

const blocksOf = (content: unknown): DocJson[] => (isDocument(content) ? ((content as DocJson).content ?? []) : []);
const headingText = (b: DocJson) => textOf(b).trim();

/** The open document's section: from the first top-level heading equal to the wanted one up to the next top-level heading of any level. */
export function openSectionText(content: unknown, heading: string): string {
  const blocks = blocksOf(content);
  const want = heading.trim().toLowerCase();
  const at = blocks.findIndex((b) => b.type === "heading" && headingText(b).toLowerCase() === want);
  if (at < 0 || !want) return "";
  let end = at + 1;
  while (end < blocks.length && blocks[end].type !== "heading") end++;
  return blocks
    .slice(at + 1, end)
    .map((b) => textOf(b))
    .join("\n")
    .trim();
}

/** The document's plain text, one line per top-level block. */
export function docLines(content: unknown): string[] {
  return blocksOf(content).flatMap((b) => textOf(b).split("\n"));
}

const topHeadings = (content: unknown) => blocksOf(content).filter((b) => b.type === "heading" && headingText(b)).map(headingText);

export function docOverview(content: unknown): { kind: "doc"; summary: string; detail: { words: number; sectionCount: number; headings: string[] } } {
  const words = documentWordCount(content);
  const headings = topHeadings(content);
  const empty = isEmptyDoc(content) || (words === 0 && blocksOf(content).every((b) => b.type === "paragraph"));
  const m = headings.length;
  return {
    kind: "doc",
    summary: empty ? "empty document" : `${words} words, ${m} ${m === 1 ? "section" : "sections"}`,
    detail: { words, sectionCount: m, headings: headings.slice(0, 12) },
  };
}

/** The "doc" adapter of the canvas context, over the open editor's handle. */
export function docCanvasAdapter(handle: CanvasHandle): CanvasAdapter {
  const content = () => handle.getJson();
  const lines = () => docLines(content());
  return {
    getOverview: () => docOverview(content()),
    getSelection: () => {
      if (!handle.hasSelection()) return null;
      const sel = handle.getSelection() as { text?: unknown } | null;
      return { kind: "doc-range", text: Array.from(String(sel?.text ?? "")).slice(0, 500).join("") };
    },
    search: (query) => {
      const q = query.toLowerCase();
      const out: Array<SearchMatch & { location: string }> = [];
      lines().forEach((line, i) => {
        if (out.length >= 20 || !line.toLowerCase().includes(q)) return;
        const cut = line.length > 200 ? `${line.slice(0, 200)}…` : line;
        out.push({ anchor: `line:${i + 1}`, snippet: cut, location: `line ${i + 1}` });
      });
      return out;
    },
    readAt: (anchor) => {
      const section = /^section:(.*)$/s.exec(anchor);
      if (section) return openSectionText(content(), section[1]);
      const line = /^line:(\d+)$/.exec(anchor.trim());
      if (line) return lines()[Number(line[1]) - 1] ?? "";
      return "";
    },
    readAll: () => lines().join("\n"),
  };
}

/** Puts the document adapter in the canvas context. */
export function registerDocCanvasAdapter(): void {
  registerCanvasAdapter("doc", (handle) => docCanvasAdapter(handle));
}

// ---- page events and their outcomes

export const NOTHING_HANDLES = (event: string) => `nothing on screen handles ${event} — the target canvas is not open; navigate there first`;

/**
 * A page event's outcome as the tool's JSON answer. `persisted` says the
 * content was saved before the event, so a canvas that did not show it is a
 * note, not a failure.
 */
export function answerOutcome(success: Record<string, unknown>, o: Outcome, event: string, persisted = false): Record<string, unknown> {
  switch (o.kind) {
    case "acted": {
      const receipt = o.receipt && typeof o.receipt === "object" ? (o.receipt as Record<string, unknown>) : {};
      return { ...success, ...receipt };
    }
    case "tell":
      return { ...success, note: o.msg };
    case "ask":
      return { error: `needs user input first: ${o.msg}` };
    case "noop":
      return persisted ? { ...success, note: `saved, but not reflected on screen (${o.reason}); it shows when the page next opens` } : { error: o.reason };
    case "error":
      return { error: o.msg };
    default:
      return persisted ? { ...success, note: "saved; the page is not open on screen so nothing visually changed" } : { error: NOTHING_HANDLES(event) };
  }
}

/** Mirrors stored content into the open editor (the editor takes the whole content). */
export const mirrorIntoEditor = (content: DocJson): Outcome => docToolEnv().dispatch("halm:doc-op", { op: "replace", content });

// ---- the tools

const NO_CANVAS = { error: "no active canvas" };

function activeDoc(): { pageId: string; content: unknown } | null {
  const a = docToolEnv().active();
  if (!a) return null;
  const stored = pageById(a.pageId)?.content;
  return { pageId: a.pageId, content: a.kind === "doc" ? (a.handle.getJson() ?? stored) : stored };
}

export function canvasDocOutline(): Record<string, unknown> {
  const a = activeDoc();
  if (!a) return NO_CANVAS;
  return { headings: docOverview(a.content).detail.headings };
}

export function canvasDocSection(input: Record<string, unknown>): Record<string, unknown> {
  const a = activeDoc();
  if (!a) return NO_CANVAS;
  const heading = arg(input, "heading");
  if (!heading) return { error: "missing heading" };
  return { heading, content: openSectionText(a.content, heading) };
}

export const EMBED_OPS = ["bigger", "smaller", "fit", "width", "align", "zoom", "zoom_in", "zoom_out"];

export function embedControl(input: Record<string, unknown>): Record<string, unknown> {
  const op = arg(input, "op");
  if (!EMBED_OPS.includes(op)) return { error: "op must be one of bigger | smaller | fit | width | align | zoom | zoom_in | zoom_out" };
  const widthPct = input.widthPct === undefined ? undefined : Number(input.widthPct);
  const zoomPct = input.zoomPct === undefined ? undefined : Number(input.zoomPct);
  const align = arg(input, "align");
  if (op === "width" && !(typeof input.widthPct === "number" && Number.isFinite(widthPct))) return { error: 'op "width" needs widthPct (15-100)' };
  if (op === "align" && !["left", "center", "right"].includes(align)) return { error: 'op "align" needs align: left | center | right' };
  if (op === "zoom" && !(typeof input.zoomPct === "number" && Number.isFinite(zoomPct))) return { error: 'op "zoom" needs zoomPct (100-400; 100 = fit)' };
  const detail: Record<string, unknown> = { op };
  const ref = arg(input, "ref");
  if (ref) detail.ref = ref;
  if (widthPct !== undefined) detail.widthPct = widthPct;
  if (zoomPct !== undefined) detail.zoomPct = zoomPct;
  if (align) detail.align = align;
  const o = docToolEnv().dispatch("halm:doc-embed-control", detail);
  return answerOutcome({ ok: true, did: `${op} the embedded diagram` }, o, "halm:doc-embed-control");
}

const errorText = (e: unknown) => (e instanceof Error ? e.message : String(e));

export async function generateImage(input: Record<string, unknown>, runtime: DocToolRuntime): Promise<Record<string, unknown>> {
  const subjectRaw = arg(input, "subject");
  if (!subjectRaw) return { error: "subject is required" };
  const env = docToolEnv();
  const ws = env.workspace();
  const t = resolveTargetPage({ doc: input.doc }, { pages: ws.pages, currentPageId: ws.currentPageId }, { boundPageId: runtime?.doc?.binding?.()?.pageId });
  if ("error" in t) return { error: t.error };
  const page = pageById(t.pageId)!;
  if (kindOf(page) !== "doc") return { error: `target page is "${kindOf(page)}", not a doc` };
  const blocks = blocksOf(page.content);
  const at = resolveInsertIndex(blocks, arg(input, "section") || undefined, arg(input, "edge") || undefined);
  if ("error" in at) return { error: at.error };
  const adapter = env.imageAdapter();
  if (!adapter) return { error: "no image model configured (Settings → AI Models → Image)" };
  const { aspect, prompt: subject } = parseImageAspect(subjectRaw);
  let src: string;
  try {
    src = await adapter.generate(subject, aspect ? { aspectRatio: aspect } : {});
  } catch (e) {
    return { error: `image gen failed: ${errorText(e)}` };
  }
  if (!src || !String(src).trim()) return { error: "image gen returned empty" };
  if (!isGeneratedPicture(src)) return { error: "image gen returned something other than a PNG, JPEG, WebP or GIF data URL — nothing was placed" };
  runtime?.doc?.noteRead(t.pageId, env.generationOf(t.pageId));
  let ctx;
  if (runtime?.doc) {
    const c = await runtime.doc.forWrite(t.pageId, input);
    if ("refused" in c) return { error: c.refused };
    ctx = c;
  }
  const list = blocks.slice();
  list.splice(at.index, 0, { type: "image", attrs: { src: src.trim(), alt: subject } });
  const content = isDocument(page.content) ? (page.content as DocJson) : { type: "doc", content: [] };
  const r = writeDocPage({ id: t.pageId, title: page.title, content }, { ...content, content: list }, { tool: "agent_tools_canvas_context_doc_generate_image_headed", op: "insert-image", whole: false }, ctx);
  if (!r.landed) return { error: r.refusal };
  const success = { ok: true, inserted: "image", doc: t.pageId, subject };
  if (ws.currentPageId !== t.pageId) return success;
  return answerOutcome(success, mirrorIntoEditor(r.content), "halm:doc-op", true);
}

export function docCanvasTools(): ToolEntry[] {
  return [
    entry("agent_tools_canvas_context_doc_get_outline_both", "The top-level headings of the document on screen.", {}, [], async () => json(canvasDocOutline())),
    entry("agent_tools_canvas_context_doc_get_section_both", "The plain text of one section of the document on screen (up to the next heading).", { heading: str() }, ["heading"], async (i) => json(canvasDocSection(i))),
    entry(
      "agent_tools_canvas_context_doc_generate_image_headed",
      "Generates a picture with the image model and inserts it into a document (at the end, or at the start or end of a section).",
      { subject: str(), doc: str(), section: str(), edge: { type: "string", enum: ["start", "end"] } },
      ["subject"],
      async (i, rt) => json(await generateImage(i, rt)),
    ),
    entry(
      "agent_tools_canvas_context_doc_embed_control_both",
      "Adjusts an embedded diagram of the document on screen: bigger, smaller, fit, width, align, zoom, zoom_in, zoom_out.",
      { op: { type: "string", enum: EMBED_OPS }, ref: str(), widthPct: { type: "number" }, align: { type: "string", enum: ["left", "center", "right"] }, zoomPct: { type: "number" } },
      ["op"],
      async (i) => json(embedControl(i)),
    ),
  ];
}
