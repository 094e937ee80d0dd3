import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { Editor } from "@tiptap/core";
import { createDocEditor } from "../DocumentCanvas";
import type { DocJson } from "../format";
import type { TextAdapter } from "./model";
import { indexPrompt, inlineRewrite, offersReformat, panelPrompt, parseReview, quoteRange, reformatPaste, rewriteMessage, SentenceCompletion, suggestionOf } from "./assistant";

const p = (text: string): DocJson => ({ type: "paragraph", content: [{ type: "text", text }] });

/** A scripted model: each call answers the next entry (text, an error, or a promise it waits for). */
function scripted(answers: (string | Error | Promise<string>)[]): TextAdapter & { calls: { system?: string; user: string; maxTokens?: number }[] } {
  const calls: { system?: string; user: string; maxTokens?: number }[] = [];
  return {
    calls,
    complete(req) {
      calls.push({ system: req.system, user: req.messages[0].content, maxTokens: req.maxTokens });
      const next = answers.shift();
      return (async function* () {
        const a = await next;
        if (a instanceof Error) throw a;
        if (a) yield a;
      })();
    },
  };
}

let editor: Editor;
const make = (...b: DocJson[]) => (editor = createDocEditor({ element: document.createElement("div"), content: { type: "doc", content: b }, pageId: () => "P" }));
afterEach(() => editor?.destroy());
const text = () => editor.getText({ blockSeparator: "|" });

describe("inline rewrite", () => {
  it("sends the instruction and the quoted text", async () => {
    make(p("Hello there world"));
    const m = scripted(['"Hi"']);
    expect(await inlineRewrite(editor, { from: 1, to: 12 }, "shorter", m)).toEqual({ text: "AI edit applied. Cmd-Z to undo.", ms: 2500 });
    expect(m.calls[0]).toMatchObject({ user: rewriteMessage("shorter", "Hello there"), maxTokens: 1024 });
    expect(m.calls[0].user).toBe('Instruction: shorter\n\nSelected text:\n"""\nHello there\n"""');
    expect(text()).toBe("Hi world");
  });

  it.each<[string, string | Error | null, string, number]>([
    ["no provider", null, "No AI provider configured. Open Settings → AI.", 3500],
    ["an empty answer", "  ", "AI returned empty result.", 2500],
    ["a failure", new Error("rate limited"), "AI edit failed: rate limited", 3500],
  ])("%s", async (_n, answer, notice, ms) => {
    make(p("Hello there world"));
    const r = await inlineRewrite(editor, { from: 1, to: 12 }, "x", answer === null ? null : scripted([answer]));
    expect(r).toEqual({ text: notice, ms });
    expect(text()).toBe("Hello there world");
  });

  it("follows the range through an edit above it and refuses one inside it", async () => {
    make(p("Hello there world"));
    let release!: (s: string) => void;
    const pending = inlineRewrite(editor, { from: 7, to: 12 }, "x", scripted([new Promise((r) => (release = r))]));
    editor.view.dispatch(editor.state.tr.insertText(">> ", 1));
    release("THERE");
    await pending;
    expect(text()).toBe(">> Hello THERE world");
    const again = inlineRewrite(editor, { from: 10, to: 15 }, "x", scripted([new Promise((r) => (release = r))]));
    editor.view.dispatch(editor.state.tr.insertText("!", 12));
    release("no");
    expect((await again).text).toMatch(/^AI edit failed/);
    expect(text()).toBe(">> Hello TH!ERE world");
  });
});

describe("paste reformatting", () => {
  it.each<[string, string, boolean]>([
    ["239 characters of prose", "a".repeat(239), false],
    ["240 characters of prose", "a".repeat(240), true],
    ["5000 characters starting with a list mark", `- ${"b".repeat(4998)}`, false],
    ["a heading line inside", `${"c".repeat(300)}\n## Part\nmore`, false],
    ["a numbered line", `${"c".repeat(300)}\n12. item`, false],
    ["a fence", `${"c".repeat(300)}\n\`\`\`\ncode`, false],
    ["a hash without a space is prose", `#hashtag ${"c".repeat(300)}`, true],
  ])("%s: offer %s", (_n, pasted, offer) => {
    expect(offersReformat(pasted)).toBe(offer);
  });

  it("replaces the pasted range with the Markdown answer, and refuses a changed range", async () => {
    make(p("intro"), p("long prose here"));
    const r = await reformatPaste(editor, { from: 8, to: 23 }, scripted(["# Title\n\n- one\n- two"]));
    expect(r.text).toBe("Pasted block reformatted. Cmd-Z to undo.");
    expect(editor.getJSON().content!.map((b) => b.type)).toEqual(["paragraph", "heading", "bulletList"]);
    make(p("intro"), p("long prose here"));
    let release!: (s: string) => void;
    const pending = reformatPaste(editor, { from: 8, to: 23 }, scripted([new Promise((res) => (release = res))]));
    editor.view.dispatch(editor.state.tr.insertText("X", 10));
    release("# T");
    expect((await pending).text).toBe("That pasted block changed — nothing to reformat.");
  });

  it("a model answer's unsafe link never lands", async () => {
    make(p("long prose here"));
    await reformatPaste(editor, { from: 1, to: 16 }, scripted(["[click](javascript:alert(1)) and words"]));
    expect(JSON.stringify(editor.getJSON())).not.toContain("javascript:");
  });
});

