// The tools an agent writes documents with: anchored edits on the Markdown
// projection, the writer of the document a run is bound to, appending by
// title, creating a document, and the structural operations. Every write goes
// through the document pipeline; read-backs read the page after the commit's
// verdict, so a write the store did not keep never reads back as landed.

import type { ToolEntry } from "../../canvas/tools";
import { parseImageAspect } from "../../ai/images";
import { addPack, deletePack, renamePack, useWorkspaceStore } from "../../store/workspaceStore";
import { HOME_ID, newPageTitle } from "../../store/schema";
import { isBlankUntitledDoc, isDocument, textOf, type DocJson } from "../format";
import { documentImages, isPlaceholderMd, markdownBlocks, markdownToTiptap, parseDoc, restoreImageRefs, serializeDoc } from "../markdown";
import { registerStagedDelete } from "../../agent/tools";
import { announceLanding } from "../../agent/landing";
import { activeWorkspaceId } from "../../store/workspaceIndex";
import {
  contentFingerprint, deleteDocument, embedArtifact, insertMarkdownIntoPage, insertTable, loadDocPage, reflectInEditor, resolveInsertIndex, resolveTargetPage, storePages, writeDocPage,
  type InsertResult, type RunContext, type WriteOptions,
} from "../ops";
import { repairAndCheck } from "../schema";
import { arg, collapse, entry, isGeneratedPicture, kindOf, pageById, raw, str } from "./common";
import { docToolEnv, type DocToolRuntime } from "./env";
import { docRuntimeOf, type RegistryRuntime } from "./runtime";

const blocksOf = (content: unknown): DocJson[] => (isDocument(content) ? ((content as DocJson).content ?? []) : []);
const first40 = (s: string) => `${Array.from(collapse(s)).slice(0, 40).join("")}…`;
const onScreen = (id: string) => docToolEnv().workspace().currentPageId === id;
const pipelineEnv = { isOnScreen: onScreen };

/** The page as it stands after a commit's verdict. */
function readBack(pageId: string): DocJson | undefined {
  const p = pageById(pageId);
  return p && isDocument(p.content) ? (p.content as DocJson) : undefined;
}

/** The run's context for a write to the page, none outside a run, or its refusal. */
async function runFor(runtime: DocToolRuntime, pageId: string, args: unknown): Promise<{ ctx?: RunContext } | { refused: string }> {
  if (!runtime?.doc) return {};
  const ctx = await runtime.doc.forWrite(pageId, args);
  return "refused" in ctx ? ctx : { ctx };
}

function noteReadNow(runtime: DocToolRuntime, pageId: string): void {
  runtime?.doc?.noteRead(pageId, docToolEnv().generationOf(pageId));
}

/** The run knows what its own landed write left in the page: that is its read of it now. */
const landedWrite = noteReadNow;

// ---- anchored edits

export interface Edit { old_string: string; new_string: string }
export interface EditRun { text: string; applied: Edit[]; skipped: Array<{ edit: Edit; reason: string }> }

function occurrences(text: string, needle: string): number {
  let n = 0;
  for (let at = text.indexOf(needle); at >= 0; at = text.indexOf(needle, at + needle.length)) n++;
  return n;
}

/** Applies the edits in order; each needs its anchor exactly once in the text as it is by then. */
export function applyEdits(markdown: string, edits: Edit[]): EditRun {
  let text = markdown;
  const applied: Edit[] = [];
  const skipped: EditRun["skipped"] = [];
  for (const e of edits) {
    const n = occurrences(text, e.old_string);
    if (n === 0) skipped.push({ edit: e, reason: `not found: "${first40(e.old_string)}"` });
    else if (n > 1) skipped.push({ edit: e, reason: `"${first40(e.old_string)}" is not unique (${n}×) — add surrounding context` });
    else {
      const at = text.indexOf(e.old_string);
      // Literal: "$&" and friends in new_string are text, never replacement patterns.
      text = text.slice(0, at) + e.new_string + text.slice(at + e.old_string.length);
      applied.push(e);
    }
  }
  return { text, applied, skipped };
}

