import { afterEach, describe, expect, it } from "vitest";
import type { Editor } from "@tiptap/core";
import { TextSelection } from "@tiptap/pm/state";
import { createDocEditor } from "../DocumentCanvas";
import type { DocJson } from "../format";
import { indentKey, indentTransaction } from "./keys";
import { findCount, findState, findStep, replaceActive, replaceAll, setFind } from "./find";
import { columnsFromSelection, getScopeText, insertBlock, insertTableOfContents, replaceScope, replaceSelection, setFontFamily, setFontSize } from "./blocks";
import { commentHighlights, keptSelection, setCommentHighlights, setKept } from "./ranges";

const t = (text: string, marks?: DocJson["marks"]): DocJson => ({ type: "text", text, ...(marks ? { marks } : {}) });
const p = (...c: (string | DocJson)[]): DocJson => {
  const content = c.filter((x) => x !== "").map((x) => (typeof x === "string" ? t(x) : x));
  return content.length ? { type: "paragraph", content } : { type: "paragraph" };
};
const h = (level: number, text: string): DocJson => ({ type: "heading", attrs: { level }, content: [t(text)] });
const doc = (...b: DocJson[]): DocJson => ({ type: "doc", content: b });
const li = (text: string): DocJson => ({ type: "listItem", content: [p(text)] });

let editor: Editor;
const make = (d: DocJson) => (editor = createDocEditor({ element: document.createElement("div"), content: d, pageId: () => "P" }));
afterEach(() => editor?.destroy());
const select = (from: number, to = from) => editor.view.dispatch(editor.state.tr.setSelection(TextSelection.create(editor.state.doc, from, to)));
const blocks = () => (editor.getJSON().content ?? []) as DocJson[];
const text = () => editor.getText({ blockSeparator: "|" });

/** Runs a key the way the extension does and answers whether it was taken. */
function press(key: "Tab" | "Shift-Tab" | "Backspace"): boolean {
  const r = indentKey(editor.state, key);
  if (r.kind === "pass") return false;
  if (r.kind === "tab") editor.view.dispatch(editor.state.tr.insertText("\t"));
  if (r.kind === "indent") {
    const tr = indentTransaction(editor.state, r.dir);
    if (tr) editor.view.dispatch(tr);
  }
  return true;
}

describe("Tab indentation", () => {
  it.each<[string, DocJson, [number, number], ("Tab" | "Shift-Tab" | "Backspace")[], { taken: boolean; left?: number | undefined; text?: string }]>([
    ["Tab at the start indents by 600", doc(p("Hello")), [1, 1], ["Tab"], { taken: true, left: 600, text: "Hello" }],
    ["Tab in the middle types a tab", doc(p("Hello")), [3, 3], ["Tab"], { taken: true, left: undefined, text: "He\tllo" }],
    ["Tab over a selection indents", doc(p("Hello")), [2, 4], ["Tab", "Tab"], { taken: true, left: 1200, text: "Hello" }],
    ["Shift+Tab outdents", doc({ type: "paragraph", attrs: { ind: { left: 1200 } }, content: [t("x")] }), [2, 2], ["Shift-Tab"], { taken: true, left: 600 }],
    ["Backspace at the start of an indented block outdents", doc(p("a"), { type: "paragraph", attrs: { ind: { left: 600 } }, content: [t("x")] }), [4, 4], ["Backspace"], { taken: true, left: undefined, text: "a|x" }],
    ["Backspace at the start of a plain block is handed on", doc(p("a"), p("x")), [4, 4], ["Backspace"], { taken: false }],
    ["the limit is 6000", doc({ type: "paragraph", attrs: { ind: { left: 5800 } }, content: [t("x")] }), [1, 1], ["Tab", "Tab"], { taken: true, left: 6000 }],
    ["an old level is carried into ind and reset", doc({ type: "paragraph", attrs: { indent: 2 }, content: [t("x")] }), [1, 1], ["Tab"], { taken: true, left: 1800 }],
    ["a list keeps its own Tab", doc({ type: "bulletList", content: [li("one"), li("two")] }), [10, 10], ["Tab"], { taken: false }],
  ])("%s", (_n, d, [from, to], keys, want) => {
    make(d);
    select(from, to);
    let taken = false;
    for (const k of keys) taken = press(k);
    expect(taken).toBe(want.taken);
    if (!want.taken) return;
    const last = blocks()[blocks().length - 1];
    expect((last.attrs?.ind as { left?: number } | null)?.left).toBe(want.left);
    expect(last.attrs?.indent).toBe(0);
    if (want.text !== undefined) expect(text()).toBe(want.text);
  });

  it("indents headings and paragraphs of a selection, not the list between them", () => {
    make(doc(h(1, "Title"), { type: "bulletList", content: [li("item")] }, p("after")));
    select(1, editor.state.doc.content.size - 1);
    press("Tab");
    const [head, list, after] = blocks();
    expect(head.attrs?.ind).toEqual({ left: 600 });
    expect(after.attrs?.ind).toEqual({ left: 600 });
    expect(list.content![0].content![0].attrs?.ind ?? null).toBeNull();
  });
});

