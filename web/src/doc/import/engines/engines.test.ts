/// <reference types="node" />
import { execFileSync } from "node:child_process";
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { createContext, runInContext, type Context } from "node:vm";
import { afterAll, describe, expect, it } from "vitest";

const dir = mkdtempSync(join(tmpdir(), "docx-engine-"));
afterAll(() => rmSync(dir, { recursive: true, force: true }));

/** Runs the bundled engine text the way the Airlock's worker does: a bare global scope, no DOM, no code from strings. */
async function engine(): Promise<(bytes: Uint8Array, opts: unknown) => Promise<unknown>> {
  const text = (await import("virtual:airlock-engine/docx-import")).default;
  const g: Record<string, unknown> = { TextDecoder, TextEncoder, Uint8Array, ArrayBuffer, Promise, setTimeout, clearTimeout, queueMicrotask, btoa, atob, console };
  g.self = g;
  g.globalThis = g;
  runInContext(text, createContext(g, { codeGeneration: { strings: false, wasm: false } }));
  return g.__airlockImport as never;
}

describe("docx-import engine bundle", () => {
  it("reads a Word file in a scope without a DOM", async () => {
    writeFileSync(join(dir, "a.md"), "# Hello\n\nWorld");
    execFileSync("pandoc", [join(dir, "a.md"), "-o", join(dir, "a.docx")]);
    const run = await engine();
    const out = JSON.parse(JSON.stringify(await run(new Uint8Array(readFileSync(join(dir, "a.docx"))), {}))) as { model: { content: { content: { type: string }[] } } };
    expect(out.model.content.content.map((b) => b.type)).toEqual(["heading", "paragraph"]);
  }, 60000);

  it("extracts a Word file's plain text with its paragraph count", async () => {
    writeFileSync(join(dir, "t.md"), "First para.\n\nSecond para.");
    execFileSync("pandoc", [join(dir, "t.md"), "-o", join(dir, "t.docx")]);
    const run = await engine();
    const out = JSON.parse(JSON.stringify(await run(new Uint8Array(readFileSync(join(dir, "t.docx"))), { textOnly: true })));
    expect(out.model).toEqual({ text: "First para.\n\nSecond para.", paragraphCount: 2 });
  }, 60000);

  it("falls back to mammoth when our reader finds no body", async () => {
    const run = await engine();
    const JSZip = (await import("jszip")).default;
    const z = new JSZip();
    z.file("_rels/.rels", `<?xml version="1.0"?><Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships"><Relationship Id="r" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument" Target="word/document.xml"/></Relationships>`);
    z.file("word/document.xml", `<?xml version="1.0"?><w:document xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main"><w:notbody/></w:document>`);
    const e = (await run(await z.generateAsync({ type: "uint8array" }), {}).catch((x) => x)) as { message?: string };
    // Mammoth also finds nothing to read: our reader's error is the one raised.
    expect(String(e.message ?? e)).toMatch(/docx has no body|Could not find/);
  }, 60000);
});

async function pdfEngine(): Promise<(bytes: Uint8Array, opts: unknown) => Promise<unknown>> {
  return (await pdfEngineScope()).run;
}

/** The pdf-import engine and the scope it was loaded into. */
async function pdfEngineScope(): Promise<{ run: (bytes: Uint8Array, opts: unknown) => Promise<unknown>; scope: Context; nativePush: unknown }> {
  const text = (await import("virtual:airlock-engine/pdf-import")).default;
  // What a worker scope offers (no DOM, no canvas).
  const g: Record<string, unknown> = { TextDecoder, TextEncoder, Uint8Array, ArrayBuffer, Promise, setTimeout, clearTimeout, setInterval, clearInterval, queueMicrotask, btoa, atob, console, structuredClone, URL, Blob, ReadableStream, AbortController, performance, Response, Request, Headers, DOMException, Event, EventTarget, MessageChannel, AbortSignal, fetch: () => Promise.reject(new Error("no fetch in the Airlock")), navigator: { userAgent: "worker" } };
  g.self = g;
  g.globalThis = g;
  const scope = createContext(g, { codeGeneration: { strings: false, wasm: false } });
  const nativePush = runInContext("Array.prototype.push", scope);
  runInContext(text, scope);
  return { run: g.__airlockImport as never, scope, nativePush };
}

