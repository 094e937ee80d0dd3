import { describe, expect, it } from "vitest";
import {
  buildTocFragment, chromeSummary, chromesEqual, extractHeadings, indCss, isSafeColor, isSafeFontFamily, isSafeFontSize,
  marginFromInches, normalizeChrome, normalizeInd, normalizePageSetup, normalizeSpacing, normalizeTabs, pageSetupSummary,
  pageSetupsEqual, paperName, redistributeColumns, safeHref, spacingCss, stepIndent, documentWordCount, type DocJson,
} from "./format";
import { isValidPublicHost } from "../artifacts/hosts";

const png = (n: number) => `data:image/png;base64,${"A".repeat(n)}`;

describe("paragraph metrics", () => {
  it.each([
    ["hanging 0 is dropped", { hanging: 0 }, null, {}],
    ["hanging wins over firstLine", { hanging: 1, firstLine: 200 }, { hanging: 1 }, { "text-indent": "-0.07px", "padding-left": "0.07px" }],
    ["left is rounded and shown in pixels", { left: 720.4 }, { left: 720 }, { "margin-left": "48px" }],
    ["left above 6000 is dropped", { left: 6001, right: 30 }, { right: 30 }, { "margin-right": "2px" }],
    ["firstLine alone", { firstLine: 100 }, { firstLine: 100 }, { "text-indent": "6.67px" }],
  ])("ind: %s", (_n, input, want, css) => {
    const ind = normalizeInd(input);
    expect(ind).toEqual(want);
    expect(indCss(ind)).toEqual(css);
  });

  it.each([
    [{ line: 360 }, { line: 360 }, { "line-height": "1.5" }],
    [{ line: 240, lineRule: "exact" }, { line: 240, lineRule: "exact" }, { "line-height": "12pt" }],
    [{ lineRule: "exact", before: 120 }, { before: 120 }, { "margin-top": "8px" }],
    [{ line: 0, after: -3 }, null, {}],
    [{ line: 250 }, { line: 250 }, { "line-height": "1.042" }],
  ])("spacing %j", (input, want, css) => {
    const s = normalizeSpacing(input);
    expect(s).toEqual(want);
    expect(spacingCss(s)).toEqual(css);
  });

  it("tab stops: start/end read as left/right, a later stop at a position replaces the earlier, bad stops vanish", () => {
    expect(
      normalizeTabs({ stops: [{ posTw: 720, align: "start" }, { posTw: 1440, align: "end", leader: "dot" }, { posTw: 720, align: "center" }, { posTw: 40000 }, { posTw: 100, align: "weird", leader: "zig" }] }),
    ).toEqual({ stops: [{ posTw: 1440, align: "right", leader: "dot" }, { posTw: 720, align: "center" }, { posTw: 100, align: "left" }] });
    expect(normalizeTabs({ stops: [{ posTw: "x" }] })).toBeNull();
  });

  it("an indent step starts from the left of ind, moves 600 twips and resets the older level", () => {
    expect(stepIndent({ ind: { left: 300 }, indent: 3 }, 1)).toEqual({ ind: { left: 900 }, indent: 0 });
    expect(stepIndent({ indent: 2 }, -1)).toEqual({ ind: { left: 600 }, indent: 0 });
    expect(stepIndent({ ind: { left: 500, right: 10 } }, -1)).toEqual({ ind: { right: 10 }, indent: 0 });
  });
});

describe("header and footer", () => {
  it.each([
    ["a long header is cut at 200", { header: "x".repeat(250) }, { header: "x".repeat(200) }],
    ["white space collapses and a blank side is dropped", { header: " a\t b\n c ", footer: "   " }, { header: "a b c" }],
    ["a picture of height 300 is dropped", { header: "h", headerPicture: { src: png(10), height: 300 } }, { header: "h" }],
    ["a picture given as an http URL is dropped", { footerPicture: { src: "http://x/y.png" } }, null],
    ["a 3 MiB picture is kept, one over it is not", { headerPicture: { src: png(3 * 1024 * 1024 - 22) }, footerPicture: { src: png(3 * 1024 * 1024) } }, { headerPicture: { src: png(3 * 1024 * 1024 - 22) } }],
    ["sizes must be positive whole numbers", { headerPicture: { src: png(8), width: 1.5 } }, null],
  ])("%s", (_n, input, want) => expect(normalizeChrome(input)).toEqual(want));

  it("summaries and equality", () => {
    expect(chromeSummary(normalizeChrome({ header: "Q3", headerPicture: { src: png(8) }, footerPicture: { src: png(8) } }))).toBe("header “Q3” with a picture; footer is a picture");
    expect(chromesEqual({ header: " Q3 " }, { header: "Q3" })).toBe(true);
    expect(chromesEqual({ headerPicture: { src: png(8), width: 2 } }, { headerPicture: { src: png(8) } })).toBe(false);
  });
});

