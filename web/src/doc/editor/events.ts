// The page events an open document editor answers: operations from the store
// side and the prompt bar (insert, replace, select, format, paint, rewrite,
// embeds, undo). Each handler answers one outcome synchronously.

import type { Editor } from "@tiptap/core";
import { Fragment, type Node as PMNode } from "@tiptap/pm/model";
import { TextSelection } from "@tiptap/pm/state";
import { acted, ask, fail, noop, nothingToDo, onDomAction, tell, type Outcome } from "../../core/actionBus";
import { toast } from "../../core/toast";
import { isSafeColor, stepIndent } from "../format";
import { applyEmbedOp, type EmbedAttrs } from "../ops/embedControl";
import { schemaError } from "../schema";
import { paintedRanges, setPainted, type PaintRange } from "./plugins";
import { canStep, historyStep } from "./collab/room";
import { cleanRewrite, type TextAdapter } from "./model";

export interface DocEventContext {
  editor: Editor;
  pageId: () => string;
  readOnly: () => boolean;
  /** The main editor (not an embedded preview) also answers the embed events. */
  isMain: boolean;
  /** Applies a change from outside the editor without echoing it back as a user edit. */
  applyOutside: (change: () => void) => void;
  /** The language model, when one is configured. */
  model?: () => TextAdapter | null;
  /** An artifact page of this workspace by id. */
  artifact?: (id: string) => { title: string } | undefined;
  /** Reloads the stored content into the editor. */
  reload?: () => void;
}

// ---- text positions

interface TextBlock { from: number; to: number; text: string; pos: number[]; node: PMNode }

/** Every text block with its text and a map from each character to its document position. */
export function textBlocks(doc: PMNode): TextBlock[] {
  const out: TextBlock[] = [];
  doc.descendants((node, at) => {
    if (!node.isTextblock) return true;
    let text = "";
    const pos: number[] = [];
    node.forEach((child, offset) => {
      const p = at + 1 + offset;
      if (child.isText) {
        for (let k = 0; k < child.text!.length; k++) pos.push(p + k);
        text += child.text;
      } else {
        pos.push(p);
        text += "\ufffc";
      }
    });
    out.push({ from: at + 1, to: at + node.nodeSize - 1, text, pos, node });
    return false;
  });
  return out;
}

const endOf = (b: TextBlock, i: number) => (i < b.pos.length ? b.pos[i] : b.to);

function occurrences(b: TextBlock, query: string, caseSensitive: boolean): { from: number; to: number }[] {
  const hay = caseSensitive ? b.text : b.text.toLowerCase();
  const needle = caseSensitive ? query : query.toLowerCase();
  const out: { from: number; to: number }[] = [];
  if (!needle) return out;
  for (let i = hay.indexOf(needle); i >= 0; i = hay.indexOf(needle, i + needle.length)) out.push({ from: b.pos[i], to: endOf(b, i + needle.length - 1) + 1 });
  return out;
}

const SENTENCE = /[^.!?\n]+[.!?]*\s*/g;
function sentences(b: TextBlock): { from: number; to: number }[] {
  const out: { from: number; to: number }[] = [];
  for (const m of b.text.matchAll(SENTENCE)) {
    const t = m[0].trimEnd();
    if (!t.trim()) continue;
    const lead = t.length - t.trimStart().length;
    out.push({ from: b.pos[m.index! + lead], to: endOf(b, m.index! + t.length - 1) + 1 });
  }
  return out;
}

const blockAt = (blocks: TextBlock[], pos: number) => blocks.find((b) => pos >= b.from && pos <= b.to);

// ---- handlers

/** Sets the whole content as a change from outside: not an undo step, not an update event. */
export function setContentQuiet(editor: Editor, content: unknown): void {
  editor
    .chain()
    .command(({ tr }) => {
      tr.setMeta("addToHistory", false).setMeta("halm-outside", true);
      return true;
    })
    .setContent(content as never, { emitUpdate: false })
    .run();
}

const readOnlyRefusal = () => tell("This page is read-only.");

export function topLevelPos(doc: PMNode, index: number): number {
  let pos = 0;
  for (let k = 0; k < index; k++) pos += doc.child(k).nodeSize;
  return pos;
}

