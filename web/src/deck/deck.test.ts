import { describe, expect, it } from "vitest";
import {
  applyCoverBackdrop,
  createDefaultPresentation,
  deriveTheme,
  dimsOf,
  drawnFont,
  hueOfColor,
  keepRunsThroughEdit,
  migrateLayout,
  migrateTheme,
  normaliseRuns,
  readBlock,
  readDeck,
  readDims,
  readFont,
  slideBgColor,
  textStyleToCss,
  THEMES,
  type Slide,
} from "./deck";
import { readColour } from "./colour";

describe("canvas size", () => {
  it.each([
    [undefined, 960, 540],
    [{ w: 1280, h: 720 }, 1280, 720],
    [{ w: 100, h: 100 }, 960, 540],
    [{ w: 240, h: 8192 }, 240, 8192],
    [{ w: 8193, h: 720 }, 960, 540],
    [{ w: 1279.6, h: 719.5 }, 1280, 720],
    [{ w: "1280", h: 720 }, 960, 540],
    [{ w: Number.NaN, h: 720 }, 960, 540],
  ])("%j reads as %i × %i", (dims, w, h) => {
    expect(readDims(dims)).toEqual({ w, h });
  });

  it("a new deck is 1280 × 720 while a stored deck without dims shows at 960 × 540", () => {
    const d = createDefaultPresentation();
    expect(d.dims).toEqual({ w: 1280, h: 720 });
    expect(d.slides[0]).toMatchObject({ id: "slide-1", layout: "cover", heading: "Untitled Presentation", subheading: "Created with Halm" });
    expect(dimsOf(readDeck({ slides: [] }))).toEqual({ w: 960, h: 540 });
    expect(readDeck({ slides: [] }).dims).toBeUndefined();
  });
});

describe("layouts and themes", () => {
  it.each([
    ["title", "cover"],
    ["section", "cover"],
    ["stats", "idea"],
    ["image-full", "idea"],
    ["two-column", "comparison"],
    ["image-right", "comparison"],
    ["comparison", "comparison"],
    ["nonsense", "idea"],
    [undefined, "idea"],
    ["constructor", "idea"],
  ])("layout %s reads as %s", (from, to) => {
    expect(migrateLayout(from)).toBe(to);
  });

  it("derives the two shells with the accent from the hue", () => {
    expect(deriveTheme("midnight", 240)).toMatchObject({ name: "Dark · 240°", bgColor: "#0f0f1a", textColor: "#e8e8f0", accentColor: "#4949df" });
    expect(deriveTheme("clean", 0)).toMatchObject({ name: "Light · 0°", bgColor: "#ffffff", textColor: "#111827", accentColor: "#df4949" });
    expect(deriveTheme("clean", 360).accentH).toBe(0);
    expect(THEMES.ember).toMatchObject({ name: "Ember", shell: "midnight", accentH: 25 });
  });

  it.each([
    ["missing", undefined, { name: "Midnight", shell: "midnight", accentH: 240 }],
    ["an older light theme", { bgColor: "#ffffff", accentColor: "#ff0000" }, { shell: "clean", accentH: 0 }],
    ["an older dark theme", { bgColor: "#101010", accentColor: "#00ff00" }, { shell: "midnight", accentH: 120 }],
    ["an older theme without colours", { name: "Old" }, { name: "Old", shell: "midnight", accentH: 239 }],
    ["a current theme re-derived", { name: "Mine", shell: "clean", accentH: 190, bgColor: "#000000" }, { name: "Mine", bgColor: "#ffffff", accentH: 190 }],
  ])("migrates %s", (_, v, want) => {
    expect(migrateTheme(v)).toMatchObject(want);
  });

  it("keeps deck text defaults through migration, without links or unknown fonts", () => {
    const t = migrateTheme({ shell: "midnight", accentH: 10, styles: { heading: { fontFamily: "serif", color: "red", link: "https://x" }, body: { fontFamily: "Comic Sans" } } });
    expect(t.styles).toEqual({ heading: { fontFamily: "Georgia, 'Times New Roman', serif", color: "#ef4444" } });
  });

  it.each([
    ["#ff0000", 0],
    ["#00ff00", 120],
    ["#0000ff", 240],
    ["#6366f1", 239],
    ["#808080", 0],
    ["not a colour", 0],
  ])("hue of %s is %i", (c, h) => {
    expect(hueOfColor(c)).toBe(h);
  });
});