describe("find and replace", () => {
  it("finds case-insensitively by default and never across a formatting change", () => {
    make(doc(p("Word and word; wo", t("rd", [{ type: "bold" }]))));
    setFind(editor, { query: "word" });
    expect(findState(editor).matches).toHaveLength(2);
    expect(findCount(findState(editor))).toBe("1 of 2");
    setFind(editor, { caseSensitive: true });
    expect(findState(editor).matches).toHaveLength(1);
    setFind(editor, { query: "zzz" });
    expect(findCount(findState(editor))).toBe("No matches");
  });

  it("steps with wrap-round and selects the match", () => {
    make(doc(p("a x b x c x")));
    setFind(editor, { query: "x" });
    findStep(editor, -1);
    expect(findState(editor).active).toBe(2);
    expect(editor.state.selection.from).toBe(11);
    findStep(editor, 1);
    expect(findState(editor).active).toBe(0);
  });

  it("replaces all from the end in one undoable step, keeping marks", () => {
    make(doc(p("cat ", t("cat", [{ type: "italic" }]), " cat"), p("Cat")));
    setFind(editor, { query: "cat" });
    expect(replaceAll(editor, "lion")).toBe(4);
    expect(text()).toBe("lion lion lion|lion");
    expect(JSON.stringify(blocks()[0])).toContain('"italic"');
    expect(findState(editor).matches).toHaveLength(0);
    editor.commands.undo();
    expect(text()).toBe("cat cat cat|Cat");
  });

  it("replaces the active match and keeps the active index in range", () => {
    make(doc(p("one two one")));
    setFind(editor, { query: "one", active: 1 });
    replaceActive(editor, "1");
    expect(text()).toBe("one two 1");
    expect(findState(editor).active).toBe(0);
  });
});

describe("columns", () => {
  const layout = () => blocks().find((b) => b.type === "columnLayout")!;
  const colTexts = () => layout().content!.map((c) => c.content!.map((b) => b.content?.map((x) => x.text).join("") ?? "").join("/"));

  it.each<[string, DocJson, [number, number], string[]]>([
    ["a cursor gives two empty columns", doc(p("")), [1, 1], ["", ""]],
    ["one paragraph splits its words, the first taking more", doc(p("a b c d e")), [2, 4], ["a b c", "d e"]],
    ["several blocks split by blocks, empty ones ignored", doc(p("one"), p(""), p("two"), p("three")), [1, 17], ["one/two", "three"]],
  ])("button: %s", (_n, d, [from, to], want) => {
    make(d);
    select(from, to);
    columnsFromSelection(editor);
    expect(colTexts()).toEqual(want);
  });

  it.each<[string, string, number, string[]]>([
    ["columns", "columns", 2, ["alpha beta", "gamma"]],
    ["columns3", "columns3", 3, ["alpha", "beta", "gamma"]],
    ["columns4 with fewer words", "columns4", 4, ["alpha", "beta", "gamma", ""]],
  ])("insertBlock %s wraps the cursor's block", (_n, kind, n, want) => {
    make(doc(p("alpha beta gamma")));
    select(3);
    insertBlock(editor, kind);
    expect(layout().attrs?.columns).toBe(n);
    expect(colTexts()).toEqual(want);
    // Inside the layout the same block kind leaves it as one paragraph.
    expect(editor.state.selection.$from.node(1).type.name).toBe("columnLayout");
    insertBlock(editor, kind);
    expect(blocks()).toMatchObject([{ type: "paragraph", content: [{ text: "alpha beta gamma" }] }]);
  });
});

