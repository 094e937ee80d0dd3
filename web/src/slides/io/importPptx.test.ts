import JSZip from "jszip";
import fc from "fast-check";
import { describe, expect, it } from "vitest";
import { createDefaultPresentation, type Block, type Slide } from "../../deck";
import { importPptx } from "./importPptx";
import { pictureMime } from "./pictureBytes";
import { slidesToPptx } from "./pptx";

const PNG = "data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==";
const PNG_BYTES = Uint8Array.from(atob(PNG.split(",")[1]!), (c) => c.charCodeAt(0));

const P = 'xmlns:p="http://schemas.openxmlformats.org/presentationml/2006/main" xmlns:a="http://schemas.openxmlformats.org/drawingml/2006/main" xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships"';
const REL = (rels: [string, string, string][]) =>
  `<?xml version="1.0"?><Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">${rels.map(([id, type, target]) => `<Relationship Id="${id}" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/${type}" Target="${target}"/>`).join("")}</Relationships>`;
const sld = (tree: string, extra = "") => `<p:sld ${P}>${extra}<p:cSld><p:spTree>${tree}</p:spTree></p:cSld></p:sld>`;
const sp = (ph: string, text: string, xfrm = "", bodyPr = "<a:bodyPr/>") =>
  `<p:sp><p:nvSpPr><p:cNvPr id="2" name="s"/><p:cNvSpPr/><p:nvPr>${ph}</p:nvPr></p:nvSpPr><p:spPr>${xfrm}</p:spPr><p:txBody>${bodyPr}${text}</p:txBody></p:sp>`;
const xfrm = (x: number, y: number, cx: number, cy: number) => `<a:xfrm><a:off x="${x}" y="${y}"/><a:ext cx="${cx}" cy="${cy}"/></a:xfrm>`;
const para = (t: string, pPr = "", rPr = "") => `<a:p>${pPr}<a:r>${rPr}<a:t>${t}</a:t></a:r></a:p>`;

/** A small package: the presentation, one layout and master, and the given slides with their parts. */
async function pkg(slides: { xml: string; rels?: [string, string, string][] }[], extra: Record<string, string | Uint8Array> = {}, size = [12192000, 6858000]): Promise<Uint8Array> {
  const z = new JSZip();
  z.file("[Content_Types].xml", `<?xml version="1.0"?><Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types"/>`);
  z.file("ppt/presentation.xml", `<p:presentation ${P}><p:sldIdLst>${slides.map((_, i) => `<p:sldId id="${256 + i}" r:id="rId${i + 10}"/>`).join("")}</p:sldIdLst><p:sldSz cx="${size[0]}" cy="${size[1]}"/></p:presentation>`);
  z.file("ppt/_rels/presentation.xml.rels", REL([["rId1", "slideMaster", "slideMasters/slideMaster1.xml"], ...slides.map((_, i): [string, string, string] => [`rId${i + 10}`, "slide", `slides/slide${i + 1}.xml`])]));
  z.file("ppt/slideMasters/slideMaster1.xml", extra["master"] ?? `<p:sldMaster ${P}><p:cSld><p:spTree/></p:cSld></p:sldMaster>`);
  z.file("ppt/slideLayouts/slideLayout1.xml", extra["layout"] ?? `<p:sldLayout ${P}><p:cSld><p:spTree/></p:cSld></p:sldLayout>`);
  z.file("ppt/slideLayouts/_rels/slideLayout1.xml.rels", REL([["rId1", "slideMaster", "../slideMasters/slideMaster1.xml"]]));
  slides.forEach((s, i) => {
    z.file(`ppt/slides/slide${i + 1}.xml`, s.xml);
    z.file(`ppt/slides/_rels/slide${i + 1}.xml.rels`, REL([["rIdL", "slideLayout", "../slideLayouts/slideLayout1.xml"], ...(s.rels ?? [])]));
  });
  for (const [k, v] of Object.entries(extra)) if (k.includes("/")) z.file(k, v);
  return z.generateAsync({ type: "uint8array" });
}