describe("backgrounds", () => {
  const theme = THEMES.midnight!;
  const base: Slide = { id: "slide-a", layout: "idea", heading: "", blocks: [] };
  it.each([
    [{}, "#0f0f1a"],
    [{ background: "arctic" }, "#f0f9ff"],
    [{ background: "unknown" }, "#0f0f1a"],
    [{ background: "arctic", bgFill: { color: "#123456" } }, "#123456"],
    [{ background: "arctic", bgFill: { imageDataUrl: "data:image/png;base64,AA" } }, "#0f0f1a"],
  ])("%j draws on %s", (extra, colour) => {
    expect(slideBgColor({ ...base, ...extra }, theme)).toBe(colour);
  });

  it("refuses pictures that are not image data and colours that are not colours", () => {
    const deck = readDeck({ slides: [{ bgFill: { imageDataUrl: "data:text/html,<script>", color: "url(x)" }, accent: "expression(1)" }] });
    expect(deck.slides[0]!.bgFill).toBeUndefined();
    expect(deck.slides[0]!.accent).toBeUndefined();
    expect(readDeck({ slides: [{ bgFill: { imageDataUrl: "data:image/svg+xml;base64,AA" } }] }).slides[0]!.bgFill).toEqual({ imageDataUrl: "data:image/svg+xml;base64,AA" });
  });

  it("makes the first flow image of a cover its backdrop, and only on a cover", () => {
    const slide: Slide = {
      ...base,
      layout: "cover",
      blocks: [{ type: "image", content: "data:image/png;base64,AA", frame: { x: 1, y: 1, width: 10, height: 10 } }, { type: "image", content: "b" }, { type: "image", content: "c" }],
    };
    const out = applyCoverBackdrop(slide);
    expect(out.blocks[1]).toMatchObject({ frame: { x: 0, y: 0, width: 100, height: 100 }, z: -1 });
    expect(out.blocks[2]!.frame).toBeUndefined();
    expect(applyCoverBackdrop({ ...slide, layout: "idea" })).toEqual({ ...slide, layout: "idea" });
  });
});

describe("anchoring", () => {
  it.each([
    [{ frame: { x: -10, y: 20, width: 2, height: 50 } }, { frame: { x: 0, y: 20, width: 5, height: 50 } }],
    [{ frame: { x: 150, y: 20, width: 200, height: 50 }, z: 5000.4 }, { frame: { x: 100, y: 20, width: 100, height: 50 }, z: 999 }],
    [{ frame: { x: 1, y: 2, width: 30 }, z: 3 }, {}],
    [{ frame: { x: 1, y: 2, width: 30, height: 40 }, z: -2.6 }, { frame: { x: 1, y: 2, width: 30, height: 40 }, z: -3 }],
    [{ widthPct: 2 }, { widthPct: 5 }],
    [{ widthPct: 55.5 }, { widthPct: 55.5 }],
  ])("%j", (input, want) => {
    const b = readBlock({ type: "image", content: "x", ...input })!;
    expect({ frame: b.frame, z: b.z, widthPct: b.widthPct }).toEqual({ frame: undefined, z: undefined, widthPct: undefined, ...want });
  });
});

describe("fonts and text styles", () => {
  it.each([
    ["Serif", "Georgia, 'Times New Roman', serif"],
    ["georgia", "Georgia, 'Times New Roman', serif"],
    ["'SF Mono', ui-monospace, 'Courier New', monospace", "'SF Mono', ui-monospace, 'Courier New', monospace"],
    ["QUICKSAND", "'Quicksand', 'Trebuchet MS', sans-serif"],
    ["Inter", undefined],
    ["Comic Sans", undefined],
    ["Theme", undefined],
  ])("font %s", (v, want) => {
    expect(readFont(v)).toBe(want);
  });

  it("draws Serif and Mono with the bundled faces before the generic family, keeping the stored value", () => {
    expect(drawnFont("Georgia, 'Times New Roman', serif")).toBe("Georgia, 'Times New Roman', 'Lora', serif");
    expect(textStyleToCss({ fontFamily: "'SF Mono', ui-monospace, 'Courier New', monospace", fontSize: 500, color: "blue", bold: false, underline: true })).toEqual({
      fontFamily: "'SF Mono', ui-monospace, 'Courier New', 'JetBrains Mono', monospace",
      fontSize: "200px",
      color: "#3b82f6",
      fontWeight: "400",
      textDecoration: "underline",
    });
    expect(textStyleToCss({ fontFamily: "x; background:url(http://e)", color: "red;position:fixed" })).toEqual({});
  });
});

