import { describe, expect, it } from "vitest";
import type { Editor } from "@tiptap/core";
import { createDocEditor } from "../DocumentCanvas";
import { ID_TYPES } from "../format";
import { assignNodeIds, paintAlpha } from "./plugins";

const p = (text: string) => ({ type: "paragraph", content: [{ type: "text", text }] });

describe("maths in the editor", () => {
  it("typesets $…$ and $$ blocks beside their text, which stays text", () => {
    const el = document.createElement("div");
    const editor = createDocEditor({ element: el, content: { type: "doc", content: [p("Area $\\pi r^2$ and cost $5 or $6"), p("$$"), p("\\frac{1}{3}"), p("$$"), { type: "codeBlock", content: [{ type: "text", text: "$x$" }] }] }, pageId: () => "P" });
    editor.commands.setTextSelection(editor.state.doc.content.size - 1);
    expect(el.querySelectorAll(".doc-math:not(.doc-math-display) .katex").length).toBe(1);
    expect(el.querySelectorAll(".doc-math-display .katex").length).toBe(1);
    expect(el.querySelectorAll(".doc-math-source-block").length).toBe(3);
    expect(editor.getText({ blockSeparator: "\n" })).toBe("Area $\\pi r^2$ and cost $5 or $6\n$$\n\\frac{1}{3}\n$$\n$x$");
    // With the cursor inside, the source shows instead.
    editor.commands.setTextSelection(8);
    expect(el.querySelectorAll(".doc-math:not(.doc-math-display)").length).toBe(0);
    editor.destroy();
  });

  it.each([
    [undefined, "0.28"],
    [0, "0.14"],
    [1, "0.48"],
    [0.5, "0.31"],
    [7, "0.48"],
  ])("painted alpha for score %s is %s", (score, alpha) => expect(paintAlpha(score)).toBe(alpha));
});

describe("block ids while editing", () => {
  const ids = (editor: Editor) => {
    const out: unknown[] = [];
    editor.state.doc.descendants((n) => void (ID_TYPES.has(n.type.name) && out.push(n.attrs.dataNodeId)));
    return out;
  };
  const at = (editor: Editor, block: number, offset = 1) => editor.state.doc.resolve(0).posAtIndex(block) + offset;
  it.each<[string, (e: Editor) => void, number]>([
    ["typing text", (e) => e.view.dispatch(e.state.tr.insertText("typed", at(e, 1, 2))), 3],
    ["a bold word", (e) => e.chain().setTextSelection({ from: at(e, 0), to: at(e, 0, 4) }).toggleBold().run(), 3],
    ["Enter in a paragraph", (e) => e.chain().setTextSelection(at(e, 1, 3)).splitBlock().run(), 4],
    ["Backspace joining two paragraphs", (e) => e.chain().setTextSelection(at(e, 2)).joinBackward().run(), 2],
    ["a paragraph made a heading", (e) => e.chain().setTextSelection(at(e, 2, 2)).setHeading({ level: 2 }).run(), 3],
    ["a block pasted elsewhere with its id", (e) => e.view.dispatch(e.state.tr.insert(e.state.doc.content.size, e.state.doc.child(0))), 4],
    ["a list made of a paragraph", (e) => e.chain().setTextSelection(at(e, 1, 2)).toggleBulletList().run(), 5],
  ])("after %s every block has an id of its own", (_what, edit, count) => {
    const editor = createDocEditor({ element: document.createElement("div"), content: { type: "doc", content: [p("first one"), p("second one"), p("third one")] }, pageId: () => "P" });
    // The blocks get their ids when the content is loaded, as the canvas does.
    assignNodeIds(editor);
    const before = ids(editor);
    expect(new Set(before).size).toBe(3);
    edit(editor);
    const after = ids(editor);
    expect(after).toHaveLength(count);
    expect(after.every((id) => typeof id === "string" && id.length > 0)).toBe(true);
    expect(new Set(after).size).toBe(after.length);
    editor.destroy();
  });
});

describe("code blocks in a document that had none", () => {
  it.each<[string, (e: Editor) => void]>([
    ["a block turned into code", (e) => e.chain().setTextSelection(3).setCodeBlock({ language: "javascript" }).run()],
    ["a code block pasted in", (e) => e.view.dispatch(e.state.tr.insert(e.state.doc.content.size, e.schema.nodes.codeBlock.create({ language: "javascript" }, e.schema.text("const x = 1;"))))],
  ])("are highlighted and get their controls after %s, typing before it notwithstanding", (_what, make) => {
    const el = document.createElement("div");
    const editor = createDocEditor({ element: el, content: { type: "doc", content: [p("const x = 1;"), p("plain text")] }, pageId: () => "P" });
    for (const ch of "abc") editor.view.dispatch(editor.state.tr.insertText(ch, editor.state.doc.content.size - 1));
    expect(el.querySelectorAll(".doc-code-tools").length).toBe(0);
    make(editor);
    expect(el.querySelectorAll(".doc-code-tools").length).toBe(1);
    expect(el.querySelector("pre .hljs-keyword")?.textContent).toBe("const");
    editor.destroy();
  });
});