const squeeze = (s: string) => s.replace(/\s+/g, "");

/** Why a skipped anchor could never match: a rich block's preview, or an image handle. */
function anchorHint(content: unknown, skipped: Edit[], allEdits: Edit[]): string {
  const { blocks } = serializeDoc(content);
  for (const b of blocks) {
    if (!isPlaceholderMd(b.md)) continue;
    const text = squeeze(textOf(b.node));
    // The agent view shows an embedded diagram as "[diagram: <title> (<id>)]".
    const embed = b.node.type === "artifactEmbed" ? squeeze(`(${String(b.node.attrs?.packRef ?? "")})]`) : null;
    const previewLine = embed ? "[diagram:" : squeeze(`[${b.node.type}]${textOf(b.node)}`);
    for (const e of skipped) {
      const o = squeeze(e.old_string);
      if (!o) continue;
      // A short anchor inside a long preview text is a coincidence, not a quote of it.
      const quoted = embed ? o.includes(previewLine) && o.includes(embed) : o.includes(previewLine);
      if (quoted || (text && (o.includes(text) || (o.length >= 12 && text.includes(o))))) {
        return ` — hint: "${first40(e.old_string)}" quotes the preview of a ${b.node.type} block, which is there to read, not to anchor on; use its placeholder line ${b.md} as old_string instead`;
      }
    }
  }
  const hasDataImages = documentImages(content).some((im) => im.src.startsWith("data:"));
  if (hasDataImages && allEdits.some((e) => e.old_string.includes("image-ref:"))) {
    return " — hint: an image handle (image-ref:…) never matches as an anchor; anchor on the text around the picture instead (a picture you do not touch is kept)";
  }
  return "";
}

/** The edits of a call, or "whole" for a whole replacement, or null when the call has neither. */
export function editsOf(input: Record<string, unknown>): Edit[] | "whole" | null {
  const oldS = raw(input, "old_string");
  const newS = raw(input, "new_string");
  const hasEdits = Array.isArray(input.edits);
  if (newS !== undefined && input.old_string === undefined && input.edits === undefined) return "whole";
  const list: Edit[] = [];
  if (hasEdits) {
    for (const e of input.edits as unknown[]) {
      const o = (e as Record<string, unknown>)?.old_string;
      const n = (e as Record<string, unknown>)?.new_string;
      if (typeof o === "string" && o !== "") list.push({ old_string: o, new_string: typeof n === "string" ? n : "" });
    }
  }
  if (oldS) list.push({ old_string: oldS, new_string: newS ?? "" });
  return list.length ? list : null;
}

export const EDIT_USAGE =
  "(edit_document needs old_string/new_string, an edits[] of {old_string,new_string}, or new_string with old_string and edits OMITTED — an empty old_string or empty edits[] is not an omission — to replace the whole document)";

/** The Markdown of a text as the store would project it after reading it back. */
const normalised = (md: string) => serializeDoc(markdownToTiptap(md)).markdown;