describe("pdf-import engine bundle", () => {
  it("leaves the scope's own Array push in place once PDF.js's polyfills have loaded", async () => {
    const { scope, nativePush } = await pdfEngineScope();
    expect(runInContext("Array.prototype.push", scope)).toBe(nativePush);
    expect(runInContext("var a = [1]; [a.push(2, 3), a.join()]", scope)).toEqual([3, "1,2,3"]);
  }, 60000);

  it("reads headings and paragraphs of a text PDF without a DOM or code from strings", async () => {
    writeFileSync(join(dir, "p.md"), "# Big Title\n\nFirst paragraph line that is long enough to wrap around the page width when typeset by LaTeX in the default article class, so it spans lines.\n\nSecond paragraph.\n");
    execFileSync("pandoc", [join(dir, "p.md"), "-o", join(dir, "p.pdf")], { timeout: 120000 });
    const run = await pdfEngine();
    const out = JSON.parse(JSON.stringify(await run(new Uint8Array(readFileSync(join(dir, "p.pdf"))), { pdf: { structure: true } }))) as {
      model: { pageCount: number; likelyScanned: boolean; text: string; content: { content: { type: string; content?: { text: string }[] }[] } };
    };
    expect(out.model.pageCount).toBe(1);
    expect(out.model.likelyScanned).toBe(false);
    const blocks = out.model.content.content;
    expect(blocks[0]).toMatchObject({ type: "heading", content: [{ text: "Big Title" }] });
    expect(blocks.filter((b) => b.type === "paragraph").map((b) => b.content![0].text.slice(0, 16))).toEqual(["First paragraph ", "Second paragraph"]);
  }, 120000);
});

/** A PDF of `n` empty pages, written by hand (PDF.js rebuilds the missing cross-reference table). */
function emptyPages(n: number): Uint8Array {
  const kids = Array.from({ length: n }, (_, i) => `${i + 3} 0 R`).join(" ");
  let body = `%PDF-1.4\n1 0 obj <</Type/Catalog/Pages 2 0 R>> endobj\n2 0 obj <</Type/Pages/Kids[${kids}]/Count ${n}>> endobj\n`;
  for (let i = 0; i < n; i++) body += `${i + 3} 0 obj <</Type/Page/Parent 2 0 R/MediaBox[0 0 100 100]>> endobj\n`;
  return new TextEncoder().encode(`${body}trailer <</Root 1 0 R>>\n%%EOF\n`);
}

describe("pdf-import engine structure", () => {
  it("takes headings from the outline and links from link areas", async () => {
    writeFileSync(join(dir, "o.md"), "# Alpha\n\nSee [the site](https://example.com/x) for more.\n\n## Beta\n\nBody text.\n");
    execFileSync("pandoc", [join(dir, "o.md"), "-o", join(dir, "o.pdf"), "-V", "colorlinks=true"], { timeout: 120000 });
    const run = await pdfEngine();
    const out = JSON.parse(JSON.stringify(await run(new Uint8Array(readFileSync(join(dir, "o.pdf"))), { pdf: { structure: true } }))) as {
      model: { content: { content: { type: string; attrs?: { level?: number }; content?: { text: string; marks?: { type: string; attrs: { href: string } }[] }[] }[] } };
    };
    const blocks = out.model.content.content;
    const headings = blocks.filter((b) => b.type === "heading").map((b) => [b.attrs!.level, b.content!.map((n) => n.text).join("")]);
    expect(headings).toEqual([[1, "Alpha"], [2, "Beta"]].map(([l, t]) => [l, expect.stringContaining(t as string)]));
    const linked = blocks.flatMap((b) => b.content ?? []).flatMap((n) => n.marks?.filter((m) => m.type === "link").map((m) => [n.text, m.attrs.href]) ?? []);
    expect(linked).toEqual([["the site", "https://example.com/x"]]);
  }, 120000);
});

describe("pdf-import engine losses", () => {
  it("reports embedded files it does not carry", async () => {
    writeFileSync(join(dir, "att.md"), "Body.\n");
    writeFileSync(join(dir, "a.csv"), "x,y\n");
    writeFileSync(join(dir, "b.txt"), "hi\n");
    execFileSync("pandoc", [join(dir, "att.md"), "-o", join(dir, "att0.pdf")], { timeout: 120000 });
    execFileSync("qpdf", [join(dir, "att0.pdf"), "--add-attachment", join(dir, "a.csv"), "--", "--add-attachment", join(dir, "b.txt"), "--", join(dir, "att.pdf")]);
    const pdf = readFileSync(join(dir, "att.pdf"));
    const run = await pdfEngine();
    const out = JSON.parse(JSON.stringify(await run(new Uint8Array(pdf), { pdf: { structure: true } }))) as { loss: unknown[] };
    expect(out.loss).toEqual([{ featureId: "pdf.import.embedded-file", action: "dropped", detail: "2 embedded files (a.csv, b.txt) were not carried" }]);
  }, 120000);
});

describe("pdf-import engine paragraphs", () => {
  it("splits text set solid into its paragraphs by their first-line indents (LaTeX's own setting)", async () => {
    const para = (w: string) => Array.from({ length: 40 }, (_, i) => `${w}${i}`).join(" ") + ".";
    writeFileSync(join(dir, "solid.tex"), `\\documentclass{article}\\pagestyle{empty}\\begin{document}\n${para("alpha")}\n\n${para("beta")}\n\n${para("gamma")}\n\\end{document}\n`);
    execFileSync("pdflatex", ["-interaction=nonstopmode", "-halt-on-error", "-no-shell-escape", "solid.tex"], { cwd: dir, stdio: "pipe", timeout: 120000 });
    const run = await pdfEngine();
    const out = JSON.parse(JSON.stringify(await run(new Uint8Array(readFileSync(join(dir, "solid.pdf"))), { pdf: { structure: true } }))) as { model: { content: { content: { type: string; content?: { text: string }[] }[] } } };
    const paras = out.model.content.content.filter((b) => b.type === "paragraph").map((b) => (b.content ?? []).map((c) => c.text).join(""));
    expect(paras.map((p) => p.split(" ")[0])).toEqual(["alpha0", "beta0", "gamma0"]);
  }, 120000);
});