function docOp(ctx: DocEventContext, d: Record<string, unknown>): Outcome {
  const { editor } = ctx;
  const op = d.op;
  if (typeof op !== "string" || !op) return noop("no op in detail");
  try {
    switch (op) {
      case "select-text": {
        const q = String(d.query ?? "").toLowerCase();
        let hit: { from: number; to: number } | null = null;
        if (q) {
          editor.state.doc.descendants((n, pos) => {
            if (hit) return false;
            if (n.isText) {
              const i = n.text!.toLowerCase().indexOf(q);
              if (i >= 0) hit = { from: pos + i, to: pos + i + q.length };
            }
            return true;
          });
        }
        if (!hit) {
          toast(`Couldn't find “${String(d.query ?? "")}” in this document.`, 3000);
          return noop("phrase not found — notice shown");
        }
        const h = hit as { from: number; to: number };
        editor.chain().setTextSelection(h).scrollIntoView().run();
        return acted("selected phrase");
      }
      case "clear":
        if (ctx.readOnly()) return readOnlyRefusal();
        editor.chain().selectAll().deleteSelection().run();
        return acted("cleared document");
      case "replace": {
        if (ctx.readOnly()) return readOnlyRefusal();
        const err = schemaError(d.content);
        if (err) throw new Error(err);
        ctx.applyOutside(() => setContentQuiet(editor, d.content));
        return acted("replaced document");
      }
      case "insert": {
        if (ctx.readOnly()) return readOnlyRefusal();
        const nodes = Array.isArray(d.nodes) ? d.nodes : [];
        if (!nodes.length) return noop("nothing to insert");
        const count = editor.state.doc.childCount;
        const at = Number(d.at);
        const expected = d.expectedCount === undefined ? undefined : Number(d.expectedCount);
        if (!Number.isInteger(at) || at < 0 || at > count || (expected !== undefined && count + nodes.length !== expected)) {
          if (d.content === undefined) return noop("insert index does not match the editor and there is no whole document to fall back to");
          const err = schemaError(d.content);
          if (err) throw new Error(err);
          ctx.applyOutside(() => setContentQuiet(editor, d.content));
          return acted("replaced document (insert fell back: the editor and the store disagreed)");
        }
        const frag = Fragment.fromJSON(editor.schema, nodes);
        ctx.applyOutside(() => {
          const tr = editor.state.tr.insert(topLevelPos(editor.state.doc, at), frag).setMeta("addToHistory", false).setMeta("halm-outside", true);
          editor.view.dispatch(tr);
        });
        return acted(`inserted ${nodes.length} block(s)`);
      }
      default:
        return noop(`unhandled doc-op: ${op}`);
    }
  } catch (e) {
    return fail(`editor ${op} threw: ${e instanceof Error ? e.message : String(e)}`);
  }
}

function docFormat(ctx: DocEventContext, d: Record<string, unknown>): Outcome {
  const { editor } = ctx;
  const command = String(d.command ?? "");
  if (ctx.readOnly()) return readOnlyRefusal();
  const c = editor.chain().focus();
  const value = typeof d.value === "string" ? d.value.trim() : "";
  switch (command) {
    case "bold": c.toggleBold(); break;
    case "italic": c.toggleItalic(); break;
    case "underline": c.toggleUnderline(); break;
    case "strike": c.toggleStrike(); break;
    case "code": c.toggleCode(); break;
    case "highlight": c.toggleHighlight(); break;
    case "color":
      if (value && !isSafeColor(value)) return noop(`not a colour: ${value}`);
      c.setMark("textStyle", { color: value || null }).removeEmptyTextStyle();
      break;
    case "highlightColor":
      if (value && !isSafeColor(value)) return noop(`not a colour: ${value}`);
      if (value) c.setHighlight({ color: value });
      else c.unsetHighlight();
      break;
    case "heading": {
      const level = Number(d.level ?? 1);
      c.setHeading({ level: (level >= 1 && level <= 3 ? level : 1) as 1 | 2 | 3 });
      break;
    }
    case "paragraph": c.setParagraph(); break;
    case "bulletList": c.toggleBulletList(); break;
    case "orderedList": c.toggleOrderedList(); break;
    case "taskList": c.toggleTaskList(); break;
    case "blockquote": c.toggleBlockquote(); break;
    case "clearFormat": c.unsetAllMarks().clearNodes(); break;
    case "alignLeft": c.setTextAlign("left"); break;
    case "alignCenter": c.setTextAlign("center"); break;
    case "alignRight": c.setTextAlign("right"); break;
    case "alignJustify": c.setTextAlign("justify"); break;
    case "indent":
    case "outdent": {
      const times = Math.max(1, Math.floor(Number(d.level) || 1));
      const dir = command === "indent" ? 1 : -1;
      for (let k = 0; k < times; k++) {
        const item = editor.isActive("taskItem") ? "taskItem" : editor.isActive("listItem") ? "listItem" : null;
        if (item) {
          if (dir === 1) editor.commands.sinkListItem(item);
          else editor.commands.liftListItem(item);
          continue;
        }
        const { $from } = editor.state.selection;
        const node = $from.parent;
        if (node.type.name !== "paragraph" && node.type.name !== "heading") break;
        const next = stepIndent(node.attrs, dir);
        editor.commands.updateAttributes(node.type.name, next);
      }
      return acted(command);
    }
    default:
      return noop(`unknown format command: ${command}`);
  }
  c.run();
  return acted(command);
}

