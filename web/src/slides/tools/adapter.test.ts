import { describe, expect, it } from "vitest";
import { createDefaultPresentation, type Deck, type Slide } from "../../deck";
import { listImages, outline, readAll, readAt, search } from "./adapter";
import { stripDescriptor } from "./args";

const PNG = "data:image/png;base64," + "A".repeat(4096);
const deck = (slides: Slide[]): Deck => ({ ...createDefaultPresentation(), slides });

const sample = deck([
  { id: "s1", layout: "cover", heading: "Launch", blocks: [] },
  {
    id: "s2",
    layout: "idea",
    heading: "Market",
    subheading: "Who buys",
    headingStyle: { bold: true },
    bgFill: { color: "#000000" },
    blocks: [
      { type: "text", content: "Pricing matters", style: { color: "#ef4444" } },
      { type: "image", content: PNG, meta: "team photo", frame: { x: 10.4, y: 20, width: 40, height: 30.6 }, z: 2 },
      { type: "bullets", content: "- one\n  - two", widthPct: 50 },
      { type: "artifact", content: "art-1" },
      { type: "artifact", content: "gone" },
    ],
    notes: "slowly",
  },
]);

const artifacts = (id: string) => (id === "art-1" ? { title: "Flow", source: "graph TD; A-->B" } : null);

describe("reading a deck", () => {
  it("renders a slide with descriptors, a picture handle instead of its bytes, artifacts and notes", () => {
    expect(readAt(sample, 2, artifacts)).toBe(
      [
        "[slide: layout: idea, bgFill: set]",
        "[heading: flow, style: bold=true]",
        "# Market",
        "## Who buys",
        "",
        "[text: flow, style: color=#ef4444]",
        "Pricing matters",
        "",
        "[image: anchored 40×31% at (10,20), z:2]",
        "![team photo](image-ref:slide2#img1 · image/png — bytes host-side; see agent_tools_canvas_context_slides_list_images_both)",
        "",
        "[bullets: flow, width 50%]",
        "- one\n  - two",
        "",
        "[artifact: flow]",
        "[diagram: Flow (art-1)]\ngraph TD; A-->B",
        "",
        "[artifact: flow]",
        "[diagram: missing (gone) — referenced artifact not found]",
        "",
        "[speaker notes] slowly",
      ].join("\n"),
    );
  });

  it("cuts a long slide at 8000 characters and says how long it was", () => {
    const long = deck([{ id: "x", layout: "idea", heading: "Long", blocks: [{ type: "text", content: "y".repeat(9000) }] }]);
    const text = readAt(long, 1)!;
    expect(text).toMatch(/…\[truncated at 8000 of 9043 chars; ask for a narrower read\]$/);
    expect(text.length).toBe(8000 + "…[truncated at 8000 of 9043 chars; ask for a narrower read]".length);
  });

  it("lists pictures with 1-based handles per slide and their size", () => {
    expect(listImages(sample).map(({ data: _d, ...rest }) => rest)).toEqual([{ ref: "slide2#img1", slide: 2, slideId: "s2", block: 1, type: "image", alt: "team photo", mime: "image/png", sizeKB: 3 }]);
  });

  it("outlines, addresses and searches slides", () => {
    expect(outline(deck([{ id: "a", layout: "idea", heading: " ", blocks: [] }]))).toEqual({ slides: [{ n: 1, id: "a", heading: "(untitled)" }], total: 1 });
    expect(search(sample, "pricing")).toEqual([{ anchor: "slide:2", snippet: "Pricing matters", location: "slide 2" }]);
    expect(readAll(sample)).toMatch(/^--- Slide 1 ---\n\[slide: layout: cover\]\n# Launch\n\n--- Slide 2 ---\n/);
  });

  it("strips a descriptor line sent back as content", () => {
    expect(stripDescriptor("[text: anchored 40×31% at (10,20), z:2, style: bold=true]\nHello")).toBe("Hello");
    expect(stripDescriptor("[not a descriptor] Hello")).toBe("[not a descriptor] Hello");
  });
});

describe("the deck on screen through the generic canvas tools", () => {
  it("reads as a deck: slides and blocks, the fit of the slide on screen, search and reads by slide", async () => {
    const { adapterOf } = await import("../../canvas/tools");
    const { registerCanvasAdapter } = await import("../../canvas/tools");
    const { readDeck } = await import("../../deck");
    const { slidesCanvasAdapter } = await import("./adapter");
    registerCanvasAdapter("slides", (h) => slidesCanvasAdapter(h as never, readDeck, artifacts));
    let selected = false;
    const handle = {
      getJson: () => sample,
      getText: () => "",
      getSelection: () => ({ slide: 2, id: "s2", region: selected ? "heading" : null, text: "Market" }),
      hasSelection: () => selected,
      setContent: () => {},
      measuredFit: () => ({ overflow: 0, unused: 120.4, hidden: [], text: "slide 2 (on screen) fits — about 120px of unused height left" }),
    };
    const ad = adapterOf({ kind: "slides", pageId: "d1", handle });
    expect(ad.getOverview()).toEqual({
      kind: "slides",
      summary: "2 slide(s), 5 blocks total, 1 anchored; slide 2 (on screen) fits — about 120px of unused height left",
      detail: { slideCount: 2, anchoredBlocks: 1, headings: ["Launch", "Market"], onScreen: 2 },
    });
    expect(ad.getSelection()).toBeNull();
    selected = true;
    expect(ad.getSelection()).toEqual({ kind: "slide", text: "Market" });
    expect(ad.search("pricing")).toEqual([{ anchor: "slide:2", snippet: "Pricing matters", location: "slide 2" }]);
    expect(ad.readAt("slide:2")).toContain("[diagram: Flow (art-1)]");
    expect(ad.readAt("slide:9")).toBe("");
    expect(ad.readAll()).toMatch(/^--- Slide 1 ---/);
    expect(slidesCanvasAdapter({ ...handle, getJson: () => ({ ...sample, slides: [] }) }, (d) => d as Deck).getOverview().summary).toBe("empty deck");
  });
});