describe("refusals", () => {
  const zipOf = async (files: Record<string, string>) => {
    const z = new JSZip();
    for (const [k, v] of Object.entries(files)) z.file(k, v);
    return z.generateAsync({ type: "uint8array" });
  };
  it.each<[string, () => Promise<Uint8Array>, string]>([
    ["a legacy .ppt", async () => Uint8Array.from([0xd0, 0xcf, 0x11, 0xe0, 0xa1, 0xb1, 0x1a, 0xe1]), "This is a legacy binary PowerPoint file (.ppt). Open it in PowerPoint (or LibreOffice) and save as .pptx, then import that."],
    ["not a zip", async () => new TextEncoder().encode("hello"), "Not a PowerPoint file — could not be read as an Office package (.pptx is a zip; this file is not)."],
    ["a Keynote package", () => zipOf({ "Index/Document.iwa": "x" }), "This is an Apple Keynote presentation (.key). Export it from Keynote as .pptx (File → Export To → PowerPoint), then import that."],
    ["an OpenDocument presentation", () => zipOf({ mimetype: "application/vnd.oasis.opendocument.presentation" }), "This is an OpenDocument presentation (.odp). Save it as .pptx from LibreOffice Impress (File → Save As → PowerPoint), then import that."],
    ["another package type", () => zipOf({ mimetype: "application/epub+zip" }), "Not a PowerPoint file (package type: application/epub+zip)."],
    ["a zip without PowerPoint parts", () => zipOf({ "a.txt": "x" }), "Not a PowerPoint file — the package carries no PowerPoint parts."],
    ["a package without slides", () => zipOf({ "[Content_Types].xml": "<Types/>", "ppt/presentation.xml": `<p:presentation ${P}/>` }), "Not a PowerPoint presentation — this package carries no slides (ppt/slides/slide1.xml). If it opens in PowerPoint, re-save it as .pptx and import that."],
    ["a DOCTYPE", async () => pkg([{ xml: `<!DOCTYPE x [<!ENTITY a "b">]>${sld("")}` }]), "ppt/slides/slide1.xml declares a DOCTYPE, which this importer does not read"],
  ])("%s", async (_n, make, text) => {
    await expect(importPptx(await make())).rejects.toThrow(text);
  });

  it("stops deeply nested groups", async () => {
    const deep = "<p:grpSp>".repeat(400) + "</p:grpSp>".repeat(400);
    await expect(importPptx(await pkg([{ xml: sld(deep) }]))).rejects.toThrow("nests its elements too deeply");
  });
});