describe("pdf-import engine highlights", () => {
  it("marks the words under a highlight annotation, and only those", async () => {
    const { PDFDocument, PDFName, StandardFonts } = await import("pdf-lib");
    const doc = await PDFDocument.create();
    const page = doc.addPage([612, 792]);
    const font = await doc.embedFont(StandardFonts.Helvetica);
    page.drawText("Before ", { x: 72, y: 700, size: 12, font });
    const x1 = 72 + font.widthOfTextAtSize("Before ", 12);
    page.drawText("marked words", { x: x1, y: 700, size: 12, font });
    const x2 = x1 + font.widthOfTextAtSize("marked words", 12);
    page.drawText(" after.", { x: x2, y: 700, size: 12, font });
    const [y1, y2] = [697, 712];
    const annot = doc.context.obj({ Type: "Annot", Subtype: "Highlight", Rect: [x1, y1, x2, y2], QuadPoints: [x1, y2, x2, y2, x1, y1, x2, y1], C: [1, 1, 0] });
    page.node.set(PDFName.of("Annots"), doc.context.obj([doc.context.register(annot)]));
    const run = await pdfEngine();
    const out = JSON.parse(JSON.stringify(await run(await doc.save(), { pdf: { structure: true } }))) as { model: { content: { content: { content?: { text: string; marks?: { type: string }[] }[] }[] } } };
    // Every piece also carries its text style; only the highlight is looked at here.
    const runs = out.model.content.content[0].content!.map((c) => `${c.text}${c.marks?.some((m) => m.type === "highlight") ? "[highlight]" : ""}`);
    expect(runs).toEqual(["Before ", "marked words[highlight]", " after."]);
  }, 120000);
});

type Run = { text: string; marks?: { type: string; attrs?: { fontSize?: string; fontFamily?: string; color?: string } }[] };

/** Each piece of the imported text with its marks in short: "bold italic 12pt Helvetica #cc0000". */
async function looks(pdf: Uint8Array): Promise<[string, string][]> {
  const run = await pdfEngine();
  const out = JSON.parse(JSON.stringify(await run(pdf, { pdf: { structure: true } }))) as { model: { content: { content: { content?: Run[] }[] } } };
  return out.model.content.content.flatMap((b) => b.content ?? []).map((n) => {
    const style = n.marks?.find((m) => m.type === "textStyle")?.attrs ?? {};
    const words = [...(n.marks ?? []).filter((m) => m.type !== "textStyle").map((m) => m.type), style.fontSize, style.fontFamily, style.color].filter(Boolean);
    return [n.text.trim(), words.join(" ")];
  });
}

