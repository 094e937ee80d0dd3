// Editor-only behaviour: block ids kept unique, maths typeset in place,
// painted highlight ranges that follow edits, and the picture policy.

import { Extension, type Editor } from "@tiptap/core";
import { Plugin, PluginKey, TextSelection, type EditorState, type Transaction } from "@tiptap/pm/state";
import { Decoration, DecorationSet } from "@tiptap/pm/view";
import type { Node as PMNode } from "@tiptap/pm/model";
import { AddMarkStep, RemoveMarkStep, ReplaceStep } from "@tiptap/pm/transform";
import katex from "katex";
import { ID_TYPES, newNodeId } from "../format";

// ---- node ids

/** Gives every id-carrying node without an id (or with a repeated one) a fresh id; null when none is missing. */
export function idTransaction(state: EditorState): Transaction | null {
  const seen = new Set<string>();
  let tr: Transaction | null = null;
  state.doc.descendants((node, pos) => {
    if (!ID_TYPES.has(node.type.name)) return true;
    const id = node.attrs.dataNodeId;
    if (typeof id === "string" && id && !seen.has(id)) {
      seen.add(id);
      return true;
    }
    const fresh = newNodeId();
    seen.add(fresh);
    tr ??= state.tr;
    tr.setNodeMarkup(pos, undefined, { ...node.attrs, dataNodeId: fresh });
    return true;
  });
  return tr;
}

/**
 * Whether a transaction may have made an id-carrying node without an id or
 * with a repeated one. Text typed, deleted or marked cannot: only a step that
 * brings in such nodes (a split, a paste, a wrap) or changes a node's
 * attributes can, so a keystroke does not walk the whole document.
 */
function mayNeedIds(tr: Transaction): boolean {
  if (!tr.docChanged) return false;
  return tr.steps.some((step) => {
    if (step instanceof AddMarkStep || step instanceof RemoveMarkStep) return false;
    if (!(step instanceof ReplaceStep)) return true;
    let brings = false;
    step.slice.content.descendants((node) => {
      if (ID_TYPES.has(node.type.name)) brings = true;
      return !brings && !node.isTextblock;
    });
    return brings;
  });
}

/** Ids for nodes made while editing (a split paragraph copies its id, so repeats get new ones). */
export const NodeIds = Extension.create({
  name: "nodeIds",
  addProseMirrorPlugins() {
    return [
      new Plugin({
        key: new PluginKey("nodeIds"),
        // Content from outside gets its ids in a step of its own (assignNodeIds), outside the history.
        appendTransaction: (trs, _old, state) => (trs.some(mayNeedIds) && !trs.some((t) => t.getMeta("halm-ids") || t.getMeta("halm-outside")) ? idTransaction(state) : null),
      }),
    ];
  },
});

/** Assigns missing ids in one step the undo history does not record. */
export function assignNodeIds(editor: Editor): boolean {
  const tr = idTransaction(editor.state);
  if (!tr) return false;
  tr.setMeta("addToHistory", false).setMeta("halm-ids", true);
  editor.view.dispatch(tr);
  return true;
}

// ---- maths

const mathKey = new PluginKey<MathState>("halmMath");

function renderMath(tex: string, display: boolean): HTMLElement {
  const el = document.createElement(display ? "div" : "span");
  el.className = display ? "doc-math doc-math-display" : "doc-math";
  el.contentEditable = "false";
  try {
    // KaTeX's own markup (it escapes the source; trust stays off, so no links or classes come from it).
    el.innerHTML = katex.renderToString(tex, { displayMode: display, throwOnError: false, trust: false });
  } catch {
    el.textContent = tex;
  }
  return el;
}

function mathDecorations(doc: PMNode, cursor: number): DecorationSet {
  const decos: Decoration[] = [];
  // An open display equation: where its "$$" block starts and the blocks so far.
  let open: { before: number; from: number; blocks: { pos: number; size: number }[]; parts: string[] } | null = null;
  doc.descendants((node, pos) => {
    if (node.type.name === "codeBlock") return false;
    if (!node.isTextblock) return true;
    const text = node.textContent;
    const start = pos + 1;
    const end = pos + node.nodeSize - 1;
    // Display equations: the text between a "$$" block and the next one.
    if (text.trim() === "$$") {
      if (open) {
        const tex = open.parts.join("\n");
        const blocks = [...open.blocks, { pos, size: node.nodeSize }];
        const inside = cursor >= open.from && cursor <= end;
        if (!inside && tex.trim()) {
          // The source blocks are hidden and the typeset equation stands in their place;
          // a click on it puts the cursor back into the source.
          const into = open.from + 1;
          decos.push(Decoration.widget(open.before, (view) => mathBlock(tex, () => view.dispatch(view.state.tr.setSelection(TextSelection.near(view.state.doc.resolve(into))))), { side: -1, key: `d:${tex}` }));
          for (const b of blocks) decos.push(Decoration.node(b.pos, b.pos + b.size, { class: "doc-math-source-block" }));
        }
        open = null;
      } else open = { before: pos, from: end, blocks: [{ pos, size: node.nodeSize }], parts: [] };
      return false;
    }
    if (open) {
      open.parts.push(text);
      open.blocks.push({ pos, size: node.nodeSize });
      return false;
    }
    // A display equation written in one block: "$$ … $$".
    const one = /^\s*\$\$([\s\S]+?)\$\$\s*$/.exec(text);
    if (one) {
      if (cursor < start || cursor > end) {
        decos.push(Decoration.widget(pos, (view) => mathBlock(one[1], () => view.dispatch(view.state.tr.setSelection(TextSelection.near(view.state.doc.resolve(start))))), { side: -1, key: `d1:${one[1]}` }));
        decos.push(Decoration.node(pos, pos + node.nodeSize, { class: "doc-math-source-block" }));
      }
      return false;
    }
    // Inline maths: $…$ within one text run, not "$ " or " $".
    node.forEach((child, offset) => {
      if (!child.isText || child.marks.some((m) => m.type.name === "code")) return;
      const t = child.text ?? "";
      const re = /(?<![\\$])\$(?!\s)([^$\n]+?)(?<!\s)\$(?!\$)/g;
      for (let m = re.exec(t); m; m = re.exec(t)) {
        const from = start + offset + m.index;
        const to = from + m[0].length;
        if (cursor >= from && cursor <= to) continue;
        const tex = m[1];
        decos.push(Decoration.inline(from, to, { class: "doc-math-source" }));
        decos.push(Decoration.widget(to, () => renderMath(tex, false), { side: -1, key: `i:${tex}` }));
      }
    });
    return false;
  });
  return DecorationSet.create(doc, decos);
}

