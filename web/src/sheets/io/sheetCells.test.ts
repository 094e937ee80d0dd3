import { describe, expect, it } from "vitest";
import { attr, child, elements, parseXml, textContent, type XmlElement } from "../../ooxml";
import { NotPlainXml, scanSheetCells } from "./sheetCells";

const MAIN = "http://schemas.openxmlformats.org/spreadsheetml/2006/main";
const STRICT = "http://purl.oclc.org/ooxml/spreadsheetml/main";

interface Seen {
  row: Record<string, string>;
  cells: { r?: string; s?: string; t?: string; v: string; f?: { text: string; t?: string; si?: string }; is?: XmlElement }[];
}

const unprefixed = (attrs: Record<string, string>) => Object.fromEntries(Object.entries(attrs).filter(([k]) => !k.includes(":")));
const defined = <T extends object>(o: T): T => Object.fromEntries(Object.entries(o).filter(([, v]) => v !== undefined)) as T;

// What the element tree answers for the same text: the reference the scanner must match.
function viaTree(text: string): Seen[] {
  const root = parseXml(text);
  return elements(child(root, "x:sheetData"), "x:row").map((row) => ({
    row: unprefixed(row.attrs),
    cells: elements(row, "x:c").map((c) => {
      const v = child(c, "x:v");
      const f = child(c, "x:f");
      const is = child(c, "x:is");
      return defined({
        r: attr(c, "r"),
        s: attr(c, "s"),
        t: attr(c, "t"),
        v: v ? textContent(v) : "",
        f: f ? defined({ text: textContent(f), t: attr(f, "t"), si: attr(f, "si") }) : undefined,
        is: is ? JSON.parse(JSON.stringify(is)) : undefined,
      });
    }),
  }));
}

function viaScan(text: string, stopAt = Infinity, unchecked = false): Seen[] {
  const out: Seen[] = [];
  scanSheetCells(
    text,
    {
    row(attrs) {
      if (out.length >= stopAt) return false;
      out.push({ row: attrs, cells: [] });
      return true;
    },
    cell(c) {
      out[out.length - 1]!.cells.push(defined({ r: c.r, s: c.s, t: c.t, v: c.v, f: c.f ? defined({ ...c.f }) : undefined, is: c.is ? JSON.parse(JSON.stringify(c.is)) : undefined }));
    },
    },
    { unchecked },
  );
  return out;
}

const sheet = (body: string, open = `<worksheet xmlns="${MAIN}">`, close = "</worksheet>") => `<?xml version="1.0" encoding="UTF-8"?>\n${open}${body}${close}`;

