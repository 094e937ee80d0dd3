// Find and replace: the query is taken literally and searched inside each text
// run separately, so a match never spans differently formatted text. Matches
// are recomputed as the document changes and painted as decorations.

import { Extension, type Editor } from "@tiptap/core";
import type { Node as PMNode } from "@tiptap/pm/model";
import { Plugin, PluginKey, TextSelection } from "@tiptap/pm/state";
import { Decoration, DecorationSet } from "@tiptap/pm/view";

export interface Range { from: number; to: number }
export interface FindState { query: string; caseSensitive: boolean; matches: Range[]; active: number; decos: DecorationSet }
export const findKey = new PluginKey<FindState>("halmFind");

const escapeRe = (s: string) => s.replace(/[.*+?^${}()|[\]\\]/g, "\\$&");

export function findMatches(doc: PMNode, query: string, caseSensitive: boolean): Range[] {
  if (!query) return [];
  // The "i" flag folds case character by character, so offsets stay those of the text.
  const re = new RegExp(escapeRe(query), caseSensitive ? "g" : "gi");
  const out: Range[] = [];
  doc.descendants((node, pos) => {
    if (!node.isText) return true;
    const text = node.text ?? "";
    re.lastIndex = 0;
    for (let m = re.exec(text); m; m = re.exec(text)) out.push({ from: pos + m.index, to: pos + m.index + m[0].length });
    return false;
  });
  return out;
}

const clampActive = (active: number, n: number) => (n === 0 ? 0 : Math.max(0, Math.min(n - 1, active)));

function decorate(doc: PMNode, matches: Range[], active: number): DecorationSet {
  return DecorationSet.create(doc, matches.map((m, i) => Decoration.inline(m.from, m.to, { class: i === active ? "halm-find-match halm-find-active" : "halm-find-match" })));
}

function build(doc: PMNode, query: string, caseSensitive: boolean, active: number): FindState {
  const matches = findMatches(doc, query, caseSensitive);
  const a = clampActive(active, matches.length);
  return { query, caseSensitive, matches, active: a, decos: decorate(doc, matches, a) };
}

type FindMeta = Partial<Pick<FindState, "query" | "caseSensitive" | "active">>;

export const FindReplace = Extension.create({
  name: "halmFind",
  addProseMirrorPlugins() {
    return [
      new Plugin<FindState>({
        key: findKey,
        state: {
          init: (_c, state) => build(state.doc, "", false, 0),
          apply: (tr, old, _o, state) => {
            const meta = tr.getMeta(findKey) as FindMeta | undefined;
            if (meta) return build(state.doc, meta.query ?? old.query, meta.caseSensitive ?? old.caseSensitive, meta.active ?? old.active);
            if (tr.docChanged && old.query) return build(state.doc, old.query, old.caseSensitive, old.active);
            return old;
          },
        },
        props: { decorations: (state) => findKey.getState(state)?.decos },
      }),
    ];
  },
});

export const findState = (editor: Editor): FindState => findKey.getState(editor.state)!;

export function setFind(editor: Editor, meta: FindMeta): void {
  editor.view.dispatch(editor.state.tr.setMeta(findKey, meta).setMeta("addToHistory", false));
}

/** "<active> of <total>" or "No matches". */
export function findCount(s: Pick<FindState, "matches" | "active">): string {
  return s.matches.length ? `${s.active + 1} of ${s.matches.length}` : "No matches";
}

/** Moves to the next (1) or previous (-1) match, wrapping round, and selects it. */
export function findStep(editor: Editor, dir: 1 | -1): void {
  const s = findState(editor);
  const n = s.matches.length;
  if (!n) return;
  const active = (s.active + dir + n) % n;
  const m = s.matches[active];
  const tr = editor.state.tr.setMeta(findKey, { active }).setMeta("addToHistory", false);
  tr.setSelection(TextSelection.create(tr.doc, m.from, m.to)).scrollIntoView();
  editor.view.dispatch(tr);
}

export function replaceActive(editor: Editor, text: string): boolean {
  const s = findState(editor);
  const m = s.matches[s.active];
  if (!m) return false;
  editor.view.dispatch(editor.state.tr.insertText(text, m.from, m.to));
  return true;
}

/** Replaces every match in one step, from the last to the first so earlier positions stay valid. */
export function replaceAll(editor: Editor, text: string): number {
  const { matches } = findState(editor);
  if (!matches.length) return 0;
  const tr = editor.state.tr;
  for (let i = matches.length - 1; i >= 0; i--) tr.insertText(text, matches[i].from, matches[i].to);
  editor.view.dispatch(tr);
  return matches.length;
}

/** What Ctrl+F puts in the field: the selected text when shorter than 200 characters. */
export function findPrefill(editor: Editor): string {
  const { from, to, empty } = editor.state.selection;
  if (empty) return "";
  const t = editor.state.doc.textBetween(from, to, " ");
  return t.length < 200 ? t : "";
}
