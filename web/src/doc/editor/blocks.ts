// Editing operations behind the bar, the slash commands and the handle: block
// insertion, column layouts, the table of contents, text styles and the
// replacements that act on the kept selection.

import type { Editor } from "@tiptap/core";
import { Fragment, Slice, type Node as PMNode } from "@tiptap/pm/model";
import { TextSelection } from "@tiptap/pm/state";
import { buildTocFragment, extractHeadings, isSafeColor, isSafeFontFamily, isSafeFontSize, redistributeColumns, textOf, type DocJson } from "../format";
import { actingRange, keptSelection, setKept } from "./ranges";

const para = (text = ""): DocJson => (text ? { type: "paragraph", content: [{ type: "text", text }] } : { type: "paragraph" });

/** Text split at blank lines into trimmed paragraphs; one paragraph of the whole text when none. */
export function textParagraphs(text: string): DocJson[] {
  const parts = text.split(/\n[ \t]*\n/).map((s) => s.trim()).filter(Boolean);
  return (parts.length ? parts : [text]).map((t) => para(t));
}

/** Replaces a range with paragraphs whose edges join the text around the range. */
function replaceWithParagraphs(editor: Editor, r: { from: number; to: number }, text: string): boolean {
  const slice = new Slice(Fragment.fromJSON(editor.schema, textParagraphs(text)), 1, 1);
  const tr = editor.state.tr.replace(r.from, r.to, slice);
  if (!tr.docChanged) return false;
  editor.view.dispatch(tr.scrollIntoView());
  return true;
}

// ---- top-level blocks a range touches

function touchedBlocks(doc: PMNode, from: number, to: number): { start: number; end: number; nodes: PMNode[] } {
  const nodes: PMNode[] = [];
  let start = -1;
  let end = -1;
  doc.forEach((node, pos) => {
    if (pos >= to || pos + node.nodeSize <= from) return;
    if (start < 0) start = pos;
    end = pos + node.nodeSize;
    nodes.push(node);
  });
  return { start, end, nodes };
}

/** The bar's Columns button: the selected blocks become a two-column layout. */
export function columnsFromSelection(editor: Editor): void {
  const { from, to, empty } = editor.state.selection;
  const col = (content: DocJson[]): DocJson => ({ type: "column", content: content.length ? content : [para()] });
  if (empty) {
    editor.chain().insertContent({ type: "columnLayout", attrs: { columns: 2 }, content: [col([]), col([])] }).run();
    return;
  }
  const t = touchedBlocks(editor.state.doc, from, to);
  const blocks = t.nodes.filter((n) => !(n.type.name === "paragraph" && !n.textContent.trim())).map((n) => n.toJSON() as DocJson);
  let columns: DocJson[];
  if (blocks.length === 0) columns = [col([]), col([])];
  else if (blocks.length === 1 && blocks[0].type === "paragraph") {
    const words = textOf(blocks[0]).split(/\s+/).filter(Boolean);
    const half = Math.ceil(words.length / 2);
    columns = [col([para(words.slice(0, half).join(" "))]), col(words.length > half ? [para(words.slice(half).join(" "))] : [])];
  } else {
    const half = Math.ceil(blocks.length / 2);
    columns = [col(blocks.slice(0, half)), col(blocks.slice(half))];
  }
  const layout = editor.schema.nodeFromJSON({ type: "columnLayout", attrs: { columns: 2 }, content: columns });
  const tr = editor.state.tr.replaceWith(t.start, t.end, layout);
  tr.setSelection(TextSelection.near(tr.doc.resolve(t.start + 1)));
  editor.view.dispatch(tr.scrollIntoView());
}