export async function editDocument(input: Record<string, unknown>, runtime: DocToolRuntime): Promise<string> {
  const id = arg(input, "doc_id");
  const page = pageById(id);
  if (!page || kindOf(page) !== "doc") return `(no document with id "${id}")`;
  const plan = editsOf(input);
  if (!plan) return EDIT_USAGE;
  const content: DocJson = isDocument(page.content) ? (page.content as DocJson) : { type: "doc", content: [{ type: "paragraph" }] };
  const { markdown, blocks } = serializeDoc(content);
  let text: string;
  let receipt: string;
  let applied: Edit[] = [];
  let skippedAny = false;
  if (plan === "whole") {
    text = raw(input, "new_string") ?? "";
    receipt = text.trim() ? `replaced all of "${page.title}" in one atomic write (${text.length} chars)` : `emptied "${page.title}" (undo to restore)`;
  } else {
    const r = applyEdits(markdown, plan);
    const hint = r.skipped.length ? anchorHint(content, r.skipped.map((s) => s.edit), plan) : "";
    const reasons = r.skipped.map((s) => s.reason).join("; ");
    if (!r.applied.length) return `(no edits applied — ${reasons}${hint})`;
    text = r.text;
    applied = r.applied;
    skippedAny = r.skipped.length > 0;
    receipt = `applied ${r.applied.length} edit(s) to "${page.title}"` + (skippedAny ? ` (skipped: ${reasons}${hint})` : "");
  }
  const restored = restoreImageRefs(id, text, content);
  if (restored.unknown.length) {
    receipt += ` — NOTE: ${restored.unknown.length} image handle(s) addressed nothing and were written as text (${restored.unknown.slice(0, 3).join(", ")}); re-run agent_tools_doc_list_images_both for this document's live refs`;
  }
  const next = parseDoc(restored.markdown, blocks);
  const run = await runFor(runtime, id, input);
  if ("refused" in run) return run.refused;
  const whole = plan === "whole";
  const r = writeDocPage(
    { id, title: page.title, content },
    next,
    { tool: "agent_tools_doc_edit_document_both", op: whole ? "whole-doc-replace" : "anchored-edits", whole, detail: whole ? undefined : `${applied.length} edit(s)`, reflect: reflectInEditor },
    run.ctx,
    pipelineEnv,
  );
  if (!r.landed) return r.refusal;
  if (r.note.includes(" — NOTE: ") && !receipt.includes(r.note)) receipt += r.note.slice(r.note.indexOf(" — NOTE: "));
  landedWrite(runtime, id);
  if (!whole && !skippedAny) receipt += verifyEdits(id, applied, serializeDoc(r.content).markdown);
  return receipt;
}

/**
 * Every applied replacement that the sent content still holds (a later edit
 * may rewrite an earlier one) must be in the stored document's projection.
 */
function verifyEdits(pageId: string, applied: Edit[], sent: string): string {
  const stored = readBack(pageId);
  if (!stored) return " — VERIFY: the edited document is no longer in the workspace";
  const now = serializeDoc(stored).markdown;
  const has = (text: string, w: string) => text.includes(normalised(w)) || text.includes(w.trim());
  const wanted = applied.map((e) => restoreImageRefs(pageId, e.new_string, stored).markdown).filter((w) => w.trim() && has(sent, w));
  const missing = wanted.filter((w) => !has(now, w));
  if (!missing.length) return "";
  return ` — VERIFY FAILED: ${missing.length} of ${wanted.length} applied edit(s) are NOT in the stored document — the store disagrees with this receipt; re-read before writing again`;
}

// ---- the bound writer

export const WRITER = "agent_tools_doc_write";
const framed = (text: string) => `(${WRITER}: ${text} Nothing was written.)`;
const OPS = ["append", "insert_after", "replace"] as const;

function effectReceipt(op: string, title: string, out: Awaited<ReturnType<NonNullable<NonNullable<DocToolRuntime["doc"]>["effects"]>["commit"]>>): string {
  switch (out.kind) {
    case "committed":
      return `landed (${op}): committed to "${title}" at revision ${out.revision} (durable via pack_commit).`;
    case "earlier":
      return `landed earlier (${op}): this step is already durable in "${title}" at revision ${out.revision}; nothing re-written.`;
    case "conflict":
      return `(${WRITER}: the document changed since you read it (durable revision is now ${out.revision}). Re-read and re-apply — nothing was written.)`;
    case "superseded":
      return framed("this step was superseded by a newer plan of this task, so it is no longer the one to run.");
    default:
      return framed(`the document's door refused the write (${out.reason}).`);
  }
}

