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

  it("python-docx: a display equation, a header and a footer of three pictures, a wider left margin", async () => {
    const script = `
import docx, sys, struct, zlib
from docx.oxml import parse_xml
from docx.shared import Inches
M = 'xmlns:m="http://schemas.openxmlformats.org/officeDocument/2006/math"'
def png(path, rgb):
    raw = b"".join(b"\\x00" + bytes(rgb) * 4 for _ in range(4))
    def chunk(t, d): return struct.pack(">I", len(d)) + t + d + struct.pack(">I", zlib.crc32(t + d) & 0xffffffff)
    open(path, "wb").write(b"\\x89PNG\\r\\n\\x1a\\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", 4, 4, 8, 2, 0, 0, 0)) + chunk(b"IDAT", zlib.compress(raw)) + chunk(b"IEND", b""))
d = docx.Document()
d.add_paragraph("The result:")
d.add_paragraph()._p.append(parse_xml(f'<m:oMathPara {M}><m:oMath><m:f><m:num><m:r><m:t>a</m:t></m:r></m:num><m:den><m:r><m:t>b</m:t></m:r></m:den></m:f><m:r><m:t>+</m:t></m:r><m:nary><m:naryPr><m:chr m:val="∑"/><m:limLoc m:val="undOvr"/></m:naryPr><m:sub><m:r><m:t>i=1</m:t></m:r></m:sub><m:sup><m:r><m:t>n</m:t></m:r></m:sup><m:e><m:sSup><m:e><m:r><m:t>i</m:t></m:r></m:e><m:sup><m:r><m:t>2</m:t></m:r></m:sup></m:sSup></m:e></m:nary><m:r><m:t>+</m:t></m:r><m:acc><m:accPr><m:chr m:val="⃗"/></m:accPr><m:e><m:r><m:t>v</m:t></m:r></m:e></m:acc></m:oMath></m:oMathPara>'))
d.sections[0].header.paragraphs[0].text = "Quarterly lab report"
f = d.sections[0].footer.paragraphs[0]
for i, c in enumerate([(200, 0, 0), (0, 160, 0), (0, 0, 220)]):
    png(sys.argv[1] + f".{i}.png", c)
    f.add_run().add_picture(sys.argv[1] + f".{i}.png", width=Inches(0.5))
d.sections[0].left_margin = Inches(1.5)
d.save(sys.argv[1])
`;
    execFileSync("/usr/bin/python3", ["-c", script, join(dir, "eq.docx")]);
    const out = await readDocx(new Uint8Array(readFileSync(join(dir, "eq.docx"))));
    const c = out.model.content.content!;
    expect(c.map(text)).toEqual(["The result:", "$\\frac{a}{b}+\\sum\\limits_{i=1}^{n}{{i}^{2}}+\\vec{v}$"]);
    expect(c[1].attrs).toMatchObject({ textAlign: "center" });
    expect(out.model.chrome).toMatchObject({ header: "Quarterly lab report", footerPicture: { width: 48, height: 48 } });
    expect(out.model.pageSetup).toMatchObject({ marginsTw: { left: 2160 } });
    expect(out.loss.map((l) => l.detail)).toContain(
      "The running footer's picture was not carried in full: 2 more pictures in it were left out — this model holds one picture per band, and the first was kept.",
    );
  });
});
