import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { buildPdfIr, renderPdfBytes, PdfEngineUnavailableError, imagePixelSize, decodeDataUrl } from "./pdf";
import { doc, h, li, link, p, page, pagesOf, PNG_1x1, t } from "./fixtures.test-support";
import { installConsoleShell, type ConsoleShell } from "../../test/consoleInvoke";
import type { DocJson } from "../format";

const single = (content: DocJson, extra = {}, book = "Untitled", title = book) => {
  const { ids, pages } = pagesOf(page("a", title, content, extra));
  return buildPdfIr(ids, pages, book, "a", { now: new Date("2026-01-02T00:00:00Z") });
};
const cell = (type: string, text: string, attrs: Record<string, unknown> = {}) => ({ type, attrs, content: [p(t(text))] });

describe("PDF IR", () => {
  it("drops italic and unfollowable links with one counted loss", async () => {
    const { ir, loss } = await single(doc(p(t("slanted", "italic"), t(" "), t("bold", "bold"), t("js", link("javascript:x")), t("ok", link("https://a.b")))));
    expect(ir.blocks).toEqual([
      { kind: "paragraph", spans: [{ text: "slanted" }, { text: " " }, { text: "bold", marks: [{ kind: "strong" }] }, { text: "js" }, { text: "ok", marks: [{ kind: "link", href: "https://a.b" }] }] },
    ]);
    expect(loss).toEqual([
      {
        featureId: "pdf.export.text.inline-marks",
        action: "degraded",
        detail:
          "2 formatted run(s) exported as plain text — italic (1): no embedded face carries an oblique axis and this engine does not synthesise one; link (1): the target is not an absolute URL in a scheme a reader may follow (http, https, mailto, tel)",
      },
    ]);
  });

  it("lays a two-column span into a three-column grid with an empty covered slot", async () => {
    const table = {
      type: "table",
      content: [
        { type: "tableRow", content: [cell("tableHeader", "wide", { colspan: 2 }), cell("tableHeader", "c")] },
        { type: "tableRow", content: [cell("tableCell", "1"), cell("tableCell", "2"), cell("tableCell", "3")] },
      ],
    };
    const { ir, loss } = await single(doc(table as never));
    expect(ir.blocks[0]).toEqual({ kind: "table", header: true, rows: [[[{ text: "wide" }], [], [{ text: "c" }]], [[{ text: "1" }], [{ text: "2" }], [{ text: "3" }]]] });
    expect(loss.map((l) => l.featureId)).toEqual(["pdf.export.table.merged-cells"]);
  });

  it("keeps covered slots of a row span empty and takes widths from a full row", async () => {
    const table = {
      type: "table",
      content: [
        { type: "tableRow", content: [cell("tableCell", "tall", { rowspan: 2, colwidth: [100] }), cell("tableCell", "a", { colwidth: [50] })] },
        { type: "tableRow", content: [cell("tableCell", "b")] },
      ],
    };
    const { ir } = await single(doc(table as never));
    expect(ir.blocks[0]).toEqual({ kind: "table", header: false, rows: [[[{ text: "tall" }], [{ text: "a" }]], [[], [{ text: "b" }]]], columns: [100, 50] });
  });

  it("sends a picture used twice as one media entry", async () => {
    const { ir, media } = await single(doc({ type: "image", attrs: { src: PNG_1x1, alt: "a" } }, { type: "image", attrs: { src: PNG_1x1, alt: "b" } }, { type: "image", attrs: { src: "https://x/y.png", alt: "" } }));
    expect(ir.media).toEqual({ img1: { mime: "image/png", width: 1, height: 1 } });
    expect(media.map((m) => m.id)).toEqual(["img1"]);
    expect(ir.blocks).toEqual([
      { kind: "image", id: "img1", alt: "a" },
      { kind: "image", id: "img1", alt: "b" },
      { kind: "paragraph", spans: [{ text: "[image: remote image]" }] },
    ]);
  });

  it("leaves out media outside the engine's types and declares unsized ones without size", async () => {
    const bmp = "data:image/bmp;base64,Qk0=";
    const svg = `data:image/svg+xml;base64,${btoa("<svg xmlns='http://www.w3.org/2000/svg'/>")}`;
    const { ir, loss } = await single(doc({ type: "image", attrs: { src: bmp, alt: "b" } }, { type: "image", attrs: { src: svg, alt: "s" } }));
    expect(ir.media).toEqual({ img1: { mime: "image/svg+xml" } });
    expect(ir.blocks[0]).toEqual({ kind: "paragraph", spans: [{ text: "[image: b]" }] });
    expect(loss.map((l) => l.featureId).sort()).toEqual(["pdf.export.image.sizing", "pdf.export.image.source-unavailable", "pdf.export.media.mime-whitelist"]);
  });

  it("builds lists with task boxes, nested lists and flattened blocks", async () => {
    const { ir, loss } = await single(
      doc(
        { type: "taskList", content: [{ type: "taskItem", attrs: { checked: true }, content: [p(t("done")), { type: "orderedList", content: [li(p(t("sub")))] }] }] },
        { type: "bulletList", content: [li(p(t("a")), p(t("b")), { type: "codeBlock", content: [t("c")] })] },
      ),
    );
    expect(ir.blocks).toEqual([
      { kind: "list", ordered: false, items: [{ spans: [{ text: "[x] " }, { text: "done" }], items: [{ spans: [{ text: "sub" }], items: [], ordered: false }], ordered: true }] },
      { kind: "list", ordered: false, items: [{ spans: [{ text: "a" }, { text: " " }, { text: "b" }, { text: " " }, { text: "c" }], items: [], ordered: false }] },
    ]);
    expect(loss.map((l) => l.featureId)).toEqual(["pdf.export.list.item-blocks"]);
  });

  it("converts paragraph metrics and leaves out empty paragraphs", async () => {
    const { ir } = await single(
      doc(
        { type: "paragraph", attrs: { ind: { left: 720, hanging: 360 }, spacing: { before: 120, after: 240, line: 360, lineRule: "auto" } }, content: [t("x")] },
        { type: "heading", attrs: { level: 9, spacing: { line: 300, lineRule: "exact" } }, content: [t("h")] },
        p(),
        p(t("   ")),
      ),
    );
    expect(ir.blocks).toEqual([
      { kind: "paragraph", spans: [{ text: "x" }], metrics: { indentLeftPt: 36, firstLinePt: -18, spaceBeforePt: 6, spaceAfterPt: 12, leadingScale: 1.5 } },
      { kind: "heading", level: 6, spans: [{ text: "h" }], metrics: { leadingPt: 15 } },
    ]);
  });

  it("sets the page from the page setup and the chrome, with fields and filled texts", async () => {
    const { ir, loss } = await single(
      doc(p(t("x"))),
      {
        pageSetup: { sizeTw: { w: 12240, h: 15840 }, landscape: true, marginsTw: { top: 1440, left: 720 }, columns: { count: 2 } },
        docChrome: { header: "{title} — {date}", footer: "Page {page} of {pages}", footerPicture: { src: PNG_1x1 } },
      },
      "My Book",
      "Page",
    );
    expect(ir.page).toEqual({
      width: "792pt",
      height: "612pt",
      margins: { top: "72pt", right: "20mm", bottom: "20mm", left: "36pt" },
      columns: 2,
      header: [{ kind: "text", text: "My Book — 2026-01-02" }],
      footer: [{ kind: "text", text: "Page " }, { kind: "page" }, { kind: "text", text: " of " }, { kind: "pages" }],
    });
    expect(ir.meta).toEqual({ title: "My Book" });
    expect(ir.blocks.slice(0, 2)).toEqual([{ kind: "heading", level: 1, spans: [{ text: "My Book" }] }, { kind: "label", text: "PAGE" }]);
    expect(loss.map((l) => l.featureId)).toEqual(["pdf.export.page.running-chrome"]);
  });

  it("uses the first page's setup for a book and names it in the loss", async () => {
    const { ids, pages } = pagesOf(
      page("a", "First", doc(p(t("1"))), { pageSetup: { marginsTw: { top: 100 } } }),
      page("b", "Second", doc(p(t("2"))), { pageSetup: { marginsTw: { top: 900 } } }),
    );
    const { ir, loss } = await buildPdfIr(ids, pages, "Untitled");
    expect(ir.page.margins.top).toBe("5pt");
    expect(ir.blocks).toEqual([{ kind: "label", text: "FIRST" }, { kind: "paragraph", spans: [{ text: "1" }] }, { kind: "pageBreak" }, { kind: "label", text: "SECOND" }, { kind: "paragraph", spans: [{ text: "2" }] }]);
    expect(loss).toEqual([{ featureId: "pdf.export.page.setup", action: "degraded", detail: `Several pages set their own page setup; the one of "First" was used for the whole book.` }]);
  });

  it("captures each artifact once and falls back to a stub when the capture fails", async () => {
    const calls: string[] = [];
    const { ids, pages } = pagesOf(
      page("a", "A", doc({ type: "artifactEmbed", attrs: { packRef: "art1" } }, { type: "artifactEmbed", attrs: { packRef: "art1" } }, { type: "artifactEmbed", attrs: { packRef: "art2" } })),
      page("art1", "Flow", "" as never, { canvasType: "artifact" }),
    );
    const { ir, loss } = await buildPdfIr(ids, pages, "Untitled", "a", {
      capture: async (ref) => {
        calls.push(ref);
        if (ref === "art2") throw new Error("no frame");
        return PNG_1x1;
      },
    });
    expect(calls).toEqual(["art1", "art2"]);
    expect(ir.blocks.slice(1)).toEqual([
      { kind: "image", id: "img1", alt: "Flow" },
      { kind: "image", id: "img1", alt: "Flow" },
      { kind: "paragraph", spans: [{ text: "[diagram: art2 — render unavailable at export]" }] },
    ]);
    expect(loss.map((l) => l.featureId)).toEqual(["pdf.export.image.source-unavailable"]);
  });

  it("reads pixel sizes from picture headers", () => {
    expect(imagePixelSize(decodeDataUrl(PNG_1x1)!.bytes, "image/png")).toEqual({ width: 1, height: 1 });
    expect(imagePixelSize(Uint8Array.from([0x47, 0x49, 0x46, 0x38, 0x39, 0x61, 3, 1, 2, 0]), "image/gif")).toEqual({ width: 259, height: 2 });
    expect(imagePixelSize(Uint8Array.from([0xff, 0xd8, 0xff, 0xc0, 0, 17, 8, 0, 5, 0, 7, 3, 0, 0]), "image/jpeg")).toEqual({ width: 7, height: 5 });
    expect(imagePixelSize(new Uint8Array(4), "image/png")).toBeNull();
  });

  it("refuses outside the desktop shell with the engine text", async () => {
    await expect(renderPdfBytes({} as never, [])).rejects.toBeInstanceOf(PdfEngineUnavailableError);
  });
});

