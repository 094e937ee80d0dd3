import fc from "fast-check";
import { describe, expect, it } from "vitest";
import type { DocJson } from "../format";
import { agentView, markdownBlocks, markdownToTiptap, parseDoc, serializeDoc } from ".";
import { autolinkHref, fenceLanguage } from "./reader";
import { blockMarkdown, inlineSignature } from "./writer";
import { contentBeyondMarkdown } from "./projection";
import { restoreImageRefs } from "./agentView";

const t = (text: string, ...marks: string[]): DocJson => (marks.length ? { type: "text", text, marks: marks.map((m) => ({ type: m })) } : { type: "text", text });
const p = (...c: DocJson[]): DocJson => (c.length ? { type: "paragraph", content: c } : { type: "paragraph" });
const blocks = (md: string) => markdownToTiptap(md).content!;

describe("reading Markdown", () => {
  it.each<[string, string, DocJson[]]>([
    ["two spaces force a hard break", "one  \ntwo", [p(t("one"), { type: "hardBreak" }, t("two"))]],
    ["lines join with one space", "one\ntwo", [p(t("one two"))]],
    ["a = underline makes a level-1 heading", "Title\n===", [{ type: "heading", attrs: { level: 1 }, content: [t("Title")] }]],
    ["a bold line over dashes is a level-2 heading", "**Bold**\n---", [{ type: "heading", attrs: { level: 2 }, content: [t("Bold", "bold")] }]],
    ["a four-backtick fence is not closed by three", "````\n```\nx\n````", [{ type: "codeBlock", attrs: { language: null }, content: [t("```\nx")] }]],
    ["an unclosed fence runs to the end", "~~~py\na", [{ type: "codeBlock", attrs: { language: "py" }, content: [t("a")] }]],
    ["inline tags are removed", "a <b>bold</b> word", [p(t("a bold word"))]],
    ["a pipe line without separator is a paragraph", "| a | b |", [p(t("| a | b |"))]],
    ["ordered list with ) starts at its first number", "3) c\n4) d", [{ type: "orderedList", attrs: { start: 3 }, content: [{ type: "listItem", content: [p(t("c"))] }, { type: "listItem", content: [p(t("d"))] }] }]],
    ["escapes give the character", "\\*not\\* \\_x\\_", [p(t("*not* _x_"))]],
    ["script links keep an empty href", "[x](javascript:alert(1))", [p({ type: "text", text: "x", marks: [{ type: "link", attrs: { href: "" } }] })]],
    ["references resolve, first definition wins", "[go][G] and ![pic][g]\n\n[g]: https://a.org \"t\"\n[G]: https://b.org", [p({ type: "text", text: "go", marks: [{ type: "link", attrs: { href: "https://a.org" } }] }, t(" and ")), { type: "image", attrs: { src: "https://a.org", alt: "pic" } }]],
    ["an unknown reference stays text", "[nope] here", [p(t("[nope] here"))]],
    ["triple stars give bold and italic", "***x***", [p({ type: "text", text: "x", marks: [{ type: "bold" }, { type: "italic" }] })]],
    ["underscores inside words are literal", "snake_case_name", [p(t("snake_case_name"))]],
    ["autolinks and mail autolinks", "<https://x.org> <a@b.co>", [p({ type: "text", text: "https://x.org", marks: [{ type: "link", attrs: { href: "https://x.org" } }] }, t(" "), { type: "text", text: "a@b.co", marks: [{ type: "link", attrs: { href: "mailto:a@b.co" } }] })]],
    ["pictures leave their paragraph", "before ![a](x.png) after", [p(t("before ")), { type: "image", attrs: { src: "x.png", alt: "a" } }, p(t(" after"))]],
    ["an empty quote holds an empty paragraph", ">", [{ type: "blockquote", content: [p()] }]],
    ["no blocks gives one empty paragraph", "\n\n", [p()]],
    ["maths keeps its backslashes and stars", "Area $\\pi r^2\\,m*n_1$ costs \\$5 or $6", [p(t("Area $\\pi r^2\\,m*n_1$ costs $5 or $6"))]],
    ["display maths between $$ lines is one block, as written", "$$\n\n\\int_0^1 x\\,dx\n\n$$\n\nafter", [p(t("$$ \\int_0^1 x\\,dx $$")), p(t("after"))]],
  ])("%s", (_n, md, want) => expect(blocks(md)).toEqual(want));

  it("two checkbox items make a task list; a plain second item keeps the box as text", () => {
    expect(blocks("- [x] a\n- [ ] b")).toEqual([{ type: "taskList", content: [{ type: "taskItem", attrs: { checked: true }, content: [p(t("a"))] }, { type: "taskItem", attrs: { checked: false }, content: [p(t("b"))] }] }]);
    expect(blocks("- [x] a\n- b")).toEqual([{ type: "bulletList", content: [{ type: "listItem", content: [p(t("[x] a"))] }, { type: "listItem", content: [p(t("b"))] }] }]);
  });

  it("reads tables with alignment, escaped pipes and ragged body rows", () => {
    const [table] = blocks("| a | b |\n|:-:|--:|\n| 1 | 2 \\| 3 |\n| only |");
    const cell = (r: number, c: number) => table.content![r].content![c];
    expect(cell(0, 0)).toEqual({ type: "tableHeader", content: [{ type: "paragraph", attrs: { textAlign: "center" }, content: [t("a")] }] });
    expect(cell(1, 1).content![0]).toEqual({ type: "paragraph", attrs: { textAlign: "right" }, content: [t("2 | 3")] });
    expect(table.content![2].content!.length).toBe(1);
  });

  it("reads nested lists through continuation lines and blank lines between items", () => {
    expect(blocks("- a\n\n  more\n- b\n  - c")).toEqual([
      {
        type: "bulletList",
        content: [
          { type: "listItem", content: [p(t("a")), p(t("more"))] },
          { type: "listItem", content: [p(t("b")), { type: "bulletList", content: [{ type: "listItem", content: [p(t("c"))] }] }] },
        ],
      },
    ]);
  });

  it.each([
    ["<https://x.org>", "https://x.org"],
    ["<a@b.co>", "mailto:a@b.co"],
    ["<x:y>", null],
    ["<ht tp://x>", null],
  ])("autolink %s", (s, want) => expect(autolinkHref(s)).toBe(want));

  it.each([
    ["js extra", "js"],
    ["", null],
    ["a`b", null],
  ])("fence info %j", (s, want) => expect(fenceLanguage(s)).toBe(want));

  it("drops empty paragraphs when appending", () => {
    expect(markdownBlocks("a\n\n\n\nb")).toEqual([p(t("a")), p(t("b"))]);
  });
});

