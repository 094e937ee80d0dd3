import { beforeEach, describe, expect, it, vi } from "vitest";
import type { MailAttachment } from "../../commands/email";
import { renderWorkbook } from "../../sheets/io/window";
import { rows, xlsxPackage } from "../../sheets/io/fixtures.test-support";
import { CUT_UNIT, matchAttachment, omitBase64, readAttachment, shapeOf, textWindow, WINDOW, type ReaderDeps } from "./reader";
import { _forgetParsedForTests } from "./reader.test-support";

const b64 = (s: string | Uint8Array) => {
  const bytes = typeof s === "string" ? new TextEncoder().encode(s) : s;
  let bin = "";
  for (const b of bytes) bin += String.fromCharCode(b);
  return btoa(bin);
};
const att = (filename: string, content: string | Uint8Array | null, extra: Partial<MailAttachment> = {}): MailAttachment => ({
  filename,
  mimeType: "application/octet-stream",
  size: typeof content === "string" ? content.length : (content?.length ?? 0),
  ...(content !== null ? { contentB64: b64(content) } : {}),
  ...extra,
});

const pages = (texts: string[], likelyScanned = false) => async () => ({ text: texts.join("\n"), pages: texts, pageCount: texts.length, likelyScanned });
const deps = (over: Partial<ReaderDeps> = {}): ReaderDeps => ({
  modelSeesImages: false,
  workbookWindow: (bytes, opts) => renderWorkbook(bytes, opts),
  readDeck: async () => [],
  ...over,
});

beforeEach(() => _forgetParsedForTests());

describe("matching an attachment", () => {
  const msg = {
    id: "7",
    subject: "Q3",
    attachments: [att("Café Menu.PDF", "x", { mimeType: "application/pdf", contentId: "<Logo@X>" }), att("b.txt", "y", { mimeType: "text/plain" })],
  };
  it.each([
    ["content id in angle brackets, other case", undefined, "<logo@x>", "Café Menu.PDF"],
    ["decomposed accents and other case", "cafe\u0301 menu.pdf", undefined, "Café Menu.PDF"],
    ["surrounding blanks", "  B.TXT ", undefined, "b.txt"],
    ["a content id that misses falls back to the name", "b.txt", "nope", "b.txt"],
  ])("%s", (_l, filename, cid, want) => {
    const r = matchAttachment(msg, filename, cid);
    expect("refused" in r ? r : r.filename).toBe(want);
  });

  it("names what the message carries when nothing matches", () => {
    expect(matchAttachment(msg, "c.docx")).toEqual({
      refused: "attachment/not-found",
      text: 'No attachment matching "c.docx" on message uid 7 ("Q3"). It carries: "Café Menu.PDF" (application/pdf, 1 B); "b.txt" (text/plain, 1 B). Pass one of those filenames exactly.',
    });
    expect(matchAttachment({ ...msg, attachments: [] }, undefined, "z")).toMatchObject({ text: expect.stringContaining("content_id z on message uid 7 (\"Q3\"). It carries no attachments.") });
  });
});

describe("the shape table", () => {
  it.each([
    ["a.PDF", "application/octet-stream", "pdf"],
    ["a.xlsm", "", "xlsx"],
    ["a.jpeg", "", "image"],
    ["notes.yml", "", "text"],
    ["scan", "application/pdf", "pdf"],
    ["data", "text/csv; charset=utf-8", "text"],
    ["a.docx", "application/pdf", "docx"],
    ["a.gif", "image/png", "image"],
    ["a.gif", "image/gif", "other"],
    ["a.bin", "application/zip", "other"],
  ])("%s (%s) → %s", (name, mime, shape) => expect(shapeOf(name, mime)).toBe(shape));
});