/** Inside a layout: replaced by one paragraph of its blocks' texts. Elsewhere: a layout of n columns. */
export function toggleColumns(editor: Editor, n: number): void {
  const { $from, from, to, empty } = editor.state.selection;
  for (let d = $from.depth; d > 0; d--) {
    const node = $from.node(d);
    if (node.type.name !== "columnLayout") continue;
    const texts: string[] = [];
    node.descendants((b) => {
      if (!b.isTextblock) return true;
      const t = b.textContent.trim();
      if (t) texts.push(t);
      return false;
    });
    const at = $from.before(d);
    const tr = editor.state.tr.replaceWith(at, at + node.nodeSize, editor.schema.nodeFromJSON(para(texts.join(" "))));
    tr.setSelection(TextSelection.near(tr.doc.resolve(at + 1)));
    editor.view.dispatch(tr.scrollIntoView());
    return;
  }
  let start: number;
  let end: number;
  let source: DocJson;
  if (empty && $from.parent.isTextblock && $from.parent.textContent) {
    start = $from.before($from.depth);
    end = start + $from.parent.nodeSize;
    source = { type: "columnLayout", content: [$from.parent.toJSON() as DocJson] };
  } else if (empty) {
    start = end = from;
    source = { type: "columnLayout", content: [] };
  } else {
    start = from;
    end = to;
    source = { type: "columnLayout", content: editor.state.doc.slice(from, to).content.toJSON() ?? [] };
  }
  const layout = editor.schema.nodeFromJSON(redistributeColumns({ type: "columnLayout", content: source.content }, n));
  const tr = editor.state.tr.replaceRangeWith(start, end, layout);
  // The cursor goes into the first column of the new layout.
  let first = -1;
  tr.doc.descendants((node, pos) => {
    if (first >= 0) return false;
    if (node.type.name === "columnLayout" && pos >= tr.mapping.map(start, -1) - 1) first = pos + 2;
    return first < 0;
  });
  if (first >= 0) tr.setSelection(TextSelection.near(tr.doc.resolve(first)));
  editor.view.dispatch(tr.scrollIntoView());
}

export const EQUATION_SAMPLE = "\\int_0^\\infty e^{-x^2}\\,dx = \\frac{\\sqrt{\\pi}}{2}";

/** Reads a chosen picture file as a data URL (the bar's and the slash command's image picker). */
export type PickImage = () => Promise<string | null>;

export function insertBlock(editor: Editor, kind: string, pickImage?: PickImage): boolean {
  const c = editor.chain().focus();
  switch (kind) {
    case "image": {
      if (!pickImage) return false;
      // The picture goes where the cursor was when it was asked for: the file chooser takes the
      // window's focus, and the selection the editor gets back with it is not always that one.
      const at = editor.state.selection.getBookmark();
      const before = editor.state.doc;
      void pickImage().then((src) => {
        if (!src || editor.isDestroyed) return;
        if (editor.state.doc.eq(before)) editor.view.dispatch(editor.state.tr.setSelection(at.resolve(editor.state.doc)));
        insertImage(editor, src);
      });
      return true;
    }
    case "code":
      return c.setCodeBlock({ language: "plaintext" }).run();
    case "table":
      return c.insertTable({ rows: 3, cols: 3, withHeaderRow: true }).run();
    case "video":
      return c.insertContent({ type: "video", attrs: { src: null } }).run();
    case "math":
      return c.insertContent("$x^2$").run();
    case "equation":
      return c.insertContent([para("$$"), para(EQUATION_SAMPLE), para("$$")]).run();
    case "tasklist":
      return c.toggleTaskList().run();
    case "columns":
    case "columns3":
    case "columns4":
      toggleColumns(editor, kind === "columns" ? 2 : Number(kind.slice(-1)));
      return true;
    default:
      return false;
  }
}

export function insertImage(editor: Editor, src: string): boolean {
  return editor.chain().focus().setImage({ src }).run();
}

const CONTENTS = /^(table of )?contents$/i;

/** Puts a linked table of contents at the top, replacing an earlier one; answers the number of headings listed. */
export function insertTableOfContents(editor: Editor): number {
  const doc = editor.state.doc;
  const removed = new Set<number>();
  let removeFrom = -1;
  let removeTo = -1;
  doc.forEach((node, pos, i) => {
    if (removed.size || node.type.name !== "heading" || !CONTENTS.test(node.textContent.trim())) return;
    removed.add(i);
    removeFrom = pos;
    removeTo = pos + node.nodeSize;
    const next = i + 1 < doc.childCount ? doc.child(i + 1) : null;
    if (next?.type.name === "bulletList") {
      removed.add(i + 1);
      removeTo += next.nodeSize;
    }
  });
  const json = doc.toJSON() as DocJson;
  const kept: DocJson = { ...json, content: (json.content ?? []).filter((_b, i) => !removed.has(i)) };
  const headings = extractHeadings(kept);
  if (!headings.length) return 0;
  const fragment = Fragment.fromJSON(editor.schema, buildTocFragment(headings));
  const tr = editor.state.tr;
  if (removed.size) tr.delete(removeFrom, removeTo);
  tr.insert(0, fragment);
  editor.view.dispatch(tr.scrollIntoView());
  return headings.length;
}