export async function docWrite(input: Record<string, unknown>, runtime: DocToolRuntime): Promise<string> {
  const binding = runtime?.doc?.binding?.();
  if (!binding) return framed("this run is not bound to a document — the door writes only the document the prompt was submitted on.");
  if (binding.kind !== "doc") {
    return framed(`this run's document aim is not set — the run is aimed at "${binding.label}", which is not a document; the door writes only the document the prompt was submitted on.`);
  }
  const op = arg(input, "op");
  if (!(OPS as readonly string[]).includes(op)) return framed('op must be one of "append", "insert_after", "replace".');
  const given = raw(input, "markdown") ?? "";
  if (!given.trim()) return framed("markdown is empty.");
  const id = binding.pageId;
  const loaded = loadDocPage(id, storePages);
  if ("error" in loaded) return loaded.error;
  // A picture copied from a read comes as its handle: it is written as the picture.
  const markdown = restoreImageRefs(id, given, loaded.content).markdown;
  const title = loaded.title;
  const before = loaded.doc.length;
  const section = arg(input, "section");
  const tool = WRITER;

  // Under recorded effects the write is one durable commit of the whole next content.
  const effects = runtime.doc?.effects;
  const next = planWrite(op, input, loaded.content, markdown, section);
  if ("refused" in next) return next.refused;
  if (effects) {
    const checked = repairAndCheck(next.content, loaded.content);
    if (!checked.ok) return framed(`the editor refused this content — ${checked.error}.`);
    const out = await effects.commit(id, checked.doc, op);
    if (out.kind === "committed" && onScreen(id)) {
      const stored = readBack(id);
      if (stored) reflectInEditor(stored);
    }
    return effectReceipt(op, title, out);
  }

  if (op === "append" || (op === "insert_after" && next.underHeading)) {
    noteReadNow(runtime, id);
    const run = await runFor(runtime, id, input);
    if ("refused" in run) return run.refused;
    const where = op === "append" ? { section: section || undefined } : { section: arg(input, "anchor"), edge: "start" };
    const r: InsertResult = insertMarkdownIntoPage(id, markdown, where, run.ctx, { tool, op, whole: false });
    if (!r.landed) return r.refusal;
    landedWrite(runtime, id);
    const after = blocksOf(readBack(id)).length;
    if (after !== before + r.blocks) {
      return `(VERIFY FAILED: expected ${before + r.blocks} blocks after inserting ${r.blocks}, the stored document holds ${after} — the store disagrees with the landing; re-read before writing again)`;
    }
    const place = op === "append" ? (section ? `at the end of section "${section}" in "${title}"` : `at the end of "${title}"`) : `under the heading "${arg(input, "anchor")}" in "${title}"`;
    return `landed (${op}): ${r.blocks} block(s) ${place} — read-back: ${after} blocks (was ${before})`;
  }

  const run = await runFor(runtime, id, input);
  if ("refused" in run) return run.refused;
  const whole = op === "replace" && next.whole;
  const r = writeDocPage({ id, title, content: loaded.content }, next.content, { tool, op, whole, reflect: reflectInEditor }, run.ctx, pipelineEnv);
  if (!r.landed) return r.refusal;
  landedWrite(runtime, id);
  const stored = readBack(id);
  const now = stored ? serializeDoc(stored).markdown : "";
  if (op === "insert_after") {
    const after = blocksOf(stored).length;
    if (!stored || !now.includes(normalised(markdown))) {
      return `(VERIFY FAILED: the inserted content is not in the stored document (it holds ${after} blocks) — the store disagrees with the landing; re-read before writing again)`;
    }
    return `landed (insert_after): content placed after the text "${first40(arg(input, "anchor"))}" in "${title}" — read-back: ${after} blocks (was ${before})`;
  }
  if (whole) {
    // What the pipeline committed (marks repaired, ids carried) is what the store must hold.
    const want = serializeDoc(r.content).markdown;
    if (!stored || now !== want) return "(VERIFY FAILED: the stored document is not the replacement — the store disagrees with the landing; re-read before writing again)";
    return `landed (replace): the whole of "${title}" — read-back: the whole document is the replacement (${blocksOf(stored).length} blocks)`;
  }
  const present = stored && now.includes(normalised(markdown)) ? 1 : 0;
  if (!present) return "(VERIFY FAILED: 0/1 replacement(s) present in the stored document — the store disagrees with the landing; re-read before writing again)";
  return `landed (replace): the text "${first40(raw(input, "old_string") ?? "")}" in "${title}" — read-back: 1/1 replacement(s) present`;
}

