import { describe, expect, it } from "vitest";
import { hasInterleavedColumns, hasSequentialColumns, indentBreakSet, modalLeading, pdfStructureToDoc, type OutlineEntry, type PdfLine, type PdfNote, type PdfSpan } from "./pdfStructure";

const line = (text: string, x: number, y: number, segments: [number, number][] = [[x, x + 200]], size = 10): PdfLine => ({ text, x, y, size, bold: false, segments });

describe("PDF page lines", () => {
  // Two columns of ten lines: the left one read first, then the right one from the top again.
  const sequential = [...Array.from({ length: 10 }, (_, i) => line(`left ${i}`, 50, 700 - i * 14)), ...Array.from({ length: 10 }, (_, i) => line(`right ${i}`, 320, 700 - i * 14))];
  // The same columns read across: each line holds a piece of both, with a channel between them.
  const interleaved = Array.from({ length: 10 }, (_, i) => line(`left ${i}   right ${i}`, 50, 700 - i * 14, [[50, 250], [320, 520]]));
  const single = Array.from({ length: 20 }, (_, i) => line(`text ${i}`, 50, 700 - i * 14, [[50, 500]]));

  it.each([
    ["columns read one after the other", sequential, false, true],
    ["columns read across", interleaved, true, false],
    ["one column", single, false, false],
  ])("%s", (_n, lines, inter, seq) => {
    expect(hasInterleavedColumns(lines)).toBe(inter);
    expect(hasSequentialColumns(lines)).toBe(seq);
  });

  it("groups lines into paragraphs by the usual leading, takes big lines as headings and drops page numbers", () => {
    const page = [line("Title Here", 50, 760, undefined, 20), line("one", 50, 700), line("two", 50, 686), line("three", 50, 650), line("12", 300, 40)];
    expect(pdfStructureToDoc([page])).toEqual({
      type: "doc",
      content: [
        { type: "heading", attrs: { level: 1 }, content: [{ type: "text", text: "Title Here" }] },
        { type: "paragraph", content: [{ type: "text", text: "one two" }] },
        { type: "paragraph", content: [{ type: "text", text: "three" }] },
      ],
    });
  });

  it("starts a paragraph where the text size changes, though the lines sit at the usual leading", () => {
    const page = [line("body one", 72, 700), line("body two", 72, 688), line("body three", 72, 676), line("small print", 72, 664, undefined, 8), line("more small", 72, 654, undefined, 8)];
    expect(pdfStructureToDoc([page]).content!.map((b) => `${b.type}: ${b.content![0].text}`)).toEqual(["paragraph: body one body two body three", "paragraph: small print more small"]);
  });

  describe("indent breaks", () => {
    // Body text set solid (one leading throughout), paragraphs shown only by a 20 pt first-line indent.
    const full = (t: string, y: number) => line(t, 72, y, [[72, 540]]);
    const indented = (t: string, y: number) => line(t, 92, y, [[92, 540]]);
    const short = (t: string, y: number) => line(t, 72, y, [[72, 300]]);
    const solid = [indented("a1", 700), full("a2", 686), full("a3", 672), short("a4", 658), indented("b1", 644), full("b2", 630), full("b3", 616)];
    const texts = (page: PdfLine[]) => pdfStructureToDoc([page]).content!.map((b) => b.content![0].text);

    it("start a paragraph at each indented line after one that stopped short", () => {
      expect([...indentBreakSet(solid)].map((l) => l.text)).toEqual(["b1"]);
      expect(texts(solid)).toEqual(["a1 a2 a3 a4", "b1 b2 b3"]);
    });

    it.each<[string, PdfLine[]]>([
      ["fewer than four lines share the margin", [indented("a1", 700), full("a2", 686), short("a3", 672), indented("b1", 658), full("b2", 644)]],
      ["the line before runs to the full width (a wrapped list item's continuation)", [...solid.slice(0, 3), full("a4", 658), ...solid.slice(4)]],
      ["the indent is alone on the page", [full("a1", 700), full("a2", 686), full("a3", 672), short("a4", 658), indented("b1", 644), full("b2", 630)]],
      ["the indent is deeper than 60 pt (a block set in, not a first line)", solid.map((l) => (l.x === 92 ? line(l.text, 150, l.y, [[150, 540]]) : l))],
    ])("make none when %s", (_n, page) => {
      expect(indentBreakSet(page).size).toBe(0);
    });
  });

  describe("notes", () => {
    // Two paragraphs, a wide gap between them.
    const page = [line("first a", 50, 700), line("first b", 50, 686), line("second a", 50, 600), line("second b", 50, 586)];
    const shape = (notes: PdfNote[]) => pdfStructureToDoc([page], [], [notes]).content!.map((b) => (b.type === "blockquote" ? `> ${b.content![0].content![0].text}` : b.content![0].text));

    it.each<[string, PdfNote[], string[]]>([
      ["beside the first paragraph: after it", [{ author: "Ann", text: "check this", y: 690 }], ["first a first b", "> Ann: check this", "second a second b"]],
      ["between the paragraphs: after the next one, the first that reaches down to it", [{ author: "Ann", text: "gap", y: 640 }], ["first a first b", "second a second b", "> Ann: gap"]],
      ["below all text: at the page's end", [{ author: "Ann", text: "end", y: 100 }], ["first a first b", "second a second b", "> Ann: end"]],
      ["with no place: at the page's end", [{ author: "Comment", text: "somewhere" }], ["first a first b", "second a second b", "> Comment: somewhere"]],
      [
        "two beside one paragraph, top to bottom whatever their listing",
        [{ author: "B", text: "lower", y: 688 }, { author: "A", text: "upper", y: 699 }],
        ["first a first b", "> A: upper", "> B: lower", "second a second b"],
      ],
    ])("%s", (_n, notes, want) => expect(shape(notes)).toEqual(want));
  });

  describe("outline headings", () => {
    // The destination points just above "Intro" (baseline 700), as a heading's link does.
    const page = [line("Intro", 50, 700), line("Background", 50, 686), line("body one", 50, 672), line("body two", 50, 658), line("Methods", 50, 600), line("more text", 50, 586)];
    const shape = (entries: OutlineEntry[], lines = page) => pdfStructureToDoc([lines], entries).content!.map((b) => `${b.type === "heading" ? `h${b.attrs!.level}` : "p"} ${b.content![0].text}`);

    it.each<[string, OutlineEntry[], string[]]>([
      ["a title on the line at the destination promotes it", [{ title: "intro", level: 2, page: 0, top: 712 }], ["h2 Intro", "p Background body one body two", "p Methods more text"]],
      // The Part's case: the entry's title is the second line below where it points.
      ["a title on the second line below promotes that line", [{ title: "Background", level: 1, page: 0, top: 712 }], ["p Intro", "h1 Background", "p body one body two", "p Methods more text"]],
      ["a title further down is inserted at the destination instead", [{ title: "Methods", level: 1, page: 0, top: 712 }], ["h1 Methods", "p Intro Background body one body two", "p Methods more text"]],
      ["a title the page does not show is inserted before the line it points at", [{ title: "Results  and\nmore", level: 2, page: 0, top: 610 }], ["p Intro Background body one body two", "h2 Results and more", "p Methods more text"]],
      ["without a top it points at the page's first line", [{ title: "Chapter 1", level: 1, page: 0 }], ["h1 Chapter 1", "p Intro Background body one body two", "p Methods more text"]],
      ["pointing below every line it is skipped", [{ title: "Nowhere", level: 1, page: 0, top: 20 }], ["p Intro Background body one body two", "p Methods more text"]],
      ["an entry of another page is not placed here", [{ title: "Intro", level: 1, page: 1, top: 712 }], ["p Intro Background body one body two", "p Methods more text"]],
      ["levels deeper than 6 are headings of level 6", [{ title: "Intro", level: 9, page: 0, top: 712 }], ["h6 Intro", "p Background body one body two", "p Methods more text"]],
      [
        "a line takes one entry: a second entry of its title is inserted",
        [{ title: "Intro", level: 1, page: 0, top: 712 }, { title: "Intro", level: 2, page: 0, top: 712 }],
        ["h2 Intro", "h1 Intro", "p Background body one body two", "p Methods more text"],
      ],
      [
        "two headings in a row stay two",
        [{ title: "Intro", level: 1, page: 0, top: 712 }, { title: "Background", level: 1, page: 0, top: 690 }],
        ["h1 Intro", "h1 Background", "p body one body two", "p Methods more text"],
      ],
    ])("%s", (_n, entries, want) => expect(shape(entries)).toEqual(want));
  });

  it("counts a leading against the lines' own size, so a large type's leading can win over scattered small gaps", () => {
    // Body text at 10 pt with five different gaps; four lines at 20 pt, 30 pt apart (beyond 2.2 × 10 but within 2.2 × 20).
    const small = [700, 686, 671, 655, 638, 620].map((y, i) => line(`small ${i}`, 50, y));
    const large = [500, 470, 440, 410].map((y, i) => line(`large ${i}`, 50, y, undefined, 20));
    expect(modalLeading([[...small, ...large]])).toBe(30);
  });
});