describe("refusals", () => {
  it.each([
    ["over the inline cap without bytes", att("big.pdf", null, { size: 6 * 1024 * 1024 }), "attachment/too-large", "is over the 5.0 MB inline cap"],
    ["no bytes", att("s.pdf", null, { size: 10 }), "attachment/no-bytes", "arrived without its bytes"],
    ["bytes that are not Base64", { ...att("s.txt", null), contentB64: "@@@" }, "attachment/no-bytes", "not valid base64"],
    ["a legacy format", att("old.doc", "x"), "attachment/format-unsupported", ".doc is a legacy binary Office format"],
    ["an executable", att("setup.exe", "x"), "attachment/format-unsupported", "never run"],
    ["an unknown type", att("a.xyz", "x", { mimeType: "application/x-y" }), "attachment/format-unsupported", "a type with no reader here (.xyz / application/x-y)"],
    ["an image for a model that cannot see", att("p.png", "x"), "attachment/needs-vision", "cannot read images"],
  ])("%s", async (_l, a, code, text) => {
    const r = await readAttachment(a, {}, deps());
    expect(r).toMatchObject({ refused: code, text: expect.stringContaining(text) });
  });

  it("checks an image's real bytes", async () => {
    const png = new Uint8Array([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 1, 2]);
    const fake = await readAttachment(att("p.png", "GIF89a..."), {}, deps({ modelSeesImages: true }));
    expect(fake).toMatchObject({ refused: "attachment/format-unsupported" });
    const named = await readAttachment(att("p.jpg", png), {}, deps({ modelSeesImages: true }));
    expect(named).toMatchObject({ images: [{ mediaType: "image/png" }], receipt: expect.stringContaining("the bytes are image/png, not what the name says") });
  });
});