describe("runs", () => {
  it.each([
    ["drops empty, unstyled and outside ranges", [{ start: 3, end: 3, style: { bold: true } }, { start: 0, end: 2, style: {} }, { start: 8, end: 20, style: { bold: true } }], 10, [{ start: 8, end: 10, style: { bold: true } }]],
    ["merges overlaps field by field, later wins", [{ start: 0, end: 6, style: { bold: true, color: "red" } }, { start: 3, end: 8, style: { color: "blue" } }], 10, [
      { start: 0, end: 3, style: { bold: true, color: "#ef4444" } },
      { start: 3, end: 6, style: { bold: true, color: "#3b82f6" } },
      { start: 6, end: 8, style: { color: "#3b82f6" } },
    ]],
    ["joins adjacent equal ranges", [{ start: 0, end: 2, style: { italic: true } }, { start: 2, end: 5, style: { italic: true } }], 10, [{ start: 0, end: 5, style: { italic: true } }]],
    ["keeps links", [{ start: 0, end: 4, style: { link: "https://a" } }], 4, [{ start: 0, end: 4, style: { link: "https://a" } }]],
    ["reads garbage as none", "nope", 4, []],
  ])("%s", (_, runs, len, want) => {
    expect(normaliseRuns(runs, len as number)).toEqual(want);
  });

  const bold = { bold: true };
  it.each([
    ["typing before a run moves it", "hello world", "oh hello world", [{ start: 6, end: 11, style: bold }], [{ start: 9, end: 14, style: bold }]],
    ["typing after a run keeps it", "hello world", "hello world!", [{ start: 0, end: 5, style: bold }], [{ start: 0, end: 5, style: bold }]],
    ["deleting a run's words drops it", "one xyz three", "one three", [{ start: 4, end: 7, style: bold }], []],
    ["typing inside a run grows it", "hello world", "hello big world", [{ start: 0, end: 11, style: bold }], [{ start: 0, end: 15, style: bold }]],
    ["replacing the end of a run keeps its start", "hello world", "hello there", [{ start: 0, end: 9, style: bold }], [{ start: 0, end: 11, style: bold }]],
  ])("%s", (_, before, after, runs, want) => {
    expect(keepRunsThroughEdit(runs, before, after)).toEqual(want);
  });
});

describe("colours", () => {
  it.each([
    ["#ABC", "#aabbcc"],
    [" #112233 ", "#112233"],
    ["rgb(1, 2, 3)", "rgb(1, 2, 3)"],
    ["rgba(1,2,3,.5)", "rgba(1, 2, 3, 0.5)"],
    ["teal", "#14b8a6"],
    ["light red", "#f58f8f"],
    ["dark blue", "#295bac"],
    ["#12345", null],
    ["rgb(300, 0, 0)", null],
    ["rgba(1,2,3)", null],
    ["red; background: url(x)", null],
    ["var(--x)", null],
    ["very red", null],
    [42, null],
  ])("%j reads as %j", (v, want) => {
    expect(readColour(v)).toBe(want);
  });
});

describe("reading a deck", () => {
  it("gives every slide a unique id and drops blocks that are not objects", () => {
    const d = readDeck({ slides: [{ id: "slide-a", blocks: [null, 3, { type: "weird", content: 5 }] }, { id: "slide-a" }] });
    expect(d.slides[0]!.blocks).toEqual([{ type: "text", content: "5" }]);
    expect(d.slides[1]!.id).toMatch(/^slide-[0-9a-f]{8}$/);
    expect(d.slides[1]!.id).not.toBe("slide-a");
  });
});
