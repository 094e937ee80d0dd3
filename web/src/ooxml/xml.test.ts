import fc from "fast-check";
import { describe, expect, it } from "vitest";
import { parseXml, XmlError, type XmlElement, type XmlOptions } from "./xml";
import { readersForTests } from "./xml.test-support";

const W = "http://schemas.openxmlformats.org/wordprocessingml/2006/main";
const names = (el: XmlElement): unknown => [el.name, el.attrs, el.children.map((c) => (typeof c === "string" ? c : names(c)))];

describe("parseXml", () => {
  it("writes the usual prefix for known namespaces and the file's own for others, the same name every time", () => {
    // The same local names under different prefixes and namespaces, twice over, so a remembered name cannot leak across them.
    const text = `<q:doc xmlns:q="${W}" xmlns:z="urn:other" xmlns:y="urn:not-word"><q:p q:val="1" z:val="2" y:val="3" val="4"/><y:p/><z:p/><p xmlns="${W}"/><q:p q:val="5"/></q:doc>`;
    for (let round = 0; round < 2; round++)
      expect(names(parseXml(text))).toEqual([
        "w:doc",
        {},
        [
          ["w:p", { "w:val": "1", "z:val": "2", "y:val": "3", val: "4" }, []],
          ["y:p", {}, []],
          ["z:p", {}, []],
          ["w:p", {}, []],
          ["w:p", { "w:val": "5" }, []],
        ],
      ]);
  });

  it("decodes entities and character references, keeps CDATA and text in order", () => {
    expect(names(parseXml("<a>&lt;&#x201C;x&#8221;<![CDATA[<b>]]><c/>end</a>"))).toEqual(["a", {}, ["<“x”", "<b>", ["c", {}, []], "end"]]);
  });

  it("leaves skipped elements out with all inside them, still counting their depth", () => {
    const text = "<r><keep>k</keep><drop><keep>inner</keep><x><y/></x></drop><keep/></r>";
    expect(names(parseXml(text, { skip: new Set(["drop"]) }))).toEqual(["r", {}, [["keep", {}, ["k"]], ["keep", {}, []]]]);
    expect(() => parseXml(text, { skip: new Set(["drop"]), depth: 3 })).toThrow("elements nest deeper than 3");
    expect(() => parseXml(text, { skip: new Set(["drop"]), depth: 4 })).not.toThrow();
  });

  it.each<[string, string, XmlOptions, string]>([
    ["too deep", "<a><b><c/></b></a>", { depth: 2 }, "depth"],
    ["too many attributes", '<a x="1" y="2"/>', { attributes: 1 }, "attributes"],
    ["an attribute too long", '<a x="12345"/>', { attributeLength: 4 }, "attributes"],
    ["a DOCTYPE", '<!DOCTYPE a [<!ENTITY e "x">]><a/>', { noDoctype: true }, "doctype"],
    ["not well formed", "<a><b></a>", {}, "syntax"],
    ["no root element", "   ", {}, "syntax"],
  ])("refuses %s with its kind", (_n, text, opts, kind) => {
    let caught: unknown;
    try {
      parseXml(text, opts);
    } catch (e) {
      caught = e;
    }
    expect(caught).toBeInstanceOf(XmlError);
    expect((caught as XmlError).kind).toBe(kind);
  });
});