// ---- text styles

type StyleAttr = "fontFamily" | "fontSize" | "color";

/** Sets one text-style attribute on every text piece of the range, keeping the others; a style left empty is removed. */
export function setTextStyleAttr(editor: Editor, attr: StyleAttr, value: string | null): boolean {
  const r = actingRange(editor);
  if (r.to <= r.from) return false;
  const type = editor.schema.marks.textStyle;
  const tr = editor.state.tr;
  editor.state.doc.nodesBetween(r.from, r.to, (node, pos) => {
    if (!node.isText) return true;
    const a = Math.max(pos, r.from);
    const b = Math.min(pos + node.nodeSize, r.to);
    if (b <= a) return false;
    const old = node.marks.find((m) => m.type === type);
    const attrs: Record<string, unknown> = { ...(old?.attrs ?? {}), [attr]: value };
    tr.removeMark(a, b, type);
    if (Object.values(attrs).some((v) => v !== null && v !== undefined && v !== "")) tr.addMark(a, b, type.create(attrs));
    return false;
  });
  if (!tr.docChanged) return false;
  editor.view.dispatch(tr);
  return true;
}

const cleared = (v: string) => !v.trim() || v.trim().toLowerCase() === "default";

export function setFontFamily(editor: Editor, family: string): boolean {
  if (cleared(family)) return setTextStyleAttr(editor, "fontFamily", null);
  return isSafeFontFamily(family) ? setTextStyleAttr(editor, "fontFamily", family) : false;
}

export function setFontSize(editor: Editor, size: string | number): boolean {
  const s = String(size).trim();
  if (cleared(s)) return setTextStyleAttr(editor, "fontSize", null);
  const v = /^\d+(\.\d+)?$/.test(s) ? `${s}px` : s;
  return isSafeFontSize(v) ? setTextStyleAttr(editor, "fontSize", v) : false;
}

export function setColor(editor: Editor, color: string): boolean {
  if (cleared(color)) return setTextStyleAttr(editor, "color", null);
  return isSafeColor(color) ? setTextStyleAttr(editor, "color", color) : false;
}

// ---- replacing text

/** Replaces the kept selection (else inserts at the cursor) with the text as paragraphs. */
export function replaceSelection(editor: Editor, text: string): boolean {
  const kept = keptSelection(editor);
  const at = kept ?? { from: editor.state.selection.from, to: editor.state.selection.from };
  if (kept) setKept(editor, null);
  return replaceWithParagraphs(editor, at, text);
}

export type Scope = "document" | "paragraph" | string;

function paragraphRange(editor: Editor): { from: number; to: number } | null {
  const kept = keptSelection(editor);
  const $p = editor.state.doc.resolve(kept ? kept.from : editor.state.selection.from);
  for (let d = $p.depth; d > 0; d--) if ($p.node(d).isTextblock) return { from: $p.start(d), to: $p.end(d) };
  return null;
}

export function getScopeText(editor: Editor, scope: Scope): string {
  const doc = editor.state.doc;
  if (scope === "document") return editor.getText({ blockSeparator: "\n\n" });
  const r = scope === "paragraph" ? paragraphRange(editor) : actingRange(editor);
  return r ? doc.textBetween(r.from, r.to, "\n") : "";
}

export function replaceScope(editor: Editor, scope: Scope, text: string): boolean {
  if (scope === "document") {
    setKept(editor, null);
    return editor.chain().setContent({ type: "doc", content: textParagraphs(text) }).run();
  }
  const r = scope === "paragraph" ? paragraphRange(editor) : actingRange(editor);
  setKept(editor, null);
  if (!r) return false;
  return replaceWithParagraphs(editor, r, text);
}

/** The text from `radius` positions before the cursor to `radius` after it, blocks joined by newlines. */
export function nearbyText(editor: Editor, radius = 2000): string {
  const { from } = editor.state.selection;
  const size = editor.state.doc.content.size;
  return editor.state.doc.textBetween(Math.max(0, from - radius), Math.min(size, from + radius), "\n");
}