function selectorRanges(ctx: DocEventContext, sel: Record<string, unknown>): PaintRange[] {
  const { editor } = ctx;
  const blocks = textBlocks(editor.state.doc);
  const anchor = (sel.anchor ?? {}) as Record<string, unknown>;
  const unit = String(sel.unit ?? "word");
  const all = sel.all !== false;
  const cursor = editor.state.selection.head;
  if (anchor.kind === "match") {
    const q = String(anchor.query ?? "");
    const found = blocks.flatMap((b) => occurrences(b, q, anchor.caseSensitive === true));
    return all ? found : found.slice(0, 1);
  }
  if (unit === "document") return blocks.length ? [{ from: blocks[0].from, to: blocks[blocks.length - 1].to }] : [];
  const pick = <T,>(list: T[], current: T | undefined): T | undefined => {
    if (anchor.kind === "ordinal") {
      const i = Number(anchor.index);
      return i < 0 ? list[list.length + i] : list[i - 1];
    }
    return current;
  };
  if (unit === "sentence") {
    const all2 = blocks.flatMap(sentences);
    const cur = all2.find((s) => cursor >= s.from && cursor <= s.to) ?? (blockAt(blocks, cursor) && { from: blockAt(blocks, cursor)!.from, to: blockAt(blocks, cursor)!.to });
    const r = pick(all2, cur);
    return r ? [r] : [];
  }
  const cur = blockAt(blocks, cursor);
  const b = pick(blocks, cur);
  return b ? [{ from: b.from, to: b.to }] : [];
}

function select(ctx: DocEventContext, d: Record<string, unknown>): Outcome {
  const { editor } = ctx;
  if (d.clear || (!d.selector && !d.semantic)) {
    setPainted(editor, []);
    return acted("cleared highlights");
  }
  if (d.semantic) return semanticSelect(ctx, d);
  const sel = d.selector as Record<string, unknown>;
  const ranges = selectorRanges(ctx, sel);
  const anchor = (sel.anchor ?? {}) as Record<string, unknown>;
  if (!ranges.length) {
    const what = anchor.kind === "match" ? `"${String(anchor.query ?? "")}"` : "that";
    return tell(`No match for ${what} in this document.`);
  }
  if (ranges.length === 1 && anchor.kind !== "match") {
    editor.chain().setTextSelection(ranges[0]).scrollIntoView().run();
    return acted("selected range");
  }
  setPainted(editor, ranges);
  return acted(`painted ${ranges.length} ranges`);
}

const SEMANTIC_SYSTEM =
  "You find passages in a document. Answer only a JSON array of objects {\"from\": number, \"to\": number, \"score\": number between 0 and 1, \"why\": at most 12 words}, where from and to are character offsets into the TEXT. Answer [] when nothing fits.";

