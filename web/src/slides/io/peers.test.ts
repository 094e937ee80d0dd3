// Exported decks read by programs other than ours: LibreOffice prints each
// .pptx, poppler reads the PDF back.
import { execFileSync } from "node:child_process";
import { mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import fc from "fast-check";
import { afterAll, describe, expect, it } from "vitest";
import { createDefaultPresentation, type Deck, type Slide } from "../../deck";
import { slidesToPptx } from "./pptx";
import { importPptx } from "./importPptx";

const dir = mkdtempSync(join(tmpdir(), "halm-deck-peers-"));
afterAll(() => rmSync(dir, { recursive: true, force: true }));

function printed(name: string, bytes: Uint8Array): { pages: number; size: string; text: string } {
  const file = join(dir, `${name}.pptx`);
  writeFileSync(file, bytes);
  execFileSync("soffice", ["--headless", `-env:UserInstallation=file://${dir}/lo`, "--convert-to", "pdf", "--outdir", dir, file], { stdio: "ignore", timeout: 120000 });
  const pdf = join(dir, `${name}.pdf`);
  const info = execFileSync("pdfinfo", [pdf], { encoding: "utf8" });
  return {
    pages: Number(/^Pages:\s+(\d+)/m.exec(info)![1]),
    size: /^Page size:\s+([\d.]+ x [\d.]+) pts/m.exec(info)![1]!,
    text: execFileSync("pdftotext", [pdf, "-"], { encoding: "utf8" }),
  };
}

describe("exported decks in LibreOffice", () => {
  it("prints one 13.33 × 7.5 inch page per slide with the deck's words", async () => {
    const slides: Slide[] = [
      { id: "a", layout: "cover", heading: "Quarterly review", subheading: "Finance team", blocks: [] },
      { id: "b", layout: "idea", heading: "Highlights", blocks: [{ type: "bullets", content: "- Revenue up\n- Churn down" }] },
      { id: "c", layout: "idea", heading: "By region", blocks: [{ type: "table", content: "Region\tSales\nNorth\t12" }] },
    ];
    const deck: Deck = { ...createDefaultPresentation(), slides };
    const out = printed("review", (await slidesToPptx(deck)).bytes);
    expect(out.pages).toBe(3);
    const [w, h] = out.size.split(" x ").map(Number);
    expect(Math.abs(w! - 959.76)).toBeLessThan(1);
    expect(Math.abs(h! - 540)).toBeLessThan(1);
    for (const t of ["Quarterly review", "Finance team", "Revenue up", "Churn down", "North"]) expect(out.text).toContain(t);
  }, 180000);

  it("prints a chart written as its picture, legend and all", async () => {
    const deck: Deck = { ...createDefaultPresentation(), slides: [{ id: "a", layout: "idea", heading: "Results", blocks: [{ type: "chart", content: "Gain: 5\nLoss: -2\nFlat: 3", meta: "pie" }] }] };
    const out = printed("chart-picture", (await slidesToPptx(deck)).bytes);
    for (const t of ["Results", "Gain 63%", "Flat 38%"]) expect(out.text).toContain(t);
  }, 180000);

  it("keeps every slide's heading and bullets for generated decks", async () => {
    const word = fc.stringMatching(/^[A-Za-z]{3,10}$/);
    const slideArb = fc.record({ heading: fc.array(word, { minLength: 1, maxLength: 3 }), bullets: fc.array(word, { minLength: 1, maxLength: 4 }) });
    await fc.assert(
      fc.asyncProperty(fc.array(slideArb, { minLength: 1, maxLength: 4 }), async (spec) => {
        const slides: Slide[] = spec.map((s, i) => ({ id: `s${i}`, layout: "idea", heading: s.heading.join(" "), blocks: [{ type: "bullets", content: s.bullets.map((b) => `- ${b}`).join("\n") }] }));
        const out = printed(`gen-${Date.now()}`, (await slidesToPptx({ ...createDefaultPresentation(), slides })).bytes);
        expect(out.pages).toBe(slides.length);
        const flat = out.text.replace(/\s+/g, " ");
        for (const s of spec) {
          expect(flat).toContain(s.heading.join(" "));
          for (const b of s.bullets) expect(flat).toContain(b);
        }
      }),
      { numRuns: 3 },
    );
  }, 600000);
});

/** A package LibreOffice wrote: the deck goes through Impress as a flat ODP and comes back as .pptx. */
function resavedByLibreOffice(name: string, bytes: Uint8Array): Uint8Array {
  const src = join(dir, `${name}.pptx`);
  writeFileSync(src, bytes);
  const flat = join(dir, "flat");
  const back = join(dir, "back");
  mkdirSync(flat, { recursive: true });
  mkdirSync(back, { recursive: true });
  const lo = (to: string, out: string, file: string) => execFileSync("soffice", ["--headless", `-env:UserInstallation=file://${dir}/lo`, "--convert-to", to, "--outdir", out, file], { stdio: "ignore", timeout: 120000 });
  lo("fodp", flat, src);
  lo("pptx", back, join(flat, `${name}.fodp`));
  return readFileSync(join(back, `${name}.pptx`));
}

describe("decks LibreOffice wrote", () => {
  it("import with their headings, subheadings, bullets, tables and notes, and no invented losses", async () => {
    const slides: Slide[] = [
      { id: "a", layout: "cover", heading: "Quarterly plan", subheading: "Finance team", blocks: [], notes: "Open with the numbers" },
      { id: "b", layout: "idea", heading: "Goals", blocks: [{ type: "bullets", content: "- Grow revenue\n  - in Europe\n- Hire two engineers" }] },
      { id: "c", layout: "idea", heading: "Budget", blocks: [{ type: "table", content: "Item\tCost\nLaptops\t4000" }] },
    ];
    const lo = resavedByLibreOffice("plan", (await slidesToPptx({ ...createDefaultPresentation(), slides })).bytes);
    const r = await importPptx(lo);
    const got = r.model.slides;
    expect(got.map((s) => s.heading)).toEqual(["Quarterly plan", "Goals", "Budget"]);
    expect(got[0]).toMatchObject({ layout: "cover", subheading: "Finance team", notes: "Open with the numbers" });
    expect(got[1]!.blocks.find((b) => b.type === "bullets")?.content).toBe("- Grow revenue\n  - in Europe\n- Hire two engineers");
    expect(got[2]!.blocks.find((b) => b.type === "table")?.content).toBe("Item\tCost\nLaptops\t4000");
    expect(r.model.dims).toEqual({ w: 960, h: 540 });
    expect(r.loss.map((l) => l.featureId)).not.toContain("pptx.import.transition");
  }, 180000);
});

/** A flat ODP text for Impress: each slide a title, an outline of bullets and speaker notes. */
function flatOdp(slides: { title: string; bullets: string[]; notes?: string }[]): string {
  const esc = (t: string) => t.replace(/&/g, "&amp;").replace(/</g, "&lt;");
  const pages = slides
    .map(
      (s, i) =>
        `<draw:page draw:name="p${i + 1}" draw:master-page-name="Default">` +
        `<draw:frame presentation:style-name="pr1" draw:layer="layout" presentation:class="title" svg:x="2cm" svg:y="1cm" svg:width="24cm" svg:height="3cm"><draw:text-box><text:p>${esc(s.title)}</text:p></draw:text-box></draw:frame>` +
        `<draw:frame presentation:style-name="pr2" draw:layer="layout" presentation:class="outline" svg:x="2cm" svg:y="5cm" svg:width="24cm" svg:height="9cm"><draw:text-box><text:list>${s.bullets.map((b) => `<text:list-item><text:p>${esc(b)}</text:p></text:list-item>`).join("")}</text:list></draw:text-box></draw:frame>` +
        (s.notes ? `<presentation:notes><draw:frame presentation:class="notes" svg:x="2cm" svg:y="14cm" svg:width="17cm" svg:height="10cm"><draw:text-box><text:p>${esc(s.notes)}</text:p></draw:text-box></draw:frame></presentation:notes>` : "") +
        "</draw:page>",
    )
    .join("");
  return (
    '<?xml version="1.0" encoding="UTF-8"?><office:document xmlns:office="urn:oasis:names:tc:opendocument:xmlns:office:1.0" xmlns:draw="urn:oasis:names:tc:opendocument:xmlns:drawing:1.0" xmlns:text="urn:oasis:names:tc:opendocument:xmlns:text:1.0" xmlns:presentation="urn:oasis:names:tc:opendocument:xmlns:presentation:1.0" xmlns:svg="urn:oasis:names:tc:opendocument:xmlns:svg-compatible:1.0" xmlns:style="urn:oasis:names:tc:opendocument:xmlns:style:1.0" office:version="1.2" office:mimetype="application/vnd.oasis.opendocument.presentation">' +
    '<office:styles><style:style style:name="Default-title" style:family="presentation"/><style:style style:name="Default-outline1" style:family="presentation"/></office:styles>' +
    '<office:automatic-styles><style:style style:name="pr1" style:family="presentation" style:parent-style-name="Default-title"/><style:style style:name="pr2" style:family="presentation" style:parent-style-name="Default-outline1"/></office:automatic-styles>' +
    `<office:master-styles><style:master-page style:name="Default"/></office:master-styles><office:body><office:presentation>${pages}</office:presentation></office:body></office:document>`
  );
}

describe("decks Impress made from a flat ODP", () => {
  it("import with their titles, bullets and notes", async () => {
    const file = join(dir, "outline.fodp");
    writeFileSync(file, flatOdp([{ title: "Quarterly plan", bullets: ["Grow revenue", "Hire two engineers"], notes: "Open with the numbers" }, { title: "Risks", bullets: ["Supply", "Hiring"] }]));
    execFileSync("soffice", ["--headless", `-env:UserInstallation=file://${dir}/lo`, "--convert-to", "pptx", "--outdir", dir, file], { stdio: "ignore", timeout: 120000 });
    const r = await importPptx(readFileSync(join(dir, "outline.pptx")));
    expect(r.model.slides.map((s) => [s.heading, s.blocks.map((b) => `${b.type}:${b.content}`), s.notes])).toEqual([
      ["Quarterly plan", ["bullets:- Grow revenue\n- Hire two engineers"], "Open with the numbers"],
      ["Risks", ["bullets:- Supply\n- Hiring"], undefined],
    ]);
    expect(r.loss).toEqual([]);
  }, 180000);
});