describe("writing blocks", () => {
  it.each<[string, DocJson, string | null]>([
    ["bold and italic on one text", p({ type: "text", text: "x", marks: [{ type: "bold" }, { type: "italic" }] }), "***x***"],
    ["a star that would read as emphasis is escaped", p(t("a *b* c")), "a \\*b\\* c"],
    ["plain text that reads back as itself is not escaped", p(t("2 * 3 * 4")), "2 * 3 * 4"],
    ["a link with a space goes in angle brackets", p({ type: "text", text: "f", marks: [{ type: "link", attrs: { href: "a b.md" } }] }), "[f](<a b.md>)"],
    ["a sized picture has no Markdown", { type: "image", attrs: { src: "a.png", alt: "", width: 300 } }, null],
    ["an underlined text has no Markdown", p(t("u", "underline")), null],
    ["a merged cell has no Markdown", { type: "table", content: [{ type: "tableRow", content: [{ type: "tableHeader", attrs: { colspan: 2 }, content: [p(t("a"))] }] }] }, null],
    ["code fences grow past backtick lines", { type: "codeBlock", attrs: { language: "md" }, content: [t("```\nx")] }, "````md\n```\nx\n````"],
    ["a task list", { type: "taskList", content: [{ type: "taskItem", attrs: { checked: true }, content: [p(t("done"))] }] }, "- [x] done"],
    ["a link reads back as its href", p({ type: "text", text: "here", marks: [{ type: "link", attrs: { href: "https://a.org/x_(y)" } }] }), "[here](https://a.org/x_(y))"],
    ["a page break has no Markdown", { type: "pageBreak" }, null],
    ["maths is written as it is", p(t("so $\\frac{1}{2}\\,x$ holds")), "so $\\frac{1}{2}\\,x$ holds"],
  ])("%s", (_n, block, want) => expect(blockMarkdown(block)).toBe(want));
});

