/// <reference types="node" />
import { execFileSync } from "node:child_process";
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { deflateRawSync } from "node:zlib";
import JSZip from "jszip";
import { afterAll, describe, expect, it } from "vitest";
import katex from "katex";
import { readDocx, DocxBudgetError } from "./reader";
import { htmlToDoc } from "./html";
import type { DocJson } from "../../format";

const dir = mkdtempSync(join(tmpdir(), "docx-reader-"));
afterAll(() => rmSync(dir, { recursive: true, force: true }));

const W_NS = `xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main" xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships" xmlns:wp="http://schemas.openxmlformats.org/drawingml/2006/wordprocessingDrawing" xmlns:a="http://schemas.openxmlformats.org/drawingml/2006/main" xmlns:pic="http://schemas.openxmlformats.org/drawingml/2006/picture" xmlns:m="http://schemas.openxmlformats.org/officeDocument/2006/math"`;
const REL = "http://schemas.openxmlformats.org/officeDocument/2006/relationships";

/** A hand-made package: the body XML, optional styles, numbering, relationships and parts. */
async function docx(body: string, parts: Record<string, string | Uint8Array> = {}, rels = ""): Promise<Uint8Array> {
  const z = new JSZip();
  z.file("[Content_Types].xml", `<?xml version="1.0"?><Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types"/>`);
  z.file("_rels/.rels", `<?xml version="1.0"?><Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships"><Relationship Id="rId1" Type="${REL}/officeDocument" Target="word/document.xml"/></Relationships>`);
  z.file("word/document.xml", `<?xml version="1.0"?><w:document ${W_NS}><w:body>${body}</w:body></w:document>`);
  z.file("word/_rels/document.xml.rels", `<?xml version="1.0"?><Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">${rels}</Relationships>`);
  for (const [k, v] of Object.entries(parts)) z.file(k, v);
  return z.generateAsync({ type: "uint8array", compression: "DEFLATE" });
}

const styles = (inner: string) => `<?xml version="1.0"?><w:styles ${W_NS}>${inner}</w:styles>`;
const P = (text: string, pPr = "", rPr = "") => `<w:p>${pPr ? `<w:pPr>${pPr}</w:pPr>` : ""}<w:r>${rPr ? `<w:rPr>${rPr}</w:rPr>` : ""}<w:t xml:space="preserve">${text}</w:t></w:r></w:p>`;
const NUMBERING = `<?xml version="1.0"?><w:numbering ${W_NS}>
<w:abstractNum w:abstractNumId="0"><w:lvl w:ilvl="0"><w:numFmt w:val="bullet"/><w:lvlText w:val="•"/></w:lvl><w:lvl w:ilvl="1"><w:numFmt w:val="bullet"/></w:lvl></w:abstractNum>
<w:abstractNum w:abstractNumId="1"><w:lvl w:ilvl="0"><w:start w:val="3"/><w:numFmt w:val="decimal"/></w:lvl></w:abstractNum>
<w:num w:numId="1"><w:abstractNumId w:val="0"/></w:num><w:num w:numId="2"><w:abstractNumId w:val="1"/></w:num></w:numbering>`;
const li = (text: string, numId: number, ilvl: number) => P(text, `<w:numPr><w:ilvl w:val="${ilvl}"/><w:numId w:val="${numId}"/></w:numPr>`);

const types = (c: DocJson[] | undefined) => (c ?? []).map((b) => b.type);
const text = (n: DocJson): string => (n.text ?? "") + (n.content ?? []).map(text).join("");