describe("pdf-import engine text style", () => {
  it("marks bold, italic, size, family and colour, and drops only the colours of a page whose glyphs do not line up", async () => {
    const { PDFDocument, StandardFonts, rgb } = await import("pdf-lib");
    const doc = await PDFDocument.create();
    const font = {
      plain: await doc.embedFont(StandardFonts.Helvetica),
      bold: await doc.embedFont(StandardFonts.HelveticaBold),
      both: await doc.embedFont(StandardFonts.HelveticaBoldOblique),
      italic: await doc.embedFont(StandardFonts.TimesRomanItalic),
    };
    // Pieces along one baseline, each where the one before ends.
    const line = (page: ReturnType<typeof doc.addPage>, y: number, pieces: [string, keyof typeof font, number, ReturnType<typeof rgb>?][]) => {
      let x = 72;
      for (const [text, f, size, color] of pieces) {
        page.drawText(text, { x, y, size, font: font[f], ...(color ? { color } : {}) });
        x += font[f].widthOfTextAtSize(text, size);
      }
    };
    const one = doc.addPage([612, 792]);
    line(one, 700, [["Plain ", "plain", 12], ["bold", "bold", 12], [" then ", "plain", 12], ["italic", "italic", 12], [" then ", "plain", 12], ["both", "both", 12], [" then ", "plain", 12], ["red", "plain", 12, rgb(0.8, 0, 0)], [" end.", "plain", 12]]);
    line(one, 600, [["Bigger text", "plain", 14.5, rgb(0, 0, 1)]]);
    // A word drawn left of the page is in the drawing but not in the text, so this page's colours cannot be matched.
    const two = doc.addPage([612, 792]);
    line(two, 700, [["Green ", "plain", 12, rgb(0, 0.5, 0)], ["heavy", "bold", 12, rgb(0, 0.5, 0)]]);
    two.drawText("offstage", { x: -400, y: 650, size: 12, font: font.plain });
    const got = new Map(await looks(await doc.save()));
    expect(Object.fromEntries(["Plain", "bold", "then", "italic", "both", "red", "end.", "Bigger text", "Green", "heavy"].map((w) => [w, got.get(w) ?? [...got].find(([t]) => t.includes(w))?.[1]]))).toEqual({
      Plain: "12pt Helvetica",
      bold: "bold 12pt Helvetica",
      then: "12pt Helvetica",
      italic: "italic 12pt Times",
      both: "bold italic 12pt Helvetica",
      red: "12pt Helvetica #cc0000",
      "end.": "12pt Helvetica",
      "Bigger text": "14.5pt Helvetica #0000ff",
      Green: "12pt Helvetica",
      heavy: "bold 12pt Helvetica",
    });
  }, 120000);

  it("reads the fonts and colours of a LibreOffice PDF, subset names and all", async () => {
    const script = [
      "import sys",
      "from docx import Document",
      "from docx.shared import Pt, RGBColor",
      "d = Document()",
      "p = d.add_paragraph()",
      "def run(t, b=None, i=None, color=None, size=12):",
      "    r = p.add_run(t); r.font.size = Pt(size); r.bold = b; r.italic = i",
      "    if color: r.font.color.rgb = RGBColor.from_string(color)",
      "run('Plain '); run('bold', b=True); run(' and '); run('slanted', i=True); run(' and '); run('red', color='C00000'); run(' words.')",
      "p = d.add_paragraph()",
      "run('A larger line.', size=15)",
      "d.save(sys.argv[1])",
    ].join("\n");
    execFileSync("/usr/bin/python3", ["-c", script, join(dir, "styled.docx")]);
    execFileSync("soffice", ["--headless", `-env:UserInstallation=file://${dir}/lo`, "--convert-to", "pdf", "--outdir", dir, join(dir, "styled.docx")], { stdio: "ignore", timeout: 120000 });
    const got = await looks(new Uint8Array(readFileSync(join(dir, "styled.pdf"))));
    const of = (w: string) => got.find(([t]) => t.includes(w))?.[1] ?? "";
    // The fonts are subsets ("ABCDEF+Name-Bold"); the family is the name alone.
    const family = of("Plain").split(" ")[1];
    expect(family).toMatch(/^[A-Za-z][A-Za-z0-9 ]*$/);
    expect(["Plain", "bold", "slanted", "red", "larger"].map(of)).toEqual([`12pt ${family}`, `bold 12pt ${family}`, `italic 12pt ${family}`, `12pt ${family} #c00000`, `15pt ${family}`]);
  }, 180000);
});

describe("pdf-import engine form fields", () => {
  it("puts a filled-in field on the line it sits on and an empty one nowhere", async () => {
    const { PDFDocument, StandardFonts } = await import("pdf-lib");
    const doc = await PDFDocument.create();
    const page = doc.addPage([612, 792]);
    const font = await doc.embedFont(StandardFonts.Helvetica);
    page.drawText("Name:", { x: 72, y: 700, size: 12, font });
    page.drawText("Signed below.", { x: 72, y: 640, size: 12, font });
    const form = doc.getForm();
    const name = form.createTextField("name");
    name.setText("Ada Lovelace");
    name.addToPage(page, { x: 140, y: 694, width: 200, height: 20, font });
    form.createTextField("empty").addToPage(page, { x: 140, y: 600, width: 200, height: 20, font });
    const run = await pdfEngine();
    const out = JSON.parse(JSON.stringify(await run(await doc.save(), { pdf: { structure: true } }))) as { model: { content: { content: { content?: { text: string }[] }[] } } };
    const lines = out.model.content.content.map((b) => (b.content ?? []).map((c) => c.text).join(""));
    expect(lines.some((l) => l.includes("Name: Ada Lovelace"))).toBe(true);
    expect(lines.some((l) => l.includes("Signed below."))).toBe(true);
    expect(lines.join("\n")).not.toContain("empty");
  }, 120000);
});

describe("pdf-import engine columns", () => {
  it("reports a two-column page read one column after the other", async () => {
    const para = "River levels were measured at dawn and dusk along the northern bank of the stream for many weeks. ".repeat(12);
    writeFileSync(join(dir, "cols.md"), `${Array.from({ length: 8 }, () => para).join("\n\n")}\n`);
    execFileSync("pandoc", [join(dir, "cols.md"), "-o", join(dir, "cols.pdf"), "-V", "classoption=twocolumn"], { timeout: 120000 });
    const run = await pdfEngine();
    const out = JSON.parse(JSON.stringify(await run(new Uint8Array(readFileSync(join(dir, "cols.pdf"))), { pdf: { structure: true } }))) as { loss: { featureId: string; detail: string }[] };
    expect(out.loss.map((l) => l.featureId)).toEqual(["pdf.import.layout.columns"]);
    expect(out.loss[0].detail).toMatch(/^text laid out side-by-side on \d+ page\(s\) \(columns, or a sidebar\) arrives as one column after the other$/);
  }, 120000);
});

