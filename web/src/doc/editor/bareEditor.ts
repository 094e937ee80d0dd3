// A bare prosemirror-view editor with a basic schema (document, paragraphs,
// text), for measuring the document editor against: the same text in the
// same window, with nothing of this system's.

import { Schema } from "@tiptap/pm/model";
import { EditorState, TextSelection } from "@tiptap/pm/state";
import { EditorView } from "@tiptap/pm/view";

const schema = new Schema({
  nodes: {
    doc: { content: "block+" },
    paragraph: { group: "block", content: "text*", parseDOM: [{ tag: "p" }], toDOM: () => ["p", 0] },
    text: {},
  },
});

let bare: { view: EditorView; host: HTMLElement } | null = null;

/** Mounts (or replaces) the bare editor over the page, one paragraph per text, the cursor at `pos`. */
export function mountBareEditor(paragraphs: string[], pos: number): void {
  unmountBareEditor();
  const host = document.createElement("div");
  host.className = "bench-bare-editor";
  host.style.cssText = "position:fixed;inset:0;overflow:auto;background:#fff;z-index:1000;padding:40px 120px;font:16px/1.6 Lora, Georgia, serif";
  document.body.append(host);
  const doc = schema.node("doc", null, paragraphs.map((t) => schema.node("paragraph", null, t ? [schema.text(t)] : [])));
  const view = new EditorView(host, { state: EditorState.create({ doc }) });
  const at = Math.max(1, Math.min(pos, doc.content.size - 1));
  view.dispatch(view.state.tr.setSelection(TextSelection.near(view.state.doc.resolve(at))).scrollIntoView());
  view.focus();
  bare = { view, host };
}

export function unmountBareEditor(): void {
  if (!bare) return;
  bare.view.destroy();
  bare.host.remove();
  bare = null;
}
