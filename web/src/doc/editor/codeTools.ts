// The code block's own controls: a language menu and a "Copy" button, drawn
// just above each block as a widget so the stored schema is untouched.

import { Extension } from "@tiptap/core";
import { Plugin, PluginKey } from "@tiptap/pm/state";
import type { EditorView } from "@tiptap/pm/view";
import { Decoration, DecorationSet } from "@tiptap/pm/view";
import type { Node as PMNode } from "@tiptap/pm/model";
import { CODE_LANGUAGES } from "../format";
import { holdsNone } from "../schema/steps";

const key = new PluginKey<DecorationSet>("halmCodeTools");

function tools(view: EditorView, pos: number, language: string): HTMLElement {
  const bar = document.createElement("div");
  bar.className = "doc-code-tools";
  bar.contentEditable = "false";
  const select = document.createElement("select");
  select.setAttribute("aria-label", "Code language");
  for (const l of CODE_LANGUAGES) {
    const o = document.createElement("option");
    o.value = l;
    o.textContent = l;
    select.append(o);
  }
  select.value = (CODE_LANGUAGES as readonly string[]).includes(language) ? language : "plaintext";
  select.disabled = !view.editable;
  select.addEventListener("change", () => {
    const node = view.state.doc.nodeAt(pos);
    if (node?.type.name === "codeBlock") view.dispatch(view.state.tr.setNodeMarkup(pos, undefined, { ...node.attrs, language: select.value }));
  });
  const copy = document.createElement("button");
  copy.type = "button";
  copy.textContent = "Copy";
  copy.addEventListener("mousedown", (e) => e.preventDefault());
  copy.addEventListener("click", () => {
    const node = view.state.doc.nodeAt(pos);
    void navigator.clipboard?.writeText(node?.textContent ?? "").catch(() => {});
    copy.textContent = "Copied";
    setTimeout(() => (copy.textContent = "Copy"), 1500);
  });
  bar.append(select, copy);
  return bar;
}

function decorations(doc: PMNode): DecorationSet {
  const out: Decoration[] = [];
  doc.descendants((node, pos) => {
    if (node.type.name !== "codeBlock") return true;
    const language = String(node.attrs.language ?? "plaintext");
    out.push(Decoration.widget(pos, (view) => tools(view, pos, language), { side: -1, key: `code:${pos}:${language}`, ignoreSelection: true, stopEvent: () => true }));
    return false;
  });
  return DecorationSet.create(doc, out);
}

export const CodeBlockTools = Extension.create({
  name: "halmCodeTools",
  addProseMirrorPlugins() {
    return [
      new Plugin<DecorationSet>({
        key,
        state: {
          init: (_c, s) => (holdsNone(s.doc, "codeBlock") ? DecorationSet.empty : decorations(s.doc)),
          // A keystroke in a document without code blocks brings none: no walk of the document.
          apply: (tr, old) => (!tr.docChanged ? old : holdsNone(tr.doc, "codeBlock", { before: tr.before, tr }) ? DecorationSet.empty : decorations(tr.doc)),
        },
        props: { decorations: (s) => key.getState(s) },
      }),
    ];
  },
});