describe("pdf-import engine tagged tables", () => {
  it("reports a tagged table whose structure it does not carry", async () => {
    writeFileSync(join(dir, "tbl.md"), "Before.\n\n| A | B |\n|---|---|\n| 1 | 2 |\n");
    execFileSync("pandoc", [join(dir, "tbl.md"), "-o", join(dir, "tbl.docx")]);
    execFileSync("soffice", ["--headless", `-env:UserInstallation=file://${dir}/lo`, "--convert-to", 'pdf:writer_pdf_Export:{"UseTaggedPDF":{"type":"boolean","value":"true"}}', "--outdir", dir, join(dir, "tbl.docx")], { stdio: "ignore", timeout: 120000 });
    const run = await pdfEngine();
    const out = JSON.parse(JSON.stringify(await run(new Uint8Array(readFileSync(join(dir, "tbl.pdf"))), { pdf: { structure: true } }))) as { loss: { featureId: string; detail: string }[] };
    expect(out.loss).toEqual([{ featureId: "pdf.import.table.structure", action: "degraded", detail: "a tagged table’s structure was not carried — the cells arrive as loose text" }]);
  }, 180000);
});

describe("pdf-import engine limits", () => {
  it("refuses a PDF over 2,000 pages and reads a blank one as scanned", async () => {
    const run = await pdfEngine();
    const e = (await run(emptyPages(2001), {}).catch((x) => x)) as { name?: string; message?: string };
    expect([e.name, e.message]).toEqual(["PdfTooManyPagesError", "This PDF has 2001 pages, over the 2000-page import limit. Split it and import the part you need."]);
    const blank = JSON.parse(JSON.stringify(await run(emptyPages(2), {}))) as { model: { pageCount: number; likelyScanned: boolean } };
    expect(blank.model).toMatchObject({ pageCount: 2, likelyScanned: true });
  }, 120000);
});

/** A one-page PDF made with pdf-lib: a line of text above and below each raw picture XObject, drawn at a known box. */
async function picturesPdf(pictures: { dict: Record<string, unknown>; data: Uint8Array; box: [number, number, number, number] }[]): Promise<Uint8Array> {
  const { PDFDocument, PDFName, StandardFonts } = await import("pdf-lib");
  const pdf = await PDFDocument.create();
  const page = pdf.addPage([600, 800]);
  const font = await pdf.embedFont(StandardFonts.Helvetica);
  page.drawText("Before the pictures.", { x: 50, y: 760, size: 12, font });
  page.drawText("Second line before.", { x: 50, y: 746, size: 12, font });
  let ops = "";
  pictures.forEach((p, i) => {
    const ref = pdf.context.register(pdf.context.flateStream(p.data, { Type: "XObject", Subtype: "Image", ...p.dict }));
    page.node.setXObject(PDFName.of(`Im${i}`), ref);
    const [x, y, w, h] = p.box;
    ops += `q ${w} 0 0 ${h} ${x} ${y} cm /Im${i} Do Q\n`;
  });
  const stream = pdf.context.flateStream(ops);
  page.node.addContentStream(pdf.context.register(stream));
  page.drawText("After the pictures.", { x: 50, y: 100, size: 12, font });
  page.drawText("Second line after.", { x: 50, y: 86, size: 12, font });
  return pdf.save();
}

describe("pdf-import engine pictures", () => {
  it("carries RGB and 1-bit grey pictures as PNGs where they sit, and counts the ones it cannot carry", async () => {
    // 3×2 RGB: a red row over a blue row.
    const rgb = new Uint8Array([255, 0, 0, 255, 0, 0, 255, 0, 0, 0, 0, 255, 0, 0, 255, 0, 0, 255]);
    // 9×1 one-bit grey: the first and last pixels white (the row is padded to two bytes).
    const gray = new Uint8Array([0b10000000, 0b10000000]);
    const bytes = await picturesPdf([
      { dict: { Width: 3, Height: 2, ColorSpace: "DeviceRGB", BitsPerComponent: 8 }, data: rgb, box: [60, 500, 150, 100] },
      { dict: { Width: 9, Height: 1, ColorSpace: "DeviceGray", BitsPerComponent: 1 }, data: gray, box: [60, 300, 90, 10] },
      // A stencil mask paints with the fill colour: not a picture we can carry.
      { dict: { Width: 8, Height: 1, ImageMask: true, BitsPerComponent: 1 }, data: new Uint8Array([0xf0]), box: [300, 300, 80, 10] },
      // One pixel over the 4,000,000-pixel cap.
      { dict: { Width: 4001, Height: 1000, ColorSpace: "DeviceGray", BitsPerComponent: 8 }, data: new Uint8Array(4001 * 1000), box: [300, 400, 200, 50] },
    ]);
    const run = await pdfEngine();
    const out = JSON.parse(JSON.stringify(await run(bytes, { pdf: { structure: true } }))) as {
      model: { content: { content: { type: string; attrs?: { src: string; alt: string; width: number }; content?: { text: string }[] }[] } };
      loss: unknown[];
    };
    const blocks = out.model.content.content;
    expect(blocks.map((b) => (b.type === "image" ? `image ${b.attrs!.width}` : b.content![0].text))).toEqual(["Before the pictures. Second line before.", "image 200", "image 120", "After the pictures. Second line after."]);
    expect(blocks[1].attrs!.alt).toBe("");
    expect(out.loss).toEqual([{ featureId: "pdf.import.image", action: "dropped", detail: "2 images could not be carried (an unsupported form, or over the size budget) — there is no OCR" }]);

    // ImageMagick reads each PNG back to the pixels drawn.
    const pixels = (src: string) => {
      expect(src.startsWith("data:image/png;base64,")).toBe(true);
      writeFileSync(join(dir, "pic.png"), Buffer.from(src.slice(src.indexOf(",") + 1), "base64"));
      return execFileSync("convert", [join(dir, "pic.png"), "-depth", "8", "rgb:-"]);
    };
    expect([...pixels(blocks[1].attrs!.src)]).toEqual([...rgb]);
    expect([...pixels(blocks[2].attrs!.src)]).toEqual([255, 255, 255, ...Array(21).fill(0), 255, 255, 255]);
  }, 120000);
});

