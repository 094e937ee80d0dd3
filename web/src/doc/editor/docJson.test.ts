import { afterEach, describe, expect, it } from "vitest";
import type { Editor } from "@tiptap/core";
import { TextSelection } from "@tiptap/pm/state";
import { createDocEditor } from "../DocumentCanvas";
import type { DocJson } from "../format";
import { docJson } from "./docJson";
import { assignNodeIds } from "./plugins";

const t = (text: string, marks?: DocJson["marks"]): DocJson => ({ type: "text", text, ...(marks ? { marks } : {}) });
const rich: DocJson = {
  type: "doc",
  content: [
    { type: "heading", attrs: { level: 2 }, content: [t("Title")] },
    { type: "paragraph", content: [t("plain "), t("bold", [{ type: "bold" }]), t(" and "), t("a link", [{ type: "link", attrs: { href: "https://example.org" } }])] },
    { type: "bulletList", content: [{ type: "listItem", content: [{ type: "paragraph", content: [t("one")] }] }] },
    { type: "paragraph" },
    { type: "codeBlock", attrs: { language: "js" }, content: [t("let x = 1;")] },
  ],
};

let editor: Editor;
afterEach(() => editor?.destroy());

describe("the editor's document as JSON", () => {
  it("is what ProseMirror writes, key for key, before and after edits", () => {
    editor = createDocEditor({ element: document.createElement("div"), content: rich, pageId: () => "P" });
    expect(JSON.stringify(docJson(editor.state.doc))).toBe(JSON.stringify(editor.getJSON()));
    editor.view.dispatch(editor.state.tr.setSelection(TextSelection.create(editor.state.doc, 3)));
    editor.view.dispatch(editor.state.tr.insertText("x"));
    editor.chain().selectAll().toggleItalic().run();
    expect(JSON.stringify(docJson(editor.state.doc))).toBe(JSON.stringify(editor.getJSON()));
  });

  it("keeps the blocks a keystroke left alone as the same objects", () => {
    const blocks = Array.from({ length: 50 }, (_, i) => ({ type: "paragraph", content: [t(`block ${i}`)] }));
    editor = createDocEditor({ element: document.createElement("div"), content: { type: "doc", content: blocks }, pageId: () => "P" });
    // The blocks get their ids when the content is loaded, as the canvas does.
    assignNodeIds(editor);
    const before = docJson(editor.state.doc);
    const at = editor.state.doc.resolve(0).posAtIndex(20) + 2;
    editor.view.dispatch(editor.state.tr.insertText("typed", at));
    const after = docJson(editor.state.doc);
    expect(after).not.toBe(before);
    const changed = after.content!.map((b, i) => b !== before.content![i]);
    expect(changed.flatMap((c, i) => (c ? [i] : []))).toEqual([20]);
    expect(JSON.stringify(after)).toBe(JSON.stringify(editor.getJSON()));
  });
});
