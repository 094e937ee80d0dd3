// Deck import and export of a generated 300-slide deck with pictures. Prints
// medians and ratios against the bare work underneath each: the imports and
// the bare walks in turn, then the exports and the direct writes in turn.
import { performance } from "node:perf_hooks";
import { createRequire } from "node:module";
import { createDefaultPresentation, type Deck, type Slide } from "../../web/src/deck";
import { importPptx } from "../../web/src/slides/io/importPptx";
import { slidesToPptx } from "../../web/src/slides/io/pptx";

// The libraries are the page's own pinned copies, the very modules its code loads.
const webRequire = createRequire(new URL("../../web/package.json", import.meta.url));
const JSZip = webRequire("jszip") as { loadAsync(b: Uint8Array): Promise<{ files: Record<string, unknown>; file(n: string): { async(t: "string"): Promise<string> } | null }> };
const { SaxesParser } = webRequire("saxes") as { SaxesParser: new (o: object) => { on(e: string, f: () => void): void; write(t: string): { close(): void } } };
// The same build of PptxGenJS the page's writer loads (its ES module), so both
// writes run the same copy of the library.
const PptxGenJS = (await import("../../web/node_modules/pptxgenjs/dist/pptxgen.es.js")).default as unknown as new () => {
  layout: string;
  title: string;
  author: string;
  company: string;
  defineSlideMaster(o: object): void;
  addSlide(o: object): { background: object; addText(t: object[], o: object): void; addImage(o: object): void; addTable(r: object[][], o: object): void; addNotes(n: string): void };
  write(o: object): Promise<unknown>;
};

const rounds = Number(process.argv[process.argv.length - 1]) || 5;
const median = (xs: number[]) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)]!;

// A 64 × 64 PNG, different per slide so each is its own media part.
function png(seed: number): string {
  const c = Buffer.from("iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==", "base64");
  return `data:image/png;base64,${Buffer.concat([c, Buffer.from(String(seed).padStart(8, "0"))]).toString("base64")}`;
}

const slides: Slide[] = Array.from({ length: 300 }, (_, i) => ({
  id: `s${i}`,
  layout: i === 0 ? "cover" : "idea",
  heading: `Slide ${i + 1}: results for region ${i % 17}`,
  ...(i === 0 ? { subheading: "Quarterly numbers, region by region" } : {}),
  blocks: [
    { type: "bullets", content: Array.from({ length: 5 }, (_, k) => `- Point ${k + 1} about the quarter's numbers and what follows`).join("\n") },
    ...(i % 3 === 0 ? [{ type: "table" as const, content: "Region\tQ1\tQ2\nNorth\t12\t14\nSouth\t9\t11" }] : []),
    { type: "image", content: png(i), frame: { x: 60, y: 30, width: 30, height: 40 } },
  ],
  notes: `Speaker notes for slide ${i + 1}.`,
}));
const deck: Deck = { ...createDefaultPresentation(), slides };

async function bareWalk(bytes: Uint8Array): Promise<number> {
  const zip = await JSZip.loadAsync(bytes);
  let events = 0;
  for (const name of Object.keys(zip.files).filter((n) => /^ppt\/slides\/slide\d+\.xml$/.test(n))) {
    const p = new SaxesParser({ xmlns: true });
    p.on("opentag", () => events++);
    p.write(await zip.file(name)!.async("string")).close();
  }
  return events;
}