describe("blocks", () => {
  it.each<[string, string, (b: DocJson[]) => void]>([
    ["code", "code", (b) => expect(b[0]).toMatchObject({ type: "codeBlock", attrs: { language: "plaintext" } })],
    ["table", "table", (b) => expect(b.find((x) => x.type === "table")!.content).toHaveLength(3)],
    ["math", "math", (b) => expect(JSON.stringify(b)).toContain("$x^2$")],
    ["equation", "equation", (b) => expect(b.map((x) => x.content?.[0]?.text).filter(Boolean)).toEqual(["$$", "\\int_0^\\infty e^{-x^2}\\,dx = \\frac{\\sqrt{\\pi}}{2}", "$$"])],
    ["tasklist", "tasklist", (b) => expect(b[0].type).toBe("taskList")],
    ["video", "video", (b) => expect(b.some((x) => x.type === "video")).toBe(true)],
  ])("%s", (_n, kind, check) => {
    make(doc(p("")));
    select(1);
    expect(insertBlock(editor, kind)).toBe(true);
    check(blocks());
  });

  it("a picture goes in the last table cell where the cursor was, though the selection moved while the file was chosen", async () => {
    make(doc(p("top")));
    select(editor.state.doc.content.size - 1);
    insertBlock(editor, "table");
    let last = 0;
    editor.state.doc.descendants((n, pos) => {
      if (n.type.name === "paragraph") last = pos;
    });
    select(last + 1);
    const picked = insertBlock(editor, "image", async () => {
      // The window's focus comes back with the cursor at the start of the document.
      select(1);
      return "data:image/png;base64,AA==";
    });
    expect(picked).toBe(true);
    await new Promise((r) => setTimeout(r, 0));
    const table = blocks().find((b) => b.type === "table")!;
    const lastCell = table.content!.at(-1)!.content!.at(-1)!;
    expect(lastCell.content!.map((b) => b.type)).toContain("image");
    expect(blocks()[0]).toMatchObject({ type: "paragraph" });
    expect(JSON.stringify(blocks()[0])).not.toContain("image");
  });

  it("a table of contents inserted twice leaves one at the top", () => {
    make(doc(p("intro"), h(1, "One"), h(2, "Two"), p("")));
    expect(insertTableOfContents(editor)).toBe(2);
    editor.commands.insertContentAt(editor.state.doc.content.size, h(1, "Three"));
    expect(insertTableOfContents(editor)).toBe(3);
    const b = blocks();
    expect(b[0]).toMatchObject({ type: "heading", content: [{ text: "Contents" }] });
    expect(b[1].type).toBe("bulletList");
    expect(b[1].content).toHaveLength(3);
    expect(b.filter((x) => x.type === "heading" && x.content?.[0].text === "Contents")).toHaveLength(1);
    expect(b[2]).toMatchObject({ type: "paragraph", content: [{ text: "intro" }] });
  });

  it("a table of contents with no heading changes nothing", () => {
    make(doc(p("plain")));
    expect(insertTableOfContents(editor)).toBe(0);
    expect(text()).toBe("plain");
  });
});

describe("text styles and replacements on the kept selection", () => {
  const styled = doc(p(t("red ", [{ type: "textStyle", attrs: { color: "#ff0000" } }]), t("plain", [{ type: "bold" }])));
  const marksOf = () => blocks()[0].content!.map((x) => x.marks ?? []);

  it("keeps the other style attributes and drops a style left empty", () => {
    make(styled);
    setKept(editor, { from: 1, to: 10 });
    setFontFamily(editor, "Georgia, serif");
    setFontSize(editor, 16);
    expect(marksOf()[0]).toEqual([{ type: "textStyle", attrs: { color: "#ff0000", fontFamily: "Georgia, serif", fontSize: "16px" } }]);
    expect(marksOf()[1]).toContainEqual({ type: "textStyle", attrs: { color: null, fontFamily: "Georgia, serif", fontSize: "16px" } });
    setFontFamily(editor, "Default");
    setFontSize(editor, "");
    expect(marksOf()[0]).toEqual([{ type: "textStyle", attrs: { color: "#ff0000", fontFamily: null, fontSize: null } }]);
    expect(marksOf()[1]).toEqual([{ type: "bold" }]);
    // An unsafe family never lands.
    expect(setFontFamily(editor, "x;background:url(y)")).toBe(false);
  });

  it("follows a remote edit above the kept range", () => {
    make(doc(p("first"), p("target words")));
    setKept(editor, { from: 8, to: 14 });
    editor.view.dispatch(editor.state.tr.insertText("NEW ", 1));
    const k = keptSelection(editor)!;
    expect(editor.state.doc.textBetween(k.from, k.to)).toBe("target");
    replaceSelection(editor, "one\n\n two \n\nthree");
    expect(text()).toBe("NEW first|one|two|three words");
    expect(keptSelection(editor)).toBeNull();
  });

  it.each<[string, string, string]>([
    ["document", "All\n\nnew", "All|new"],
    ["paragraph", "Para", "first|Para"],
    ["selection", "S", "first|Second"],
  ])("replaceScope %s", (scope, replacement, want) => {
    make(doc(p("first"), p("second")));
    setKept(editor, { from: 8, to: 9 });
    if (scope === "document") expect(getScopeText(editor, scope)).toBe("first\n\nsecond");
    if (scope === "paragraph") expect(getScopeText(editor, scope)).toBe("second");
    replaceScope(editor, scope, replacement);
    expect(text()).toBe(want);
  });
});