describe("page setup", () => {
  it.each([
    [{ w: 12240, h: 15840 }, "Letter"],
    [{ w: 15842, h: 12238 }, "Letter"],
    [{ w: 11908, h: 16836 }, "A4"],
    [{ w: 11909, h: 16838 }, null],
    [{ w: 23811, h: 16838 }, "A3"],
  ])("paper of %j is %s", (size, name) => expect(paperName(size)).toBe(name));

  it.each([
    ["margins top/bottom may be negative, others not", { marginsTw: { top: -100, bottom: 31680, left: -1, right: 40000 } }, { marginsTw: { top: -100, bottom: 31680 } }],
    ["one side of a size drops both", { sizeTw: { w: 100, h: 0 } }, null],
    ["columns 2 to 45", { columns: { count: 1 } }, null],
    ["landscape only when true", { landscape: false, defaultTabStopTw: 720 }, { defaultTabStopTw: 720 }],
  ])("%s", (_n, input, want) => expect(normalizePageSetup(input)).toEqual(want));

  it("summaries and equality", () => {
    expect(pageSetupSummary({ sizeTw: { w: 11906, h: 16838 }, landscape: true, marginsTw: { top: 1440, right: 1440, bottom: 1440, left: 1440 }, columns: { count: 2 }, defaultTabStopTw: 720 })).toBe(
      "A4, landscape, 1in margins, 2 columns, tab stop 0.5in",
    );
    expect(pageSetupSummary({ sizeTw: { w: 10000, h: 14000 }, marginsTw: { top: 1440, left: 720 } })).toBe("6.94×9.72in, custom margins");
    expect(pageSetupsEqual({ marginsTw: { left: 10, top: 5 } }, { marginsTw: { top: 5, left: 10 }, junk: 1 })).toBe(true);
    expect([marginFromInches("1"), marginFromInches(""), marginFromInches("-2")]).toEqual([1440, undefined, 0]);
  });
});

describe("values from outside", () => {
  it.each([
    ["JAVASCRIPT:alert(1)", ""],
    [" javascript:alert(1)", ""],
    ["java\tscript:alert(1)", ""],
    ["java\u0000script:x", ""],
    ["data:text/html,x", ""],
    ["#x", "#x"],
    ["../a", "../a"],
    ["mailto:a@b.c", "mailto:a@b.c"],
    ["tel:+123", "tel:+123"],
    ["  HTTPS://x.org  ", "HTTPS://x.org"],
  ])("href %j keeps %j", (href, want) => expect(safeHref(href)).toBe(want));

  it.each([
    [isSafeColor, ["#abc", "#aabbcc", "rgb(1, 2, 3)", "rgba(1,2,3,0.5)", "red"], ["#abcd", "red;background:url(x)", "url(x)", "expression(alert(1))", ""]],
    [isSafeFontFamily, ["Inter, 'Open Sans', sans-serif", "Lora"], ["x;color:red", "a{}", "url(x)"]],
    [isSafeFontSize, ["12px", "10.5pt"], ["12", "12em", "1px;x", "-3px"]],
  ] as const)("%o", (check, good, bad) => {
    for (const v of good) expect(check(v), v).toBe(true);
    for (const v of bad) expect(check(v), v).toBe(false);
  });

  it.each([
    ["example.com", true],
    ["8.8.8.8", true],
    ["127.0.0.1", false],
    ["0x7f.1", false],
    ["017700000001", false],
    ["10.1.2.3", false],
    ["192.168.0.1", false],
    ["172.20.0.1", false],
    ["169.254.1.1", false],
    ["100.64.0.1", false],
    ["localhost", false],
    ["a.localhost", false],
    ["intranet", false],
    ["[::1]", false],
    ["example.com:8080", false],
    ["-bad.com", false],
    ["08.1.1.1", false],
  ])("public host %s: %s", (host, ok) => expect(isValidPublicHost(host)).toBe(ok));
});