// The same slides written straight onto PptxGenJS: the page, the two slide
// masters, backgrounds, placeholder headings, flow positions, colours, table
// borders and notes slidesToPptx asks for, with none of its own work (styles,
// stacking, loss, retyping the cover's subtitle). The slide parts come out the
// same as slidesToPptx's but for that subtitle placeholder's type.
const hex = (c: string) => c.slice(1).toUpperCase();
async function directWrite(): Promise<Uint8Array> {
  const pptx = new PptxGenJS();
  pptx.layout = "LAYOUT_WIDE";
  pptx.title = slides[0]!.heading;
  pptx.subject = slides[0]!.subheading!;
  pptx.author = "";
  pptx.company = "";
  const { textColor, bgColor, accentColor } = deck.theme;
  const color = hex(textColor);
  pptx.defineSlideMaster({
    title: "Halm Cover",
    objects: [
      { placeholder: { options: { name: "title", type: "title", x: 0.5, y: 2.6, w: 12.3, h: 1 }, text: "" } },
      { placeholder: { options: { name: "subtitle", type: "body", x: 0.5, y: 3.7, w: 12.3, h: 0.5 }, text: "" } },
    ],
  });
  pptx.defineSlideMaster({ title: "Halm Idea (title)", objects: [{ placeholder: { options: { name: "title", type: "title", x: 0.4, y: 0.4, w: 12.3, h: 1 }, text: "" } }] });
  for (const s of slides) {
    const cover = s.layout === "cover";
    const sl = pptx.addSlide({ masterName: cover ? "Halm Cover" : "Halm Idea (title)" });
    sl.background = { color: hex(bgColor) };
    sl.addText([{ text: s.heading, options: { fontSize: cover ? 44 : 28, bold: true, color, align: cover ? "center" : "left" } }], { placeholder: "title" });
    if (s.subheading) sl.addText([{ text: s.subheading, options: { fontSize: 18, color, align: "center" } }], { placeholder: "subtitle" });
    let y = 1.7;
    for (const b of s.blocks) {
      if (b.type === "bullets") {
        const items = b.content.split("\n").map((t) => ({ text: t.slice(2), options: { fontSize: 16, color, bullet: true, indentLevel: 0, breakLine: true } }));
        sl.addText(items, { x: (13.33 - 12.3) / 2, y, w: 12.3, h: 2.5, valign: "top" });
        y += 2.7;
      }
      if (b.type === "table") {
        const rows = b.content.split("\n").map((r, ri) => r.split("\t").map((text) => ({ text, options: ri === 0 ? { bold: true } : {} })));
        sl.addTable(rows, { x: (13.33 - 12.3) / 2, y, w: 12.3, fontSize: 12, color, border: { type: "solid", pt: 0.5, color: hex(accentColor) } });
      }
      if (b.type === "image") sl.addImage({ data: b.content.slice(5), x: 0.6 * 13.33, y: 0.3 * 7.5, w: 0.3 * 13.33, h: 0.4 * 7.5 });
    }
    if (s.notes) sl.addNotes(s.notes);
  }
  return (await pptx.write({ outputType: "uint8array" })) as Uint8Array;
}

const bytes = (await slidesToPptx(deck)).bytes;

// The two writes are compared part by part, so the ratio is over the same
// output; the subtitle placeholder is read as the body one it was written as.
const asWritten = (xml: string | undefined) => xml?.replace(/(<p:ph\s+idx="\d+"\s+type=")subTitle(")/g, "$1body$2");
async function differingParts(a: Uint8Array, b: Uint8Array): Promise<string[]> {
  const [za, zb] = [await JSZip.loadAsync(a), await JSZip.loadAsync(b)];
  const names = [...new Set([...Object.keys(za.files), ...Object.keys(zb.files)])].filter((n) => /^ppt\/(slides|slideLayouts|slideMasters|notesSlides|media)\//.test(n) && !n.endsWith("/"));
  const out: string[] = [];
  for (const n of names) if (asWritten(await za.file(n)?.async("string")) !== (await zb.file(n)?.async("string"))) out.push(n);
  return out;
}
const differing = await differingParts(bytes, await directWrite());
// Each side of a pair starts on a collected heap (when the script runs with
// --expose-gc) and the two go in turn first, so neither pays for the other's
// garbage or for running second.
const collect = (globalThis as { gc?: () => void }).gc ?? (() => {});
async function timed(f: () => Promise<unknown>): Promise<number> {
  collect();
  const t = performance.now();
  await f();
  return performance.now() - t;
}
async function pair(a: () => Promise<unknown>, b: () => Promise<unknown>, r: number): Promise<[number, number]> {
  if (r % 2 === 0) return [await timed(a), await timed(b)];
  const tb = await timed(b);
  return [await timed(a), tb];
}
const imp: number[] = [];
const walk: number[] = [];
const exp: number[] = [];
const direct: number[] = [];
let read = 0;
for (let r = 0; r < rounds; r++) {
  const [ti, tw] = await pair(async () => (read = (await importPptx(bytes)).model.slides.length), () => bareWalk(bytes), r);
  imp.push(ti);
  walk.push(tw);
}
for (let r = 0; r < rounds; r++) {
  const [te, td] = await pair(() => slidesToPptx(deck), directWrite, r);
  exp.push(te);
  direct.push(td);
}
console.log(`.pptx ${bytes.length} bytes, ${read} slides read back`);
console.log(`slide, layout, master, notes and media parts differing between the two writes: ${differing.length ? differing.slice(0, 5).join(", ") : "none"}`);
console.log(`importPptx                   median ${median(imp).toFixed(0)} ms`);
console.log(`bare unzip + SAX walk        median ${median(walk).toFixed(0)} ms`);
console.log(`import ratio ${(median(imp) / median(walk)).toFixed(2)}x (goal: at most 1.5x)`);
console.log(`slidesToPptx                 median ${median(exp).toFixed(0)} ms`);
console.log(`PptxGenJS writing directly   median ${median(direct).toFixed(0)} ms`);
console.log(`export ratio ${(median(exp) / median(direct)).toFixed(2)}x (goal: at most 1.3x)`);
