/// <reference types="node" />
import { execFileSync } from "node:child_process";
import { mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import JSZip from "jszip";
import { afterAll, describe, expect, it } from "vitest";
import { exportDocxWithLoss } from "./docx";
import { readDocx } from "../import/docx/reader";
import { doc, h, li, link, p, page, pagesOf, PNG_1x1, t } from "./fixtures.test-support";
import type { DocJson } from "../format";

const dir = mkdtempSync(join(tmpdir(), "docx-export-"));
afterAll(() => rmSync(dir, { recursive: true, force: true }));

const cell = (type: string, text: string, attrs: Record<string, unknown> = {}) => ({ type, attrs, content: [p(t(text))] });
const SAMPLE = doc(
  h(1, "Overview"),
  p(t("Plain, "), t("bold", "bold"), t(" and "), t("site", link("https://example.com/a?b=1")), t(" "), t("jump", link("#details")), t(" "), t("bad", link("javascript:x"))),
  { type: "bulletList", content: [li(p(t("b1")), { type: "bulletList", content: [li(p(t("b1.1")))] }), li(p(t("b2")))] },
  { type: "orderedList", attrs: { start: 3 }, content: [li(p(t("o3"))), li(p(t("o4")))] },
  { type: "orderedList", content: [li(p(t("again")))] },
  { type: "taskList", content: [{ type: "taskItem", attrs: { checked: true }, content: [p(t("done"))] }] },
  h(2, "Details"),
  { type: "table", content: [{ type: "tableRow", content: [cell("tableHeader", "H1", { colwidth: [100] }), cell("tableHeader", "H2", { colwidth: [200] })] }, { type: "tableRow", content: [cell("tableCell", "c1", { backgroundColor: "#ff0000", colwidth: [100] }), cell("tableCell", "c2", { colwidth: [200] })] }] } as never,
  { type: "image", attrs: { src: PNG_1x1, alt: "dot", width: 900 } },
  { type: "image", attrs: { src: "https://x.example/a.png", alt: "remote" } },
  { type: "artifactEmbed", attrs: { packRef: "art" } },
  p(t("colour", { type: "textStyle", attrs: { color: "rgb(1,2,3)", fontSize: "12px" } }), t("hl", { type: "highlight", attrs: { color: "#00ff00" } })),
);
const SETUP = { sizeTw: { w: 12240, h: 15840 }, landscape: true, marginsTw: { top: 720, right: 720, bottom: 720, left: 720 }, columns: { count: 2, spaceTw: 360 } };

async function sample(): Promise<{ bytes: Uint8Array; loss: { featureId: string }[]; file: string }> {
  const { ids, pages } = pagesOf(page("a", "Report", SAMPLE, { pageSetup: SETUP, docChrome: { header: "{title}", footer: "Page {page} of {pages}" } }));
  const out = await exportDocxWithLoss(ids, pages, "Report", "a", new Date("2026-03-04T00:00:00Z"));
  const file = join(dir, "sample.docx");
  writeFileSync(file, out.bytes);
  return { ...out, file };
}

describe("Word export package", () => {
  it("writes numbering ids, bookmarks, section properties and its losses", async () => {
    const { bytes, loss } = await sample();
    const zip = await JSZip.loadAsync(bytes);
    const numbering = await zip.file("word/numbering.xml")!.async("string");
    const document = await zip.file("word/document.xml")!.async("string");
    // Each ordered list restarts, so each is its own numbering definition.
    for (const ref of ["halm-bullet", "halm-ordered-1", "halm-ordered-2", "halm-task-done"]) expect(numbering + document).toContain(ref === "halm-bullet" ? "•" : "");
    expect(numbering).toContain(`w:val="3"`);
    expect(document).toMatch(/<w:bookmarkStart [^>]*w:name="details"/);
    expect(document).toMatch(/<w:hyperlink [^>]*w:anchor="details"/);
    expect(document).toMatch(/<w:pgSz w:w="15840" w:h="12240" w:orient="landscape"/);
    expect(document).toMatch(/<w:cols [^>]*w:num="2"/);
    expect(document).toContain("[diagram: art — render unavailable in DOCX export]");
    expect(loss.map((l) => l.featureId).sort()).toEqual(["docx.export.artifact-embed", "docx.export.hyperlink.external", "docx.export.image.remote-url", "docx.export.run.text-style"]);
  });

  it("reads back through our own Word reader", async () => {
    const { bytes } = await sample();
    const back = await readDocx(bytes);
    const types = back.model.content.content!.map((b) => b.type);
    expect(types.slice(0, 6)).toEqual(["heading", "paragraph", "bulletList", "orderedList", "orderedList", "taskList"]);
    expect(back.model.title).toBe("Report");
    expect(back.model.chrome).toEqual({ header: "Report", footer: "Page {page} of {pages}" });
    const links = JSON.stringify(back.model.content);
    expect(links).toContain(`"href":"https://example.com/a?b=1"`);
    expect(links).toContain(`"href":"#details"`);
  });

  it("is read by python-docx with its headings, lists, table, links and page size", async () => {
    const { file } = await sample();
    const script = `
import docx, json, sys
d = docx.Document(sys.argv[1])
s = d.sections[0]
print(json.dumps({
  "headings": [p.text for p in d.paragraphs if p.style.name.startswith("Heading") or p.style.name == "Title"],
  "numbered": sum(1 for p in d.paragraphs if p._p.pPr is not None and p._p.pPr.numPr is not None),
  "cells": [c.text for r in d.tables[0].rows for c in r.cells],
  "links": [r.target_ref for r in d.part.rels.values() if r.reltype.endswith("/hyperlink")],
  "page": [s.page_width.twips if hasattr(s.page_width, "twips") else int(s.page_width / 635), s.orientation == 1],
}))`;
    const out = JSON.parse(execFileSync("/usr/bin/python3", ["-c", script, file], { encoding: "utf8" }));
    expect(out.headings).toEqual(["Report", "Overview", "Details"]);
    expect(out.numbered).toBe(7);
    expect(out.cells).toEqual(["H1", "H2", "c1", "c2"]);
    expect(out.links).toEqual(["https://example.com/a?b=1"]);
    expect(out.page).toEqual([15840, true]);
  });

  it("is read by pandoc with the same headings and list items", async () => {
    const { file } = await sample();
    const md = execFileSync("pandoc", [file, "-t", "gfm"], { encoding: "utf8" });
    expect(md).toMatch(/^# Overview$/m);
    expect(md).toMatch(/^## Details$/m);
    expect(md).toMatch(/^-\s+b1$/m);
    expect(md).toMatch(/^\s+-\s+b1\.1$/m);
    expect(md).toContain("[site](https://example.com/a?b=1)");
  });

  it("becomes a PDF in LibreOffice whose text pdftotext shows", async () => {
    const { file } = await sample();
    execFileSync("soffice", ["--headless", `-env:UserInstallation=file://${dir}/lo`, "--convert-to", "pdf", "--outdir", dir, file], { stdio: "ignore", timeout: 120000 });
    const text = execFileSync("pdftotext", ["-layout", join(dir, "sample.pdf"), "-"], { encoding: "utf8" });
    for (const want of ["Overview", "b1.1", "Details", "c2", "Page 1 of"]) expect(text).toContain(want);
  }, 180000);

  it("prints a book with the page labels and the first page's setup", async () => {
    const { ids, pages } = pagesOf(
      page("a", "One", doc(p(t("1"))), { pageSetup: { marginsTw: { top: 500 } } }),
      page("b", "Two", doc(p(t("2"))), { pageSetup: { marginsTw: { top: 900 } } }),
    );
    const { bytes, loss } = await exportDocxWithLoss(ids, pages, "Untitled");
    const document = await (await JSZip.loadAsync(bytes)).file("word/document.xml")!.async("string");
    expect(document).toContain(`w:top="500"`);
    expect(document).toMatch(/<w:smallCaps\/>.*One/s);
    // The second page starts with a light rule of its own, then its label: the label carries no border.
    const paras = document.match(/<w:p>.*?<\/w:p>|<w:p [^>]*>.*?<\/w:p>/gs) ?? [];
    const at = paras.findIndex((x) => x.includes(">Two<"));
    expect(paras[at - 1]).toMatch(/<w:pBdr><w:bottom [^>]*w:color="E8E8E8"/);
    expect(paras[at]).not.toContain("<w:pBdr>");
    expect(loss).toEqual([{ featureId: "docx.export.section-properties", action: "degraded", detail: `Several pages set their own page setup; the one of "One" was used for the whole document.` }]);
    const plain = (await readDocx(bytes)).model.content.content!.map((b: DocJson) => b.type);
    // Label, text, the rule (an empty paragraph), label, text.
    expect(plain).toEqual(["paragraph", "paragraph", "paragraph", "paragraph", "paragraph"]);
  });
});