describe("the direct reader beside the SAX parser", () => {
  const { direct, sax } = readersForTests;
  // What the SAX path answers: its tree, or the kind and words of its refusal.
  const saxOutcome = (text: string, opts: XmlOptions): unknown => {
    try {
      return names(sax(text, opts));
    } catch (e) {
      return { refused: (e as XmlError).kind, message: (e as Error).message };
    }
  };
  const agrees = (text: string, opts: XmlOptions = {}) => {
    const got = direct(text, opts);
    const want = saxOutcome(text, opts);
    if (got === null) return;
    expect(names(got), text).toEqual(want);
  };

  it.each<[string, string, XmlOptions?]>([
    ["a declaration, namespaces and self-closing elements", `<?xml version="1.0" encoding="UTF-8" standalone="yes"?>\n<w:doc xmlns:w="${W}" xmlns:r="urn:r"><w:p w:a="1" r:id="x"/><w:p></w:p></w:doc>`],
    ["a default namespace, then undeclared", `<doc xmlns="${W}"><p/><q xmlns=""><p a="1"/></q></doc>`],
    ["white space in tags and values", '<a\n\tx = "1\t2\n3"  y=\'&#9;&#10;\' ><b\n/></a >'],
    ["references in text and values", '<a v="&lt;&amp;&gt;&quot;&apos;&#x1F600;">&#65;&#x42;c&amp;d &gt; e</a>'],
    ["comments splitting text", "<a>one<!-- note -->two<!---->three</a>"],
    ["CDATA beside text", "<a>x<![CDATA[<y>&amp;]]>z</a>"],
    ["text outside the root", "  \n<a/>\n\t"],
    ["a CR LF after the declaration alone", '<?xml version="1.0"?>\r\n<a>\n<b/></a>'],
    ["a CR LF inside the root when the declaration has one too", '<?xml version="1.0"?>\r\n<a>\r\n<b/></a>'],
    ["a CR LF inside a root that starts the text", '<a>\r\n<b/></a>'],
    ["line ends of every kind", '<?xml version="1.0"?>\r\n<a b="1\r2\r\n3">x\ry\r\nz&#13;</a>\r\n'],
    ["xml: attributes", '<a xml:space="preserve"> kept </a>'],
    ["a skipped element", "<r><s><t>x</t></s><u/></r>", { skip: new Set(["s"]) }],
  ])("reads %s as the SAX parser does", (_n, text, opts) => {
    expect(direct(text, opts ?? {})).not.toBeNull();
    agrees(text, opts);
  });

  it.each<[string, string, XmlOptions?]>([
    ["a DOCTYPE", '<!DOCTYPE a [<!ENTITY e "x">]><a>&e;</a>', { noDoctype: true }],
    ["an unknown entity", "<a>&nbsp;</a>"],
    ["a reference to a forbidden character", "<a>&#0;</a>"],
    ["a control character", "<a>\u0001</a>"],
    ["a lone surrogate", "<a>\uD800</a>"],
    ["an unbound prefix", "<x:a/>"],
    ["an unbound attribute prefix", '<a x:b="1"/>'],
    ["a duplicate attribute", '<a b="1" b="2"/>'],
    ["the same attribute under two prefixes", '<a xmlns:x="u" xmlns:y="u" x:b="1" y:b="2"/>'],
    ["an undeclared prefix", '<a xmlns:x=""/>'],
    ["the xml prefix rebound", '<a xmlns:xml="urn:x"/>'],
    ["mismatched tags", "<a><b></a></b>"],
    ["an unclosed element", "<a><b></b>"],
    ["two roots", "<a/><b/>"],
    ["text outside the root", "x<a/>"],
    ["]]> in text", "<a>]]></a>"],
    ["< in a value", '<a b="<"/>'],
    ["no space between attributes", '<a b="1"c="2"/>'],
    ["an unquoted value", "<a b=1/>"],
    ["a processing instruction", "<a><?pi x?></a>"],
    ["a late declaration", ' <?xml version="1.0"?><a/>'],
    ["a double dash in a comment", "<a><!-- a -- b --></a>"],
    ["a name outside ASCII", "<é/>"],
    ["too deep", "<a><b><c/></b></a>", { depth: 2 }],
    ["too many attributes", '<a x="1" y="2"/>', { attributes: 1 }],
    ["a value too long", '<a x="12345"/>', { attributeLength: 4 }],
    ["nothing", "   "],
    ["an element with more attributes than writers use", `<a ${Array.from({ length: 65 }, (_, i) => `a${i}="1"`).join(" ")}/>`],
    ["more prefixes than writers bind", `<a ${Array.from({ length: 64 }, (_, i) => `xmlns:p${i}="urn:${i}"`).join(" ")}><b ${Array.from({ length: 63 }, (_, i) => `xmlns:q${i}="urn:${i}"`).join(" ")}/></a>`],
  ])("leaves %s to the SAX parser", (_n, text, opts) => {
    expect(direct(text, opts ?? {})).toBeNull();
  });

  it("never answers what the SAX parser would not, on made-up and broken XML", () => {
    const token = fc.constantFrom(
      "<a>", "</a>", "<b:c>", "</b:c>", "<d/>", '<e f="1"/>', ' g="2"', " xmlns:b=\"urn:b\"", ' xmlns="urn:d"', ' b:h="3"', "<", ">", "/>", "</", "=", '"', "'",
      "&amp;", "&lt;", "&#x41;", "&#0;", "&bad;", "&", ";", "<!--c-->", "<!--", "-->", "<![CDATA[x]]>", "]]>", "<?xml version=\"1.0\"?>", "<?p?>", " ", "\n", "\t", "\r", "x", "é", "\u0000", "<!DOCTYPE a>",
    );
    fc.assert(
      fc.property(fc.array(token, { maxLength: 30 }), fc.record({ depth: fc.option(fc.integer({ min: 1, max: 4 }), { nil: undefined }), attributes: fc.option(fc.integer({ min: 0, max: 3 }), { nil: undefined }) }), (parts, opts) => {
        const text = `<r xmlns:b="urn:b">${parts.join("")}</r>`;
        agrees(text, opts);
        agrees(parts.join(""), opts);
      }),
      { numRuns: 3000 },
    );
  });

  it("agrees on a real part with characters inserted, removed or replaced", () => {
    const sample = `<?xml version="1.0" encoding="UTF-8" standalone="yes"?>\r\n<p:sld xmlns:a="urn:a" xmlns:p="urn:p" xmlns:r="urn:r"><p:cSld name="S &amp; 1"><p:spTree><p:sp><p:nvSpPr><p:cNvPr id="2" name="T"/><p:nvPr><p:ph\n\t type="title" idx="1"/></p:nvPr></p:nvSpPr><p:txBody><a:p><a:r><a:rPr lang="en-US" sz="2800" b="1"/><a:t>Q&apos;s &#x2022; plan</a:t></a:r><a:br/><a:r><a:t xml:space="preserve"> two </a:t></a:r></a:p></p:txBody></p:sp><!-- c --><p:pic><p:blipFill><a:blip r:embed="rId1"></a:blip></p:blipFill></p:pic></p:spTree></p:cSld></p:sld>`;
    const alphabet = fc.constantFrom("<", ">", "/", "=", '"', "'", "&", ";", ":", "!", "-", "?", "[", "]", " ", "\n", "a", "p", "x", "#", "é", "\r");
    fc.assert(
      fc.property(fc.array(fc.tuple(fc.nat(sample.length), fc.nat(2), alphabet), { minLength: 1, maxLength: 3 }), (edits) => {
        let text = sample;
        for (const [at, op, ch] of edits) {
          const k = at % (text.length + 1);
          text = op === 0 ? text.slice(0, k) + ch + text.slice(k) : op === 1 ? text.slice(0, k) + text.slice(k + 1) : text.slice(0, k) + ch + text.slice(k + 1);
        }
        agrees(text);
        agrees(text, { skip: new Set(["a:rPr", "p:pic"]), depth: 6 });
      }),
      { numRuns: 4000 },
    );
  });
});