function semanticSelect(ctx: DocEventContext, d: Record<string, unknown>): Outcome {
  const { editor } = ctx;
  const instruction = String((d.semantic as Record<string, unknown>)?.instruction ?? "").trim();
  if (!instruction) return ask("What should I look for?");
  const adapter = ctx.model?.() ?? null;
  if (!adapter) return tell("No AI provider configured. Open Settings → AI.");
  const blocks = textBlocks(editor.state.doc);
  const refine = d.refine === true ? paintedRanges(editor.state) : [];
  const pieces = refine.length ? refine.map((r) => ({ text: editor.state.doc.textBetween(r.from, r.to, "\n", "\ufffc"), start: r.from })) : null;
  // One plain text with one newline between blocks, and where each character sits.
  const map: number[] = [];
  let text = "";
  if (pieces) {
    for (const p of pieces) {
      if (text) { text += "\n"; map.push(-1); }
      for (let k = 0; k < p.text.length; k++) map.push(p.start + k);
      text += p.text;
    }
  } else {
    for (const b of blocks) {
      if (text) { text += "\n"; map.push(-1); }
      map.push(...b.pos);
      text += b.text;
    }
  }
  void (async () => {
    try {
      let answer = "";
      for await (const part of adapter.complete({ system: SEMANTIC_SYSTEM, messages: [{ role: "user", content: `INSTRUCTION:\n${instruction}\n\nTEXT:\n${text}` }], maxTokens: 1024 })) answer += part;
      const m = /\[[\s\S]*\]/.exec(answer);
      let spans: { from: number; to: number; score?: number; why?: string }[] = [];
      try {
        spans = m ? JSON.parse(m[0]) : [];
      } catch {
        // An answer that is not the JSON asked for is a failed selection, not a parser message.
        throw new Error("");
      }
      const ranges: PaintRange[] = [];
      for (const s of Array.isArray(spans) ? spans : []) {
        const from = Math.max(0, Math.floor(Number(s.from)));
        const to = Math.min(map.length, Math.floor(Number(s.to)));
        const inside = map.slice(from, to).filter((p) => p >= 0);
        if (!inside.length) continue;
        ranges.push({ from: inside[0], to: inside[inside.length - 1] + 1, score: typeof s.score === "number" ? s.score : 0.6, why: typeof s.why === "string" ? s.why : undefined });
      }
      if (editor.isDestroyed) return;
      if (!ranges.length) toast("No matching text found.", 2500);
      else setPainted(editor, ranges);
    } catch (e) {
      toast(e instanceof Error && e.message ? e.message : "Semantic selection failed.", 3500);
    }
  })();
  return acted("resolving semantic selection…");
}

function act(ctx: DocEventContext, d: Record<string, unknown>): Outcome {
  const { editor } = ctx;
  const ranges = paintedRanges(editor.state);
  if (!ranges.length) return tell("Nothing highlighted to act on.");
  if (ctx.readOnly()) return readOnlyRefusal();
  const command = String(d.command ?? "");
  const last = [...ranges].sort((a, b) => b.from - a.from);
  const tr = editor.state.tr;
  switch (command) {
    case "delete":
      for (const r of last) tr.delete(r.from, r.to);
      editor.view.dispatch(tr);
      setPainted(editor, []);
      return acted("deleted highlighted ranges");
    case "uppercase":
    case "lowercase":
      for (const r of last) {
        const $from = tr.doc.resolve(r.from);
        const t = tr.doc.textBetween(r.from, r.to);
        const next = command === "uppercase" ? t.toUpperCase() : t.toLowerCase();
        if (next !== t) tr.insertText(next, r.from, r.to);
        void $from;
      }
      editor.view.dispatch(tr);
      return acted(command);
    case "bold":
    case "italic":
    case "underline":
    case "strike": {
      const mark = editor.schema.marks[command];
      for (const r of last) tr.addMark(r.from, r.to, mark.create());
      editor.view.dispatch(tr);
      return acted(command);
    }
    default:
      return noop(`unknown act command: ${command}`);
  }
}

function replace(ctx: DocEventContext, d: Record<string, unknown>): Outcome {
  const { editor } = ctx;
  const find = String(d.find ?? "").trim();
  if (!find) return ask("What text should I find and replace?");
  if (ctx.readOnly()) return readOnlyRefusal();
  const withText = String(d.replace ?? "");
  const hits = textBlocks(editor.state.doc).flatMap((b) => occurrences(b, find, false));
  if (!hits.length) return tell(`"${find}" doesn't occur in this document — nothing replaced.`);
  const tr = editor.state.tr;
  // Last first, so earlier positions stay valid. The replacement is inserted as
  // literal text: "$&" or "$$" in it mean themselves.
  for (const h of hits.sort((a, b) => b.from - a.from)) {
    if (withText) tr.insertText(withText, h.from, h.to);
    else tr.delete(h.from, h.to);
  }
  editor.view.dispatch(tr);
  return acted(`replaced ${hits.length} occurrence(s)`);
}

interface Pending { from: number; to: number; text: string; gone: boolean }