describe("pdf-import engine data", () => {
  it("reads text in a font named by a predefined CMap, with no fetch", async () => {
    // A Chinese font left out of the file: its codes mean something only through PDF.js's CMaps.
    const content = "BT /F1 24 Tf 50 700 Td <4F60597D> Tj ET";
    const pdf = [
      "%PDF-1.4",
      "1 0 obj <</Type/Catalog/Pages 2 0 R>> endobj",
      "2 0 obj <</Type/Pages/Kids[3 0 R]/Count 1>> endobj",
      "3 0 obj <</Type/Page/Parent 2 0 R/MediaBox[0 0 600 800]/Resources<</Font<</F1 5 0 R>>>>/Contents 4 0 R>> endobj",
      `4 0 obj <</Length ${content.length}>> stream\n${content}\nendstream endobj`,
      "5 0 obj <</Type/Font/Subtype/Type0/BaseFont/STSong-Light/Encoding/UniGB-UCS2-H/DescendantFonts[6 0 R]>> endobj",
      "6 0 obj <</Type/Font/Subtype/CIDFontType0/BaseFont/STSong-Light/CIDSystemInfo<</Registry(Adobe)/Ordering(GB1)/Supplement 4>>/DW 1000>> endobj",
      "trailer <</Root 1 0 R>>",
      "%%EOF",
    ].join("\n");
    const run = await pdfEngine();
    const out = JSON.parse(JSON.stringify(await run(new TextEncoder().encode(pdf), {}))) as { model: { text: string } };
    expect(out.model.text).toBe("你好");
  }, 120000);
});

/**
 * A PDF written by hand from its numbered objects (1 is the catalogue), with a
 * cross-reference table: `stream` bodies get their length.
 */
function handPdf(objects: (string | { dict: string; stream: string })[]): Uint8Array {
  let out = "%PDF-1.7\n";
  const offsets: number[] = [];
  objects.forEach((o, i) => {
    offsets.push(out.length);
    const body = typeof o === "string" ? o : `<<${o.dict}/Length ${o.stream.length}>>\nstream\n${o.stream}\nendstream`;
    out += `${i + 1} 0 obj\n${body}\nendobj\n`;
  });
  const xref = out.length;
  out += `xref\n0 ${objects.length + 1}\n0000000000 65535 f \n${offsets.map((n) => `${String(n).padStart(10, "0")} 00000 n \n`).join("")}`;
  out += `trailer\n<</Size ${objects.length + 1}/Root 1 0 R>>\nstartxref\n${xref}\n%%EOF\n`;
  return new TextEncoder().encode(out);
}

/** The imported blocks, each as its pieces in short: "text", or "text[link]" for a linked one. */
async function importedRuns(pdf: Uint8Array): Promise<string[][]> {
  const run = await pdfEngine();
  type Block = { type: string; attrs?: { level?: number }; content?: (Run & Block)[] };
  const out = JSON.parse(JSON.stringify(await run(pdf, { pdf: { structure: true } }))) as { model: { content: { content: Block[] } } };
  const runs = (b: Block) => (b.content ?? []).map((n) => `${n.text}${n.marks?.some((m) => m.type === "link") ? "[link]" : ""}`);
  return out.model.content.content.map((b) => (b.type === "blockquote" ? [`> ${runs(b.content![0]).join("")}`] : b.type === "heading" ? [`h${b.attrs!.level} ${runs(b).join("")}`] : runs(b)));
}

