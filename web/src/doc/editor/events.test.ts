import { afterEach, beforeEach, describe, expect, it } from "vitest";
import type { Editor } from "@tiptap/core";
import { dispatchDomAction, onDomAction, acted } from "../../core/actionBus";
import { createDocEditor } from "../DocumentCanvas";
import type { DocJson } from "../format";
import { installDocEvents, setContentQuiet } from "./events";
import type { TextAdapter } from "./model";
import { paintedRanges } from "./plugins";

const p = (text: string): DocJson => ({ type: "paragraph", content: [{ type: "text", text }] });
const doc = (...b: DocJson[]): DocJson => ({ type: "doc", content: b });

/** A scripted model: each call answers the next script entry (text, an error, or a promise it waits for). */
function scripted(answers: (string | Error | Promise<string>)[]): TextAdapter & { calls: string[] } {
  const calls: string[] = [];
  return {
    calls,
    complete(req) {
      calls.push(req.messages[0].content);
      const next = answers.shift();
      return (async function* () {
        const a = await next;
        if (a instanceof Error) throw a;
        if (a) yield a;
      })();
    },
  };
}

describe("page events on an open editor", () => {
  let editor: Editor;
  let off: () => void;
  let readOnly: boolean;
  let model: TextAdapter | null;
  let applied: number;
  const text = () => editor.getText({ blockSeparator: "\n" });
  const send = (name: string, detail: Record<string, unknown>) => dispatchDomAction(name, detail);
  beforeEach(() => {
    readOnly = false;
    model = null;
    applied = 0;
    editor = createDocEditor({ element: document.createElement("div"), content: doc(p("Alpha beta."), p("Gamma delta. Second one!")), pageId: () => "P" });
    off = installDocEvents({
      editor,
      pageId: () => "P",
      readOnly: () => readOnly,
      isMain: true,
      applyOutside: (f) => {
        applied++;
        f();
      },
      model: () => model,
      artifact: (id) => (id === "art" ? { title: "Flow chart" } : undefined),
    });
  });
  afterEach(() => {
    off();
    editor.destroy();
  });

  it.each<[string, Record<string, unknown>, object, string]>([
    ["select-text finds a phrase", { op: "select-text", query: "DELTA" }, { kind: "acted", note: "selected phrase" }, "Alpha beta.\nGamma delta. Second one!"],
    ["select-text misses", { op: "select-text", query: "zeta" }, { kind: "noop", reason: "phrase not found — notice shown" }, "Alpha beta.\nGamma delta. Second one!"],
    ["clear", { op: "clear" }, { kind: "acted", note: "cleared document" }, ""],
    ["replace", { op: "replace", content: doc(p("New")) }, { kind: "acted", note: "replaced document" }, "New"],
    ["replace with a tree the schema refuses", { op: "replace", content: doc({ type: "paragraph", content: [p("x")] }) }, { kind: "error", msg: expect.stringMatching(/^editor replace threw: Invalid content/) }, "Alpha beta.\nGamma delta. Second one!"],
    ["insert at the child count appends", { op: "insert", at: 2, nodes: [p("End")], expectedCount: 3 }, { kind: "acted", note: "inserted 1 block(s)" }, "Alpha beta.\nGamma delta. Second one!\nEnd"],
    ["insert one past falls back to the content", { op: "insert", at: 3, nodes: [p("End")], content: doc(p("Whole")) }, { kind: "acted", note: "replaced document (insert fell back: the editor and the store disagreed)" }, "Whole"],
    ["insert with a count that disagrees and no content", { op: "insert", at: 0, nodes: [p("x")], expectedCount: 9 }, { kind: "noop", reason: "insert index does not match the editor and there is no whole document to fall back to" }, "Alpha beta.\nGamma delta. Second one!"],
    ["insert nothing", { op: "insert", at: 0, nodes: [] }, { kind: "noop", reason: "nothing to insert" }, "Alpha beta.\nGamma delta. Second one!"],
    ["unknown op", { op: "spin" }, { kind: "noop", reason: "unhandled doc-op: spin" }, "Alpha beta.\nGamma delta. Second one!"],
    ["no op", {}, { kind: "noop", reason: "no op in detail" }, "Alpha beta.\nGamma delta. Second one!"],
  ])("doc-op: %s", (_n, detail, outcome, after) => {
    expect(send("halm:doc-op", detail)).toMatchObject(outcome);
    expect(text()).toBe(after);
  });

  it("inserts without moving the selection and outside the change callback", () => {
    editor.commands.setTextSelection(3);
    send("halm:doc-op", { op: "insert", at: 0, nodes: [p("Top")] });
    expect(applied).toBe(1);
    expect(editor.state.doc.textBetween(editor.state.selection.from, editor.state.selection.from + 3)).toBe("pha");
  });

  it("refuses changes on a read-only page", () => {
    readOnly = true;
    expect(send("halm:doc-op", { op: "clear" })).toMatchObject({ kind: "tell", msg: "This page is read-only." });
    expect(send("halm:doc-embed-artifact", { packRef: "art" })).toMatchObject({ kind: "tell", msg: "This page is read-only — kept, but not embedded." });
    expect(text()).toBe("Alpha beta.\nGamma delta. Second one!");
  });

  it("replaces literally, last first, and asks for a missing find", () => {
    setContentQuiet(editor, doc(p("cost $x and $X"), p("no match")));
    expect(send("halm:doc-replace", { find: " $x ", replace: "$&$$" })).toMatchObject({ kind: "acted", note: "replaced 2 occurrence(s)" });
    expect(text()).toBe("cost $&$$ and $&$$\nno match");
    expect(send("halm:doc-replace", { find: "" })).toMatchObject({ kind: "ask", msg: "What text should I find and replace?" });
    expect(send("halm:doc-replace", { find: "zz" })).toMatchObject({ kind: "tell", msg: '"zz" doesn\'t occur in this document — nothing replaced.' });
  });

  it("paints matches, follows edits with them, and deletes what was painted", () => {
    expect(send("halm:select", { selector: { anchor: { kind: "match", query: "a" }, unit: "word" } })).toMatchObject({ kind: "acted", note: "painted 6 ranges" });
    send("halm:select", { selector: { anchor: { kind: "match", query: "beta" }, unit: "word" } });
    editor.view.dispatch(editor.state.tr.insertText("Zed ", 1));
    const [r] = paintedRanges(editor.state);
    expect(editor.state.doc.textBetween(r.from, r.to)).toBe("beta");
    expect(send("halm:doc-act", { command: "delete" })).toMatchObject({ kind: "acted", note: "deleted highlighted ranges" });
    expect(text()).toBe("Zed Alpha .\nGamma delta. Second one!");
    expect(send("halm:doc-act", { command: "delete" })).toMatchObject({ kind: "tell", msg: "Nothing highlighted to act on." });
    expect(send("halm:select", { selector: { anchor: { kind: "match", query: "omega" } } })).toMatchObject({ kind: "tell", msg: 'No match for "omega" in this document.' });
    expect(send("halm:select", { selector: { anchor: { kind: "ordinal", index: -1 }, unit: "sentence" } })).toMatchObject({ kind: "acted", note: "selected range" });
    expect(editor.state.doc.textBetween(editor.state.selection.from, editor.state.selection.to)).toBe("Second one!");
    expect(send("halm:select", { clear: true })).toMatchObject({ kind: "acted" });
    expect(paintedRanges(editor.state)).toEqual([]);
  });

  it.each([
    ["sentence", "Second one!", "selected sentence", 28],
    ["paragraph", "Gamma delta. Second one!", "selected paragraph", 28],
    ["everything", "", "selected document", 28],
  ])("doc-select %s", (scope, selected, note, at) => {
    editor.commands.setTextSelection(at);
    expect(send("halm:doc-select", { scope })).toMatchObject({ kind: "acted", note });
    if (selected) expect(editor.state.doc.textBetween(editor.state.selection.from, editor.state.selection.to)).toBe(selected);
  });

  it("formats and indents a paragraph by steps of 600 twips", () => {
    editor.commands.setTextSelection(2);
    expect(send("halm:doc-format", { command: "indent", level: 2 })).toMatchObject({ kind: "acted", note: "indent" });
    expect(editor.getJSON().content![0].attrs).toMatchObject({ ind: { left: 1200 }, indent: 0 });
    expect(send("halm:doc-format", { command: "color", value: "red;x:y" })).toMatchObject({ kind: "noop" });
    expect(send("halm:doc-format", { command: "wiggle" })).toMatchObject({ kind: "noop", reason: "unknown format command: wiggle" });
  });

  it("embeds an artifact and adjusts it", () => {
    expect(send("halm:doc-embed-control", {})).toMatchObject({ kind: "noop", reason: "There is no embedded diagram on this page." });
    expect(send("halm:doc-embed-artifact", { packRef: "nope" })).toMatchObject({ kind: "tell", msg: "That artifact is not in this workspace — kept, but not embedded." });
    expect(send("halm:doc-embed-artifact", { packRef: "art" })).toMatchObject({ kind: "acted", note: 'embedded "Flow chart"' });
    expect(send("halm:doc-embed-control", { op: "smaller", ref: "flow" })).toMatchObject({ kind: "acted", note: 'smaller → "Flow chart"', receipt: { op: "smaller", title: "Flow chart", widthPct: 85 } });
    expect(send("halm:doc-embed-control", { op: "bigger", ref: "other" })).toMatchObject({ kind: "noop", reason: 'No embedded diagram on this page matches "other".' });
  });

  it("runs the editor's own undo and redo", () => {
    expect(send("halm:canvas-op", { op: "undo" })).toMatchObject({ kind: "noop", reason: "nothing left in the editor undo stack", deliberate: true });
    editor.view.dispatch(editor.state.tr.insertText("X", 1));
    expect(send("halm:canvas-op", { op: "undo" })).toMatchObject({ kind: "acted" });
    expect(text()).toBe("Alpha beta.\nGamma delta. Second one!");
    expect(send("halm:canvas-op", { op: "redo" })).toMatchObject({ kind: "acted" });
    expect(send("halm:canvas-op", { op: "jump" })).toMatchObject({ kind: "noop", reason: "unhandled canvas-op: jump" });
  });

  it("rewrites the paragraph when the answer arrives on unchanged text, and not on moved-and-edited text", async () => {
    expect(send("halm:doc-transform", {})).toMatchObject({ kind: "ask", msg: "What should I change? Type an instruction." });
    expect(send("halm:doc-transform", { instruction: "shorter" })).toMatchObject({ kind: "tell", msg: "No AI provider configured. Open Settings → AI." });
    let release!: (s: string) => void;
    model = scripted(['```\n"Alpha!"\n```', new Promise<string>((r) => (release = r))]);
    editor.commands.setTextSelection(2);
    expect(send("halm:doc-transform", { instruction: "shorter" })).toMatchObject({ kind: "acted", note: "rewriting the selection…" });
    await new Promise((r) => setTimeout(r, 0));
    expect(text()).toBe("Alpha!\nGamma delta. Second one!");
    // Second rewrite: the paragraph moves down and is edited before the answer lands.
    editor.commands.setTextSelection(10);
    send("halm:doc-transform", { instruction: "louder" });
    editor.commands.insertContentAt(0, p("Inserted above"));
    editor.view.dispatch(editor.state.tr.insertText("?", editor.state.doc.content.size - 2));
    release("GAMMA");
    await new Promise((r) => setTimeout(r, 0));
    expect(text()).toBe("Inserted above\nAlpha!\nGamma delta. Second one?!");
  });

  it("maps a rewrite through edits above it and applies it where the text went", async () => {
    let release!: (s: string) => void;
    model = scripted([new Promise<string>((r) => (release = r))]);
    editor.commands.setTextSelection(14);
    send("halm:doc-transform", { instruction: "x" });
    editor.commands.insertContentAt(0, p("New first"));
    release("Rewritten.");
    await new Promise((r) => setTimeout(r, 0));
    expect(text()).toBe("New first\nAlpha beta.\nRewritten.");
  });

  it.each<[string, string | Error, { painted: string[]; toast?: string }]>([
    ["a valid answer paints its spans", '[{"from": 6, "to": 10, "score": 1, "why": "greek"}, {"from": 12, "to": 17}]', { painted: ["beta", "Gamma"] }],
    ["prose around the JSON is ignored", 'Sure: [{"from": 0, "to": 5}] done', { painted: ["Alpha"] }],
    ["a malformed answer paints nothing", "[{from: nope}]", { painted: [], toast: "Semantic selection failed." }],
    ["an answer without a list finds nothing", "I could not", { painted: [], toast: "No matching text found." }],
    ["an empty list finds nothing", "[]", { painted: [], toast: "No matching text found." }],
    ["an empty answer finds nothing", "", { painted: [], toast: "No matching text found." }],
    ["a failure shows its text", new Error("model offline"), { painted: [], toast: "model offline" }],
  ])("semantic selection: %s", async (_n, answer, want) => {
    const { useToast } = await import("../../core/toast");
    model = scripted([answer]);
    expect(send("halm:select", { semantic: { instruction: "greek letters" } })).toMatchObject({ kind: "acted", note: "resolving semantic selection…" });
    await new Promise((r) => setTimeout(r, 0));
    const painted = paintedRanges(editor.state);
    expect(painted.map((r) => editor.state.doc.textBetween(r.from, r.to))).toEqual(want.painted);
    if (painted.length) expect(painted.map((r) => r.score)).toEqual(want.painted.length === 2 ? [1, 0.6] : [0.6]);
    if (want.toast) expect(JSON.stringify(useToast.getState())).toContain(want.toast);
  });

  it("an empty rewrite leaves the text and says so", async () => {
    const { useToast } = await import("../../core/toast");
    model = scripted(["  "]);
    editor.commands.setTextSelection(2);
    send("halm:doc-transform", { instruction: "x" });
    await new Promise((r) => setTimeout(r, 0));
    expect(text()).toBe("Alpha beta.\nGamma delta. Second one!");
    expect(JSON.stringify(useToast.getState())).toContain("No rewrite produced.");
  });

  it("keeps the outer outcome across a nested dispatch", () => {
    const offOuter = onDomAction("halm:test-outer", () => {
      send("halm:doc-op", { op: "spin" });
      return acted("outer");
    });
    expect(dispatchDomAction("halm:test-outer", {})).toMatchObject({ kind: "acted", note: "outer" });
    offOuter();
  });

  it("answers for a throwing and a silent handler", () => {
    const a = onDomAction("halm:test-throw", () => {
      throw new Error("x");
    });
    const b = onDomAction("halm:test-silent", () => undefined);
    expect(dispatchDomAction("halm:test-throw", {})).toMatchObject({ kind: "error", msg: "Something went wrong (halm:test-throw)." });
    expect(dispatchDomAction("halm:test-silent", {})).toMatchObject({ kind: "error", msg: "That didn't do anything (halm:test-silent)." });
    a();
    b();
  });

  it("broadcasts the embed events even with no editor mounted", () => {
    off();
    expect(dispatchDomAction("halm:doc-embed-control", { op: "fit" })).toEqual({ kind: "unhandled" });
    expect(dispatchDomAction("halm:doc-embed-artifact", { packRef: "art" })).toEqual({ kind: "unhandled" });
    off = () => {};
  });
});