function transform(ctx: DocEventContext, d: Record<string, unknown>, pending: Set<Pending>): Outcome {
  const { editor } = ctx;
  const instruction = String(d.instruction ?? "").trim();
  if (!instruction) return ask("What should I change? Type an instruction.");
  if (ctx.readOnly()) return readOnlyRefusal();
  const sel = editor.state.selection;
  let from = sel.from;
  let to = sel.to;
  if (sel.empty) {
    const parent = sel.$from.parent;
    if (!parent.isTextblock) return ask("Select the text to change, or put your cursor in a paragraph.");
    from = sel.$from.start();
    to = sel.$from.end();
  }
  const text = editor.state.doc.textBetween(from, to, "\n");
  if (!text.trim()) return tell("Nothing to rewrite here — select some text, or type into the paragraph first.");
  const adapter = ctx.model?.() ?? null;
  if (!adapter) return tell("No AI provider configured. Open Settings → AI.");
  const job: Pending = { from, to, text, gone: false };
  pending.add(job);
  void (async () => {
    try {
      let answer = "";
      const system =
        "Rewrite the passage according to the instruction. The instruction may be a command or an observation whose fix you must infer. Keep the meaning and the essential facts and roughly the same length. Return only the rewritten text.";
      for await (const part of adapter.complete({ system, messages: [{ role: "user", content: `INSTRUCTION:\n${instruction}\n\nTEXT:\n${text}` }] })) answer += part;
      const out = cleanRewrite(answer);
      if (editor.isDestroyed) return;
      if (!out) {
        toast("No rewrite produced.", 3500);
        return;
      }
      // The answer replaces the passage only if that passage is still what was sent.
      if (job.gone || editor.state.doc.textBetween(job.from, job.to, "\n") !== text) {
        toast("The text changed while it was being rewritten — the rewrite was not applied.", 3500);
        return;
      }
      editor.view.dispatch(editor.state.tr.insertText(out, job.from, job.to));
    } catch (e) {
      toast(e instanceof Error && e.message ? e.message : "Transform failed.", 3500);
    } finally {
      pending.delete(job);
    }
  })();
  return acted("rewriting the selection…");
}

function docSelect(ctx: DocEventContext, d: Record<string, unknown>): Outcome {
  const { editor } = ctx;
  const scope = String(d.scope ?? "paragraph").toLowerCase();
  const { state } = editor;
  switch (scope) {
    case "none":
      editor.commands.setTextSelection(state.selection.head);
      return acted("collapsed selection");
    case "all":
    case "document":
    case "doc":
    case "page":
    case "everything":
      editor.commands.selectAll();
      return acted("selected document");
    case "paragraph":
    case "sentence": {
      const blocks = textBlocks(state.doc);
      const b = blockAt(blocks, state.selection.head);
      if (!b) return noop("no text block at the cursor");
      if (scope === "sentence") {
        const s = sentences(b).find((x) => state.selection.head >= x.from && state.selection.head <= x.to);
        if (s) {
          editor.view.dispatch(state.tr.setSelection(TextSelection.create(state.doc, s.from, s.to)));
          return acted("selected sentence");
        }
        editor.view.dispatch(state.tr.setSelection(TextSelection.create(state.doc, b.from, b.to)));
        return acted("selected paragraph (sentence fallback)");
      }
      editor.view.dispatch(state.tr.setSelection(TextSelection.create(state.doc, b.from, b.to)));
      return acted("selected paragraph");
    }
    default:
      return noop(`unknown scope: ${scope}`);
  }
}

function embedArtifact(ctx: DocEventContext, d: Record<string, unknown>): Outcome {
  const ref = typeof d.packRef === "string" ? d.packRef.trim() : "";
  if (!ref) return noop("no packRef to embed");
  if (ctx.readOnly()) return tell("This page is read-only — kept, but not embedded.");
  const art = ctx.artifact?.(ref);
  if (!art) return tell("That artifact is not in this workspace — kept, but not embedded.");
  const { editor } = ctx;
  const node = editor.schema.nodes.artifactEmbed.create({ packRef: ref });
  editor.view.dispatch(editor.state.tr.insert(editor.state.doc.content.size, node));
  return acted(`embedded "${art.title}"`);
}

