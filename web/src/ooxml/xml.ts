// A small XML element tree read by a SAX parser: workers have no DOMParser.
// Namespaces are resolved and written with the usual OOXML prefixes ("w:",
// "r:", "a:" …) whatever prefixes the file itself declares, so readers can
// match names without caring which writer made the package. No DTD is read and
// no entity beyond the five predefined ones expands.

import { SaxesParser, type SaxesTagNS } from "saxes";

export interface XmlElement {
  name: string;
  attrs: Record<string, string>;
  children: XmlNode[];
}
export type XmlNode = XmlElement | string;

const NS: Record<string, string> = {
  "http://schemas.openxmlformats.org/wordprocessingml/2006/main": "w",
  "http://purl.oclc.org/ooxml/wordprocessingml/main": "w",
  "http://schemas.openxmlformats.org/officeDocument/2006/relationships": "r",
  "http://purl.oclc.org/ooxml/officeDocument/relationships": "r",
  "http://schemas.openxmlformats.org/package/2006/relationships": "rel",
  "http://schemas.openxmlformats.org/package/2006/content-types": "ct",
  "http://schemas.openxmlformats.org/drawingml/2006/main": "a",
  "http://schemas.openxmlformats.org/drawingml/2006/picture": "pic",
  "http://schemas.openxmlformats.org/drawingml/2006/wordprocessingDrawing": "wp",
  "http://schemas.openxmlformats.org/drawingml/2006/chart": "c",
  "http://schemas.openxmlformats.org/drawingml/2006/diagram": "dgm",
  "http://schemas.microsoft.com/office/word/2010/wordprocessingShape": "wps",
  "http://schemas.microsoft.com/office/word/2010/wordprocessingGroup": "wpg",
  "http://schemas.openxmlformats.org/markup-compatibility/2006": "mc",
  "http://schemas.openxmlformats.org/officeDocument/2006/math": "m",
  "urn:schemas-microsoft-com:vml": "v",
  "urn:schemas-microsoft-com:office:office": "o",
  "http://schemas.openxmlformats.org/package/2006/metadata/core-properties": "cp",
  "http://purl.org/dc/elements/1.1/": "dc",
  "http://schemas.openxmlformats.org/spreadsheetml/2006/main": "x",
  "http://schemas.openxmlformats.org/presentationml/2006/main": "p",
};

// Qualified names are memoised per written prefix and local name: a part
// repeats a few dozen names thousands of times, and one shared string per name
// spares building and comparing a fresh one for every element and attribute.
// The memo is emptied past a bound so a file of made-up names cannot grow it.
const QNAMES = new Map<string, Map<string, string>>();
const QNAME_BOUND = 20_000;
let qnameCount = 0;

function qualify(uri: string, local: string, prefix: string): string {
  const p = NS[uri] ?? prefix;
  let byLocal = QNAMES.get(p);
  if (byLocal === undefined) {
    byLocal = new Map();
    QNAMES.set(p, byLocal);
  }
  let q = byLocal.get(local);
  if (q === undefined) {
    q = p ? `${p}:${local}` : local;
    if (++qnameCount > QNAME_BOUND) {
      for (const m of QNAMES.values()) m.clear();
      qnameCount = 1;
    }
    byLocal.set(local, q);
  }
  return q;
}

/** Why a text was refused: past one of the limits, or not well-formed XML. */
export type XmlErrorKind = "depth" | "attributes" | "doctype" | "syntax";

export class XmlError extends Error {
  override name = "XmlError";
  constructor(
    message: string,
    readonly kind: XmlErrorKind = "syntax",
  ) {
    super(message);
  }
}

/** Bounds a reader may put on a part: nesting depth, attributes per element and an attribute's length. */
export interface XmlLimits {
  depth?: number;
  attributes?: number;
  attributeLength?: number;
  /** Refuse any DOCTYPE: a part that needs none never declares one. */
  noDoctype?: boolean;
}

export interface XmlOptions extends XmlLimits {
  /**
   * Elements left out of the tree with everything inside them, for a reader
   * that never looks there. They are still parsed and held to the limits.
   */
  skip?: ReadonlySet<string>;
}

// Most elements carry no attributes and many close at once: they share one
// frozen empty record and list instead of each allocating its own.
const NO_ATTRS: Record<string, string> = Object.freeze({}) as Record<string, string>;
const NO_CHILDREN: XmlNode[] = Object.freeze([]) as unknown as XmlNode[];