describe("reading slides", () => {
  it("takes frames from the layout's placeholder, the first title line, bullets by level, and decodes character references", async () => {
    const layout = `<p:sldLayout ${P}><p:cSld><p:spTree>${sp('<p:ph type="body" idx="1"/>', "", xfrm(1219200, 1371600, 6096000, 3429000))}</p:spTree></p:cSld></p:sldLayout>`;
    const slide = sld(
      sp('<p:ph type="title"/>', para("&#x201C;Plan&#x201D;") + "") +
        sp('<p:ph type="title"/>', "") +
        sp('<p:ph idx="1"/>', para("one", '<a:pPr><a:buChar char="•"/></a:pPr>') + para("two", '<a:pPr lvl="1"><a:buChar char="•"/></a:pPr>')),
    );
    const r = await importPptx(await pkg([{ xml: slide }], { layout }));
    const s = r.model.slides[0]!;
    expect(s.heading).toBe("“Plan”");
    expect(s.blocks).toEqual([{ type: "bullets", content: "- one\n  - two", frame: { x: 10, y: 20, width: 50, height: 50 } }]);
  });

  it("composes group transforms onto their members", async () => {
    const group = `<p:grpSp><p:grpSpPr><a:xfrm><a:off x="6096000" y="0"/><a:ext cx="3048000" cy="3429000"/><a:chOff x="0" y="0"/><a:chExt cx="6096000" cy="6858000"/></a:xfrm></p:grpSpPr>${sp("", para("inside"), xfrm(0, 0, 6096000, 6858000))}</p:grpSp>`;
    const r = await importPptx(await pkg([{ xml: sld(group) }]));
    expect(r.model.slides[0]!.blocks[0]).toMatchObject({ type: "text", content: "inside", frame: { x: 50, y: 0, width: 25, height: 50 } });
  });

  it("reads tables with spans, fills and column widths, dropping light text that has no dark fill under it", async () => {
    const tc = (t: string, attrs = "", fill = "", rPr = "") => `<a:tc ${attrs}><a:txBody><a:bodyPr/><a:p><a:r>${rPr}<a:t>${t}</a:t></a:r></a:p></a:txBody><a:tcPr>${fill}</a:tcPr></a:tc>`;
    const white = '<a:rPr><a:solidFill><a:srgbClr val="FFFFFF"/></a:solidFill></a:rPr>';
    const table = (firstFill: string) =>
      `<p:graphicFrame><p:xfrm><a:off x="0" y="0"/><a:ext cx="6096000" cy="3429000"/></p:xfrm><a:graphic><a:graphicData uri="http://schemas.openxmlformats.org/drawingml/2006/table"><a:tbl><a:tblGrid><a:gridCol w="2000"/><a:gridCol w="1000"/></a:tblGrid>` +
      `<a:tr>${tc("Head", 'gridSpan="2"', firstFill, white)}${tc("", 'hMerge="1"')}</a:tr><a:tr>${tc("a\tb")}${tc("c", "", '<a:solidFill><a:srgbClr val="FF0000"/></a:solidFill>')}</a:tr></a:tbl></a:graphicData></a:graphic></p:graphicFrame>`;
    const dark = (await importPptx(await pkg([{ xml: sld(table('<a:solidFill><a:srgbClr val="000000"/></a:solidFill>')) }]))).model.slides[0]!.blocks[0]!;
    expect(dark).toMatchObject({
      type: "table",
      content: "Head\t\na b\tc",
      style: { color: "#ffffff" },
      tableData: { headers: ["Head", ""], rows: [["a b", "c"]], cells: { "0,0": { colSpan: 2, fill: "#000000" }, "1,1": { fill: "#ff0000" } }, colWidths: [1.3333, 0.6667] },
    });
    const plain = (await importPptx(await pkg([{ xml: sld(table("")) }]))).model.slides[0]!.blocks[0]!;
    expect(plain.style?.color).toBeUndefined();
  });

  it.each<[string, string, object | null]>([
    ["bar", "c:barChart", { kind: "bar", points: [{ label: "A", value: 1 }, { label: "2", value: 5 }] }],
    ["doughnut", "c:doughnutChart", { kind: "pie", points: [{ label: "A", value: 1 }, { label: "2", value: 5 }] }],
    ["scatter", "c:scatterChart", null],
  ])("reads a %s chart's first series", async (_n, el, want) => {
    const chart = `<c:chartSpace xmlns:c="http://schemas.openxmlformats.org/drawingml/2006/chart"><c:chart><c:plotArea><${el}><c:ser><c:cat><c:strRef><c:strCache><c:pt idx="0"><c:v>A</c:v></c:pt></c:strCache></c:strRef></c:cat><c:val><c:numRef><c:numCache><c:pt idx="0"><c:v>1</c:v></c:pt><c:pt idx="1"><c:v>5</c:v></c:pt><c:pt idx="2"><c:v>x</c:v></c:pt></c:numCache></c:numRef></c:val></c:ser></${el}></c:plotArea></c:chart></c:chartSpace>`;
    const frame = `<p:graphicFrame><p:xfrm><a:off x="0" y="0"/><a:ext cx="6096000" cy="3429000"/></p:xfrm><a:graphic><a:graphicData uri="http://schemas.openxmlformats.org/drawingml/2006/chart"><c:chart xmlns:c="http://schemas.openxmlformats.org/drawingml/2006/chart" r:id="rC"/></a:graphicData></a:graphic></p:graphicFrame>`;
    const r = await importPptx(await pkg([{ xml: sld(frame), rels: [["rC", "chart", "../charts/chart1.xml"]] }], { "ppt/charts/chart1.xml": chart }));
    const blocks = r.model.slides[0]!.blocks;
    if (want) expect(blocks[0]).toMatchObject({ type: "chart", chartData: want });
    else expect(blocks).toEqual([]);
  });

  it("keeps pictures it can draw, typed by their bytes, and reports the rest", async () => {
    const pic = (id: string) => `<p:pic><p:nvPicPr><p:cNvPr id="3" name="p" descr="logo"/><p:cNvPicPr/><p:nvPr/></p:nvPicPr><p:blipFill><a:blip r:embed="${id}"/></p:blipFill><p:spPr>${xfrm(0, 0, 1219200, 685800)}</p:spPr></p:pic>`;
    const emf = Uint8Array.from([1, 0, 0, 0, 0x20, 0x45, 0x4d, 0x46, 0, 0, 0, 0]);
    const r = await importPptx(
      await pkg([{ xml: sld(pic("rP") + pic("rE")), rels: [["rP", "image", "../media/image1.bin"], ["rE", "image", "../media/image2.emf"]] }], { "ppt/media/image1.bin": PNG_BYTES, "ppt/media/image2.emf": emf }),
    );
    expect(r.model.slides[0]!.blocks).toEqual([{ type: "image", content: PNG, meta: "logo", frame: { x: 0, y: 0, width: 10, height: 10 } }]);
    expect(r.loss).toEqual([{ featureId: "pptx.import.image.unsupported-format", action: "dropped", detail: "1 picture(s) in a format this app cannot draw (EMF, WMF, TIFF) were not imported" }]);
  });

  it("reads backgrounds from the theme's fill list, notes without a relationships part, and keeps a 4:3 deck's shape", async () => {
    const theme = `<a:theme xmlns:a="http://schemas.openxmlformats.org/drawingml/2006/main"><a:themeElements><a:clrScheme name="x"><a:dk1><a:srgbClr val="000000"/></a:dk1><a:lt1><a:srgbClr val="FFFFFF"/></a:lt1><a:accent1><a:srgbClr val="4472C4"/></a:accent1></a:clrScheme><a:fmtScheme><a:bgFillStyleLst><a:solidFill><a:schemeClr val="phClr"/></a:solidFill></a:bgFillStyleLst></a:fmtScheme></a:themeElements></a:theme>`;
    const master = `<p:sldMaster ${P}><p:cSld><p:bg><p:bgRef idx="1001"><a:schemeClr val="bg1"/></p:bgRef></p:bg><p:spTree/></p:cSld></p:sldMaster>`;
    const notes = `<p:notes ${P}><p:cSld><p:spTree>${sp('<p:ph type="sldImg"/>', "")}${sp('<p:ph type="body" idx="1"/>', para("Say hello"))}${sp('<p:ph type="sldNum"/>', para("1"))}</p:spTree></p:cSld></p:notes>`;
    const bytes = await pkg([{ xml: sld(sp('<p:ph type="title"/>', para("Hi"))) }], { master, "ppt/theme/theme1.xml": theme, "ppt/notesSlides/notesSlide1.xml": notes }, [9144000, 6858000]);
    // Without a relationships part the notes are found by the slide's number.
    const z = await JSZip.loadAsync(bytes);
    z.remove("ppt/slides/_rels/slide1.xml.rels");
    const r = await importPptx(await z.generateAsync({ type: "uint8array" }));
    const s = r.model.slides[0]!;
    expect(s).toMatchObject({ layout: "cover", heading: "Hi", bgFill: { color: "#ffffff" }, notes: "Say hello" });
    expect(r.model.dims).toEqual({ w: 960, h: 720 });
    expect(r.model.theme).toMatchObject({ name: "Imported", shell: "clean", accentH: 220 });
  });

  it.each<[string, Record<string, string>, object]>([
    ["a master without a background is painted in the scheme's light colour", { "ppt/theme/theme1.xml": `<a:theme xmlns:a="http://schemas.openxmlformats.org/drawingml/2006/main"><a:themeElements><a:clrScheme name="x"><a:dk1><a:srgbClr val="000000"/></a:dk1><a:lt1><a:srgbClr val="FFFFFF"/></a:lt1></a:clrScheme></a:themeElements></a:theme>` }, { name: "Imported", shell: "clean" }],
    ["a dark master background gives the dark shell", { master: `<p:sldMaster ${P}><p:cSld><p:bg><p:bgPr><a:solidFill><a:srgbClr val="101010"/></a:solidFill></p:bgPr></p:bg><p:spTree/></p:cSld></p:sldMaster>` }, { name: "Imported", shell: "midnight", accentH: 240 }],
    ["no theme and no background keep Midnight", {}, { name: "Midnight" }],
  ])("%s", async (_n, extra, theme) => {
    const r = await importPptx(await pkg([{ xml: sld(sp('<p:ph type="title"/>', para("Hi"))) }], extra));
    expect(r.model.theme).toMatchObject(theme);
  });

  it("lists what it cannot carry", async () => {
    const slide = sld(
      sp('<p:ph type="ftr"/>', para("Confidential")) +
        `<p:sp><p:nvSpPr><p:cNvPr id="4" name="f"/><p:cNvSpPr/><p:nvPr/></p:nvSpPr><p:spPr><a:custGeom/></p:spPr></p:sp>` +
        sp("", para("cols"), "", `<a:bodyPr numCol="2"><a:normAutofit/></a:bodyPr>`),
    ).replace("</p:sld>", "<p:transition><p:fade/></p:transition><p:timing/></p:sld>");
    const r = await importPptx(await pkg([{ xml: slide }], { "ppt/comments/comment1.xml": "<x/>", "ppt/fonts/font1.fntdata": "x" }));
    expect(r.loss.map((l) => l.featureId)).toEqual([
      "pptx.import.comments",
      "pptx.import.slide.chrome",
      "pptx.import.shape.custom-geometry",
      "pptx.import.text.autofit",
      "pptx.import.text.columns",
      "pptx.import.fonts.embedded",
      "pptx.import.animation",
      "pptx.import.transition",
    ]);
    expect(r.loss[1]!.detail).toBe(
      'footer / slide-number / date placeholder text on 1 slide(s) — only title, subtitle and body placeholders are read, so "Confidential" markings, page numbers and dates authored into slide chrome are gone',
    );
  });
});