describe("PDF windows", () => {
  const pdf = att("r.pdf", "%PDF-");
  it("reads whole pages from from_page and refuses a page past the end", async () => {
    const r = await readAttachment(pdf, { from_page: 2 }, deps({ pdfText: pages(["one", "two", "three"]) }));
    expect(r).toMatchObject({ body: "--- page 2 ---\ntwo\n\n--- page 3 ---\nthree", receipt: expect.stringContaining("· pdf-text · pages 2–3 · 3 pages · no notes · next: none — this was the last window") });
    const past = await readAttachment(pdf, { from_page: 4 }, deps({ pdfText: pages(["one", "two", "three"]) }));
    expect(past).toEqual({ refused: "attachment/bad-window", text: '"r.pdf" has 3 pages; page 4 does not exist. Pass from_page between 1 and 3.' });
  });

  it("stops at the window and cuts a page larger than one", async () => {
    const big = "x".repeat(WINDOW + 10);
    const r = await readAttachment(pdf, {}, deps({ pdfText: pages([big, "next"]) }));
    if ("refused" in r) throw new Error(r.text);
    expect(r.body.endsWith(CUT_UNIT)).toBe(true);
    expect(r.receipt).toContain("next: call again with from_page=2");
  });

  it("asks for vision for a scan and for page images", async () => {
    const scan = await readAttachment(pdf, {}, deps({ pdfText: pages([""], true) }));
    expect(scan).toMatchObject({ refused: "attachment/needs-vision", text: expect.stringContaining('"r.pdf" has no text layer (a scan), and the current model cannot read images.') });
    const asked = await readAttachment(pdf, { mode: "pages" }, deps({ pdfText: pages(["a"]), modelSeesImages: true, pdfPages: async () => null }));
    expect(asked).toMatchObject({ refused: "attachment/raster-unavailable" });
  });

  it("shows at most five pages as images from from_page, with the next window", async () => {
    const drawn = vi.fn(async (_b: Uint8Array, from: number, count: number) => ({
      pageCount: 12,
      images: Array.from({ length: count }, (_, k) => ({ page: from + k, width: 1584, height: 2048, pngBase64: `P${from + k}` })),
    }));
    const texts = Array.from({ length: 12 }, () => "");
    const scan = await readAttachment(pdf, { from_page: 3 }, deps({ pdfText: pages(texts, true), modelSeesImages: true, pdfPages: drawn }));
    if ("refused" in scan) throw new Error(scan.text);
    expect(drawn).toHaveBeenCalledWith(expect.any(Uint8Array), 3, 5, 2048);
    expect(scan.images!.map((im) => im.dataBase64)).toEqual(["P3", "P4", "P5", "P6", "P7"]);
    expect(scan.body.split("\n")[0]).toBe("--- page 3 --- (image 1584×2048 px, attached below)");
    expect(scan.receipt).toContain("· pdf-scan · pages 3–7 as images · 12 pages · no text layer (a scan): the pages are shown as images · next: call again with from_page=8");
    _forgetParsedForTests();
    const asked = await readAttachment(pdf, { mode: "pages", from_page: 11 }, deps({ pdfText: pages(texts.map(() => "words")), modelSeesImages: true, pdfPages: async (_b, from) => ({ pageCount: 12, images: [from, from + 1].map((p) => ({ page: p, width: 10, height: 10, pngBase64: "x" })) }) }));
    if ("refused" in asked) throw new Error(asked.text);
    expect(asked.receipt).toContain("· pdf-text · pages 11–12 as images · 12 pages · no notes · next: none — this was the last window");
    _forgetParsedForTests();
    const broken = await readAttachment(pdf, { mode: "pages" }, deps({ pdfText: pages(["a"]), modelSeesImages: true, pdfPages: async () => Promise.reject(new Error("bad xref.")) }));
    expect(broken).toMatchObject({ refused: "attachment/parse-failed", text: expect.stringContaining("could not be drawn as page images — bad xref.") });
  });

  it("reads each window's pages once, asking only for that window, and a failed parse again", async () => {
    const read = vi.fn(pages(["one", "two"]));
    await readAttachment(pdf, { from_page: 1 }, deps({ pdfText: read }));
    await readAttachment(pdf, { from_page: 1 }, deps({ pdfText: read }));
    await readAttachment(pdf, { from_page: 2 }, deps({ pdfText: read }));
    expect(read.mock.calls.map((c) => (c as unknown[])[1])).toEqual([
      { from: 1, chars: WINDOW },
      { from: 2, chars: WINDOW },
    ]);
    const failing = vi.fn(async () => Promise.reject(new Error("boom")));
    const other = att("o.pdf", "%PDF-other");
    await readAttachment(other, {}, deps({ pdfText: failing }));
    await readAttachment(other, {}, deps({ pdfText: failing }));
    expect(failing).toHaveBeenCalledTimes(2);
  });

  it("answers a parse failure", async () => {
    const r = await readAttachment(pdf, {}, deps({ pdfText: async () => Promise.reject(new Error("Invalid PDF structure.")) }));
    expect(r).toEqual({ refused: "attachment/parse-failed", text: '"r.pdf" could not be parsed as a PDF — Invalid PDF structure. Ask the sender for an unencrypted, complete file.' });
  });
});