describe("pdf-import engine glyph widths", () => {
  // "a" is narrow (100) and "b" wide (1000), so spreading the line's width evenly would put the
  // link, drawn over the b's alone, over a's as well. Size 10 at x 72: the a's end at 76, the b's at 116.
  const simpleWidths = Array.from({ length: 98 - 32 + 1 }, (_, i) => (i + 32 === 97 ? 100 : i + 32 === 98 ? 1000 : i === 0 ? 250 : 500)).join(" ");
  const toUnicode = {
    dict: "",
    stream: "/CIDInit /ProcSet findresource begin 12 dict begin begincmap /CMapName /T def /CMapType 2 def 1 begincodespacerange <0000> <FFFF> endcodespacerange 3 beginbfchar <0001> <0061> <0002> <0062> <0003> <0020> endbfchar endcmap CMapName currentdict /CMap defineresource pop end end",
  };
  const cid = (hexes: string) => `<${hexes}>`;
  const fonts: [string, string[], (typeof toUnicode | string)[]][] = [
    ["a simple font's Widths from its FirstChar", [`<</Type/Font/Subtype/Type1/BaseFont/Helvetica/FirstChar 32/LastChar 98/Widths[${simpleWidths}]/Encoding/WinAnsiEncoding>>`], []],
    [
      "a simple font's missing width for a code past its Widths",
      ["<</Type/Font/Subtype/Type1/BaseFont/Helvetica/FirstChar 97/LastChar 97/Widths[100]/Encoding/WinAnsiEncoding/FontDescriptor 9 0 R>>"],
      ["<</Type/FontDescriptor/FontName/Helvetica/Flags 32/FontBBox[0 -200 1000 900]/ItalicAngle 0/Ascent 900/Descent -200/CapHeight 700/StemV 80/MissingWidth 1000>>"],
    ],
    ["a CID font's W array", ["<</Type/Font/Subtype/Type0/BaseFont/Helvetica/Encoding/Identity-H/DescendantFonts[9 0 R]/ToUnicode 10 0 R>>"], ["<</Type/Font/Subtype/CIDFontType2/BaseFont/Helvetica/CIDSystemInfo<</Registry(Adobe)/Ordering(Identity)/Supplement 0>>/W[1[100 1000 250]]/DW 500>>", toUnicode]],
    ["a CID font's default width", ["<</Type/Font/Subtype/Type0/BaseFont/Helvetica/Encoding/Identity-H/DescendantFonts[9 0 R]/ToUnicode 10 0 R>>"], ["<</Type/Font/Subtype/CIDFontType2/BaseFont/Helvetica/CIDSystemInfo<</Registry(Adobe)/Ordering(Identity)/Supplement 0>>/W[1[100] 3[250]]/DW 1000>>", toUnicode]],
  ];

  it.each(fonts)("%s places the link on the characters drawn under it", async (_n, [font], extra) => {
    const isCid = font.includes("Type0");
    const show = (s: string) => (isCid ? cid(Array.from(s, (ch) => (ch === "a" ? "0001" : ch === "b" ? "0002" : "0003")).join("")) : `(${s})`);
    const content = `BT /F1 10 Tf 72 700 Td ${show("aaaabbbb")} Tj ET`;
    const pdf = handPdf([
      "<</Type/Catalog/Pages 2 0 R>>",
      "<</Type/Pages/Kids[3 0 R]/Count 1>>",
      "<</Type/Page/Parent 2 0 R/MediaBox[0 0 612 792]/Resources<</Font<</F1 5 0 R>>>>/Contents 4 0 R/Annots[6 0 R]>>",
      { dict: "", stream: content },
      font,
      "<</Type/Annot/Subtype/Link/Rect[78 696 114 710]/Border[0 0 0]/A 7 0 R>>",
      "<</S/URI/URI(https://example.com/b)>>",
      // Keeps the fonts' own objects at 9 and 10.
      "<<>>",
      ...extra,
    ]);
    expect(await importedRuns(pdf)).toEqual([["aaaa", "bbbb[link]"]]);
  }, 120000);

  it("gives a word gap what the glyph widths leave of the item", async () => {
    // "bb" (72 to 92), a 4 pt gap that PDF.js reads as a space inside the same item, then "aa" (96 to 98), under the link.
    // Spread evenly the first "a" would land at 90.
    const content = `BT /F1 10 Tf 72 700 Td [(bb) -400 (aa)] TJ ET`;
    const pdf = handPdf([
      "<</Type/Catalog/Pages 2 0 R>>",
      "<</Type/Pages/Kids[3 0 R]/Count 1>>",
      "<</Type/Page/Parent 2 0 R/MediaBox[0 0 612 792]/Resources<</Font<</F1 5 0 R>>>>/Contents 4 0 R/Annots[6 0 R]>>",
      { dict: "", stream: content },
      `<</Type/Font/Subtype/Type1/BaseFont/Helvetica/FirstChar 32/LastChar 98/Widths[${simpleWidths}]/Encoding/WinAnsiEncoding>>`,
      "<</Type/Annot/Subtype/Link/Rect[95.8 696 99 710]/Border[0 0 0]/A 7 0 R>>",
      "<</S/URI/URI(https://example.com/a)>>",
    ]);
    expect(await importedRuns(pdf)).toEqual([["bb ", "aa[link]"]]);
  }, 120000);
});

