import { afterEach, describe, expect, it, vi } from "vitest";
import type { Editor } from "@tiptap/core";
import { TextSelection } from "@tiptap/pm/state";
import { createDocEditor } from "../DocumentCanvas";
import type { DocJson } from "../format";
import { acceptAnswer, blockFor, buildManifest, handleDocTool, renderManifest, slashMatches, type DocContractHandle } from "./contract";
import { setChromeHandlers } from "./chrome";
import { sharedKeyOwner } from "./shortcuts";

const p = (text: string): DocJson => ({ type: "paragraph", content: [{ type: "text", text }] });
const h = (level: number, text: string): DocJson => ({ type: "heading", attrs: { level }, content: [{ type: "text", text }] });

function fakeHandle(selection: string, text = "whole text"): DocContractHandle & { calls: [string, unknown][] } {
  const calls: [string, unknown][] = [];
  return {
    calls,
    getText: () => text,
    getJson: () => null,
    getSelection: () => ({ text: selection }),
    hasSelection: () => !!selection,
    setContent: () => {},
    insertContent: (c) => calls.push(["insertContent", c]),
    insertBlock: (k) => calls.push(["insertBlock", k]),
    replaceSelection: (t) => calls.push(["replaceSelection", t]),
  };
}

describe("the doc kind's contract", () => {
  it("offers the five export formats in the kind's order and words", async () => {
    const { docCanvas } = await import("../../docs");
    expect(docCanvas.exportFormats!.map((f) => [f.label, f.ext])).toEqual([
      ["Markdown", ".md"], ["HTML", ".html"], ["PDF", ".pdf"], ["LaTeX", ".tex"], ["Word (.docx)", ".docx"],
    ]);
    expect([docCanvas.type, docCanvas.label, docCanvas.contentType, docCanvas.defaultExportExt]).toEqual(["doc", "Document", "tiptap-json", ".md"]);
  });

  it("summarises the page for the agent", () => {
    const long = "x".repeat(300);
    const m = buildManifest({ type: "doc", content: [h(1, "Plan"), p("one two"), h(2, "Detail \"quoted\""), h(3, " "), p("three"), p(long)] });
    expect(m).toMatchObject({ title: "", wordCount: 7, outline: [{ level: 1, text: "Plan" }, { level: 2, text: 'Detail "quoted"' }] });
    expect(m.tailSnippet).toBe(`…${("one two\nthree\n" + long).slice(-240)}`);
    expect(renderManifest(buildManifest({ type: "doc", content: [h(1, "Plan"), h(2, "Sub"), p("Last words")] }))).toBe(
      ["# Active document", "  wordCount: 4", "  outline:", '    - "Plan"', '        - "Sub"', '  tail:    "Last words"'].join("\n"),
    );
  });

  it.each<[string, string, { handled: boolean; prompt?: string; context?: string; system?: string; call?: [string, unknown] }]>([
    ["polish", "  the text  ", { handled: false, prompt: "Polish this text:\n\nthe text", context: "the text…", system: expect.stringContaining("expert editor") as unknown as string }],
    ["summarize", "abc", { handled: false, prompt: "Summarize:\n\nabc" }],
    ["generate", "abc", { handled: false, prompt: "Continue writing from:\n\nabc" }],
    ["simplify", "abc", { handled: false, prompt: "Simplify:\n\nabc" }],
    ["expand", "abc", { handled: false, prompt: "Expand on:\n\nabc" }],
    ["translate:French", "abc", { handled: false, prompt: "Translate to French:\n\nabc", system: "Translate the given text to French. Return only the translation." }],
    ["polish", "   ", { handled: false, prompt: "" }],
    ["autoformat", "", { handled: false, prompt: "Review this document and provide specific, actionable formatting recommendations:\n\nwhole text", context: "whole document" }],
    ["columns", "", { handled: true, call: ["insertBlock", "columns"] }],
    ["insert-image", "", { handled: true, call: ["insertBlock", "image"] }],
    ["templates", "abc", { handled: false, prompt: "" }],
    ["insert-ai-image", "abc", { handled: false, prompt: "" }],
  ])("handleTool %s with %j", (tool, sel, want) => {
    const handle = fakeHandle(sel);
    const { call, ...rest } = want;
    expect(handleDocTool(tool, handle)).toMatchObject(rest);
    if (call) expect(handle.calls).toEqual([call]);
  });

  it("the context is the first 60 characters and an ellipsis", () => {
    const text = "a".repeat(100);
    expect(handleDocTool("polish", fakeHandle(text)).context).toBe(`${"a".repeat(60)}…`);
  });

  it.each<[string, string, string]>([
    ["Markdown with blocks goes in at the cursor", "# Title\n\n- one\n- two", "insertContent"],
    ["plain text goes in as paragraphs", "Just words.", "insertContent"],
    ["an empty answer replaces the selection", "   ", "replaceSelection"],
  ])("accept: %s", (_n, answer, op) => {
    const handle = fakeHandle("");
    acceptAnswer(handle, answer);
    expect(handle.calls[0][0]).toBe(op);
    if (answer.startsWith("#")) expect((handle.calls[0][1] as DocJson[]).map((b) => b.type)).toEqual(["heading", "bulletList"]);
  });

  it("aliases and slash matching", () => {
    expect(["img", "CodeBlock", "/eq", "grid", "checklist", "vid", "inline", "nope"].map(blockFor)).toEqual(["image", "code", "equation", "columns", "tasklist", "video", "math", undefined]);
    expect(slashMatches("ta").map((c) => c.trigger)).toEqual(["/table", "/todo", "/toc"]);
    expect(slashMatches("/eq").map((c) => c.label)).toEqual(["Equation Block"]);
    expect(slashMatches("/").length).toBe(11);
    // A loose name finds the command of its block.
    expect(slashMatches("/img").map((c) => c.label)).toEqual(["Image"]);
    expect(slashMatches("checklist").map((c) => c.label)).toEqual(["Task List"]);
    expect(slashMatches("grid").map((c) => c.label)).toEqual(["Columns"]);
  });

  it.each<[string, boolean, string, "editor" | "shell"]>([
    ["Ctrl+,", true, "", "editor"],
    ["Ctrl+,", false, "", "shell"],
    ["Ctrl+Shift+E", true, "", "shell"],
    ["Ctrl+Shift+R", true, "x", "shell"],
    ["Ctrl+Shift+R", false, "x", "shell"],
    ["Ctrl+K", true, "words", "editor"],
    ["Ctrl+K", true, "   ", "shell"],
    ["Ctrl+K", false, "words", "shell"],
    ["Ctrl+O", true, "words", "shell"],
  ])("%s with focus %s and selection %j goes to the %s", (keys, editorFocused, selectionText, owner) => {
    expect(sharedKeyOwner(keys, { editorFocused, selectionText })).toBe(owner);
  });
});