it("types pictures by signature", () => {
  expect(pictureMime(PNG_BYTES)).toBe("image/png");
  expect(pictureMime(Uint8Array.from([0xff, 0xd8, 0xff, 0xe0]))).toBe("image/jpeg");
  expect(pictureMime(new TextEncoder().encode('<?xml version="1.0"?><svg xmlns="http://www.w3.org/2000/svg"/>'))).toBe("image/svg+xml");
  expect(pictureMime(Uint8Array.from([0x49, 0x49, 0x2a, 0]))).toBeNull();
});

describe("round trip through our own writer", () => {
  it("brings decks back with their headings, bullets, tables, chart points, pictures and notes", async () => {
    const word = fc.stringMatching(/^[A-Za-z][A-Za-z0-9]{0,9}$/);
    const slideArb = fc.record({
      heading: fc.array(word, { minLength: 1, maxLength: 3 }).map((w) => w.join(" ")),
      bullets: fc.array(word, { minLength: 2, maxLength: 4 }),
      table: fc.option(fc.array(fc.array(word, { minLength: 2, maxLength: 2 }), { minLength: 1, maxLength: 3 }), { nil: undefined }),
      chart: fc.option(fc.array(fc.record({ label: word, value: fc.integer({ min: 0, max: 999 }) }), { minLength: 1, maxLength: 4 }), { nil: undefined }),
      picture: fc.boolean(),
      notes: fc.option(word, { nil: undefined }),
    });
    await fc.assert(
      fc.asyncProperty(fc.array(slideArb, { minLength: 1, maxLength: 4 }), async (spec) => {
        const slides: Slide[] = spec.map((s, i) => {
          const blocks: Block[] = [{ type: "bullets", content: s.bullets.map((b) => `- ${b}`).join("\n") }];
          if (s.table) blocks.push({ type: "table", content: s.table.map((r) => r.join("\t")).join("\n") });
          if (s.chart) blocks.push({ type: "chart", content: "", meta: "bar", chartData: { kind: "bar", points: s.chart } });
          if (s.picture) blocks.push({ type: "image", content: PNG, frame: { x: 60, y: 60, width: 20, height: 20 } });
          return { id: `s${i}`, layout: "idea", heading: s.heading, blocks, ...(s.notes ? { notes: s.notes } : {}) };
        });
        const back = (await importPptx((await slidesToPptx({ ...createDefaultPresentation(), slides })).bytes)).model.slides;
        expect(back.map((s) => s.heading)).toEqual(spec.map((s) => s.heading));
        back.forEach((s, i) => {
          const want = spec[i]!;
          expect(s.blocks.find((b) => b.type === "bullets")?.content).toBe(want.bullets.map((b) => `- ${b}`).join("\n"));
          if (want.table) expect(s.blocks.find((b) => b.type === "table")?.content).toBe(want.table.map((r) => r.join("\t")).join("\n"));
          if (want.chart) expect(s.blocks.find((b) => b.type === "chart")?.chartData?.points).toEqual(want.chart);
          expect(s.blocks.filter((b) => b.type === "image").map((b) => b.content)).toEqual(want.picture ? [PNG] : []);
          expect(s.notes).toBe(want.notes);
        });
      }),
      { numRuns: 25 },
    );
  }, 60000);
});

