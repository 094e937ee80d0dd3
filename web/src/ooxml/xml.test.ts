import { describe, expect, it } from "vitest";
import { parseXml, XmlError, type XmlElement, type XmlOptions } from "./xml";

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
