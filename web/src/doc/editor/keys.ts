// Tab indentation: outside lists and tables, Tab at the start of a block (or
// over a selection) indents its paragraphs and headings by one step, elsewhere
// it types a tab; Shift+Tab outdents and Backspace at the start of an indented
// block outdents instead of joining. Lists and tables keep their own Tab.

import { Extension } from "@tiptap/core";
import type { ResolvedPos } from "@tiptap/pm/model";
import type { EditorState, Transaction } from "@tiptap/pm/state";
import { effectiveLeftIndent, stepIndent } from "../format";

const OWN_TAB = new Set(["listItem", "taskItem", "tableCell", "tableHeader"]);
const INDENTABLE = new Set(["paragraph", "heading"]);

function insideOwnTab($pos: ResolvedPos): boolean {
  for (let d = $pos.depth; d > 0; d--) if (OWN_TAB.has($pos.node(d).type.name)) return true;
  return false;
}

/** One indent step in or out for every paragraph and heading of the selection; null when nothing changes. */
export function indentTransaction(state: EditorState, dir: 1 | -1): Transaction | null {
  const { from, to } = state.selection;
  let tr: Transaction | null = null;
  state.doc.nodesBetween(from, to, (node, pos) => {
    if (!INDENTABLE.has(node.type.name)) return true;
    if (insideOwnTab(state.doc.resolve(pos + 1))) return false;
    const next = stepIndent(node.attrs, dir);
    if (JSON.stringify(next.ind) === JSON.stringify(node.attrs.ind ?? null) && (node.attrs.indent ?? 0) === 0) return false;
    tr ??= state.tr;
    tr.setNodeMarkup(pos, undefined, { ...node.attrs, ...next });
    return false;
  });
  return tr;
}

type KeyResult = { kind: "pass" } | { kind: "indent"; dir: 1 | -1 } | { kind: "tab" } | { kind: "swallow" };

/** What a key does at this state: handed on (lists, tables), an indent step, a typed tab. */
export function indentKey(state: EditorState, key: "Tab" | "Shift-Tab" | "Backspace"): KeyResult {
  const sel = state.selection;
  const $from = sel.$from;
  if (!INDENTABLE.has($from.parent.type.name) || insideOwnTab($from)) return { kind: "pass" };
  const atStart = sel.empty && $from.parentOffset === 0;
  if (key === "Backspace") return atStart && effectiveLeftIndent($from.parent.attrs) > 0 ? { kind: "indent", dir: -1 } : { kind: "pass" };
  if (key === "Shift-Tab") return { kind: "indent", dir: -1 };
  return !sel.empty || atStart ? { kind: "indent", dir: 1 } : { kind: "tab" };
}

export const TabIndent = Extension.create({
  name: "halmTabIndent",
  // Above the list items' own Tab, which runs when this hands the key on.
  priority: 110,
  addKeyboardShortcuts() {
    const run = (key: "Tab" | "Shift-Tab" | "Backspace") => () => {
      const { state, view } = this.editor;
      if (!this.editor.isEditable) return false;
      const r = indentKey(state, key);
      if (r.kind === "pass") return false;
      if (r.kind === "tab") view.dispatch(state.tr.insertText("\t"));
      else if (r.kind === "indent") {
        const tr = indentTransaction(state, r.dir);
        if (tr) view.dispatch(tr);
      }
      // Tab never leaves the editor for the next control, even at the indent limit.
      return true;
    };
    return { Tab: run("Tab"), "Shift-Tab": run("Shift-Tab"), Backspace: run("Backspace") };
  },
});