describe("pdf-import engine outline and notes", () => {
  it("inserts the outline's headings the page lacks, promotes the ones it shows, and puts a note after the paragraph beside it", async () => {
    const lines: [number, string][] = [
      [700, "Opening words of the first part."],
      [686, "More of the first part."],
      [600, "Later on."],
      [586, "Results"],
      [572, "The results follow here."],
    ];
    const content = lines.map(([y, t]) => `BT /F1 12 Tf 72 ${y} Td (${t}) Tj ET`).join("\n");
    const pdf = handPdf([
      "<</Type/Catalog/Pages 2 0 R/Outlines 8 0 R>>",
      "<</Type/Pages/Kids[3 0 R]/Count 1>>",
      "<</Type/Page/Parent 2 0 R/MediaBox[0 0 612 792]/Resources<</Font<</F1 5 0 R>>>>/Contents 4 0 R/Annots[6 0 R 7 0 R]>>",
      { dict: "", stream: content },
      "<</Type/Font/Subtype/Type1/BaseFont/Helvetica/Encoding/WinAnsiEncoding>>",
      // A note beside the first paragraph, and one below all the text.
      "<</Type/Annot/Subtype/Text/Rect[400 680 420 700]/T(Ann)/Contents(Check this)>>",
      "<</Type/Annot/Subtype/Text/Rect[400 100 420 120]/Contents(Last word)>>",
      "<</Type/Outlines/First 9 0 R/Last 11 0 R/Count 3>>",
      // Not on the page: inserted where it points, above the first line.
      "<</Title(Chapter One)/Parent 8 0 R/Next 10 0 R/Dest[3 0 R/XYZ 0 720 0]>>",
      // The second line below where it points: that line becomes the heading.
      "<</Title(Results)/Parent 8 0 R/Prev 9 0 R/Next 11 0 R/Dest[3 0 R/FitH 612]>>",
      // A rectangle's upper edge is where it points.
      "<</Title(Closing)/Parent 8 0 R/Prev 10 0 R/Dest[3 0 R/FitR 0 560 300 580]>>",
    ]);
    expect(await importedRuns(pdf)).toEqual([
      ["h1 Chapter One"],
      ["Opening words of the first part. More of the first part."],
      ["> Ann: Check this"],
      ["Later on."],
      ["h1 Results"],
      ["h1 Closing"],
      ["The results follow here."],
      ["> Comment: Last word"],
    ]);
  }, 120000);
});

describe("pdf-import engine reading windows", () => {
  /** A PDF from pdf-lib: one page per text ("" for a page without text). */
  async function pdfOf(texts: string[]): Promise<Uint8Array> {
    const { PDFDocument, StandardFonts } = await import("pdf-lib");
    const doc = await PDFDocument.create();
    const font = await doc.embedFont(StandardFonts.Helvetica);
    for (const t of texts) {
      const page = doc.addPage([612, 792]);
      if (t) page.drawText(t, { x: 30, y: 700, size: 10, font });
    }
    return doc.save();
  }
  type Whole = { model: { pages: string[]; pageCount: number; likelyScanned: boolean } };
  type Win = { model: { pageCount: number; likelyScanned: boolean; window: Array<{ page: number; text: string }> } };

  it.each<[string, string[], number, number, number[]]>([
    ["from the start until the text passes the budget", ["aaaa bbbb", "cccc dddd", "eeee ffff", "gggg"], 1, 12, [1, 2]],
    ["from a later page to the end", ["aaaa bbbb", "cccc dddd", "eeee ffff", "gggg"], 3, 100, [3, 4]],
    ["one long page alone", ["x".repeat(80), "short"], 1, 10, [1]],
    ["past the last page: nothing", ["one", "two"], 5, 100, []],
  ])("reads %s, the same text as the whole-file read", async (_, texts, from, chars, want) => {
    const run = await pdfEngine();
    const bytes = await pdfOf(texts);
    const whole = (await run(bytes.slice(), {})) as Whole;
    const win = (await run(bytes.slice(), { pdf: { window: { from, chars } } })) as Win;
    expect(win.model.window.map((w) => w.page)).toEqual(want);
    for (const w of win.model.window) expect(w.text).toBe(whole.model.pages[w.page - 1]);
    expect(win.model.pageCount).toBe(whole.model.pageCount);
    expect(win.model.likelyScanned).toBe(whole.model.likelyScanned);
  }, 60000);

  it.each<[string, string[], boolean]>([
    // 4 pages need 40 characters in all: the first two pages already hold them.
    ["text enough in the window", ["x".repeat(25), "y".repeat(25), "", ""], false],
    // The window holds nothing, but the later pages do: read on until the count is reached.
    ["text only outside the window", ["", "", "x".repeat(30), "y".repeat(30)], false],
    ["too little text anywhere (a scan)", ["abc", "", "", "de"], true],
  ])("tells a scan as the whole-file read does: %s", async (_, texts, scanned) => {
    const run = await pdfEngine();
    const bytes = await pdfOf(texts);
    const whole = (await run(bytes.slice(), {})) as Whole;
    const win = (await run(bytes.slice(), { pdf: { window: { from: 1, chars: 1 } } })) as Win;
    expect(whole.model.likelyScanned).toBe(scanned);
    expect(win.model.likelyScanned).toBe(scanned);
  }, 60000);
});