describe("headings and contents", () => {
  const h = (level: number, text: string): DocJson => ({ type: "heading", attrs: { level }, content: text ? [{ type: "text", text }] : [] });
  it("lists headings with text and builds a contents list with unique slugs", () => {
    const doc = { type: "doc", content: [h(1, "Intro"), h(2, ""), h(2, "Intro"), h(3, "Ünïcode!"), h(2, "Intro")] };
    const list = extractHeadings(doc);
    expect(list.map((x) => x.id)).toEqual(["h-0", "h-1", "h-2", "h-3"]);
    const frag = buildTocFragment(list);
    expect(frag[0]).toEqual(h(2, "Contents"));
    const items = frag[1].content!.map((it) => it.content![0].content![0]);
    expect(items.map((t) => [t.text, t.marks![0].attrs!.href])).toEqual([
      ["Intro", "#intro"],
      ["  Intro", "#intro-1"],
      ["    Ünïcode!", "#n-code"],
      ["  Intro", "#intro-2"],
    ]);
    expect(buildTocFragment([{ id: "h-0", level: 1, text: "!!!" }], { withTitle: false })[0].content![0].content![0].content![0].marks![0].attrs!.href).toBe("#section");
  });

  it("lists the headings of the next document right when it shares every block but the one edited", () => {
    const blocks = [h(1, "One"), { type: "paragraph", content: [{ type: "text", text: "body" }] }, { type: "bulletList", content: [{ type: "listItem", content: [h(2, "In a list")] }] }, h(2, "Two")];
    expect(extractHeadings({ type: "doc", content: blocks }).map((x) => [x.id, x.text])).toEqual([["h-0", "One"], ["h-1", "In a list"], ["h-2", "Two"]]);
    const edited = { type: "doc", content: [h(1, ""), ...blocks.slice(1, 3), h(3, "Two and more"), blocks[3]] };
    expect(extractHeadings(edited).map((x) => [x.id, x.level, x.text])).toEqual([["h-0", 2, "In a list"], ["h-1", 3, "Two and more"], ["h-2", 2, "Two"]]);
  });

  it("re-flows a layout's words into N columns", () => {
    const layout: DocJson = {
      type: "columnLayout",
      attrs: { columns: 2, dataNodeId: "L" },
      content: [
        { type: "column", content: [{ type: "paragraph", content: [{ type: "text", text: " one two ", marks: [{ type: "bold" }] }] }] },
        { type: "column", content: [{ type: "paragraph", content: [{ type: "text", text: "three four five" }] }] },
      ],
    };
    const texts = (l: DocJson) => l.content!.map((c) => c.content![0].content?.[0]?.text ?? "");
    expect(texts(redistributeColumns(layout, 3))).toEqual(["one two", "three four", "five"]);
    expect(texts(redistributeColumns(layout, 4))).toEqual(["one two", "three four", "five", ""]);
    expect(redistributeColumns({ type: "columnLayout", content: [] }, 2).content).toEqual([
      { type: "column", content: [{ type: "paragraph" }] },
      { type: "column", content: [{ type: "paragraph" }] },
    ]);
    expect(redistributeColumns(layout, 1).attrs).toEqual({ columns: 1, dataNodeId: "L" });
  });

  it("counts words across blocks", () => {
    expect(documentWordCount({ type: "doc", content: [h(1, "Two words"), { type: "paragraph", content: [{ type: "text", text: "and" }, { type: "hardBreak" }, { type: "text", text: "three" }] }] })).toBe(4);
    expect(documentWordCount("nope")).toBe(0);
  });
});

describe("counting words character by character", () => {
  /** The plain definition: the text with a space at every block edge and line break, split at white space. */
  const bySplit = (doc: DocJson): number => {
    const parts: string[] = [];
    const walk = (n: DocJson) => {
      if (n.type === "text") parts.push(n.text ?? "");
      else if (n.type === "hardBreak") parts.push(" ");
      (n.content ?? []).forEach(walk);
      if (n.type !== "text" && n.type !== "doc") parts.push(" ");
    };
    walk(doc);
    return parts.join("").split(/\s+/).filter(Boolean).length;
  };
  const t = (text: string, bold = false): DocJson => ({ type: "text", text, ...(bold ? { marks: [{ type: "bold" }] } : {}) });
  const para = (...c: DocJson[]): DocJson => ({ type: "paragraph", content: c });
  it.each<[string, DocJson[]]>([
    ["a word split by formatting stays one word", [para(t("foo"), t("bar", true), t(" baz"))]],
    ["block edges separate", [para(t("end")), para(t("start"))]],
    ["non-breaking, ideographic and tab spaces", [para(t("a\u00a0b\u3000c\td\u2003e"))]],
    ["leading and trailing spaces and empty blocks", [para(t("  x  ")), { type: "paragraph" }, para(t(" "))]],
    ["lists, tables and emoji", [{ type: "bulletList", content: [{ type: "listItem", content: [para(t("🙂 one"))] }] }, { type: "table", content: [{ type: "tableRow", content: [{ type: "tableCell", content: [para(t("cell"))] }] }] }]],
    ["text straight under the document runs on", [t("foo"), t("bar"), para(t("baz"))]],
  ])("%s", (_n, blocks) => {
    const doc: DocJson = { type: "doc", content: blocks };
    expect(documentWordCount(doc)).toBe(bySplit(doc));
  });

  it("counts the next document right when it shares all blocks but the one a keystroke changed", () => {
    const blocks = Array.from({ length: 40 }, (_, i) => para(t(`block ${i} has five words`)));
    const doc: DocJson = { type: "doc", content: blocks };
    expect(documentWordCount(doc)).toBe(200);
    const typed: DocJson = { type: "doc", content: blocks.map((b, i) => (i === 7 ? para(t("block 7 has five words and two")) : b)) };
    expect(documentWordCount(typed)).toBe(bySplit(typed));
    expect(documentWordCount(typed)).toBe(202);
    const split: DocJson = { type: "doc", content: [...blocks.slice(0, 3), para(t("new")), ...blocks.slice(3)] };
    expect(documentWordCount(split)).toBe(201);
  });
});