describe("PDF IR through the real engine", () => {
  let shell: ConsoleShell;
  beforeAll(async () => {
    shell = await installConsoleShell();
  }, 30000);
  afterAll(async () => {
    await shell?.remove();
  });

  const fixtures: [string, DocJson, Record<string, unknown>][] = [
    ["marks, metrics and links", doc(h(1, "Heading"), { type: "paragraph", attrs: { ind: { left: 720, firstLine: 360 }, spacing: { line: 480, lineRule: "atLeast" } }, content: [t("x", "bold", "code", "strike", "underline", "highlight", "superscript"), t("l", link("mailto:a@b.c")), t("i", "italic")] }), {}],
    ["lists and quotes", doc({ type: "bulletList", content: [li(p(t("a")), { type: "orderedList", content: [li(p(t("n")))] })] }, { type: "blockquote", content: [p(t("q")), { type: "codeBlock", content: [t("c")] }] }, { type: "codeBlock", content: [t("if (a < b) { }")] }, { type: "horizontalRule" }, { type: "pageBreak" }), {}],
    ["tables with spans", doc({ type: "table", content: [{ type: "tableRow", content: [cell("tableHeader", "w", { colspan: 2, colwidth: [80, 40] }), cell("tableHeader", "c", { colwidth: [60] })] }, { type: "tableRow", content: [cell("tableCell", "r", { rowspan: 2 }), cell("tableCell", "2"), cell("tableCell", "3")] }, { type: "tableRow", content: [cell("tableCell", "4"), cell("tableCell", "5")] }] } as never), {}],
    ["pictures, page setup and chrome", doc({ type: "image", attrs: { src: PNG_1x1, alt: "dot" } }, { type: "artifactEmbed", attrs: { packRef: "none" } }), { pageSetup: { sizeTw: { w: 11906, h: 16838 }, marginsTw: { top: 1000, right: 1000, bottom: 1000, left: 1000 }, columns: { count: 2 } }, docChrome: { header: "H {title}", footer: "{page}/{pages}" } }],
  ];

  it.each(fixtures)("%s renders to a PDF", async (_name, content, extra) => {
    const { ir, media } = await single(content, extra, "Book <&> \"Title\"");
    const bytes = await renderPdfBytes(ir, media);
    expect(new TextDecoder().decode(bytes.slice(0, 5))).toBe("%PDF-");
  }, 60000);
});
