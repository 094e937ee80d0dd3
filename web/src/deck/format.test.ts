import fc from "fast-check";
import { describe, expect, it } from "vitest";
import { bulletItems } from "./bullets";
import { chartPointsOf, tableGrid, tableOf, tableToContent } from "./charts";
import type { Block, Deck, Slide } from "./deck";
import { budgetSentence, capacityTable, estimateSlide, fitSlide, measuredFitText } from "./fit";
import { geometryFor, geometryCssVars } from "./geometry";
import { deckPlainText, flattenDeckText, markdownToSlides, slidesToEditorMarkdown, slidesToMarkdown } from "./markdown";
import { parseInlineMarkup, stylingMarkupIn } from "./markup";

describe("geometry", () => {
  it.each([
    [960, 540, { padX: 64, text: 24, ideaHeading: 56, ideaHeadingLine: 59, ideaUsable: 420, coverHeading: 120 }],
    [1280, 720, { padX: 85, text: 32, ideaHeading: 75, ideaHeadingLine: 79, ideaUsable: 560, coverHeading: 160 }],
    [1080, 1920, { padX: 72, text: 27, ideaHeading: 63, ideaHeadingLine: 66, ideaUsable: 1785, coverHeading: 135 }],
  ])("at %i × %i", (w, h, want) => {
    const g = geometryFor({ w, h });
    expect({
      padX: g.padX,
      text: g.blocks.text.size,
      ideaHeading: g.patterns.idea.heading,
      ideaHeadingLine: g.patterns.idea.headingLine,
      ideaUsable: g.patterns.idea.usableHeight,
      coverHeading: g.patterns.cover.heading,
    }).toEqual(want);
    expect(geometryFor({ w, h })).toBe(g);
    expect(geometryCssVars(g, "idea")["--slide-w"]).toBe(`${w}px`);
  });
});

const slide = (extra: Partial<Slide>): Slide => ({ id: "slide-t", layout: "idea", heading: "A heading", blocks: [], ...extra });
const words = (n: number) => Array.from({ length: n }, (_, i) => `word${i}`).join(" ");