/** The next content of a bound write, before it is committed. */
function planWrite(op: string, input: Record<string, unknown>, content: DocJson, markdown: string, section: string): { content: DocJson; whole: boolean; underHeading: boolean } | { refused: string } {
  const blocks = blocksOf(content);
  if (op === "append") {
    const at = resolveInsertIndex(blocks, section || undefined, "end");
    if ("error" in at) return { refused: at.error };
    const list = blocks.slice();
    list.splice(at.index, 0, ...markdownBlocks(markdown));
    return { content: { ...content, content: list }, whole: false, underHeading: false };
  }
  const projection = serializeDoc(content);
  if (op === "insert_after") {
    const anchor = arg(input, "anchor");
    if (!anchor) return { refused: framed('insert_after needs "anchor" — a heading copied verbatim, or a unique exact text; the content goes right after it.') };
    const under = resolveInsertIndex(blocks, anchor, "start");
    if (!("error" in under)) {
      const list = blocks.slice();
      list.splice(under.index, 0, ...markdownBlocks(markdown));
      return { content: { ...content, content: list }, whole: false, underHeading: true };
    }
    const r = applyEdits(projection.markdown, [{ old_string: anchor, new_string: `${anchor}\n\n${markdown}` }]);
    if (!r.applied.length) return { refused: framed(`the anchor ${r.skipped[0].reason}; copy a heading verbatim or a unique exact text.`) };
    return { content: parseDoc(r.text, projection.blocks), whole: false, underHeading: false };
  }
  const oldS = raw(input, "old_string");
  if (oldS === undefined || oldS === "") return { content: parseDoc(markdown, projection.blocks), whole: true, underHeading: false };
  const r = applyEdits(projection.markdown, [{ old_string: oldS, new_string: markdown }]);
  if (!r.applied.length) return { refused: framed(`old_string ${r.skipped[0].reason}.`) };
  return { content: parseDoc(r.text, projection.blocks), whole: false, underHeading: false };
}

// ---- append by title

export async function appendByTitle(input: Record<string, unknown>, runtime: DocToolRuntime): Promise<string> {
  const title = arg(input, "title");
  if (!title) return "(agent_tools_doc_append_headless: missing `title`)";
  const markdown = raw(input, "markdown") ?? "";
  if (!markdown.trim() || !markdownBlocks(markdown).length) return "(agent_tools_doc_append_headless: empty markdown — nothing appended)";
  const page = docToolEnv()
    .workspace()
    .pages.find((p) => p.id !== HOME_ID && kindOf(p) === "doc" && p.title.trim().toLowerCase() === title.toLowerCase());
  if (!page) return `(agent_tools_doc_append_headless: no doc titled "${title}". Use agent_tools_pack_create_headless to make it first.)`;
  noteReadNow(runtime, page.id);
  const run = await runFor(runtime, page.id, input);
  if ("refused" in run) return run.refused;
  const md = restoreImageRefs(page.id, markdown, page.content).markdown;
  const r = insertMarkdownIntoPage(page.id, md, {}, run.ctx, { tool: "agent_tools_doc_append_headless", op: "append", whole: false });
  if (!r.landed) return r.refusal;
  landedWrite(runtime, page.id);
  return `Appended ${r.blocks} block(s) to doc "${page.title}" (doc ${page.id}).`;
}

// ---- create

export const CREATE_POINTER = " To add more to it, call agent_tools_doc_append_headless with this title.";

const errorText = (e: unknown) => (e instanceof Error ? e.message : String(e));