describe("text windows", () => {
  it("ends a window at the last line break in its second half", () => {
    const text = `${"a".repeat(15_000)}\n${"b".repeat(5_000)}\n${"c".repeat(10_000)}`;
    const w = textWindow(text, 0);
    expect(w.end).toBe(20_002);
    expect(w.body.endsWith("b\n")).toBe(true);
    // No break in the second half: the window is cut at its size.
    expect(textWindow("z".repeat(30_000), 0).end).toBe(WINDOW);
  });

  it("goes through a docx by offset", async () => {
    const md = `# T\n\n${"p".repeat(20_000)}\n\n${"q".repeat(10_000)}`;
    const r = await readAttachment(att("d.docx", "PK"), { offset: 0 }, deps({ docxMarkdown: async () => md }));
    expect(r).toMatchObject({ receipt: expect.stringContaining("next: call again with offset=20007") });
  });

  it("omits both forms of Base64 payload", () => {
    const token = "QUJD".repeat(1100);
    const line = "TWFueSBoYW5kcyBtYWtlIGxpZ2h0IHdvcmsuTWFueSBoYW5kcyBtYWtlIGxpZ2h0IHdvcmsu";
    const lines = Array.from({ length: 12 }, () => line).join("\n");
    expect(omitBase64(`a ${token} b`)).toBe(`a [base64 payload omitted: 4,400 chars — an encoded part, not readable as text; #2268] b`);
    expect(omitBase64(`head\n${lines}\ntail`)).toBe(`head\n[base64 payload omitted: ${(12 * line.length).toLocaleString("en-US")} chars — an encoded part, not readable as text; #2268]\ntail`);
    // Eleven lines, or lines in one letter case, stay.
    expect(omitBase64(Array.from({ length: 11 }, () => line).join("\n"))).not.toContain("omitted");
    expect(omitBase64(Array.from({ length: 12 }, () => line.toUpperCase()).join("\n"))).not.toContain("omitted");
  });

  it("drops a byte-order mark and repeats the CSV header in every window", async () => {
    const body = `\ufeffid,name\n${Array.from({ length: 3000 }, (_, i) => `${i + 1},${"n".repeat(20)}`).join("\n")}\n`;
    const first = await readAttachment(att("t.csv", body), {}, deps());
    if ("refused" in first) throw new Error(first.text);
    expect(first.body.startsWith("id,name\n1,")).toBe(true);
    const next = /from_row=(\d+)/.exec(first.receipt)![1]!;
    const second = await readAttachment(att("t.csv", body), { from_row: +next }, deps());
    if ("refused" in second) throw new Error(second.text);
    expect(second.body.startsWith(`id,name\n${next},`)).toBe(true);
    const past = await readAttachment(att("t.csv", body), { from_row: 3001 }, deps());
    expect(past).toEqual({ refused: "attachment/bad-window", text: '"t.csv" has 3,000 data rows; from_row 3,001 is past the end.' });
  });

  it("quotes names without control characters in the receipt and puts the receipt first", async () => {
    const r = await readAttachment(att("a\u0007\n\"b\".txt", "hello"), {}, deps());
    if ("refused" in r) throw new Error(r.text);
    expect(r.receipt.startsWith(`[attachment] "a'b'.txt" (application/octet-stream, 5 B) · text · chars 0–5 · 5 chars`)).toBe(true);
  });
});

describe("workbook windows", () => {
  const book = async (n: number) => {
    const rs = Array.from({ length: n }, (_, i) => `<row r="${i + 1}"><c r="A${i + 1}"><v>${i + 1}</v></c><c r="B${i + 1}"><f>A${i + 1}*2</f><v>${(i + 1) * 2}</v></c></row>`);
    return xlsxPackage({ sheets: [{ name: "Data", xml: rows(...rs) }, { name: "Two", xml: rows() }, { name: "Three", xml: rows() }] });
  };

  it("gives 200 rows with formulas and lists the sheets; a start past the last row is refused with the count", async () => {
    const bytes = await book(250);
    const a = att("b.xlsx", bytes);
    const r = await readAttachment(a, {}, deps());
    if ("refused" in r) throw new Error(r.text);
    expect(r.body.split("\n").filter((l) => /^\| \d+ \|/.test(l))).toHaveLength(200);
    expect(r.body).toContain("| 3 | 3 | 6 (=A3*2) |");
    expect(r.receipt).toContain('sheets: 1: "Data", 2: "Two", 3: "Three"');
    expect(r.receipt).toContain("next: call again with from_row=201");
    const past = await readAttachment(a, { from_row: 300 }, deps());
    expect(past).toMatchObject({ refused: "attachment/bad-window", text: expect.stringContaining("has 250 rows; from_row 300 is past the end") });
  });

  it("refuses a package that is not a workbook", async () => {
    const r = await readAttachment(att("b.xlsx", "PK\u0003\u0004broken"), {}, deps());
    expect(r).toMatchObject({ refused: "attachment/parse-failed" });
  });
});