describe("the worksheet scanner reads what the element tree holds", () => {
  it.each([
    ["plain rows and cells", sheet('<dimension ref="A1:B2"/><sheetData><row r="1" spans="1:2"><c r="A1" s="1"><v>1.5</v></c><c r="B1" t="s"><v>0</v></c></row><row r="2"><c r="A2"/></row></sheetData>')],
    ["a prefixed main namespace", sheet('<x:sheetData><x:row r="1"><x:c r="A1"><x:v>7</x:v></x:c></x:row></x:sheetData>', `<x:worksheet xmlns:x="${MAIN}">`, "</x:worksheet>")],
    ["the strict namespace, which the tree does not name as the main one", sheet('<sheetData><row r="1"><c r="A1"><v>7</v></c></row></sheetData>', `<worksheet xmlns="${STRICT}">`)],
    ["no namespace at all", sheet('<sheetData><row r="1"><c r="A1"><v>7</v></c></row></sheetData>', "<worksheet>")],
    ["references, line ends and tabs", sheet('<sheetData><row r="1"><c r="A1" t="str"><f>A2&amp;"&lt;&gt;"&#x41;&#66;</f><v>a\r\nb\rc&#13;&#10;d</v></c><c r="B1" t="e\tx\r\ny"><v>&quot;&apos;</v></c></row></sheetData>')],
    ["comments, CDATA and processing instructions inside values", sheet('<sheetData><row r="1"><c r="A1"><v>1<!-- not text -->2<![CDATA[<3>\r\n]]><?pi x?>4</v></c></row></sheetData>')],
    ["quotes of both kinds, markup characters and spaces in attributes", sheet(`<sheetData><row r = '1' x14ac:dyDescent="0.25" xmlns:x14ac="urn:x14ac"><c r='A1' s = "2" t='n' ><v>3</v></c><c  r="B1"\n t="str"><f t="shared" si="0" ref="B1:B3">"a>b"</f><v>a&gt;b</v></c></row></sheetData>`)],
    ["rows and cells behind elements the tree does not look into", sheet('<sheetData><mc:AlternateContent xmlns:mc="urn:mc"><row r="9"><c r="A9"><v>9</v></c></row></mc:AlternateContent><row r="1"><extra><c r="Z1"><v>0</v></c></extra><c r="A1"><v>1</v></c></row></sheetData>')],
    ["a cell's first value and formula only, with nested text", sheet('<sheetData><row r="1"><c r="A1"><f>1+1</f><f>9</f><v>2</v><v>3</v></c><c r="B1"><v>4<b>5</b>6</v></c></row></sheetData>')],
    ["a second grid, and a grid below another element", sheet('<sheetData><row r="1"><c r="A1"><v>1</v></c></row></sheetData><extLst><sheetData><row r="5"/></sheetData></extLst><sheetData><row r="2"/></sheetData>')],
    ["a grid that is not under the root's first level", sheet('<sheetViews><sheetData><row r="3"/></sheetData></sheetViews><sheetData><row r="1"/></sheetData>')],
    ["a namespace declared again on a row under another prefix", sheet(`<sheetData><row r="1" xmlns:y="${MAIN}"><y:c r="A1"><y:v>1</y:v></y:c><c r="B1"><v>2</v></c></row><row r="2"><c r="A2"><v>3</v></c></row></sheetData>`)],
    ["the default namespace taken away inside a row", sheet('<sheetData><row r="1"><c r="A1" xmlns=""><v>1</v></c><c r="B1"><v>2</v></c></row></sheetData>')],
    ["prefixed attributes, which are not the plain ones", sheet(`<sheetData><row r="1"><c x:r="Q1" r="A1" x:t="s" xmlns:x="${MAIN}"><v>1</v></c></row></sheetData>`)],
    [
      "inline strings, rich and plain, self-closing and with spaces kept",
      sheet(
        '<sheetData><row r="1"><c r="A1" t="inlineStr"><is><r><rPr><b/><rFont val="Arial"/><color rgb="FFFF0000"/></rPr><t xml:space="preserve"> bold </t></r><r><t>plain</t></r></is></c><c r="B1" t="inlineStr"><is><t>x &amp; y</t></is><is><t>second</t></is></c><c r="C1" t="inlineStr"><is/></c></row></sheetData>',
      ),
    ],
    ["self-closing rows between full ones", sheet('<sheetData><row r="1"/><row r="2" hidden="1" ht="30" customHeight="1"><c r="A2"><v>1</v></c></row><row/></sheetData>')],
    ["an empty grid", sheet("<sheetData/>")],
  ])("%s", (_name, text) => {
    const tree = viaTree(text);
    expect(viaScan(text)).toEqual(tree);
    // Checking the grid itself, the scanner either reads the same or leaves the text to the parser.
    let own: Seen[] | null = null;
    try {
      own = viaScan(text, Infinity, true);
    } catch (e) {
      expect(e).toBeInstanceOf(NotPlainXml);
    }
    if (own) expect(own).toEqual(tree);
  });

  it("checks plain grids itself and says where they lie", () => {
    const text = sheet('<sheetData><row r="1" x14ac:dyDescent="0.25"><c r="A1" t="inlineStr"><is><t xml:space="preserve">a &amp; b</t></is></c></row></sheetData><mergeCells/>', `<worksheet xmlns="${MAIN}" xmlns:x14ac="urn:x14ac">`);
    const bounds = scanSheetCells(text, { row: () => true, cell: () => {} }, { unchecked: true })!;
    expect(text.slice(bounds.open, bounds.close)).toMatch(/^<row r="1".*<\/row>$/);
    expect(text.slice(bounds.close, bounds.end)).toBe("</sheetData>");
  });

  it.each([
    ["an end tag that does not match", '<row r="1"><c r="A1"><v>1</c></v></row>'],
    ["attributes with no space between them", '<row r="1"><c r="A1"s="2"/></row>'],
    ["an attribute given twice", '<row r="1" r="2"/>'],
    ["the same attribute under two prefixes of one namespace", '<row r="1" xmlns:a="urn:a" xmlns:b="urn:a"><c a:x="1" b:x="2"/></row>'],
    ["an entity that was never declared", '<row r="1"><c r="A1"><v>&nbsp;</v></c></row>'],
    ["a bare ampersand", '<row r="1"><c r="A1"><v>a & b</v></c></row>'],
    ["an unbound prefix", '<row r="1"><q:c r="A1"/></row>'],
    ["a CDATA end in text", '<row r="1"><c r="A1"><v>]]></v></c></row>'],
    ["a control character", '<row r="1"><c r="A1"><v>\u0001</v></c></row>'],
    ["an attribute with no value", '<row r="1"><c hidden/></row>'],
    ["a less-than sign in an attribute", '<row r="1"><c r="A<1"/></row>'],
    ["an unquoted attribute", '<row r=1/>'],
    ["a grid never closed", '<row r="1">'],
  ])("leaves a grid with %s to the parser, which refuses it", (_name, grid) => {
    const text = sheet(`<sheetData>${grid}</sheetData>`);
    expect(() => parseXml(text)).toThrow();
    expect(() => scanSheetCells(text, { row: () => true, cell: () => {} }, { unchecked: true })).toThrow(NotPlainXml);
  });

  it("stops at the row the reader refuses, reading nothing after it", () => {
    const text = sheet('<sheetData><row r="1"><c r="A1"><v>1</v></c></row><row r="2"><c r="A2"><v>2</v></c></row><row r="3"><c r="A3"><v>3</v></c></row></sheetData>');
    expect(viaScan(text, 2)).toEqual(viaTree(text).slice(0, 2));
    expect(viaScan(text, 2, true)).toEqual(viaTree(text).slice(0, 2));
  });
});