export async function createDocument(input: Record<string, unknown>, runtime: DocToolRuntime): Promise<string> {
  const rawTitle = arg(input, "title");
  if (!rawTitle) return "(agent_tools_pack_create_headless: missing `title`)";
  const markdown = raw(input, "markdown") ?? "";
  if (!markdown.trim()) return "(agent_tools_pack_create_headless: missing `markdown` body)";
  const env = docToolEnv();
  const earlier = runtime?.doc?.effects?.createdEarlier?.(rawTitle);
  if (earlier) return `Created earlier by this task: doc "${earlier.title}" (doc ${earlier.id}) already exists — reusing it, nothing created.${CREATE_POINTER}`;

  const blocks = markdownBlocks(markdown);
  let imageNote = "";
  const imagePrompt = arg(input, "imagePrompt");
  if (imagePrompt) {
    const adapter = env.imageAdapter();
    if (!adapter) imageNote = " (no image model configured — text only)";
    else {
      const { aspect, prompt } = parseImageAspect(imagePrompt);
      try {
        const src = await adapter.generate(prompt, aspect ? { aspectRatio: aspect } : {});
        if (!isGeneratedPicture(src)) throw new Error("the image model answered something that is not a PNG, JPEG, WebP or GIF data URL");
        blocks.push({ type: "image", attrs: { src: src.trim(), alt: prompt } });
        imageNote = " + illustration";
      } catch (e) {
        imageNote = ` (illustration failed: ${errorText(e)})`;
      }
    }
  }
  const content: DocJson = { type: "doc", content: blocks.length ? blocks : [{ type: "paragraph" }] };

  const ws = env.workspace();
  const blank = ws.pages.find((p) => isBlankUntitledDoc(p, HOME_ID));
  const title = newPageTitle(rawTitle, ws.pages.filter((p) => p.id !== blank?.id).map((p) => p.title));
  const runId = runtime?.doc?.runId ?? runtime?.runId;
  const id = blank ? blank.id : addPack("doc", runId, undefined, title);
  if (blank) renamePack(id, title, runId);
  // A page added for this create goes again when its content does not land: no empty leftovers.
  const undoAdd = () => {
    if (!blank) deletePack(id, runId);
  };
  const run = await runFor(runtime, id, input);
  if ("refused" in run) {
    undoAdd();
    return run.refused;
  }
  const r = writeDocPage({ id, title, content: pageById(id)?.content }, content, { tool: "agent_tools_pack_create_headless", op: "create", whole: true, created: true }, run.ctx, pipelineEnv);
  if (!r.landed) {
    undoAdd();
    return r.refusal;
  }
  landedWrite(runtime, id);
  runtime?.doc?.rebind?.(id);
  const n = blocksOf(r.content).length;
  const finalTitle = pageById(id)?.title ?? title;
  if (input.navigate === false) return `Created doc "${finalTitle}" (doc ${id}) with ${n} block(s)${imageNote} (not opened).${CREATE_POINTER}`;
  env.navigate(id);
  await env.sleep(120);
  return `Created doc "${finalTitle}" (doc ${id}) with ${n} block(s)${imageNote} and opened it.${CREATE_POINTER}`;
}

// ---- the structural operations

function target(input: Record<string, unknown>, runtime: DocToolRuntime): { pageId: string } | { error: string } {
  const ws = docToolEnv().workspace();
  return resolveTargetPage({ doc: input.doc }, { pages: ws.pages, currentPageId: ws.currentPageId }, { boundPageId: runtime?.doc?.binding?.()?.pageId });
}

async function structural(name: string, input: Record<string, unknown>, runtime: DocToolRuntime, act: (pageId: string, ctx: RunContext | undefined, opts: WriteOptions) => InsertResult): Promise<string> {
  const t = target(input, runtime);
  if ("error" in t) return t.error;
  noteReadNow(runtime, t.pageId);
  const run = await runFor(runtime, t.pageId, input);
  if ("refused" in run) return run.refused;
  const r = act(t.pageId, run.ctx, { tool: name, op: name.replace(/^agent_tools_mutate_|_both$/g, ""), whole: false });
  if (!r.landed) return r.refusal;
  landedWrite(runtime, t.pageId);
  return r.note;
}