describe("Word reader on hand-made packages", () => {
  it("takes a Title paragraph as the title and reads heading styles along basedOn", async () => {
    const st = styles(`<w:style w:styleId="Title"><w:name w:val="Title"/></w:style><w:style w:styleId="Heading2"><w:name w:val="heading 2"/></w:style><w:style w:styleId="Mine"><w:basedOn w:val="Heading2"/></w:style>`);
    const out = await readDocx(await docx(P("The Plan", `<w:pStyle w:val="Title"/>`) + P("Sub", `<w:pStyle w:val="Mine"/>`) + P("body"), { "word/styles.xml": st }));
    expect(out.model.title).toBe("The Plan");
    expect(out.model.content.content).toEqual([
      { type: "heading", attrs: { level: 2 }, content: [{ type: "text", text: "Sub" }] },
      { type: "paragraph", content: [{ type: "text", text: "body" }] },
    ]);
  });

  it("nests list levels 0, 1, 0 and starts a new list when the kind changes", async () => {
    const out = await readDocx(await docx(li("a", 1, 0) + li("a.1", 1, 1) + li("b", 1, 0) + li("one", 2, 0), { "word/numbering.xml": NUMBERING }));
    const [bullets, ordered] = out.model.content.content!;
    expect(types(out.model.content.content)).toEqual(["bulletList", "orderedList"]);
    expect(bullets.content!.map(text)).toEqual(["aa.1", "b"]);
    expect(types(bullets.content![0].content)).toEqual(["paragraph", "bulletList"]);
    expect(ordered.attrs).toEqual({ start: 3 });
  });

  it("reads a three-row vertical merge as one cell spanning three rows", async () => {
    const tc = (t: string, merge = "") => `<w:tc><w:tcPr>${merge}</w:tcPr>${P(t)}</w:tc>`;
    const tbl = `<w:tbl><w:tblGrid><w:gridCol w:w="1500"/><w:gridCol w:w="3000"/></w:tblGrid>
      <w:tr><w:trPr><w:tblHeader/></w:trPr>${tc("h1")}${tc("h2")}</w:tr>
      <w:tr>${tc("tall", `<w:vMerge w:val="restart"/><w:shd w:fill="FFEE00"/>`)}${tc("r1")}</w:tr>
      <w:tr>${tc("", "<w:vMerge/>")}${tc("r2")}</w:tr>
      <w:tr>${tc("", "<w:vMerge/>")}${tc("r3")}</w:tr></w:tbl>`;
    const out = await readDocx(await docx(tbl));
    const rows = out.model.content.content![0].content!;
    expect(rows.map((r) => r.content!.length)).toEqual([2, 2, 1, 1]);
    expect(types(rows[0].content)).toEqual(["tableHeader", "tableHeader"]);
    expect(rows[1].content![0].attrs).toEqual({ colspan: 1, rowspan: 3, colwidth: [100], backgroundColor: "#ffee00" });
  });

  it("links to bookmarks by their slug and keeps a dangling internal link with a loss", async () => {
    const body =
      `<w:p><w:pPr><w:pStyle w:val="Heading1"/></w:pPr><w:bookmarkStart w:id="0" w:name="_Toc1"/><w:r><w:t>Intro Part</w:t></w:r><w:bookmarkEnd w:id="0"/></w:p>` +
      `<w:p><w:hyperlink w:anchor="_Toc1"><w:r><w:t>go</w:t></w:r></w:hyperlink><w:hyperlink w:anchor="nowhere"><w:r><w:t>lost</w:t></w:r></w:hyperlink></w:p>` +
      `<w:p><w:bookmarkStart w:id="1" w:name="unused"/><w:r><w:t>x</w:t></w:r></w:p>`;
    const out = await readDocx(await docx(body, { "word/styles.xml": styles(`<w:style w:styleId="Heading1"><w:name w:val="heading 1"/></w:style>`) }));
    const links = out.model.content.content![1].content!.map((n) => n.marks?.[0]?.attrs?.href);
    expect(links).toEqual(["#intro-part", "#nowhere"]);
    expect(out.loss.map((l) => l.featureId).sort()).toEqual(["docx.import.bookmarks", "docx.import.hyperlink.internal"]);
    expect(out.loss.find((l) => l.featureId === "docx.import.bookmarks")!.detail).toContain(`1 bookmark nobody links to ("unused")`);
  });

  it("reads a table-of-contents field as a list of links to its headings", async () => {
    const fld = (t: string) => `<w:r><w:fldChar w:fldCharType="${t}"/></w:r>`;
    const body =
      `<w:p><w:r><w:t>Contents</w:t></w:r>${fld("begin")}<w:r><w:instrText> TOC \\o "1-3" \\h </w:instrText></w:r>${fld("separate")}</w:p>` +
      `<w:p><w:pPr><w:pStyle w:val="TOC1"/></w:pPr><w:hyperlink w:anchor="_Toc1"><w:r><w:t>Intro Part</w:t></w:r><w:r><w:tab/></w:r>${fld("begin")}<w:r><w:instrText> PAGEREF _Toc1 \\h </w:instrText></w:r>${fld("separate")}<w:r><w:t>3</w:t></w:r>${fld("end")}</w:hyperlink></w:p>` +
      `<w:p><w:pPr><w:pStyle w:val="TOC2"/></w:pPr><w:r><w:t>Sub  Topic</w:t></w:r><w:r><w:tab/></w:r><w:r><w:t>iv</w:t></w:r>${fld("end")}</w:p>` +
      `<w:p><w:pPr><w:pStyle w:val="Heading1"/></w:pPr><w:bookmarkStart w:id="0" w:name="_Toc1"/><w:r><w:t>Intro Part</w:t></w:r><w:bookmarkEnd w:id="0"/></w:p>` +
      P("after");
    const out = await readDocx(await docx(body, { "word/styles.xml": styles(`<w:style w:styleId="Heading1"><w:name w:val="heading 1"/></w:style>`) }));
    const c = out.model.content.content!;
    expect(types(c)).toEqual(["paragraph", "bulletList", "heading", "paragraph"]);
    expect(text(c[0])).toBe("Contents");
    expect(c[1].content!.map((i) => i.content![0].content![0])).toEqual([
      { type: "text", text: "Intro Part", marks: [{ type: "link", attrs: { href: "#intro-part" } }] },
      { type: "text", text: "  Sub Topic", marks: [{ type: "link", attrs: { href: "#sub-topic" } }] },
    ]);
    expect(out.loss).toEqual([]);
  });

  it("writes PAGE and NUMPAGES fields of the footer as placeholders", async () => {
    const footer = `<?xml version="1.0"?><w:ftr ${W_NS}><w:p><w:r><w:t xml:space="preserve">Page </w:t></w:r><w:fldSimple w:instr=" PAGE "><w:r><w:t>1</w:t></w:r></w:fldSimple><w:r><w:t xml:space="preserve"> of </w:t></w:r><w:r><w:fldChar w:fldCharType="begin"/></w:r><w:r><w:instrText> NUMPAGES </w:instrText></w:r><w:r><w:fldChar w:fldCharType="separate"/></w:r><w:r><w:t>9</w:t></w:r><w:r><w:fldChar w:fldCharType="end"/></w:r></w:p></w:ftr>`;
    const sect = `<w:sectPr><w:footerReference w:type="default" r:id="rF"/><w:pgSz w:w="11906" w:h="16838"/><w:pgMar w:top="1440" w:right="1000" w:bottom="1440" w:left="1000"/><w:cols w:num="2" w:space="720"/></w:sectPr>`;
    const out = await readDocx(await docx(P("x") + sect, { "word/footer1.xml": footer }, `<Relationship Id="rF" Type="${REL}/footer" Target="footer1.xml"/>`));
    expect(out.model.chrome).toEqual({ footer: "Page {page} of {pages}" });
    expect(out.model.pageSetup).toEqual({ sizeTw: { w: 11906, h: 16838 }, marginsTw: { top: 1440, right: 1000, bottom: 1440, left: 1000 }, columns: { count: 2, spaceTw: 720 } });
  });

  it("carries the header's first picture and reports the rest and its styling", async () => {
    const png = Uint8Array.from(Buffer.from("iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAIAAACQd1PeAAAADElEQVR4nGP4z8AAAAMBAQDJ/pLvAAAAAElFTkSuQmCC", "base64"));
    const pic = (cy: number) => `<w:r><w:drawing><wp:inline><wp:extent cx="914400" cy="${cy}"/><a:graphic><a:graphicData><pic:pic><pic:blipFill><a:blip r:embed="p1"/></pic:blipFill></pic:pic></a:graphicData></a:graphic></wp:inline></w:drawing></w:r>`;
    const header = `<?xml version="1.0"?><w:hdr ${W_NS}><w:p><w:r><w:rPr><w:b/></w:rPr><w:t>ACME</w:t></w:r>${pic(457200)}${pic(457200)}</w:p></w:hdr>`;
    const sect = `<w:sectPr><w:headerReference w:type="default" r:id="rH"/></w:sectPr>`;
    const out = await readDocx(
      await docx(P("x") + sect, { "word/header1.xml": header, "word/_rels/header1.xml.rels": `<?xml version="1.0"?><Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships"><Relationship Id="p1" Type="${REL}/image" Target="media/logo.png"/></Relationships>`, "word/media/logo.png": png }, `<Relationship Id="rH" Type="${REL}/header" Target="header1.xml"/>`),
    );
    expect(out.model.chrome).toMatchObject({ header: "ACME", headerPicture: { width: 96, height: 48 } });
    expect(String((out.model.chrome as { headerPicture: { src: string } }).headerPicture.src)).toMatch(/^data:image\/png;base64,/);
    expect(out.loss.map((l) => l.detail)).toEqual([
      "The running header was not carried in full: its bold, italic, underline, colour and size were not kept — the words arrive unstyled.",
      "The running header's picture was not carried in full: 1 more picture in it was left out — this model holds one picture per band, and the first was kept.",
    ]);
  });

  it("leaves out EMF pictures and external links with their losses and keeps a PNG", async () => {
    const png = Uint8Array.from(Buffer.from("iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAIAAACQd1PeAAAADElEQVR4nGP4z8AAAAMBAQDJ/pLvAAAAAElFTkSuQmCC", "base64"));
    const drawing = (rid: string) => `<w:p><w:r><w:drawing><wp:inline><wp:extent cx="914400" cy="914400"/><a:graphic><a:graphicData><pic:pic><pic:blipFill><a:blip r:embed="${rid}"/></pic:blipFill></pic:pic></a:graphicData></a:graphic></wp:inline></w:drawing></w:r></w:p>`;
    const rels = `<Relationship Id="i1" Type="${REL}/image" Target="media/a.png"/><Relationship Id="i2" Type="${REL}/image" Target="media/b.emf"/><Relationship Id="h1" Type="${REL}/hyperlink" Target="javascript:alert(1)" TargetMode="External"/>`;
    const body = drawing("i1") + drawing("i2") + `<w:p><w:hyperlink r:id="h1"><w:r><w:t>click</w:t></w:r></w:hyperlink></w:p>`;
    const out = await readDocx(await docx(body, { "word/media/a.png": png, "word/media/b.emf": new Uint8Array([1, 0, 0, 0]) }, rels));
    const img = out.model.content.content!.find((b) => b.type === "image")!;
    expect(img.attrs).toMatchObject({ width: 96, alt: "" });
    expect(String(img.attrs!.src)).toMatch(/^data:image\/png;base64,iVBOR/);
    expect(out.model.content.content!.at(-1)).toEqual({ type: "paragraph", content: [{ type: "text", text: "click" }] });
    expect(out.loss.map((l) => l.featureId).sort()).toEqual(["docx.import.hyperlink.external", "docx.import.image.metafile"]);
  });

  it("keeps other fields as their shown text and reports their kinds once", async () => {
    const fld = (instr: string, shown: string) =>
      `<w:r><w:fldChar w:fldCharType="begin"/></w:r><w:r><w:instrText> ${instr} </w:instrText></w:r><w:r><w:fldChar w:fldCharType="separate"/></w:r><w:r><w:t>${shown}</w:t></w:r><w:r><w:fldChar w:fldCharType="end"/></w:r>`;
    const out = await readDocx(await docx(`<w:p><w:r><w:t xml:space="preserve">Due </w:t></w:r>${fld("DATE \\@ d.M.yyyy", "1.2.2026")}${fld("date", "2.2.2026")}</w:p><w:p>${fld("AUTHOR", "Ann")}</w:p>`));
    expect(out.model.content.content!.map(text)).toEqual(["Due 1.2.20262.2.2026", "Ann"]);
    expect(out.loss).toEqual([
      {
        featureId: "docx.import.fields.other",
        action: "degraded",
        detail: "2 kinds of Word field (AUTHOR, DATE) were kept only as the text they last showed: the field itself is not carried, so it will never update again.",
      },
    ]);
  });

  it("turns equations into LaTeX text", async () => {
    const math = `<w:p><m:oMath><m:nary><m:naryPr><m:chr m:val="∑"/></m:naryPr><m:sub><m:r><m:t>i</m:t></m:r></m:sub><m:sup><m:r><m:t>n</m:t></m:r></m:sup><m:e><m:r><m:t>x_i</m:t></m:r></m:e></m:nary></m:oMath></w:p><w:p><m:oMath><m:f><m:num><m:r><m:t>a</m:t></m:r></m:num><m:den><m:sSup><m:e><m:r><m:t>b</m:t></m:r></m:e><m:sup><m:r><m:t>2</m:t></m:r></m:sup></m:sSup></m:den></m:f></m:oMath></w:p>`;
    const out = await readDocx(await docx(math));
    const [sum, frac] = out.model.content.content!.map(text);
    expect(sum).toBe("$\\sum_{i}^{n}{x\\_i}$");
    expect(frac).toBe("$\\frac{a}{{b}^{2}}$");
    for (const tex of [sum, frac]) expect(() => katex.renderToString(tex.slice(1, -1), { throwOnError: true })).not.toThrow();

  });

  it("converts the Office Math structures to LaTeX that renders", async () => {
    const r = (t: string) => `<m:r><m:t>${t}</m:t></m:r>`;
    const slot = (name: string, inner: string) => `<m:${name}>${inner}</m:${name}>`;
    const cases: [string, string, string][] = [
      ["in-line fraction", `<m:f><m:fPr><m:type m:val="lin"/></m:fPr>${slot("num", r("a"))}${slot("den", r("b"))}</m:f>`, "{a}/{b}"],
      ["no-bar fraction", `<m:f><m:fPr><m:type m:val="noBar"/></m:fPr>${slot("num", r("n"))}${slot("den", r("k"))}</m:f>`, "\\genfrac{}{}{0pt}{}{n}{k}"],
      ["skewed fraction", `<m:f><m:fPr><m:type m:val="skw"/></m:fPr>${slot("num", r("1"))}${slot("den", r("2"))}</m:f>`, "{}^{1}\\!/_{2}"],
      ["pre-scripts", `<m:sPre>${slot("sub", r("1"))}${slot("sup", r("2"))}${slot("e", r("X"))}</m:sPre>`, "{}_{1}^{2}{X}"],
      ["sum with limits under and over", `<m:nary><m:naryPr><m:chr m:val="∑"/><m:limLoc m:val="undOvr"/></m:naryPr>${slot("sub", r("i"))}${slot("sup", r("n"))}${slot("e", r("i"))}</m:nary>`, "\\sum\\limits_{i}^{n}{i}"],
      ["big vee with hidden upper limit", `<m:nary><m:naryPr><m:chr m:val="⋁"/><m:supHide m:val="1"/></m:naryPr>${slot("sub", r("k"))}${slot("sup", r("z"))}${slot("e", r("p"))}</m:nary>`, "\\bigvee_{k}{p}"],
      ["integral by default", `<m:nary>${slot("sub", r("0"))}${slot("sup", r("1"))}${slot("e", r("x"))}</m:nary>`, "\\int_{0}^{1}{x}"],
      ["standard function name", `<m:func>${slot("fName", r("sin"))}${slot("e", r("x"))}</m:func>`, "\\sin{x}"],
      ["other function name", `<m:func>${slot("fName", r("erf"))}${slot("e", r("x"))}</m:func>`, "\\operatorname{erf}{x}"],
      ["lower limit", `<m:limLow>${slot("e", r("lim"))}${slot("lim", r("n→∞"))}</m:limLow>`, "\\underset{n→∞}{\\lim}"],
      ["upper limit", `<m:limUpp>${slot("e", r("x"))}${slot("lim", r("def"))}</m:limUpp>`, "\\overset{def}{x}"],
      ["matrix in brackets", `<m:d><m:dPr><m:begChr m:val="["/><m:endChr m:val="]"/></m:dPr><m:e><m:m><m:mr>${slot("e", r("1"))}${slot("e", r("0"))}</m:mr><m:mr>${slot("e", r("0"))}${slot("e", r("1"))}</m:mr></m:m></m:e></m:d>`, "\\left[\\begin{matrix}1 & 0 \\\\ 0 & 1\\end{matrix}\\right]"],
      ["equation array", `<m:eqArr>${slot("e", r("x=1"))}${slot("e", r("y=2"))}</m:eqArr>`, "\\begin{array}{c}x=1 \\\\ y=2\\end{array}"],
      ["braces and a separator", `<m:d><m:dPr><m:begChr m:val="{"/><m:sepChr m:val=":"/><m:endChr m:val="}"/></m:dPr>${slot("e", r("x"))}${slot("e", r("x>0"))}</m:d>`, "\\left\\{x:x>0\\right\\}"],
      ["angle brackets around a bar", `<m:d><m:dPr><m:begChr m:val="⟨"/><m:endChr m:val="⟩"/></m:dPr>${slot("e", r("a"))}${slot("e", r("b"))}</m:d>`, "\\left\\langle a \\middle| b\\right\\rangle "],
      ["a delimiter that cannot grow", `<m:d><m:dPr><m:begChr m:val="«"/><m:endChr m:val=""/></m:dPr>${slot("e", r("q"))}</m:d>`, "«\\left.q\\right."],
      ["hat accent by default", `<m:acc>${slot("e", r("a"))}</m:acc>`, "\\hat{a}"],
      ["vector accent", `<m:acc><m:accPr><m:chr m:val="⃗"/></m:accPr>${slot("e", r("v"))}</m:acc>`, "\\vec{v}"],
      ["tilde accent", `<m:acc><m:accPr><m:chr m:val="̃"/></m:accPr>${slot("e", r("y"))}</m:acc>`, "\\tilde{y}"],
      ["bar on top", `<m:bar><m:barPr><m:pos m:val="top"/></m:barPr>${slot("e", r("z"))}</m:bar>`, "\\overline{z}"],
      ["bar below by default", `<m:bar>${slot("e", r("z"))}</m:bar>`, "\\underline{z}"],
      ["underbrace", `<m:groupChr>${slot("e", r("a+b"))}</m:groupChr>`, "\\underbrace{a+b}"],
      ["overbrace", `<m:groupChr><m:groupChrPr><m:chr m:val="⏞"/><m:pos m:val="top"/></m:groupChrPr>${slot("e", r("a+b"))}</m:groupChr>`, "\\overbrace{a+b}"],
      ["border box", `<m:borderBox>${slot("e", r("E=mc"))}</m:borderBox>`, "\\boxed{E=mc}"],
      ["plain box", `<m:box>${slot("e", r("dx"))}</m:box>`, "dx"],
      ["phantom", `<m:phant>${slot("e", r("0"))}</m:phant>`, "\\phantom{0}"],
      ["radical with degree", `<m:rad>${slot("deg", r("3"))}${slot("e", r("8"))}</m:rad>`, "\\sqrt[3]{8}"],
      ["escaped text", r("50% &amp; $5"), "50\\% \\& \\$5"],
    ];
    const body = cases.map(([, xml]) => `<w:p><m:oMath>${xml}</m:oMath></w:p>`).join("");
    const out = await readDocx(await docx(body));
    const got = out.model.content.content!.map(text);
    expect(got).toEqual(cases.map(([, , tex]) => `$${tex}$`));
    for (const [label, , tex] of cases) expect(() => katex.renderToString(tex, { throwOnError: true }), label).not.toThrow();
    expect(out.loss).toEqual([]);
  });

  it("centres display equations and names the structures it kept only as symbols", async () => {
    const body =
      `<w:p><m:oMathPara><m:oMath><m:r><m:t>x=1</m:t></m:r></m:oMath></m:oMathPara></w:p>` +
      `<w:p><m:oMathPara><m:oMathParaPr><m:jc m:val="left"/></m:oMathParaPr><m:oMath><m:r><m:t>y</m:t></m:r></m:oMath></m:oMathPara></w:p>` +
      `<w:p><w:pPr><w:jc w:val="right"/></w:pPr><m:oMathPara><m:oMathParaPr><m:jc m:val="centerGroup"/></m:oMathParaPr><m:oMath><m:r><m:t>z</m:t></m:r></m:oMath></m:oMathPara></w:p>` +
      `<w:p><w:r><w:t xml:space="preserve">in line </w:t></w:r><m:oMath><m:sSup><m:e><m:r><m:t>a</m:t></m:r></m:e><m:sup><m:r><m:t>2</m:t></m:r></m:sup></m:sSup></m:oMath></w:p>` +
      `<w:p><m:oMath><m:zz><m:r><m:t>q</m:t></m:r></m:zz><m:yy><m:r><m:t>r</m:t></m:r></m:yy></m:oMath></w:p>`;
    const out = await readDocx(await docx(body));
    const c = out.model.content.content!;
    expect(c.map((b) => b.attrs?.textAlign ?? null)).toEqual(["center", null, "right", null, null]);
    expect(text(c[4])).toBe("$qr$");
    expect(out.loss).toEqual([{ featureId: "docx.import.equations", action: "degraded", detail: "Part of an equation could not be read (m:yy, m:zz) and was kept as plain symbols." }]);
  });

  it("leaves out a running band it cannot read at all and keeps the body and the other band", async () => {
    const header = `<?xml version="1.0"?><w:hdr ${W_NS}><w:p><w:r><w:t>Top</w:t></w:r><w:r><w:drawing><wp:inline><wp:extent cx="914400" cy="457200"/><a:graphic><a:graphicData><pic:pic><pic:blipFill><a:blip r:embed="p1"/></pic:blipFill></pic:pic></a:graphicData></a:graphic></wp:inline></w:drawing></w:r></w:p></w:hdr>`;
    const footer = `<?xml version="1.0"?><w:ftr ${W_NS}><w:p><w:r><w:t>Bottom</w:t></w:r></w:p></w:ftr>`;
    const sect = `<w:sectPr><w:headerReference w:type="default" r:id="rH"/><w:footerReference w:type="default" r:id="rF"/></w:sectPr>`;
    const out = await readDocx(
      await docx(
        P("body") + sect,
        { "word/header1.xml": header, "word/_rels/header1.xml.rels": `<Relationships><Relationship Id="p1"`, "word/footer1.xml": footer },
        `<Relationship Id="rH" Type="${REL}/header" Target="header1.xml"/><Relationship Id="rF" Type="${REL}/footer" Target="footer1.xml"/>`,
      ),
    );
    expect(text(out.model.content)).toBe("body");
    expect(out.model.chrome).toEqual({ footer: "Bottom" });
    expect(out.loss).toHaveLength(1);
    expect(out.loss[0]).toMatchObject({ featureId: "docx.import.headers-footers", action: "dropped" });
    expect(out.loss[0].detail).toMatch(/^This document's running header or footer could not be read and was left out \(.+\)\.$/);
  });

  it("refuses a file that is not a zip", async () => {
    await expect(readDocx(new TextEncoder().encode("{\\rtf1 old word"))).rejects.toThrow("not a docx: the file is not a zip archive (it may be an old .doc, or renamed)");
  });

  it("opens a package whose end record claims a longer comment than it has", async () => {
    const good = await docx(P("repaired"));
    const eocd = good.length - 22;
    const bad = good.slice();
    bad[eocd + 20] = 200;
    expect(text((await readDocx(bad)).model.content)).toBe("repaired");
  });
});

/** A zip whose entries inflate to `size` zero bytes but whose headers claim `claim` bytes (1000 unless given). */
function lyingBomb(entries: [string, number][], claim = 1000): Uint8Array {
  const locals: Buffer[] = [];
  const centrals: Buffer[] = [];
  let offset = 0;
  for (const [name, size] of entries) {
    const data = deflateRawSync(Buffer.alloc(size));
    const n = Buffer.from(name);
    const local = Buffer.alloc(30);
    local.writeUInt32LE(0x04034b50, 0);
    local.writeUInt16LE(20, 4);
    local.writeUInt16LE(8, 8);
    local.writeUInt32LE(data.length, 18);
    local.writeUInt32LE(claim, 22);
    local.writeUInt16LE(n.length, 26);
    const central = Buffer.alloc(46);
    central.writeUInt32LE(0x02014b50, 0);
    central.writeUInt16LE(20, 4);
    central.writeUInt16LE(20, 6);
    central.writeUInt16LE(8, 10);
    central.writeUInt32LE(data.length, 20);
    central.writeUInt32LE(claim, 24);
    central.writeUInt16LE(n.length, 28);
    central.writeUInt32LE(offset, 42);
    locals.push(local, n, data);
    centrals.push(central, n);
    offset += 30 + n.length + data.length;
  }
  const cd = Buffer.concat(centrals);
  const end = Buffer.alloc(22);
  end.writeUInt32LE(0x06054b50, 0);
  end.writeUInt16LE(entries.length, 8);
  end.writeUInt16LE(entries.length, 10);
  end.writeUInt32LE(cd.length, 12);
  end.writeUInt32LE(offset, 16);
  return new Uint8Array(Buffer.concat([...locals, cd, end]));
}

describe("Word reader under the inflation budget", () => {
  it("refuses one entry that inflates past 100 MB although it claims 1000 bytes", async () => {
    const e = await readDocx(lyingBomb([["word/document.xml", 110 * 1048576]])).catch((x) => x);
    expect(e).toBeInstanceOf(DocxBudgetError);
    expect(e.message).toBe("document.xml is too large to import — more than 100 MB uncompressed (limit 100 MB)");
  }, 60000);

  it("gives the size in MB of an entry that claims more than 100 MB", async () => {
    const e = await readDocx(lyingBomb([["word/document.xml", 101 * 1048576]], 157 * 1048576)).catch((x) => x);
    expect(e).toBeInstanceOf(DocxBudgetError);
    expect(e.message).toBe("document.xml is too large to import — 157 MB uncompressed (limit 100 MB)");
  }, 60000);
});

describe("Word reader on files other programs wrote", () => {
  it("reads pandoc's headings, nested lists, tables and links", async () => {
    const md = join(dir, "in.md");
    writeFileSync(md, "# Top\n\nSome **bold** and [a link](https://example.com).\n\n- one\n    - inner\n- two\n\n1. first\n2. second\n\n| A | B |\n|---|---|\n| 1 | 2 |\n");
    execFileSync("pandoc", [md, "-o", join(dir, "p.docx")]);
    const out = await readDocx(new Uint8Array(readFileSync(join(dir, "p.docx"))));
    const c = out.model.content.content!;
    expect(types(c)).toEqual(["heading", "paragraph", "bulletList", "orderedList", "table"]);
    expect(c[1].content!.find((n) => n.text === "a link")!.marks).toContainEqual({ type: "link", attrs: { href: "https://example.com" } });
    expect(c[1].content!.find((n) => n.text === "bold")!.marks).toContainEqual({ type: "bold" });
    expect(types(c[2].content![0].content)).toEqual(["paragraph", "bulletList"]);
  });
});

describe("HTML reader of the fallback", () => {
  it("reads blocks, marks, tables and drops unsafe links and pictures", () => {
    const doc = htmlToDoc(`<h1>T <img src="data:image/png;base64,AA=="/></h1><p>a <strong>b</strong> <a href="javascript:x">c</a> <a href="https://x.y">d</a></p><p>x<img src="data:image/png;base64,AA==" alt="p"/>y<img src="file:///etc/passwd"/></p><ul><li>i</li></ul><table><tr><td colspan="2">c</td></tr></table><blockquote><p>q</p></blockquote>`);
    expect(types(doc.content)).toEqual(["heading", "paragraph", "paragraph", "image", "paragraph", "bulletList", "table", "blockquote"]);
    expect(doc.content![1].content).toEqual([
      { type: "text", text: "a " },
      { type: "text", text: "b", marks: [{ type: "bold" }] },
      { type: "text", text: " c " },
      { type: "text", text: "d", marks: [{ type: "link", attrs: { href: "https://x.y" } }] },
    ]);
    expect(doc.content![6].content![0].content![0].attrs).toEqual({ colspan: 2 });
    expect(htmlToDoc("")).toEqual({ type: "doc", content: [{ type: "paragraph" }] });
  });

  it("keeps inline style, alignment and heading metrics", () => {
    const doc = htmlToDoc(
      `<h2 style="text-align: center" data-ind='{"left":720}' data-spacing='{"before":240}' data-tabs='{"stops":[{"posTw":1440,"align":"right"}]}'>Head</h2>` +
        `<p align="right"><span style="color: rgb(255, 0, 16); font-family: 'Courier New', monospace; font-size: 14pt">red</span> <span style="background-color: transparent">plain</span> <span style="background-color: #ff0">lit</span></p>` +
        `<p style="text-align:justify"><span style="font-weight: 700">w</span><span style="font-weight: 500">n</span><span style="font-style: italic; text-decoration: underline line-through">d</span></p>`,
    );
    const [h, p1, p2] = doc.content!;
    expect(h).toEqual({ type: "heading", attrs: { level: 2, textAlign: "center", ind: { left: 720 }, spacing: { before: 240 }, tabs: { stops: [{ posTw: 1440, align: "right" }] } }, content: [{ type: "text", text: "Head" }] });
    expect(p1).toEqual({
      type: "paragraph",
      attrs: { textAlign: "right" },
      content: [
        { type: "text", text: "red", marks: [{ type: "textStyle", attrs: { color: "#ff0010", fontFamily: "Courier New", fontSize: "14pt" } }] },
        { type: "text", text: " plain " },
        { type: "text", text: "lit", marks: [{ type: "highlight", attrs: { color: "#ffff00" } }] },
      ],
    });
    expect(p2.attrs).toEqual({ textAlign: "justify" });
    expect(p2.content).toEqual([
      { type: "text", text: "w", marks: [{ type: "bold" }] },
      { type: "text", text: "n" },
      { type: "text", text: "d", marks: [{ type: "italic" }, { type: "underline" }, { type: "strike" }] },
    ]);
  });
});