describe("comment highlights", () => {
  it("follow edits and skip ranges outside the document", () => {
    make(doc(p("hello world")));
    setCommentHighlights(editor, [
      { id: "a", from: 7, to: 12 },
      { id: "b", from: 5, to: 99 },
      { id: "c", from: 0, to: 0 },
    ]);
    expect(commentHighlights(editor).map((r) => r.id)).toEqual(["a"]);
    editor.view.dispatch(editor.state.tr.insertText(">> ", 1));
    const [a] = commentHighlights(editor);
    expect(editor.state.doc.textBetween(a.from, a.to)).toBe("world");
    expect(editor.view.dom.querySelector('[data-comment-id="a"]')?.className).toBe("halm-comment-highlight");
  });
});

describe("code block controls", () => {
  it("the language menu sets the block's language and Copy shows Copied", () => {
    make(doc({ type: "codeBlock", attrs: { language: null }, content: [t("print(1)")] }));
    const select = editor.view.dom.querySelector<HTMLSelectElement>(".doc-code-tools select")!;
    expect(select.value).toBe("plaintext");
    select.value = "python";
    select.dispatchEvent(new Event("change"));
    expect(blocks()[0].attrs?.language).toBe("python");
    const copy = [...editor.view.dom.querySelectorAll<HTMLButtonElement>(".doc-code-tools button")].find((b) => b.textContent === "Copy")!;
    copy.click();
    expect(copy.textContent).toBe("Copied");
  });
});

describe("navigation by headings", () => {
  it("lists headings with text and moves between them", async () => {
    const { docNavigation } = await import("./navigation");
    make(doc(h(1, "One"), p("a"), h(2, " "), h(2, "Two"), p("b"), h(1, "Three"), p("c")));
    const nav = docNavigation(editor);
    expect(nav.targets().map((t) => [t.label, t.kind])).toEqual([["One", "section"], ["Two", "section"], ["Three", "section"]]);
    const heading = () => editor.state.selection.$from.parent.textContent;
    select(9);
    expect(nav.next()).toBe(true);
    expect(heading()).toBe("Two");
    expect(nav.next("page")).toBe(true);
    expect(heading()).toBe("Three");
    expect(nav.next()).toBe(false);
    expect(nav.prev("section")).toBe(true);
    expect(heading()).toBe("Two");
    expect(nav.next("word")).toBe(false);
    expect(nav.goto(nav.targets()[0].id)).toBe(true);
    expect(heading()).toBe("One");
    nav.up();
    expect(editor.state.selection.from).toBe(1);
  });
});

describe("maths typed into a page without any", () => {
  it("is typeset once a $ arrives, and goes when the $ is deleted", () => {
    make(doc(p("area "), p("next")));
    const katex = () => editor.view.dom.querySelectorAll(".doc-math").length;
    expect(katex()).toBe(0);
    editor.view.dispatch(editor.state.tr.insertText("$x^2$", 6));
    select(editor.state.doc.content.size - 1);
    expect(katex()).toBe(1);
    editor.view.dispatch(editor.state.tr.delete(6, 7));
    expect(katex()).toBe(0);
  });
});
