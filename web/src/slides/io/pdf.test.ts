import { execFileSync } from "node:child_process";
import { mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { installConsoleShell, type ConsoleShell } from "../../test/consoleInvoke";
import { createDefaultPresentation, type Block, type Deck, type Slide } from "../../deck";
import { exportSlidesPdfBytes } from "./pdf";
import { slidesIr } from "./pdf.test-support";

const PNG = "data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==";
const BMP = "data:image/bmp;base64,Qk0eAAAAAAAAABoAAAAMAAAAAQABAAEAGAAAAP8A";

const deckOf = (slides: Slide[], dims = { w: 1280, h: 720 }): Deck => ({ ...createDefaultPresentation(), slides, dims });
const slide = (heading: string, blocks: Block[] = [], over: Partial<Slide> = {}): Slide => ({ id: heading, layout: "idea", heading, blocks, ...over });

describe("the slides IR", () => {
  it("gives one page per slide at the .pptx page size, columns for comparison and centring for covers", async () => {
    const { ir } = await slidesIr(
      deckOf([slide("Cover", [], { layout: "cover", subheading: "Sub" }), slide("Two sides", [{ type: "text", content: "a" }, { type: "text", content: "b" }], { layout: "comparison" })]),
    );
    expect(ir.page).toEqual({ width: "13.33in", height: "7.5in", margins: { top: "0pt", right: "0pt", bottom: "0pt", left: "0pt" } });
    expect(ir.profile).toBe("slides");
    expect(ir.slides).toHaveLength(2);
    expect(ir.slides[0]).toMatchObject({ fill: "#0f0f1a", flowAlign: "center" });
    expect(ir.slides[0]!.items[0]).toMatchObject({ spanAll: true, style: { align: "center", bold: true }, blocks: [{ kind: "heading", level: 1, spans: [{ text: "Cover" }] }] });
    expect(ir.slides[0]!.items[1]!.blocks[0]).toMatchObject({ kind: "heading", level: 2 });
    expect(ir.slides[1]).toMatchObject({ flowColumns: 2 });
    expect(ir.slides[1]!.items).toHaveLength(3);
  });

  it("maps every block kind, scales sizes to points and keeps anchored frames", async () => {
    const { ir, media } = await slidesIr(
      deckOf([
        slide("All", [
          { type: "bullets", content: "- a\n  - a1\n- b" },
          { type: "quote", content: "Go", meta: "Ann" },
          { type: "stat", content: "42%", meta: "growth" },
          { type: "code", content: "x = 1" },
          { type: "table", content: "", tableData: { headers: ["h1", "h2"], rows: [["only"]] } },
          { type: "chart", content: "a: 1\nb: 2", meta: "line" },
          { type: "image", content: PNG, meta: "dot", frame: { x: 10, y: 20, width: 30, height: 40 }, z: 3 },
        ]),
      ]),
    );
    const items = ir.slides[0]!.items.slice(1);
    expect(items.map((i) => i.blocks.map((b) => b.kind).join("+"))).toEqual(["list", "quote+paragraph", "heading+paragraph", "code", "table", "image", "image"]);
    expect(items[0]!.blocks[0]).toEqual({
      kind: "list",
      ordered: false,
      items: [
        { spans: [{ text: "a" }], ordered: false, items: [{ spans: [{ text: "a1" }], ordered: false, items: [] }] },
        { spans: [{ text: "b" }], ordered: false, items: [] },
      ],
    });
    expect(items[2]!.style?.color).toBe(createDefaultPresentation().theme.accentColor);
    expect(items[4]!.blocks[0]).toEqual({ kind: "table", header: true, rows: [[[{ text: "h1" }], [{ text: "h2" }]], [[{ text: "only" }], [{ text: "" }]]] });
    expect(items[6]).toMatchObject({ frame: { x: 10, y: 20, width: 30, height: 40 }, z: 3 });
    // Bullets at 28 px on a 960 px base are 37 px on a 1280 px canvas, printed 13.33 in (959.76 pt) wide.
    expect(items[0]!.style?.sizePt).toBe(27.74);
    expect(Object.values(ir.media).map((m) => m.mime)).toEqual(["image/svg+xml", "image/png"]);
    expect(media.map((m) => m.id)).toEqual(Object.keys(ir.media));
  });

  it("converts a BMP picture to PNG, and leaves it out with a loss line when it cannot", async () => {
    const withCanvas = await slidesIr(deckOf([slide("P", [{ type: "image", content: BMP }])]), async () => PNG);
    expect(Object.values(withCanvas.ir.media).map((m) => m.mime)).toEqual(["image/png"]);
    expect(withCanvas.loss).toEqual([]);
    const without = await slidesIr(deckOf([slide("P", [{ type: "image", content: BMP }])]), async () => null);
    expect(without.ir.media).toEqual({});
    expect(without.loss.map((l) => l.detail)).toEqual(["1 × a picture that is not embedded image data the engine draws, left out"]);
  });

  it("counts what it cannot print", async () => {
    const { loss } = await slidesIr(
      deckOf([
        slide("L", [
          { type: "shape", content: "", shape: { kind: "rect" } },
          { type: "artifact", content: "x" },
          { type: "chart", content: "" },
          { type: "text", content: "ab", runs: [{ start: 0, end: 1, style: { italic: true } }, { start: 1, end: 2, style: { fontFamily: "Georgia, serif", color: "#ff0000" } }] },
        ], { background: "dawn" }),
      ]),
    );
    // Each is a loss of the slides profile.
    expect(new Set(loss.map((l) => l.featureId))).toEqual(new Set(["pdf.export.profile.slides"]));
    expect(loss.map((l) => l.detail)).toEqual([
      "1 × a gradient mesh background, printed as its base colour (the .pptx export does the same)",
      "1 × a shape, printed as its text only",
      "1 × a diagram block, left out",
      "1 × a chart with no data points",
      "1 × italic text, printed upright",
      "1 × a font choice, printed in the engine's face",
      "1 × a run's colour, size or font, printed in the block's style",
    ]);
  });
});

describe("a framed picture's printed width, from its header's size", () => {
  const bytes = (...b: number[]) => new Uint8Array(b);
  const url = (mime: string, data: Uint8Array) => `data:${mime};base64,${btoa(String.fromCharCode(...data))}`;
  // The frame is 40 % × 50 % of a 959.76 × 540 pt page: 383.9 × 270 pt; the width is in pixels of 0.75 pt.
  it.each<[string, string, Uint8Array, number]>([
    ["a square PNG fits the frame's height", "image/png", Uint8Array.from(atob(PNG.split(",")[1]!), (c) => c.charCodeAt(0)), 360],
    ["a wide GIF fits its width", "image/gif", bytes(0x47, 0x49, 0x46, 0x38, 0x39, 0x61, 0x40, 0x01, 0xc8, 0x00), 511],
    ["a 4:3 JPEG after an APP0 fits its height", "image/jpeg", bytes(0xff, 0xd8, 0xff, 0xe0, 0x00, 0x04, 0x00, 0x00, 0xff, 0xc0, 0x00, 0x11, 0x08, 0x00, 0x78, 0x00, 0xa0, 0x03, 0, 0, 0), 480],
    ["a 4:3 SVG by its view box", "image/svg+xml", new TextEncoder().encode('<svg viewBox="0 0 400 300"></svg>'), 480],
    ["a picture whose header says no size takes the frame's width", "image/png", bytes(0x89, 0x50, 0x4e, 0x47), 511],
  ])("%s", async (_, mime, data, width) => {
    const { ir } = await slidesIr(deckOf([slide("P", [{ type: "image", content: url(mime, data), frame: { x: 55, y: 25, width: 40, height: 50 } }])]));
    expect(Object.values(ir.media)).toEqual([{ mime, width }]);
  });
});

describe("slides through the real engine", () => {
  let shell: ConsoleShell;
  const dir = mkdtempSync(join(tmpdir(), "halm-deck-pdf-"));
  beforeAll(async () => {
    shell = await installConsoleShell();
  }, 30000);
  afterAll(async () => {
    await shell?.remove();
    rmSync(dir, { recursive: true, force: true });
  });

  it.each<[string, Deck, number, string, string[]]>([
    [
      "a widescreen deck",
      deckOf([
        slide("Opening", [], { layout: "cover", subheading: "A subtitle" }),
        slide("Points", [{ type: "bullets", content: "- first point\n- second point" }, { type: "quote", content: "Quoted words", meta: "Someone" }]),
        slide("Data", [{ type: "table", content: "Region\tSales\nNorth\t12" }, { type: "chart", content: "a: 1\nb: 2" }, { type: "image", content: PNG, frame: { x: 60, y: 60, width: 20, height: 20 } }]),
      ]),
      3,
      "959.76 x 540",
      ["Opening", "A subtitle", "first point", "Quoted words", "Someone", "North"],
    ],
    ["a 4:3 deck", deckOf([slide("Tall page", [{ type: "text", content: "body words" }])], { w: 1280, h: 960 }), 1, "959.76 x 720", ["Tall page", "body words"]],
  ])("%s prints with its text", async (name, deck, pages, size, words) => {
    const { bytes } = await exportSlidesPdfBytes(deck, async () => null);
    const file = join(dir, `${name.replace(/\W+/g, "-")}.pdf`);
    writeFileSync(file, bytes);
    const info = execFileSync("pdfinfo", [file], { encoding: "utf8", stdio: ["ignore", "pipe", "ignore"] });
    expect(Number(/^Pages:\s+(\d+)/m.exec(info)![1])).toBe(pages);
    expect(/^Page size:\s+([\d.]+ x [\d.]+) pts/m.exec(info)![1]).toBe(size);
    const text = execFileSync("pdftotext", [file, "-"], { encoding: "utf8", stdio: ["ignore", "pipe", "ignore"] });
    for (const w of words) expect(text).toContain(w);
  }, 60000);

  // A red picture is found on the page drawn at 72 dpi (one pixel a point); the words' boxes come from pdftotext.
  const RED = `data:image/png;base64,${execFileSync("convert", ["-size", "200x100", "xc:#ff0000", "png:-"]).toString("base64")}`;
  function redBox(file: string): { x0: number; y0: number; x1: number; y1: number; pageW: number; pageH: number } {
    const ppm = execFileSync("pdftoppm", ["-r", "72", "-f", "1", "-l", "1", file], { maxBuffer: 64 << 20 });
    const head = /^P6\s+(\d+)\s+(\d+)\s+255\s/.exec(ppm.subarray(0, 64).toString("latin1"))!;
    const [w, h, at] = [Number(head[1]), Number(head[2]), head[0].length];
    const box = { x0: Infinity, y0: Infinity, x1: -Infinity, y1: -Infinity, pageW: w, pageH: h };
    for (let y = 0; y < h; y++)
      for (let x = 0; x < w; x++) {
        const i = at + (y * w + x) * 3;
        if (ppm[i]! > 200 && ppm[i + 1]! < 60 && ppm[i + 2]! < 60) Object.assign(box, { x0: Math.min(box.x0, x), y0: Math.min(box.y0, y), x1: Math.max(box.x1, x + 1), y1: Math.max(box.y1, y + 1) });
      }
    return box;
  }
  function words(file: string): { text: string; x0: number; y0: number; x1: number; y1: number }[] {
    const html = execFileSync("pdftotext", ["-bbox", "-f", "1", "-l", "1", file, "-"], { encoding: "utf8" });
    return [...html.matchAll(/<word xMin="([\d.]+)" yMin="([\d.]+)" xMax="([\d.]+)" yMax="([\d.]+)">([^<]*)<\/word>/g)].map((m) => ({ text: m[5]!, x0: +m[1]!, y0: +m[2]!, x1: +m[3]!, y1: +m[4]! }));
  }

  it.each<[string, Block, { x0: number; y0: number; x1: number; y1: number }]>([
    // The frame is 40 % × 50 % of a 959.76 × 540 pt page; a 2:1 picture fills its width.
    ["a framed picture stays in its frame", { type: "image", content: RED, frame: { x: 55, y: 25, width: 40, height: 50 } }, { x0: 527.9, y0: 135, x1: 911.8, y1: 327 }],
    // Half the flow column (959.76 pt less two 63.75 pt paddings), below the bullets.
    ["a flow picture takes its share of the column", { type: "image", content: RED, widthPct: 50 }, { x0: 271.7, y0: NaN, x1: 687.9, y1: NaN }],
  ])("%s, clear of the bullets", async (name, pic, want) => {
    const deck = deckOf([slide("Pictures", [{ type: "bullets", content: "- alpha point\n- beta point" }, pic])]);
    const { bytes } = await exportSlidesPdfBytes(deck, async () => null);
    const file = join(dir, `${name.replace(/\W+/g, "-")}.pdf`);
    writeFileSync(file, bytes);
    const red = redBox(file);
    for (const k of ["x0", "y0", "x1", "y1"] as const) if (!Number.isNaN(want[k])) expect(Math.abs(red[k] - want[k]), `${k} ${red[k]}`).toBeLessThanOrEqual(2);
    expect(red.x0).toBeGreaterThanOrEqual(0);
    expect(red.x1).toBeLessThanOrEqual(red.pageW);
    expect(red.y1).toBeLessThanOrEqual(red.pageH);
    const bullets = words(file).filter((w) => /alpha|beta|point/.test(w.text));
    expect(bullets).toHaveLength(4);
    for (const w of bullets) expect(w.x1 <= red.x0 || w.x0 >= red.x1 || w.y1 <= red.y0 || w.y0 >= red.y1, `${w.text} under the picture`).toBe(true);
  }, 60000);
});