describe("the projection", () => {
  const id = (n: number) => `00000000-0000-4000-8000-${String(n).padStart(12, "0")}`;
  const withId = (b: DocJson, n: number): DocJson => ({ ...b, attrs: { ...(b.attrs ?? {}), dataNodeId: id(n) } });

  it("restores a sized picture from its placeholder, with width and id", () => {
    const img = withId({ type: "image", attrs: { src: "a.png", alt: "", width: 300 } }, 1);
    const doc = { type: "doc", content: [withId(p(t("x")), 0), img] };
    const s = serializeDoc(doc);
    expect(s.markdown).toBe(`x\n\n⟦halm:${id(1)}⟧`);
    expect(parseDoc(s.markdown, s.blocks)).toEqual(doc);
  });

  it("keeps both ids of two identical paragraphs, and the first when the second line is deleted", () => {
    const doc = { type: "doc", content: [withId(p(t("same")), 1), withId(p(t("same")), 2)] };
    const s = serializeDoc(doc);
    expect(parseDoc(s.markdown, s.blocks)).toEqual(doc);
    expect(parseDoc("same", s.blocks).content).toEqual([doc.content[0]]);
  });

  it("writes a list that would merge with the list before it as its placeholder", () => {
    const tasks = withId({ type: "taskList", content: [{ type: "taskItem", attrs: { checked: true }, content: [p(t("a"))] }] }, 1);
    const bullets = withId({ type: "bulletList", content: [{ type: "listItem", content: [p(t("b"))] }] }, 2);
    const doc = { type: "doc", content: [tasks, bullets] };
    const s = serializeDoc(doc);
    expect(s.markdown).toBe(`- [x] a\n\n⟦halm:${id(2)}⟧`);
    expect(parseDoc(s.markdown, s.blocks)).toEqual(doc);
  });

  it("drops a placeholder that matches nothing and keeps new text as new blocks", () => {
    const doc = { type: "doc", content: [withId(p(t("a")), 1)] };
    const s = serializeDoc(doc);
    expect(parseDoc(`⟦halm:${id(9)}⟧\n\na\n\nnew`, s.blocks).content).toEqual([doc.content[0], p(t("new"))]);
  });

  it("lists the blocks beyond Markdown without visiting inside them", () => {
    const layout: DocJson = { type: "columnLayout", content: [{ type: "column", content: [{ type: "video" }] }] };
    const doc = { type: "doc", content: [p(t("x")), layout, { type: "bulletList", content: [{ type: "listItem", content: [p(t("a")), { type: "pageBreak" }] }] }, { type: "image", attrs: { src: "a", width: 3 } }] };
    expect(contentBeyondMarkdown(doc).map((b) => b.type)).toEqual(["columnLayout", "pageBreak", "image"]);
  });

  it("shows agents image handles and previews, and turns handles back into pictures", () => {
    const a = "data:image/png;base64,QUJD";
    const doc = {
      type: "doc",
      content: [{ type: "image", attrs: { src: a, alt: "chart" } }, { type: "video", attrs: { dataNodeId: id(3) } }, { type: "artifactEmbed", attrs: { packRef: "art1", dataNodeId: id(4) } }, { type: "artifactEmbed", attrs: { packRef: "gone", dataNodeId: id(5) } }],
    };
    const view = agentView("P", doc, (ref) => (ref === "art1" ? { title: "Flow", html: '<div class="mermaid">A --&gt; B</div>' } : undefined));
    expect(view.split("\n\n")).toEqual([
      "![chart](image-ref:P#img1 · image/png — bytes host-side; see agent_tools_doc_list_images_both)",
      "[video]",
      "[diagram: Flow (art1)]\nA --> B",
      "[diagram: missing (gone)] (source unavailable) — referenced artifact not found",
    ]);
    const ref = `halm-media:${"b".repeat(64)}`;
    const withRef = { type: "doc", content: [...doc.content.slice(0, 1), { type: "image", attrs: { src: ref, alt: "stored" } }] };
    expect(agentView("P", withRef).split("\n\n")[1]).toBe("![stored](image-ref:P#img2 · image — bytes host-side; see agent_tools_doc_list_images_both)");
    expect(restoreImageRefs("P", "![s](image-ref:P#img2 · image)", withRef).markdown).toBe(`![s](${ref})`);
    const back = restoreImageRefs("P", "![chart](image-ref:P#img1 · x)\n\n![x](image-ref:P#img7)", doc);
    expect(back.markdown).toBe(`![chart](${a})\n\n![x](image-ref:P#img7)`);
    expect(back.unknown).toEqual(["P#img7"]);
  });
});

// ---- generated documents

