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

const qualify = (uri: string, local: string, prefix: string): string => {
  const p = NS[uri] ?? prefix;
  return p ? `${p}:${local}` : local;
};

export class XmlError extends Error {
  override name = "XmlError";
}

/** Bounds a reader may put on a part: nesting depth, attributes per element and an attribute's length. */
export interface XmlLimits {
  depth?: number;
  attributes?: number;
  attributeLength?: number;
  /** Refuse any DOCTYPE: a part that needs none never declares one. */
  noDoctype?: boolean;
}

/** Parses a whole XML text into its root element; malformed text, or text past the limits, throws XmlError. */
export function parseXml(text: string, limits: XmlLimits = {}): XmlElement {
  const parser = new SaxesParser({ xmlns: true, position: false });
  const root: XmlElement = { name: "#document", attrs: {}, children: [] };
  const stack: XmlElement[] = [root];
  let failure: Error | null = null;
  parser.on("error", (e) => {
    failure ??= e;
  });
  if (limits.noDoctype) parser.on("doctype", () => {
    failure ??= new XmlError("a DOCTYPE is not allowed here");
    throw failure;
  });
  parser.on("opentag", (tag: SaxesTagNS) => {
    if (limits.depth !== undefined && stack.length > limits.depth) {
      failure ??= new XmlError(`elements nest deeper than ${limits.depth}`);
      throw failure;
    }
    const list = Object.values(tag.attributes);
    if ((limits.attributes !== undefined && list.length > limits.attributes) || (limits.attributeLength !== undefined && list.some((a) => a.value.length > limits.attributeLength!))) {
      failure ??= new XmlError("an element carries more or longer attributes than allowed");
      throw failure;
    }
    const attrs: Record<string, string> = {};
    for (const a of Object.values(tag.attributes)) {
      if (a.prefix === "xmlns" || a.name === "xmlns") continue;
      attrs[a.uri ? qualify(a.uri, a.local, a.prefix) : a.local] = a.value;
    }
    const el: XmlElement = { name: qualify(tag.uri ?? "", tag.local ?? tag.name, tag.prefix ?? ""), attrs, children: [] };
    stack[stack.length - 1].children.push(el);
    stack.push(el);
  });
  parser.on("closetag", () => {
    stack.pop();
  });
  const onText = (t: string) => {
    const top = stack[stack.length - 1];
    if (top !== root) top.children.push(t);
  };
  parser.on("text", onText);
  parser.on("cdata", onText);
  try {
    parser.write(text).close();
  } catch (e) {
    failure ??= e as Error;
  }
  if (failure) throw new XmlError((failure as Error).message);
  const el = root.children.find((c): c is XmlElement => typeof c !== "string");
  if (!el) throw new XmlError("no root element");
  return el;
}

export const isElement = (n: XmlNode | undefined): n is XmlElement => !!n && typeof n !== "string";

export const elements = (el: XmlElement | undefined, name?: string): XmlElement[] =>
  el ? el.children.filter((c): c is XmlElement => typeof c !== "string" && (name === undefined || c.name === name)) : [];

export const child = (el: XmlElement | undefined, name: string): XmlElement | undefined => elements(el, name)[0];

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
export const textContent = (el: XmlElement): string => el.children.map((c) => (typeof c === "string" ? c : textContent(c))).join("");
