// Ranges the editor keeps across edits: the selection it had when it lost
// focus (the font and replace operations act on it after a click elsewhere)
// and the comment highlights. Both are mapped through every transaction, so a
// collaborator's or an agent's edit never leaves them on the wrong text.

import { Extension, type Editor } from "@tiptap/core";
import { Plugin, PluginKey, type EditorState } from "@tiptap/pm/state";
import { Decoration, DecorationSet } from "@tiptap/pm/view";
import type { Range } from "./find";

// ---- kept selection

interface KeptState { range: Range | null; decos: DecorationSet }
export const keptKey = new PluginKey<KeptState>("halmKept");

const keptDecos = (state: { doc: EditorState["doc"] }, r: Range | null) =>
  DecorationSet.create(state.doc, r && r.to > r.from ? [Decoration.inline(r.from, r.to, { class: "halm-ghost-sel" })] : []);

export const KeptSelection = Extension.create({
  name: "halmKeptSelection",
  addProseMirrorPlugins() {
    return [
      new Plugin<KeptState>({
        key: keptKey,
        state: {
          init: (_c, state) => ({ range: null, decos: keptDecos(state, null) }),
          apply: (tr, old, _o, state) => {
            const meta = tr.getMeta(keptKey) as { range: Range | null } | undefined;
            if (meta) return { range: meta.range, decos: keptDecos(state, meta.range) };
            if (!tr.docChanged || !old.range) return old;
            const from = tr.mapping.map(old.range.from, 1);
            const to = tr.mapping.map(old.range.to, -1);
            const range = to > from ? { from, to } : null;
            return { range, decos: keptDecos(state, range) };
          },
        },
        props: { decorations: (state) => keptKey.getState(state)?.decos },
      }),
    ];
  },
  onBlur() {
    const { from, to, empty } = this.editor.state.selection;
    setKept(this.editor, empty ? null : { from, to });
  },
  onFocus() {
    if (keptSelection(this.editor)) setKept(this.editor, null);
  },
});

export const keptSelection = (editor: Editor): Range | null => keptKey.getState(editor.state)?.range ?? null;
export function setKept(editor: Editor, range: Range | null): void {
  if (editor.isDestroyed) return;
  editor.view.dispatch(editor.state.tr.setMeta(keptKey, { range }).setMeta("addToHistory", false));
}
/** The range the operations act on: the kept selection, else the current selection. */
export function actingRange(editor: Editor): Range {
  const kept = keptSelection(editor);
  if (kept) return kept;
  const { from, to } = editor.state.selection;
  return { from, to };
}

// ---- comment highlights

export interface CommentRange { id: string; from: number; to: number }
interface HighlightState { ranges: CommentRange[]; decos: DecorationSet }
export const commentKey = new PluginKey<HighlightState>("halmComments");

function commentDecos(doc: EditorState["doc"], ranges: CommentRange[]): DecorationSet {
  return DecorationSet.create(doc, ranges.map((r) => Decoration.inline(r.from, r.to, { class: "halm-comment-highlight", "data-comment-id": r.id })));
}

/** Only ranges with from < to inside the document are painted. */
export function paintable(docSize: number, ranges: CommentRange[]): CommentRange[] {
  return ranges.filter((r) => Number.isInteger(r.from) && Number.isInteger(r.to) && r.from >= 0 && r.from < r.to && r.to <= docSize);
}

export const CommentHighlights = Extension.create({
  name: "halmCommentHighlights",
  addProseMirrorPlugins() {
    return [
      new Plugin<HighlightState>({
        key: commentKey,
        state: {
          init: (_c, state) => ({ ranges: [], decos: DecorationSet.create(state.doc, []) }),
          apply: (tr, old, _o, state) => {
            const set = tr.getMeta(commentKey) as CommentRange[] | undefined;
            if (set) {
              const ranges = paintable(state.doc.content.size, set);
              return { ranges, decos: commentDecos(state.doc, ranges) };
            }
            if (!tr.docChanged || !old.ranges.length) return old;
            const ranges = old.ranges.map((r) => ({ ...r, from: tr.mapping.map(r.from, 1), to: tr.mapping.map(r.to, -1) })).filter((r) => r.to > r.from);
            return { ranges, decos: commentDecos(state.doc, ranges) };
          },
        },
        props: { decorations: (state) => commentKey.getState(state)?.decos },
      }),
    ];
  },
});

export const commentHighlights = (editor: Editor): CommentRange[] => commentKey.getState(editor.state)?.ranges ?? [];
export function setCommentHighlights(editor: Editor, ranges: CommentRange[]): void {
  if (editor.isDestroyed) return;
  editor.view.dispatch(editor.state.tr.setMeta(commentKey, ranges).setMeta("addToHistory", false));
}
