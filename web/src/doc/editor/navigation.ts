// The open document's navigation targets (its headings) for the app's
// navigation commands, registered as the canvas's provider while the editor
// is mounted.

import type { Editor } from "@tiptap/core";
import { TextSelection } from "@tiptap/pm/state";
import type { NavigationProvider } from "../../actions/navProvider";

function headings(editor: Editor): { pos: number; end: number; label: string }[] {
  const out: { pos: number; end: number; label: string }[] = [];
  editor.state.doc.descendants((n, pos) => {
    if (n.type.name === "heading") {
      const label = n.textContent.trim();
      if (label) out.push({ pos, end: pos + n.nodeSize, label });
      return false;
    }
    return true;
  });
  return out;
}

function place(editor: Editor, pos: number): boolean {
  const tr = editor.state.tr;
  tr.setSelection(TextSelection.near(tr.doc.resolve(Math.min(pos + 1, tr.doc.content.size))));
  editor.view.dispatch(tr.scrollIntoView());
  editor.commands.focus();
  return true;
}

export function docNavigation(editor: Editor): NavigationProvider {
  const sectionUnit = (u?: string) => u === undefined || u === "section" || u === "page";
  return {
    targets: () => headings(editor).map((h) => ({ id: String(h.pos), label: h.label, kind: "section" })),
    goto: (id) => {
      const h = headings(editor).find((x) => String(x.pos) === id);
      return h ? place(editor, h.pos) : false;
    },
    next: (unit) => {
      if (!sectionUnit(unit)) return false;
      const at = editor.state.selection.from;
      const h = headings(editor).find((x) => x.pos >= at);
      return h ? place(editor, h.pos) : false;
    },
    prev: (unit) => {
      if (!sectionUnit(unit)) return false;
      const at = editor.state.selection.from;
      const h = headings(editor).filter((x) => x.end <= at).pop();
      return h ? place(editor, h.pos) : false;
    },
    up: () => place(editor, 0),
  };
}