describe("sentence completion", () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());
  const long = "This sentence is long enough to continue";

  function setup(answers: (string | Promise<string>)[]) {
    const el = document.createElement("div");
    document.body.append(el);
    editor = createDocEditor({ element: el, content: { type: "doc", content: [p(long)] }, pageId: () => "P" });
    editor.commands.focus("end");
    Object.defineProperty(editor, "isFocused", { get: () => true, set: () => {}, configurable: true });
    const shown: (string | null)[] = [];
    const model = scripted(answers);
    let now = 0;
    const sc = new SentenceCompletion(editor, () => model, (g) => shown.push(g?.text ?? null), () => now);
    return { sc, shown, model, at: (t: number) => (now = t) };
  }

  it("asks after 600 ms of quiet and shows the trimmed suggestion with a space", async () => {
    const { sc, shown, model } = setup(['"and then it ends."']);
    sc.activity();
    sc.changed();
    await vi.advanceTimersByTimeAsync(599);
    expect(model.calls).toHaveLength(0);
    sc.changed();
    await vi.advanceTimersByTimeAsync(599);
    expect(model.calls).toHaveLength(0);
    await vi.advanceTimersByTimeAsync(1);
    expect(model.calls[0]).toMatchObject({ user: long, maxTokens: 60 });
    expect(shown).toEqual([" and then it ends."]);
    expect(sc.accept()).toBe(true);
    expect(editor.getText()).toBe(`${long} and then it ends.`);
    sc.stop();
  });

  it("stays quiet outside the 8000 ms activity window and drops a superseded answer", async () => {
    const { sc, shown, model, at } = setup([]);
    sc.activity();
    at(8001);
    sc.changed();
    await vi.advanceTimersByTimeAsync(1000);
    expect(model.calls).toHaveLength(0);
    let release!: (s: string) => void;
    model.calls.length = 0;
    const late = new Promise<string>((r) => (release = r));
    (model as unknown as { complete: TextAdapter["complete"] }).complete = scripted([late, "Newer one."]).complete;
    sc.activity();
    sc.changed();
    await vi.advanceTimersByTimeAsync(600);
    sc.changed();
    await vi.advanceTimersByTimeAsync(600);
    release("Older one.");
    await vi.advanceTimersByTimeAsync(0);
    expect(shown).toEqual([" Newer one."]);
    sc.stop();
  });

  it.each<[string, string, string | null]>([
    ["one character", "x", null],
    ["quotes stripped", '"Yes."', " Yes."],
    ["context ending in a space", "Go.", "Go."],
  ])("suggestion: %s", (_n, answer, want) => {
    expect(suggestionOf(answer, _n === "context ending in a space" ? "end " : "end")).toBe(want);
  });
});

describe("AI review and the panel prompts", () => {
  it.each<[string, string, { quote: string; comment: string }[] | null]>([
    ["a json fence", '```json\n[{"quote": "Alpha beta", "comment": "vague"}]\n```', [{ quote: "Alpha beta", comment: "vague" }]],
    ["a bare array", '[{"quote": "q", "comment": "c"}, {"quote": 1}]', [{ quote: "q", comment: "c" }]],
    ["prose", "I think it is fine", null],
    ["an object", '{"quote": "q"}', null],
  ])("parses %s", (_n, answer, want) => {
    expect(parseReview(answer)).toEqual(want);
  });

  it("anchors a quote on its first occurrence, and a missing quote on nothing", () => {
    make(p("Alpha beta gamma"), p("beta again"));
    const r = quoteRange(editor, "beta");
    expect(editor.state.doc.textBetween(r.from, r.to)).toBe("beta");
    expect(r.from).toBe(7);
    expect(quoteRange(editor, "delta")).toEqual({ from: 0, to: 0 });
  });

  it.each<[string, string, string, unknown]>([
    ["polish", "Some text", "", { prompt: "Polish the following text for clarity, flow, and style:\n\nSome text", context: "Some text…" }],
    ["translate:German", "Hi", "", { prompt: "Translate the following to German:\n\nHi" }],
    ["expand", " ", "", { error: "Select some text first, then click expand." }],
    ["autoformat", "", "d".repeat(4000), { prompt: `Review this document and provide specific, actionable formatting recommendations:\n\n${"d".repeat(3000)}`, context: "whole document" }],
    ["columns", "", "", null],
  ])("panel %s", (id, sel, doc, want) => {
    const r = panelPrompt(id, sel, doc);
    if (want === null) expect(r).toBeNull();
    else expect(r).toMatchObject(want as object);
  });

  it("describes the book's pages for the index", () => {
    expect(indexPrompt([{ title: "Home", content: null, canvasType: "home" }], "B")).toEqual({ error: "No pages found to index." });
    const out = indexPrompt(
      [
        { title: "Home", content: null, canvasType: "home" },
        { title: "Intro", content: { type: "doc", content: [p("First words"), p("more")] } },
        { title: "Blank", content: { type: "doc", content: [{ type: "paragraph" }] } },
      ],
      "My Book",
    );
    expect(out).toBe(
      'Generate a professional book index for the following book structure:\n\nPage 1: "Intro"\n  Content preview: First words more\n\nPage 2: "Blank"\n  Content preview: (empty)\n\nThe book is titled "My Book".',
    );
  });
});