function mathBlock(tex: string, edit: () => void): HTMLElement {
  const el = renderMath(tex, true);
  el.addEventListener("mousedown", (e) => {
    e.preventDefault();
    edit();
  });
  return el;
}

interface MathState { decos: DecorationSet; dollar: boolean }

/** Whether a transaction brings a "$" into the document (only inserted content can). */
function insertsDollar(tr: Transaction): boolean {
  return tr.steps.some((step) => {
    const slice = (step as unknown as { slice?: { content: { size: number; textBetween: (a: number, b: number, s: string, l: string) => string } } }).slice;
    return !!slice && slice.content.textBetween(0, slice.content.size, "", "").includes("$");
  });
}

export const MathDecorations = Extension.create({
  name: "halmMath",
  addProseMirrorPlugins() {
    return [
      new Plugin<MathState>({
        key: mathKey,
        state: {
          init: (_c, state) => ({ decos: mathDecorations(state.doc, state.selection.head), dollar: state.doc.textContent.includes("$") }),
          apply: (tr, old, _o, state) => {
            if (!tr.docChanged && !tr.selectionSet) return old;
            // A document without a "$" has no maths: typing in it skips the whole-document pass.
            if (!old.dollar && !insertsDollar(tr)) return old.decos === DecorationSet.empty ? old : { decos: DecorationSet.empty, dollar: false };
            return { decos: mathDecorations(state.doc, state.selection.head), dollar: !tr.docChanged || state.doc.textContent.includes("$") };
          },
        },
        props: { decorations: (state) => mathKey.getState(state)?.decos },
      }),
    ];
  },
});

// ---- painted ranges

export interface PaintRange { from: number; to: number; score?: number; why?: string }
interface PaintState { ranges: PaintRange[]; decos: DecorationSet }
export const paintKey = new PluginKey<PaintState>("halmPaint");

export function paintAlpha(score?: number): string {
  if (score === undefined || !Number.isFinite(score)) return "0.28";
  const s = Math.max(0, Math.min(1, score));
  return String(Math.round((0.14 + 0.34 * s) * 1000) / 1000);
}

function paintDecos(doc: PMNode, ranges: PaintRange[]): DecorationSet {
  return DecorationSet.create(
    doc,
    ranges
      .filter((r) => r.to > r.from)
      .map((r) =>
        Decoration.inline(r.from, r.to, {
          class: "halm-selection-highlight",
          style: `background-color: rgba(99, 102, 241, ${paintAlpha(r.score)}); border-radius: 2px`,
          ...(r.why ? { title: r.why } : {}),
        }),
      ),
  );
}

export const PaintedRanges = Extension.create({
  name: "halmPaint",
  addProseMirrorPlugins() {
    return [
      new Plugin<PaintState>({
        key: paintKey,
        state: {
          init: (_c, state) => ({ ranges: [], decos: DecorationSet.create(state.doc, []) }),
          apply: (tr, old) => {
            const set = tr.getMeta(paintKey) as PaintRange[] | undefined;
            if (set) return { ranges: set, decos: paintDecos(tr.doc, set) };
            if (!tr.docChanged) return old;
            // Ranges follow the text they were painted on, so acting on them acts on what is shown.
            const ranges = old.ranges.map((r) => ({ ...r, from: tr.mapping.map(r.from, 1), to: tr.mapping.map(r.to, -1) })).filter((r) => r.to > r.from);
            return { ranges, decos: old.decos.map(tr.mapping, tr.doc) };
          },
        },
        props: { decorations: (state) => paintKey.getState(state)?.decos },
      }),
    ];
  },
});

export const paintedRanges = (state: EditorState): PaintRange[] => paintKey.getState(state)?.ranges ?? [];
export function setPainted(editor: Editor, ranges: PaintRange[]): void {
  editor.view.dispatch(editor.state.tr.setMeta(paintKey, ranges).setMeta("addToHistory", false));
}