describe("fit estimate", () => {
  const dims = { w: 960, h: 540 };
  it("counts a short slide as fitting and measures its parts", () => {
    const e = estimateSlide(slide({ blocks: [{ type: "bullets", content: "- one\n- two\n- three" }] }), dims);
    // heading 59 + gap 16 + 3 lines × 28 × 1.45 + 2 × 0.72 × 28
    expect(e).toMatchObject({ fits: true, total: Math.round(59 + 16 + 3 * 28 * 1.45 + 2 * 0.72 * 28), usable: 420, headingLines: 1, bodyLines: 3 });
  });

  it("lays comparison blocks in two columns and all-stat idea slides in a grid", () => {
    const two = estimateSlide(slide({ layout: "comparison", blocks: [{ type: "text", content: "a" }, { type: "text", content: "b" }] }), dims);
    const one = estimateSlide(slide({ layout: "comparison", blocks: [{ type: "text", content: "a" }] }), dims);
    expect(two.total).toBe(one.total);
    const stats = estimateSlide(slide({ blocks: [1, 2, 3, 4].map((n) => ({ type: "stat" as const, content: String(n) })) }), dims);
    // 896 + 32 / (180 + 32) → 4 per row: one row of 96
    expect(stats.total).toBe(Math.round(59 + 16 + 96));
  });

  it("counts a flow image as what the heading leaves, except on a cover", () => {
    const img: Block = { type: "image", content: "data:image/png;base64,AA" };
    expect(estimateSlide(slide({ blocks: [img] }), dims).imagePx).toBe(345);
    expect(estimateSlide(slide({ layout: "cover", blocks: [img] }), dims).imagePx).toBe(0);
    expect(estimateSlide(slide({ blocks: [{ ...img, frame: { x: 0, y: 0, width: 50, height: 50 } }] }), dims).imagePx).toBe(0);
  });

  it("shrinks the body 2 px at a time and says so", () => {
    const s = slide({ blocks: [{ type: "text", content: words(100) }] });
    const r = fitSlide(s, 3, dims);
    expect(r.ok).toBe(true);
    if (!r.ok) return;
    expect(r.bodySize).toBeLessThan(24);
    expect(r.bodySize! % 2).toBe(0);
    expect(r.note).toMatch(new RegExp(`^slide 3 body 24→${r.bodySize} px to fit the frame \\(~\\d+/420 px\\)$`));
    expect(estimateSlide(s, dims, r.bodySize! + 2).fits).toBe(false);
    expect(fitSlide(s, 3, dims, 24)).toMatchObject({ ok: true, estimate: { fits: false } });
  });

  it.each([
    [
      "idea",
      slide({ blocks: [{ type: "text", content: words(600) }] }),
      /^Slide 2 holds too much: about \d+ lines of body\/bullets — ~\d+px in a 420px `idea` frame even at the 20px floor\. Split it into two slides, or cut it to 6 short bullets \(≈57 characters each\)\. Nothing was created\.$/,
    ],
    [
      "comparison with a long heading and an image",
      slide({ layout: "comparison", heading: words(12), blocks: [{ type: "text", content: words(400) }, { type: "image", content: "x" }] }),
      /^Slide 2 holds too much: about \d+ lines of body\/bullets under a 4-line heading plus a ~\d+px image \(a flow image takes what the heading leaves, whatever else is on the slide\) — ~\d+px in a 428px `comparison` frame even at the 20px floor\. Split it into two slides, or cut it to 5 short bullets per column \(≈26 characters each\), or drop the image\. Nothing was created\.$/,
    ],
  ])("refuses an %s slide that will not fit at 20 px", (_, s, text) => {
    const r = fitSlide(s, 2, dims);
    expect(r.ok).toBe(false);
    if (!r.ok) expect(r.error).toMatch(text);
  });

  it("states the capacity for agents from the deck's size", () => {
    expect(budgetSentence(dims)).toMatch(/^BUDGET — a slide is a fixed 960×540px frame\. Under a one-line heading an `idea` slide holds about 6 bullet lines \(≈57 characters each\) OR 9 body lines \(≈69 characters\) at the default size — /);
    expect(capacityTable({ w: 1280, h: 720 }).split("\n")[3]).toBe("| idea | 75px | 79px | 560px | 7 | 460px | 381px |");
  });

  it.each([
    [{ overflow: 0, unused: 41.6, hidden: [] }, false, "slide 2 (on screen) fits — about 42px of unused height left"],
    [{ overflow: 30, unused: 0, hidden: [] }, false, "slide 2 (on screen) OVERFLOWS by 30px — that much is cut off in Present and in Export. No text line starts past the edge, so the overflow is a block running over (an image or a single long region)"],
    [
      { overflow: 90, unused: 0, hidden: ["a", "b".repeat(90), "c", "d", "e"] },
      true,
      `slide 2 (on screen) OVERFLOWS by 90px — that much is cut off in Present and in Export. Not visible: “a”, “${"b".repeat(80)}…”, “c” and 2 more line(s). Fix it before moving on: split the slide, cut text, or call agent_tools_slides_shrink_to_fit_headed.`,
    ],
  ])("tells the measured fit %j", (m, agent, text) => {
    expect(measuredFitText(2, m, agent)).toBe(text);
  });
});

describe("bullets", () => {
  it("reads levels, markers and offsets", () => {
    const content = "- top\n\t- tabbed\n" + " ".repeat(20) + "• deep\n\n  * two\\\nafter";
    expect(bulletItems(content)).toEqual([
      { text: "top", level: 0, offset: 2 },
      { text: "tabbed", level: 1, offset: 9 },
      { text: "deep", level: 8, offset: 38 },
      { text: "two", level: 1, offset: 48 },
      { text: "after", level: 0, offset: 53 },
    ]);
    for (const it of bulletItems(content)) expect(content.slice(it.offset, it.offset + it.text.length)).toBe(it.text);
  });
});

describe("charts", () => {
  it.each([
    ["two label lines", { content: "Q1: 100\nQ2: 150" }, "bar", [["Q1", 100], ["Q2", 150]]],
    ["a list of numbers", { content: "3, 5, 8", meta: "line" }, "line", [["1", 3], ["2", 5], ["3", 8]]],
    ["pairs anywhere", { content: "North:4 South:6" }, "bar", [["North", 4], ["South", 6]]],
    ["no numbers", { content: "just words here" }, "bar", []],
    ["data beats text, its kind beats meta", { content: "A: 1\nB: 2", meta: "line", chartData: { kind: "pie", points: [{ label: "x", value: 9 }] } }, "pie", [["x", 9]]],
    ["data with a bad kind falls back to meta", { content: "", meta: "line", chartData: { kind: "donut", points: [{ label: "x", value: 9 }] } }, "line", [["x", 9]]],
  ])("%s", (_, block, kind, points) => {
    const r = chartPointsOf(block as Block);
    expect(r.kind).toBe(kind);
    expect(r.points.map((p) => [p.label, p.value])).toEqual(points);
  });

  it("keeps at most 200 points", () => {
    const lines = Array.from({ length: 250 }, (_, i) => `p${i}: ${i}`).join("\n");
    expect(chartPointsOf({ content: lines } as Block).points).toHaveLength(200);
  });
});