/** Parses a whole XML text into its root element; malformed text, or text past the limits, throws XmlError. */
export function parseXml(text: string, limits: XmlOptions = {}): XmlElement {
  const parser = new SaxesParser({ xmlns: true, position: false });
  const root: XmlElement = { name: "#document", attrs: {}, children: [] };
  const stack: XmlElement[] = [root];
  let top = root;
  const { depth, attributes: maxAttrs, attributeLength: maxLength, skip } = limits;
  // Open elements inside a skipped one: counted for the depth, never built.
  let skipping = 0;
  let failure: Error | null = null;
  const refuse = (e: XmlError): never => {
    failure ??= e;
    throw failure;
  };
  parser.on("error", (e) => {
    failure ??= e;
  });
  if (limits.noDoctype) parser.on("doctype", () => refuse(new XmlError("a DOCTYPE is not allowed here", "doctype")));
  parser.on("opentag", (tag: SaxesTagNS) => {
    if (depth !== undefined && stack.length + skipping > depth) refuse(new XmlError(`elements nest deeper than ${depth}`, "depth"));
    let attrs: Record<string, string> = NO_ATTRS;
    let count = 0;
    let tooLong = false;
    const list = tag.attributes;
    for (const key in list) {
      const a = list[key]!;
      count++;
      if (maxLength !== undefined && a.value.length > maxLength) tooLong = true;
      if (a.prefix === "xmlns" || a.name === "xmlns") continue;
      if (attrs === NO_ATTRS) attrs = {};
      attrs[a.uri ? qualify(a.uri, a.local, a.prefix) : a.local] = a.value;
    }
    if (tooLong || (maxAttrs !== undefined && count > maxAttrs)) refuse(new XmlError("an element carries more or longer attributes than allowed", "attributes"));
    const name = qualify(tag.uri ?? "", tag.local ?? tag.name, tag.prefix ?? "");
    if (skipping || skip?.has(name)) {
      skipping++;
      return;
    }
    const el: XmlElement = { name, attrs, children: tag.isSelfClosing ? NO_CHILDREN : [] };
    top.children.push(el);
    stack.push(el);
    top = el;
  });
  parser.on("closetag", () => {
    if (skipping) {
      skipping--;
      return;
    }
    stack.pop();
    top = stack[stack.length - 1]!;
  });
  const onText = (t: string) => {
    if (top !== root && !skipping) top.children.push(t);
  };
  parser.on("text", onText);
  parser.on("cdata", onText);
  try {
    parser.write(text).close();
  } catch (e) {
    failure ??= e as Error;
  }
  if (failure) throw failure instanceof XmlError ? failure : new XmlError((failure as Error).message);
  const el = root.children.find((c): c is XmlElement => typeof c !== "string");
  if (!el) throw new XmlError("no root element");
  return el;
}

export const isElement = (n: XmlNode | undefined): n is XmlElement => !!n && typeof n !== "string";

export const elements = (el: XmlElement | undefined, name?: string): XmlElement[] =>
  el ? el.children.filter((c): c is XmlElement => typeof c !== "string" && (name === undefined || c.name === name)) : [];

export function child(el: XmlElement | undefined, name: string): XmlElement | undefined {
  if (!el) return undefined;
  for (const c of el.children) if (typeof c !== "string" && c.name === name) return c;
  return undefined;
}

/** The first element along a path of names, e.g. path(doc, "w:body", "w:sectPr"). */
export function path(el: XmlElement | undefined, ...names: string[]): XmlElement | undefined {
  let at = el;
  for (const n of names) at = child(at, n);
  return at;
}

/** Every descendant element with the name, in document order. */
export function descendants(el: XmlElement, name: string, out: XmlElement[] = []): XmlElement[] {
  for (const c of el.children) {
    if (typeof c === "string") continue;
    if (c.name === name) out.push(c);
    descendants(c, name, out);
  }
  return out;
}

export const attr = (el: XmlElement | undefined, name: string): string | undefined => el?.attrs[name];

/** All text below the element, concatenated. */
export function textContent(el: XmlElement): string {
  let out = "";
  for (const c of el.children) out += typeof c === "string" ? c : textContent(c);
  return out;
}
