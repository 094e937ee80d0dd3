// The open document's navigation targets (its headings) for the shell's
// navigation commands. The shell-wide provider registry is not on this branch,
// so the editor publishes its provider through this small seam while mounted.

import type { Editor } from "@tiptap/core";
import { TextSelection } from "@tiptap/pm/state";

export interface NavTarget { id: string; label: string; kind: "section" }
export interface NavigationProvider {
  targets(): NavTarget[];
  go(id: string): boolean;
  next(unit?: string): boolean;
  previous(unit?: string): boolean;
  up(): boolean;
}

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
    go: (id) => {
      const h = headings(editor).find((x) => String(x.pos) === id);
      return h ? place(editor, h.pos) : false;
    },
    next: (unit) => {
      if (!sectionUnit(unit)) return false;
      const at = editor.state.selection.from;
      const h = headings(editor).find((x) => x.pos >= at);
      return h ? place(editor, h.pos) : false;
    },
    previous: (unit) => {
      if (!sectionUnit(unit)) return false;
      const at = editor.state.selection.from;
      const h = headings(editor).filter((x) => x.end <= at).pop();
      return h ? place(editor, h.pos) : false;
    },
    up: () => place(editor, 0),
  };
}

let active: NavigationProvider | null = null;
export function registerDocNavigation(p: NavigationProvider): () => void {
  active = p;
  return () => {
    if (active === p) active = null;
  };
}
export const activeDocNavigation = (): NavigationProvider | null => active;