describe("tables", () => {
  it("reads tab-separated content when there is no table data, and writes it back", () => {
    const t = tableOf({ content: "A\tB\n1\t2\n3\t4" } as Block);
    expect(t).toEqual({ headers: ["A", "B"], rows: [["1", "2"], ["3", "4"]] });
    expect(tableToContent(t)).toBe("A\tB\n1\t2\n3\t4");
  });

  it("expands spans, clamped to the grid, and marks covered cells", () => {
    const g = tableGrid({
      headers: ["A", "B", "C"],
      rows: [["1", "2", "3"], ["4", "5", "6"]],
      cells: { "0,0": { colSpan: 2 }, "1,1": { rowSpan: 9, colSpan: 9, fill: "#ff0000" }, "1,0": { rowSpan: 0 } },
      colWidths: [1, 2],
    });
    const shape = g.cells.map((r) => r.map((c) => (c.covered ? "·" : `${c.rowSpan}${c.colSpan}`)).join(" "));
    expect(shape).toEqual(["12 · 11", "11 22 ·", "11 · ·"]);
    expect(g.cells[0]![0]!.header).toBe(true);
    expect(g.cells[1]![1]!.fill).toBe("#ff0000");
    expect(g.colWidths).toBeUndefined();
    expect(tableGrid({ headers: ["A", "B"], rows: [], colWidths: [3, 1] }).colWidths).toEqual([3, 1]);
  });
});

describe("inline markup", () => {
  const shown = (input: string) => {
    const { text, runs } = parseInlineMarkup(input);
    return [text, runs.map((r) => `${text.slice(r.start, r.end)}:${Object.keys(r.style).sort().join("+")}`)];
  };
  it.each([
    ["**bold** and *it*", ["bold and it", ["bold:bold", "it:italic"]]],
    ["***both***", ["both", ["both:bold+italic"]]],
    ["__bold__ _it_", ["bold it", ["bold:bold", "it:italic"]]],
    ["snake_case_name stays", ["snake_case_name stays", []]],
    ["a*b*c inside a word", ["abc inside a word", ["b:italic"]]],
    ["2 * 3 * 4", ["2 * 3 * 4", []]],
    ["**not closed", ["**not closed", []]],
    ["*across\nlines*", ["*across\nlines*", []]],
    ["use `x*y*z` here", ["use x*y*z here", ["x*y*z:fontFamily"]]],
    ["**bold with *inner* part**", ["bold with inner part", ["bold with :bold", "inner:bold+italic", " part:bold"]]],
    ["no markers at all", ["no markers at all", []]],
  ])("%s", (input, want) => {
    expect(shown(input)).toEqual(want);
  });

  it.each([
    ["<span>x</span>", "<span>"],
    ["<b>x</b>", "<b>"],
    ['<p style="color:red">x</p>', '<p style='],
    ["a < b and b > c", null],
    ["<br>", null],
    ["<bold>", null],
  ])("styling markup in %s", (text, want) => {
    expect(stylingMarkupIn(text)).toBe(want);
  });
});