const word = fc.stringMatching(/^[A-Za-z0-9][A-Za-z0-9 ,.!?*_#|<>`~$\\[\]-]{0,12}$/);
const markSets = fc.subarray(["bold", "italic", "strike", "underline", "code"]);
const textNode = fc.tuple(word, markSets).map(([text, marks]) => (marks.length ? { type: "text", text, marks: marks.map((m) => ({ type: m })) } : { type: "text", text }));
const inline = fc.array(textNode, { minLength: 0, maxLength: 4 }).map((nodes) => {
  // Neighbours with the same marks are one text in the editor's model.
  const out: DocJson[] = [];
  for (const n of nodes) {
    const last = out[out.length - 1];
    if (last && JSON.stringify(last.marks ?? []) === JSON.stringify(n.marks ?? [])) last.text += n.text;
    else out.push({ ...n });
  }
  return out;
});
const paragraph = inline.map((c) => (c.length ? { type: "paragraph", content: c } : { type: "paragraph" }));
const item = (type: string) => fc.tuple(paragraph, fc.boolean()).map(([para, checked]) => (type === "taskItem" ? { type, attrs: { checked }, content: [para] } : { type, content: [para] }));
const list = (type: string, itemType: string) => fc.array(item(itemType), { minLength: 1, maxLength: 3 }).map((content) => ({ type, content }));
const block: fc.Arbitrary<DocJson> = fc.oneof<fc.Arbitrary<DocJson>[]>(
  paragraph,
  fc.tuple(fc.integer({ min: 1, max: 6 }), inline).map(([level, c]) => ({ type: "heading", attrs: { level }, content: c })),
  list("bulletList", "listItem"),
  list("taskList", "taskItem"),
  list("orderedList", "listItem").map((l) => ({ ...l, attrs: { start: 1 } })),
  fc.array(paragraph, { minLength: 1, maxLength: 2 }).map((content) => ({ type: "blockquote", content })),
  fc.tuple(fc.constantFrom(null, "ts", "python"), fc.stringMatching(/^[a-z `]{0,20}$/)).map(([language, code]) => ({ type: "codeBlock", attrs: { language }, content: code ? [{ type: "text", text: code }] : undefined })),
  fc.constant<DocJson>({ type: "horizontalRule" }),
  fc.tuple(word, fc.option(fc.integer({ min: 10, max: 400 }), { nil: undefined })).map(([alt, width]) => ({ type: "image", attrs: { src: "data:image/png;base64,QUJD", alt, ...(width ? { width } : {}) } })),
  fc.array(fc.array(word, { minLength: 2, maxLength: 2 }), { minLength: 1, maxLength: 3 }).map((rows) => ({
    type: "table",
    content: rows.map((r, i) => ({ type: "tableRow", content: r.map((x) => ({ type: i === 0 ? "tableHeader" : "tableCell", content: [{ type: "paragraph", content: [{ type: "text", text: x }] }] })) })),
  })),
  fc.constant<DocJson>({ type: "pageBreak" }),
  fc.constant<DocJson>({ type: "video", attrs: { src: "v" } }),
  fc.constant<DocJson>({ type: "columnLayout", attrs: { columns: 2 }, content: [{ type: "column", content: [{ type: "paragraph" }] }, { type: "column", content: [{ type: "paragraph" }] }] }),
  fc.constant<DocJson>({ type: "artifactEmbed", attrs: { packRef: "a1" } }),
);
const documents = fc.array(block, { minLength: 1, maxLength: 8 }).map((list) => ({
  type: "doc",
  content: list.map((b, i) => ({ ...b, attrs: { ...(b.attrs ?? {}), dataNodeId: `id-${i}` } })),
}));

describe("properties", () => {
  it("reading back an unchanged projection gives the document exactly", () => {
    fc.assert(
      fc.property(documents, (d) => {
        const s = serializeDoc(d);
        expect(parseDoc(s.markdown, s.blocks)).toEqual(d);
      }),
      { numRuns: 300 },
    );
  });

  it("every block written as Markdown reads back with the same inline signature", () => {
    fc.assert(
      fc.property(block, (b) => {
        const md = blockMarkdown(b);
        if (md === null) return;
        const back = markdownToTiptap(md).content!;
        expect(back.length).toBe(1);
        expect(inlineSignature(back[0])).toEqual(inlineSignature(b));
      }),
      { numRuns: 500 },
    );
  });
});