describe("the editor's bindings of shared keys", () => {
  let editor: Editor;
  afterEach(() => editor.destroy());
  it.each<[string, { key: string; keyCode?: number; ctrlKey: boolean; shiftKey?: boolean }, (e: Editor) => boolean, boolean]>([
    ["Ctrl+, makes subscript", { key: ",", ctrlKey: true }, (e) => e.isActive("subscript"), true],
    // The export and review chords are the app's on every page: the document leaves them alone.
    ["Ctrl+Shift+E leaves the paragraph as it is", { key: "E", keyCode: 69, ctrlKey: true, shiftKey: true }, (e) => !e.isActive({ textAlign: "center" }), false],
    ["Ctrl+Shift+R leaves the paragraph as it is", { key: "R", keyCode: 82, ctrlKey: true, shiftKey: true }, (e) => !e.isActive({ textAlign: "right" }), false],
  ])("%s (the editor keeps the key from the shell: %s)", (_n, init, check, kept) => {
    const el = document.createElement("div");
    document.body.append(el);
    editor = createDocEditor({ element: el, content: { type: "doc", content: [p("Hello world")] }, pageId: () => "P" });
    editor.view.dispatch(editor.state.tr.setSelection(TextSelection.create(editor.state.doc, 1, 6)));
    const ev = new KeyboardEvent("keydown", { ...init, bubbles: true, cancelable: true });
    const shell = vi.fn((e: KeyboardEvent) => e.defaultPrevented);
    window.addEventListener("keydown", shell);
    editor.view.dom.dispatchEvent(ev);
    window.removeEventListener("keydown", shell);
    expect(check(editor)).toBe(true);
    expect(shell).toHaveReturnedWith(kept);
  });
  it.each<[string, number, number, boolean]>([
    ["over words", 1, 6, true],
    ["over blanks only", 6, 7, false],
    ["with no selection", 3, 3, false],
  ])("Ctrl+K %s opens the inline rewrite only when the editor owns the key", (_n, from, to, owned) => {
    const el = document.createElement("div");
    document.body.append(el);
    editor = createDocEditor({ element: el, content: { type: "doc", content: [p("Hello world")] }, pageId: () => "P" });
    const rewrite = vi.fn();
    setChromeHandlers(editor, { rewrite });
    editor.view.dispatch(editor.state.tr.setSelection(TextSelection.create(editor.state.doc, from, to)));
    const shell = vi.fn((e: KeyboardEvent) => e.defaultPrevented);
    window.addEventListener("keydown", shell);
    editor.view.dom.dispatchEvent(new KeyboardEvent("keydown", { key: "k", ctrlKey: true, bubbles: true, cancelable: true }));
    window.removeEventListener("keydown", shell);
    expect(rewrite).toHaveBeenCalledTimes(owned ? 1 : 0);
    expect(shell).toHaveReturnedWith(owned);
  });
});