describe("Markdown", () => {
  const deck: Pick<Deck, "slides"> = {
    slides: [
      { id: "slide-1", layout: "cover", heading: "Title", subheading: "Sub", blocks: [], notes: "say hi" },
      {
        id: "slide-2",
        layout: "idea",
        heading: "Things",
        blocks: [
          { type: "bullets", content: "- a\n- b" },
          { type: "quote", content: "Be brief", meta: "Someone" },
          { type: "stat", content: "42%", meta: "growth" },
          { type: "code", content: "x = 1", meta: "py" },
          { type: "image", content: "data:image/png;base64,AAAA", meta: "logo" },
          { type: "chart", content: "Q1: 1\nQ2: 2", meta: "pie" },
          { type: "table", content: "", tableData: { headers: ["A|B", "C"], rows: [["1", "2"]] } },
          { type: "artifact", content: "page-9" },
        ],
      },
    ],
  };

  it("the editor's deck.md differs in three blocks: a stat's label always, a chart as its content under its kind, no tables or diagrams", () => {
    const slides = [
      ...deck.slides,
      { id: "slide-3", layout: "idea" as const, heading: "More", blocks: [{ type: "stat" as const, content: "7" }, { type: "chart" as const, content: "raw text" }] },
    ];
    const md = slidesToEditorMarkdown({ slides });
    expect(md).toContain("**42%** — growth");
    expect(md).toContain("**7** — \n");
    expect(md).toContain("```chart:pie\nQ1: 1\nQ2: 2\n```");
    expect(md).toContain("```chart:bar\nraw text\n```");
    expect(md).not.toMatch(/\| A\\\|B|\[diagram:/);
    expect(slidesToMarkdown({ slides })).toMatch(/\[diagram: artifact:page-9\]/);
  });

  it("writes every block form", () => {
    expect(slidesToMarkdown(deck)).toBe(
      [
        "# Title",
        "*Sub*",
        "",
        "<!-- notes: say hi -->",
        "",
        "---",
        "",
        "# Things",
        "",
        "- a\n- b",
        "",
        "> Be brief\n> — Someone",
        "",
        "**42%** — growth",
        "",
        "```py\nx = 1\n```",
        "",
        "![logo](data:image/png;base64,AAAA)",
        "",
        "```chart:pie\nQ1: 1\nQ2: 2\n```",
        "",
        "| A\\|B | C |\n| --- | --- |\n| 1 | 2 |",
        "",
        "[diagram: artifact:page-9]",
        "",
      ].join("\n"),
    );
  });

  it("reads headings, subheadings, bullets, text and notes with fresh ids", () => {
    const slides = markdownToSlides("# One\n*Intro*\n\n---\n\n## Two\n- a\n- b\n\n-----\nloose text only\n<!-- notes: remember -->\n---\n\n");
    expect(slides.map((s) => [s.layout, s.heading, s.subheading, s.blocks.map((b) => `${b.type}:${b.content}`), s.notes])).toEqual([
      ["cover", "One", "Intro", [], undefined],
      ["idea", "Two", undefined, ["bullets:- a\n- b"], undefined],
      ["idea", "Slide", undefined, ["text:loose text only"], "remember"],
    ]);
    expect(new Set(slides.map((s) => s.id)).size).toBe(3);
  });

  // Headings, subheadings, bullets and text blocks survive a write and a read.
  it("round-trips the representable subset", () => {
    const line = fc.stringMatching(/^[A-Za-z0-9][A-Za-z0-9 ,.!?]{0,30}$/).map((s) => s.trim()).filter((s) => s.length > 0);
    const slideArb = fc.record({
      heading: line,
      subheading: fc.option(line, { nil: undefined }),
      body: fc.option(
        fc.oneof(
          fc.array(line, { minLength: 2, maxLength: 5 }).map((ls) => ({ type: "bullets" as const, content: ls.map((l) => `- ${l}`).join("\n") })),
          line.map((l) => ({ type: "text" as const, content: l })),
        ),
        { nil: undefined },
      ),
    });
    fc.assert(
      fc.property(fc.array(slideArb, { minLength: 1, maxLength: 5 }), (specs) => {
        const slides: Slide[] = specs.map((s, i) => ({
          id: `slide-${i}`,
          layout: s.body ? "idea" : "cover",
          heading: s.heading,
          ...(s.subheading ? { subheading: s.subheading } : {}),
          blocks: s.body ? [s.body] : [],
        }));
        const back = markdownToSlides(slidesToMarkdown({ slides }));
        expect(back.map(({ id: _id, ...rest }) => rest)).toEqual(slides.map(({ id: _id, ...rest }) => rest));
      }),
    );
  });

  it("digests a deck in one line per slide, data URLs hidden, at most 6,000 characters", () => {
    expect(flattenDeckText(deck).split("\n")[1]).toBe("[2] Things — - a\n- b · Be brief · 42% · x = 1 · [image] · [chart: pie] ·  · page-9".split("\n")[0]);
    const big = { slides: Array.from({ length: 200 }, (_, i) => ({ id: `s${i}`, layout: "idea" as const, heading: "x".repeat(50), blocks: [] })) };
    expect(flattenDeckText(big)).toHaveLength(6000);
    expect(deckPlainText({ slides: [{ id: "a", layout: "idea", heading: "", blocks: [{ type: "image", content: "data:image/png;base64,AA" }] }] })).toBe("## Slide 1\n\n[image: slide 1 block 1]");
  });
});