/** The refusals a delete answers before anyone is asked to confirm it. */
export function deleteRefusal(pageId: string): string | null {
  const s = useWorkspaceStore.getState();
  const page = s.packs[pageId];
  if (!page) return `(no page with id "${pageId}")`;
  if (pageId === HOME_ID) return "(refusing to delete the Home document — it is the always-available landing)";
  if (s.items.length <= 1) return "(refusing to delete the only document in this workspace)";
  if (s.items.filter((id) => id !== HOME_ID).length <= 1) return "(refusing to delete the project's only editable document — create another first)";
  return null;
}

export const DELETE_DENIED_BACKGROUND = (title: string) =>
  `(denied: deleting “${title}” needs the user's confirmation, and a background run without a standing delete grant cannot ask. Nothing was deleted.)`;

async function deleteNow(input: Record<string, unknown>, runtime: DocToolRuntime, expected?: string): Promise<string> {
  const t = target(input, runtime);
  if ("error" in t) return t.error;
  if (expected && t.pageId !== expected) return `(refused: the card now names another document than the one shown. Nothing was deleted.)`;
  const refused = deleteRefusal(t.pageId);
  if (refused) return refused;
  const runId = runtime?.doc?.runId ?? runtime?.runId;
  const wsId = activeWorkspaceId();
  const title = pageById(t.pageId)?.title;
  const r = deleteDocument(t.pageId, runId);
  if (!r.landed) return r.refusal;
  // The undo ledger hears of it, so "undo" right after brings the page back from the trash.
  if (wsId) announceLanding({ wsId, pageId: t.pageId, kind: "delete", label: title || undefined, runId: runId ?? "", nodeId: "", at: Date.now() });
  return r.note;
}

export async function deleteDoc(input: Record<string, unknown>, runtime: DocToolRuntime): Promise<string> {
  const t = target(input, runtime);
  if ("error" in t) return t.error;
  const refused = deleteRefusal(t.pageId);
  if (refused) return refused;
  const title = pageById(t.pageId)?.title ?? t.pageId;
  // In a background run the gate has already let through only a call a standing grant covers.
  if (runtime?.context === "autonomous") return runtime.gate ? deleteNow(input, runtime) : DELETE_DENIED_BACKGROUND(title);
  if (!runtime?.consent) return DELETE_DENIED_BACKGROUND(title);
  return runtime.consent(
    { tool: "agent_tools_mutate_delete_document_both", description: `Deletes the document “${title}” (${t.pageId}): it moves to the trash, and undo brings it back.`, args: { ...input, doc: t.pageId } },
    // The page the user confirmed is checked again: it may have changed while the card was open.
    (final) => deleteNow(final, runtime, t.pageId),
  );
}

/**
 * The delete's target as the registry freezes it while a background run
 * waits for approval: the page and a fingerprint of its content, checked
 * again before the approved delete runs.
 */
export function registerDocStagedDelete(): () => void {
  const TOOL = "agent_tools_mutate_delete_document_both";
  return registerStagedDelete(TOOL, {
    site: "page",
    refOf: (input) => `"${String(input.doc ?? "")}"`,
    resolve: async (input, rt) => {
      const t = target(input, docRuntimeOf(rt as RegistryRuntime));
      const page = "error" in t ? undefined : pageById(t.pageId);
      if (!page) return null;
      return { site: "page", target: { pageId: page.id, title: page.title }, preImage: contentFingerprint(page.content), summary: `the whole document on “${page.title}”` };
    },
    recheck: async (staged, input) => {
      const id = String(staged.target.pageId);
      const page = pageById(id);
      if (!page) return { gone: String(staged.target.title ?? id) };
      if (contentFingerprint(page.content) !== staged.preImage) return { changed: `“${page.title}” changed while I was waiting for your answer, so nothing was deleted` };
      return { input: { ...input, doc: id } };
    },
  });
}

