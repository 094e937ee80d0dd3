import { execFileSync } from "node:child_process";
import { mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import JSZip from "jszip";
import { describe, expect, it } from "vitest";
import { createDefaultPresentation, type Block, type Deck, type Slide } from "../../deck";
import { deckFileStem, pageSize, slidesToPptx } from "./pptx";
import { importPptx } from "./importPptx";
import { skippedNotice } from ".";

const PNG = "data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==";

const deckOf = (slides: Slide[], dims = { w: 1280, h: 720 }): Deck => ({ ...createDefaultPresentation(), slides, dims });
const slide = (heading: string, blocks: Block[] = [], over: Partial<Slide> = {}): Slide => ({ id: heading, layout: "idea", heading, blocks, ...over });

async function parts(bytes: Uint8Array): Promise<Record<string, string>> {
  const z = await JSZip.loadAsync(bytes);
  const out: Record<string, string> = {};
  for (const name of Object.keys(z.files)) if (/\.(xml|rels)$/.test(name)) out[name] = await z.file(name)!.async("string");
  return out;
}
const allText = (p: Record<string, string>, prefix: string) =>
  Object.entries(p)
    .filter(([k]) => k.startsWith(prefix))
    .map(([, v]) => [...v.matchAll(/<a:t>([^<]*)<\/a:t>/g)].map((m) => m[1]).join(" "))
    .join("\n");

describe("page size", () => {
  it.each<[{ w: number; h: number }, number, string]>([
    [{ w: 1280, h: 720 }, 7.5, "LAYOUT_WIDE"],
    [{ w: 1280, h: 960 }, 10, "HALM_1280x960"],
    [{ w: 1080, h: 1920 }, 23.7, "HALM_1080x1920"],
  ])("%j → %s in high, %s", async (dims, h, layout) => {
    expect(pageSize(deckOf([], dims))).toEqual({ w: 13.33, h, layout });
  });

  it("writes a 4:3 deck on a 13.33 × 10 inch page", async () => {
    const r = await slidesToPptx(deckOf([slide("One")], { w: 1280, h: 960 }));
    const p = await parts(r.bytes);
    expect(p["ppt/presentation.xml"]).toContain('<p:sldSz cx="12188952" cy="9144000"/>');
  });
});

describe("writing slides", () => {
  it("carries headings, bullets, tables, charts, pictures and notes, with one named master per pattern", async () => {
    const deck = deckOf([
      slide("Launch", [], { layout: "cover", subheading: "2027", notes: "welcome everyone" }),
      slide("Why", [
        { type: "bullets", content: "- fast\n  - really fast\n- cheap" },
        { type: "table", content: "", tableData: { headers: ["Q", "Sales"], rows: [["Q1", "10"]], cells: { "1,0": { fill: "#ff0000" } } } },
      ]),
      slide("Numbers", [
        { type: "chart", content: "North: 3\nSouth: 5", meta: "pie" },
        { type: "image", content: PNG, meta: "logo" },
      ]),
    ]);
    const r = await slidesToPptx(deck);
    expect(r.loss).toEqual([]);
    const p = await parts(r.bytes);
    const slides = allText(p, "ppt/slides/slide");
    for (const t of ["Launch", "2027", "Why", "fast", "really fast", "cheap", "Q1", "Sales", "Numbers"]) expect(slides).toContain(t);
    expect(allText(p, "ppt/notesSlides/")).toContain("welcome everyone");
    const chart = Object.entries(p).find(([k]) => k.startsWith("ppt/charts/chart"))![1];
    expect(chart).toContain("<c:pieChart>");
    expect(chart).toContain("North");
    const layouts = Object.entries(p).filter(([k]) => k.startsWith("ppt/slideLayouts/")).map(([, v]) => /<p:cSld name="([^"]+)"/.exec(v)?.[1]);
    expect(layouts).toEqual(expect.arrayContaining(["Halm Cover", "Halm Idea (title)"]));
    const z = await JSZip.loadAsync(r.bytes);
    expect(Object.keys(z.files).some((k) => k.startsWith("ppt/media/"))).toBe(true);
  });

  it("types subheadings as subtitles on their slides and layouts, in a package whose every entry checks out", async () => {
    const deck = deckOf([
      slide("Launch", [], { layout: "cover", subheading: "2027 plan" }),
      slide("", [{ type: "image", content: PNG }], { subheading: "Only a subtitle" }),
      slide("Plain", [{ type: "text", content: "no subtitle here" }]),
    ]);
    const { bytes } = await slidesToPptx(deck);
    const p = await parts(bytes);
    const placeholders = (xml: string) => [...xml.matchAll(/<p:ph\s+idx="(\d+)"\s+type="(\w+)"/g)].map((m) => `${m[1]}:${m[2]}`);
    const layoutOf = (n: number) => `ppt/slideLayouts/${/slideLayouts\/(slideLayout\d+\.xml)/.exec(p[`ppt/slides/_rels/slide${n}.xml.rels`]!)![1]}`;
    expect([1, 2, 3].map((n) => placeholders(p[`ppt/slides/slide${n}.xml`]!))).toEqual([["100:title", "101:subTitle"], ["100:subTitle"], ["100:title"]]);
    expect(placeholders(p[layoutOf(1)]!)).toContain("101:subTitle");
    expect(placeholders(p[layoutOf(2)]!)).toContain("100:subTitle");
    expect(placeholders(p[layoutOf(3)]!).some((t) => t.endsWith(":subTitle"))).toBe(false);
    // Python's zipfile checks every entry's CRC and sizes against the directory.
    const dir = mkdtempSync(join(tmpdir(), "pptx-"));
    try {
      writeFileSync(join(dir, "deck.pptx"), bytes);
      const check = execFileSync("/usr/bin/python3", ["-c", "import sys, zipfile\nprint(zipfile.ZipFile(sys.argv[1]).testzip())", join(dir, "deck.pptx")]).toString().trim();
      expect(check).toBe("None");
    } finally {
      rmSync(dir, { recursive: true, force: true });
    }
    const back = (await importPptx(bytes)).model.slides;
    expect(back.map((s) => [s.heading, s.subheading])).toEqual([
      ["Launch", "2027 plan"],
      ["", "Only a subtitle"],
      ["Plain", undefined],
    ]);
  });

  it("stacks anchored blocks behind the heading before it, the rest in z order", async () => {
    const deck = deckOf([
      slide("Title", [
        { type: "text", content: "front", frame: { x: 10, y: 10, width: 30, height: 20 }, z: 5 },
        { type: "text", content: "back", frame: { x: 0, y: 0, width: 100, height: 100 }, z: -1 },
        { type: "text", content: "flow" },
      ]),
    ]);
    const xml = (await parts((await slidesToPptx(deck)).bytes))["ppt/slides/slide1.xml"]!;
    const order = ["back", "Title", "flow", "front"].map((t) => xml.indexOf(`<a:t>${t}</a:t>`));
    expect(order.every((at, i) => at > 0 && (i === 0 || at > order[i - 1]!))).toBe(true);
  });

  it.each<[string, Partial<Slide>, Block[], string]>([
    ["a file address picture", {}, [{ type: "image", content: "file:///tmp/x.png" }], "slide 1: an image was replaced by a text placeholder — that is not a web address the deck can read (file:///tmp/x.png: file)"],
    ["an empty picture", {}, [{ type: "image", content: "" }], "slide 1: an image block with no image source"],
    ["a chart with no points", {}, [{ type: "chart", content: "" }], "slide 1: a chart block with no data points"],
    ["a table with no rows", {}, [{ type: "table", content: "" }], "slide 1: a table block with no rows"],
    ["a shape with no geometry", {}, [{ type: "shape", content: "" }], "slide 1: a shape block with no geometry"],
    ["a mesh background", { background: "dawn" }, [], 'slide 1: "dawn" gradient background exported as its flat base colour (PowerPoint has no mesh-gradient fill)'],
    ["an unknown background", { background: "plaid" }, [], 'slide 1: unknown background "plaid" exported as the theme colour'],
    [
      "a link in an unfollowed scheme",
      {},
      [{ type: "text", content: "click me", runs: [{ start: 0, end: 5, style: { link: "javascript:alert(1)" } }] }],
      "slide 1: 1 link target(s) was not written (javascript) — the target is not an absolute URL in a scheme a reader may follow (http, https, mailto, tel). The words are on the slide; the link is not",
    ],
  ])("reports %s", async (_n, over, blocks, detail) => {
    const r = await slidesToPptx(deckOf([slide("S", blocks, over)]));
    expect(r.skipped).toEqual([detail]);
    expect(r.loss[0]!.where).toBe("slide 1");
  });

  it("writes a chart a native one cannot show as its picture, and says its numbers are no longer editable", async () => {
    const r = await slidesToPptx(deckOf([slide("S", [{ type: "chart", content: "Gain: 5\nLoss: -2", meta: "pie" }, { type: "chart", content: "Up: 1\nDown: -1", meta: "bar" }])]));
    expect(r.skipped).toEqual(['slide 1: a "pie" chart exported as a PICTURE — its numbers are no longer editable in PowerPoint']);
    const z = await JSZip.loadAsync(r.bytes);
    expect(Object.keys(z.files).filter((n) => n.startsWith("ppt/media/") && n.endsWith(".svg"))).toHaveLength(1);
    expect(Object.keys(z.files).filter((n) => /^ppt\/charts\/chart\d+\.xml$/.test(n))).toHaveLength(1);
  });

  it("asks the fetcher for web pictures and says why one could not be embedded", async () => {
    const seen: string[] = [];
    const r = await slidesToPptx(deckOf([slide("S", [{ type: "image", content: "https://img.example/a.png" }, { type: "image", content: "https://img.example/b.png" }])]), {
      fetchImage: async (url) => (seen.push(url), url.endsWith("a.png") ? { dataUrl: PNG } : { reason: "it did not answer in time", detail: "10 s" }),
    });
    expect(seen).toEqual(["https://img.example/a.png", "https://img.example/b.png"]);
    expect(r.skipped).toEqual(["slide 1: an image was replaced by a text placeholder — it did not answer in time (https://img.example/b.png: 10 s)"]);
    expect(allText(await parts(r.bytes), "ppt/slides/")).toContain("🖼 image unavailable — https://img.example/b.png");
  });
});

describe("file names and notices", () => {
  it.each<[string, string]>([
    ["Q3 Review: Sales & Margin!", "q3-review-sales-margin"],
    ["", "untitled-deck"],
    ["***", "untitled-deck"],
    ["a".repeat(70), "a".repeat(60)],
  ])("%j → %s", (heading, stem) => {
    expect(deckFileStem(deckOf([slide(heading)]))).toBe(stem);
  });

  it("names the first skipped item and counts the rest", () => {
    expect(skippedNotice([])).toBeNull();
    expect(skippedNotice(["slide 1: x"])).toBe("Exported, but slide 1: x.");
    expect(skippedNotice(["slide 1: x", "slide 2: y", "slide 3: z"])).toBe("Exported, but slide 1: x (+2 more).");
  });
});