function embedControl(ctx: DocEventContext, d: Record<string, unknown>): Outcome {
  if (ctx.readOnly()) return noop("This page is read-only.");
  const { editor } = ctx;
  const embeds: { node: PMNode; pos: number }[] = [];
  editor.state.doc.descendants((node, pos) => {
    if (node.type.name === "artifactEmbed") embeds.push({ node, pos });
    return true;
  });
  if (!embeds.length) return noop("There is no embedded diagram on this page.");
  const ref = typeof d.ref === "string" ? d.ref.trim().toLowerCase() : "";
  const titleOf = (n: PMNode) => ctx.artifact?.(String(n.attrs.packRef ?? ""))?.title ?? String(n.attrs.packRef ?? "");
  const target = ref ? embeds.find((e) => String(e.node.attrs.packRef ?? "").toLowerCase() === ref || titleOf(e.node).toLowerCase().includes(ref)) : embeds[0];
  if (!target) return noop(`No embedded diagram on this page matches "${String(d.ref)}".`);
  const op = String(d.op ?? "");
  const cur: EmbedAttrs = { widthPct: target.node.attrs.widthPct ?? null, zoomPct: target.node.attrs.zoomPct ?? null, align: target.node.attrs.align ?? null };
  const r = applyEmbedOp(cur, op, d);
  if (!r.ok) return noop(r.reason);
  editor.view.dispatch(editor.state.tr.setNodeMarkup(target.pos, undefined, { ...target.node.attrs, ...r.attrs }));
  const title = titleOf(target.node);
  const changed: Record<string, unknown> = {};
  for (const k of ["widthPct", "zoomPct", "align"] as const) if (r.attrs[k] !== cur[k]) changed[k] = r.attrs[k];
  return acted(`${op} → "${title}"`, { op, title, ...changed });
}

function canvasOp(ctx: DocEventContext, d: Record<string, unknown>): Outcome {
  const { editor } = ctx;
  const op = d.op;
  if (op !== "undo" && op !== "redo") return noop(`unhandled canvas-op: ${String(op)}`);
  if (ctx.readOnly()) return readOnlyRefusal();
  // In a collaboration session the step is the shared document's, which takes back only this user's changes.
  return canStep(editor, op) && historyStep(editor, op) ? acted(`editor ${op}`) : nothingToDo(`nothing left in the editor ${op} stack`);
}

/** Registers the editor's handlers; the returned function removes them. */
export function installDocEvents(ctx: DocEventContext): () => void {
  const pending = new Set<Pending>();
  const onTr = ({ transaction }: { transaction: import("@tiptap/pm/state").Transaction }) => {
    if (!transaction.docChanged) return;
    for (const p of pending) {
      const a = transaction.mapping.mapResult(p.from, 1);
      const b = transaction.mapping.mapResult(p.to, -1);
      p.from = a.pos;
      p.to = b.pos;
      if ((a.deleted && b.deleted) || p.to < p.from) p.gone = true;
    }
  };
  ctx.editor.on("transaction", onTr);
  const D = (ev: CustomEvent<Record<string, unknown>>) => (ev.detail ?? {}) as Record<string, unknown>;
  const offs = [
    onDomAction<Record<string, unknown>>("halm:doc-op", (ev) => docOp(ctx, D(ev))),
    onDomAction<Record<string, unknown>>("halm:doc-format", (ev) => docFormat(ctx, D(ev))),
    onDomAction<Record<string, unknown>>("halm:select", (ev) => select(ctx, D(ev))),
    onDomAction<Record<string, unknown>>("halm:doc-act", (ev) => act(ctx, D(ev))),
    onDomAction<Record<string, unknown>>("halm:doc-replace", (ev) => replace(ctx, D(ev))),
    onDomAction<Record<string, unknown>>("halm:doc-transform", (ev) => transform(ctx, D(ev), pending)),
    onDomAction<Record<string, unknown>>("halm:doc-select", (ev) => docSelect(ctx, D(ev))),
    onDomAction<Record<string, unknown>>("halm:canvas-op", (ev) => canvasOp(ctx, D(ev))),
    onDomAction<Record<string, unknown>>("halm:page-content-external", () => {
      ctx.reload?.();
      return acted("reloaded page content");
    }),
  ];
  if (ctx.isMain) {
    offs.push(onDomAction<Record<string, unknown>>("halm:doc-embed-artifact", (ev) => embedArtifact(ctx, D(ev))));
    offs.push(onDomAction<Record<string, unknown>>("halm:doc-embed-control", (ev) => embedControl(ctx, D(ev))));
  }
  return () => {
    offs.forEach((f) => f());
    ctx.editor.off("transaction", onTr);
  };
}
