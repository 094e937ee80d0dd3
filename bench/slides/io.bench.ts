// Deck import and export of a generated 300-slide deck with pictures. Prints
// medians and ratios against the bare work underneath each.
import { performance } from "node:perf_hooks";
import { createRequire } from "node:module";
import { createDefaultPresentation, type Deck, type Slide } from "../../web/src/deck";
import { importPptx } from "../../web/src/slides/io/importPptx";
import { slidesToPptx } from "../../web/src/slides/io/pptx";

// The libraries are the page's own pinned copies.
const webRequire = createRequire(new URL("../../web/package.json", import.meta.url));
const JSZip = webRequire("jszip") as { loadAsync(b: Uint8Array): Promise<{ files: Record<string, unknown>; file(n: string): { async(t: "string"): Promise<string> } | null }> };
const { SaxesParser } = webRequire("saxes") as { SaxesParser: new (o: object) => { on(e: string, f: () => void): void; write(t: string): { close(): void } } };
const PptxGenJS = webRequire("pptxgenjs") as new () => {
  layout: string;
  addSlide(): { addText(t: string, o: object): void; addImage(o: object): void; addTable(r: object[], o: object): void; addNotes(n: string): void };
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

async function directWrite(): Promise<void> {
  const pptx = new PptxGenJS();
  pptx.layout = "LAYOUT_WIDE";
  for (const s of slides) {
    const sl = pptx.addSlide();
    sl.addText(s.heading, { x: 0.4, y: 0.4, w: 12.3, h: 1, fontSize: 28, bold: true });
    for (const b of s.blocks) {
      if (b.type === "bullets") sl.addText(b.content.split("\n").map((t) => ({ text: t.slice(2), options: { bullet: true, breakLine: true } })) as never, { x: 0.5, y: 1.7, w: 12.3, h: 2.5, fontSize: 16 });
      if (b.type === "table") sl.addTable(b.content.split("\n").map((r) => r.split("\t").map((text) => ({ text }))), { x: 0.5, y: 4.4, w: 12.3, fontSize: 12 });
      if (b.type === "image") sl.addImage({ data: b.content.slice(5), x: 8, y: 2.25, w: 4, h: 3 });
    }
    if (s.notes) sl.addNotes(s.notes);
  }
  await pptx.write({ outputType: "uint8array" });
}

const bytes = (await slidesToPptx(deck)).bytes;
const imp: number[] = [];
const walk: number[] = [];
const exp: number[] = [];
const direct: number[] = [];
let read = 0;
for (let r = 0; r < rounds; r++) {
  let t = performance.now();
  read = (await importPptx(bytes)).model.slides.length;
  imp.push(performance.now() - t);
  t = performance.now();
  await bareWalk(bytes);
  walk.push(performance.now() - t);
  t = performance.now();
  await slidesToPptx(deck);
  exp.push(performance.now() - t);
  t = performance.now();
  await directWrite();
  direct.push(performance.now() - t);
}
console.log(`.pptx ${bytes.length} bytes, ${read} slides read back`);
console.log(`importPptx                   median ${median(imp).toFixed(0)} ms`);
console.log(`bare unzip + SAX walk        median ${median(walk).toFixed(0)} ms`);
console.log(`import ratio ${(median(imp) / median(walk)).toFixed(2)}x (goal: at most 1.5x)`);
console.log(`slidesToPptx                 median ${median(exp).toFixed(0)} ms`);
console.log(`PptxGenJS writing directly   median ${median(direct).toFixed(0)} ms`);
console.log(`export ratio ${(median(exp) / median(direct)).toFixed(2)}x (goal: at most 1.3x)`);