describe("marks of a page's text", () => {
  const styled = (text: string, y: number, spans: PdfSpan[], size = 12): PdfLine => ({ ...line(text, 72, y, undefined, size), spans });
  const body = { size: 11.96, family: "Helvetica" };

  // The space after "bold" came in the bold font, as PDF.js often gives it; it goes to the plain text beside it.
  it("gives each piece bold, italic, highlight, link and its text style, leaving black out, and joins lines on the look they share", () => {
    const page = [
      styled("Plain bold red", 700, [{ text: "Plain ", ...body, color: "#000000" }, { text: "bold ", ...body, bold: true, italic: true }, { text: "red", ...body, color: "#c00000" }]),
      styled("red more here", 686, [{ text: "red more ", ...body, color: "#c00000" }, { text: "here", ...body, href: "https://example.com", highlight: true }]),
    ];
    const style = (extra: Record<string, string> = {}) => ({ type: "textStyle", attrs: { fontSize: "12pt", fontFamily: "Helvetica", ...extra } });
    expect(pdfStructureToDoc([page]).content).toEqual([
      {
        type: "paragraph",
        content: [
          { type: "text", text: "Plain ", marks: [style()] },
          { type: "text", text: "bold", marks: [{ type: "bold" }, { type: "italic" }, style()] },
          { type: "text", text: " red red more ", marks: [style({ color: "#c00000" })] },
          { type: "text", text: "here", marks: [{ type: "highlight" }, { type: "link", attrs: { href: "https://example.com" } }, style()] },
        ],
      },
    ]);
  });

  it("puts the space between two marked runs on its own, with only their text style", () => {
    const page = [styled("still rising fast", 700, [{ text: "still ", ...body, bold: true }, { text: " rising", ...body, italic: true }, { text: " fast", ...body }])];
    const style = { type: "textStyle", attrs: { fontSize: "12pt", fontFamily: "Helvetica" } };
    expect(pdfStructureToDoc([page]).content![0].content).toEqual([
      { type: "text", text: "still", marks: [{ type: "bold" }, style] },
      { type: "text", text: " ", marks: [style] },
      { type: "text", text: "rising", marks: [{ type: "italic" }, style] },
      { type: "text", text: " fast", marks: [style] },
    ]);
  });

  it("keeps a heading's marks, across the lines it wraps onto", () => {
    const big = { size: 20, family: "Times", bold: true };
    const page = [styled("A long title", 760, [{ text: "A long title", ...big }], 20), styled("wrapped", 740, [{ text: "wrapped", ...big }], 20), line("body", 72, 700), line("text", 72, 686), line("here", 72, 672)];
    expect(pdfStructureToDoc([page]).content![0]).toEqual({
      type: "heading",
      attrs: { level: 1 },
      content: [{ type: "text", text: "A long title wrapped", marks: [{ type: "bold" }, { type: "textStyle", attrs: { fontSize: "20pt", fontFamily: "Times" } }] }],
    });
  });
});