describe("hostile packages", () => {
  it("refuses a picture part that inflates past 100 MB", async () => {
    const pic = `<p:pic><p:nvPicPr><p:cNvPr id="3" name="p"/><p:cNvPicPr/><p:nvPr/></p:nvPicPr><p:blipFill><a:blip r:embed="rB"/></p:blipFill><p:spPr/></p:pic>`;
    const bomb = new Uint8Array(101 * 1024 * 1024);
    const bytes = await pkg([{ xml: sld(pic), rels: [["rB", "image", "../media/big.png"]] }], {});
    const z = await JSZip.loadAsync(bytes);
    z.file("ppt/media/big.png", bomb, { compression: "DEFLATE" });
    const packed = await z.generateAsync({ type: "uint8array", compression: "DEFLATE" });
    expect(packed.length).toBeLessThan(1024 * 1024);
    await expect(importPptx(packed)).rejects.toThrow("ppt/media/big.png is too large to import — 100 MB uncompressed (limit 100 MB)");
  }, 60000);

  it("reads a shape past 2 MB as one plain paragraph", async () => {
    const paras = Array.from({ length: 30000 }, (_, i) => para(`w${i}`)).join("");
    const r = await importPptx(await pkg([{ xml: sld(sp("", paras)) }]));
    const b = r.model.slides[0]!.blocks[0]!;
    expect(b.type).toBe("text");
    expect(b.content.startsWith("w0 w1 w2")).toBe(true);
    expect(b.content.split(" ")).toHaveLength(30000);
  }, 60000);
});