export async function mutateAppend(input: Record<string, unknown>, runtime: DocToolRuntime): Promise<string> {
  const markdown = raw(input, "markdown") ?? "";
  return structural("agent_tools_mutate_append_to_doc_both", input, runtime, (id, ctx, opts) => {
    const section = arg(input, "section") || undefined;
    const edge = arg(input, "edge") || undefined;
    const r = insertMarkdownIntoPage(id, restoreImageRefs(id, markdown, pageById(id)?.content).markdown, { section, edge }, ctx, opts);
    if (!r.landed) return r;
    const where = section ? ` in section "${section}" (${(edge ?? "end").toLowerCase() === "start" ? "start" : "end"})` : "";
    return { ...r, note: `appended ${r.blocks} block(s) to doc ${id}${where}` };
  });
}

// ---- the table

export function docWriteTools(): ToolEntry[] {
  const edits = { type: "array", description: "A list of {old_string, new_string}, applied in order." };
  const docArg = str('The document: its id, exact title, "first", "last" or "current".');
  const tools: ToolEntry[] = [
    entry(
      "agent_tools_doc_edit_document_both",
      "Edits a document's Markdown: replace an exact, unique old_string by new_string (or several edits in order); new_string alone replaces the whole document in one atomic write.",
      { doc_id: str(), old_string: str(), new_string: str(), edits },
      ["doc_id"],
      (i, rt) => editDocument(i, rt),
    ),
    entry(
      WRITER,
      "Writes into the document this run was started on: append (optionally at the end of a section), insert_after a heading or unique text, or replace a text (or the whole document).",
      { op: { type: "string", enum: [...OPS] }, markdown: str(), section: str(), anchor: str(), old_string: str() },
      ["op", "markdown"],
      (i, rt) => docWrite(i, rt),
    ),
    entry("agent_tools_doc_append_headless", "Appends Markdown to the end of the document with this title.", { title: str(), markdown: str() }, ["title", "markdown"], (i, rt) => appendByTitle(i, rt)),
    entry(
      "agent_tools_pack_create_headless",
      "Creates a document from Markdown (optionally with an illustration from imagePrompt) and opens it.",
      { title: str(), markdown: str(), imagePrompt: str() },
      ["title", "markdown"],
      (i, rt) => createDocument(i, rt),
    ),
    entry(
      "agent_tools_mutate_append_to_doc_both",
      "Appends Markdown to a document, at its end or at the start or end of a section.",
      { doc: docArg, markdown: str(), section: str(), edge: { type: "string", enum: ["start", "end"] } },
      ["markdown"],
      (i, rt) => mutateAppend(i, rt),
    ),
    entry(
      "agent_tools_mutate_insert_table_both",
      "Inserts a table (with an optional caption heading) into a document.",
      { doc: docArg, headers: { type: "array" }, rows: { type: "array" }, caption: str(), section: str(), edge: { type: "string", enum: ["start", "end"] } },
      ["headers"],
      (i, rt) => structural("agent_tools_mutate_insert_table_both", i, rt, (id, ctx, opts) => insertTable(id, { ...i, section: arg(i, "section") || undefined, edge: arg(i, "edge") || undefined }, ctx, opts)),
    ),
    entry(
      "agent_tools_mutate_embed_artifact_both",
      "Embeds an artifact (a diagram) at the end of a document.",
      { doc: docArg, artifact_ref: str(), width_pct: { type: "number" } },
      ["artifact_ref"],
      (i, rt) => structural("agent_tools_mutate_embed_artifact_both", i, rt, (id, ctx, opts) => embedArtifact(id, i, ctx, opts)),
    ),
    {
      ...entry("agent_tools_mutate_delete_document_both", "Deletes a document (to the trash; undo restores it). Asks the user first.", { doc: docArg }, ["doc"], (i, rt) => deleteDoc(i, rt)),
      // The tool answers its own refusals first and then asks on the card itself.
      consent: { kind: "own" },
    } as ToolEntry,
  ];
  return tools;
}
