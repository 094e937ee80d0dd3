/// <reference types="node" />
// The Word reader on files written by LibreOffice and python-docx, whose
// numbering, styles and merges differ from pandoc's and from our own writer's.
import { execFileSync } from "node:child_process";
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { afterAll, describe, expect, it } from "vitest";
import { readDocx } from "./reader";
import type { DocJson } from "../../format";

const dir = mkdtempSync(join(tmpdir(), "docx-peers-"));
afterAll(() => rmSync(dir, { recursive: true, force: true }));
const text = (n: DocJson): string => (n.text ?? "") + (n.content ?? []).map(text).join("");
const types = (c: DocJson[] | undefined) => (c ?? []).map((b) => b.type);

describe("Word files from other writers", () => {
  it("LibreOffice: headings, nested lists, bullet then numbered, a row span", async () => {
    writeFileSync(
      join(dir, "lo.html"),
      `<html><body><h1>Plan</h1><p>Intro <b>bold</b> <a href="https://example.com/">site</a></p>
       <ul><li>a<ul><li>a.1</li></ul></li><li>b</li></ul><ol><li>one</li><li>two</li></ol>
       <table border="1"><tr><td rowspan="3">tall</td><td>r1</td></tr><tr><td>r2</td></tr><tr><td>r3</td></tr></table></body></html>`,
    );
    execFileSync("soffice", ["--headless", `-env:UserInstallation=file://${dir}/lo-profile`, "--convert-to", "docx:MS Word 2007 XML", "--outdir", dir, join(dir, "lo.html")], { stdio: "ignore", timeout: 120000 });
    const out = await readDocx(new Uint8Array(readFileSync(join(dir, "lo.docx"))));
    const c = out.model.content.content!;
    expect(c[0]).toMatchObject({ type: "heading", attrs: { level: 1 } });
    expect(text(c[0])).toBe("Plan");
    const lists = c.filter((b) => b.type === "bulletList" || b.type === "orderedList");
    expect(lists.map((l) => l.type)).toEqual(["bulletList", "orderedList"]);
    expect(types(lists[0].content![0].content)).toEqual(["paragraph", "bulletList"]);
    const table = c.find((b) => b.type === "table")!;
    expect(table.content!.map((r) => r.content!.length)).toEqual([2, 1, 1]);
    expect(table.content![0].content![0].attrs).toMatchObject({ rowspan: 3 });
    expect(JSON.stringify(c)).toContain(`"href":"https://example.com/"`);
  }, 180000);

  it("python-docx: a Title paragraph, list styles, a header with a PAGE field", async () => {
    const script = `
import docx, sys
from docx.oxml.ns import qn
from docx.oxml import OxmlElement
d = docx.Document()
d.core_properties.title = "Minutes"
d.add_paragraph("Minutes", style="Title")
d.add_heading("Attendees", level=2)
d.add_paragraph("Ann", style="List Bullet")
d.add_paragraph("Bob", style="List Bullet 2")
d.add_paragraph("Cy", style="List Bullet")
d.add_paragraph("First", style="List Number")
p = d.sections[0].header.paragraphs[0]
p.add_run("Page ")
r = p.add_run()
f = OxmlElement("w:fldSimple"); f.set(qn("w:instr"), " PAGE "); r._r.append(f)
d.save(sys.argv[1])
`;
    execFileSync("/usr/bin/python3", ["-c", script, join(dir, "py.docx")]);
    const out = await readDocx(new Uint8Array(readFileSync(join(dir, "py.docx"))));
    expect(out.model.title).toBe("Minutes");
    const c = out.model.content.content!;
    expect(types(c)).toEqual(["heading", "bulletList", "orderedList"]);
    // "List Bullet 2" is its own bullet definition, indented further; it reads on in the same list.
    expect(c[1].content!.map(text)).toEqual(["Ann", "Bob", "Cy"]);
    expect(out.model.chrome).toEqual({ header: "Page {page}" });
  });
});