describe("pictures among a page's blocks", () => {
  const img = (name: string, y: number, h = 20, w = 30) => ({ src: `data:image/png;base64,${name}`, x: 50, y, w, h });
  const page = [line("top a", 50, 700), line("top b", 50, 686), line("low a", 50, 600), line("low b", 50, 586)];
  const shape = (images: ReturnType<typeof img>[]) =>
    pdfStructureToDoc([page], [], [[{ author: "Ann", text: "note" }]], [images]).content!.map((b) => (b.type === "image" ? `${(b.attrs!.src as string).split(",")[1]} ${b.attrs!.width}` : b.type === "blockquote" ? "note" : b.content![0].text));

  it.each([
    ["above everything: before the first block", [img("p", 760)], ["p 40", "top a top b", "low a low b", "note"]],
    ["between the blocks", [img("p", 660)], ["top a top b", "p 40", "low a low b", "note"]],
    // Its bottom (690) is below the first block's first line only: it sits beside that block.
    ["beside the first block: after it", [img("p", 710, 20)], ["top a top b", "p 40", "low a low b", "note"]],
    ["below everything: at the page's end, before its notes", [img("p", 500)], ["top a top b", "low a low b", "p 40", "note"]],
    ["two, in reading order whatever their listing", [img("q", 500), img("p", 660, 20, 0.4)], ["top a top b", "p 1", "low a low b", "q 40", "note"]],
  ])("%s", (_n, images, expected) => {
    expect(shape(images)).toEqual(expected);
  });
});
