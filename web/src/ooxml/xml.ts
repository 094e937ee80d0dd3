// A small XML element tree, read without DOMParser (workers have none): by a
// direct string reader for the plain XML packages are written in, else by a
// SAX parser, which also has the last word on what is refused.
// Namespaces are resolved and written with the usual OOXML prefixes ("w:",
// "r:", "a:" …) whatever prefixes the file itself declares, so readers can
// match names without caring which writer made the package. No DTD is read and
// no entity beyond the five predefined ones expands.

import { SaxesParser, type SaxesTagNS } from "saxes";
import { isXmlSpace, newStartTag, plainNameEnd, readStartTag as readTag } from "./tag";
import { testSeams } from "../core/testSeams";

// Bound once: under the dev-time module loader (tests, benchmarks) each use of
// an imported name is a property read through the module's accessors, and
// these run for every tag.
const isSpace = isXmlSpace;
const nameEnd = plainNameEnd;
const readStartTag = readTag;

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

// ---- the direct reader
//
// OOXML writers produce a narrow, regular XML: an optional declaration, ASCII
// names, the five entities and character references, namespace declarations
// on elements. The direct reader takes exactly that by string search instead
// of a character-by-character state machine, and answers null the moment it
// meets anything else: a DOCTYPE, a processing instruction, a name outside ASCII, an unbound prefix, a limit passed, any fault at all.
// The SAX parser then reads the text from the start, so what is refused, and
// with which words, is always the SAX parser's own; what the direct reader
// answers is the tree the SAX path builds for the same text.

const XML_NS = "http://www.w3.org/XML/1998/namespace";
const XMLNS_NS = "http://www.w3.org/2000/xmlns/";
// Characters XML forbids and lone surrogates: any of them sends the text to the SAX path.
const UNUSUAL_CHAR = /[\x00-\x08\x0B\x0C\x0E-\x1F\uFFFE\uFFFF\uD800-\uDFFF]/u;
const DECLARATION = /^<\?xml version=(["'])1\.0\1(?: encoding=(["'])[A-Za-z][A-Za-z0-9._-]*\2)?(?: standalone=(["'])(?:yes|no)\3)? ?\?>/;
// Past these the direct reader leaves the text to the SAX parser: attributes on
// one element, and prefixes bound at one place (OOXML parts use a dozen or two).
const DIRECT_ATTRS = 64;
const DIRECT_PREFIXES = 128;
// An attribute value with one of these needs a closer look than copying it.
const VALUE_SPECIAL = /[<&\t\n]/;
const ENTITIES: Record<string, string> = { amp: "&", lt: "<", gt: ">", quot: '"', apos: "'" };


/** Decodes the references in a piece of text; null for any reference the direct reader does not take. */
function decode(raw: string): string | null {
  let out = "";
  let from = 0;
  for (let amp = raw.indexOf("&"); amp >= 0; amp = raw.indexOf("&", from)) {
    const semi = raw.indexOf(";", amp);
    if (semi < 0) return null;
    const ref = raw.slice(amp + 1, semi);
    let piece: string | undefined;
    if (ref.charCodeAt(0) === 35) {
      const hex = ref.charCodeAt(1) === 120;
      const digits = ref.slice(hex ? 2 : 1);
      if (!(hex ? /^[0-9A-Fa-f]{1,6}$/ : /^[0-9]{1,7}$/).test(digits)) return null;
      const cp = parseInt(digits, hex ? 16 : 10);
      const ok = cp === 9 || cp === 10 || cp === 13 || (cp >= 0x20 && cp <= 0xd7ff) || (cp >= 0xe000 && cp <= 0xfffd) || (cp >= 0x10000 && cp <= 0x10ffff);
      if (!ok) return null;
      piece = String.fromCodePoint(cp);
    } else piece = ENTITIES[ref];
    if (piece === undefined) return null;
    out += raw.slice(from, amp) + piece;
    from = semi + 1;
  }
  return from === 0 ? raw : out + raw.slice(from);
}

interface Scope {
  /** Prefix → namespace for this element and those inside it ("" is the default namespace). */
  ns: Record<string, string>;
  /** How many prefixes `ns` binds. */
  size: number;
  /** Element names as written → as read, under these declarations. */
  names: Map<string, string>;
  /** Prefixed attribute names as written → the key they are kept under and their expanded name. */
  attrs: Map<string, { key: string; expanded: string }>;
}

function parseDirect(source: string, limits: XmlOptions): XmlElement | null {
  if (UNUSUAL_CHAR.test(source)) return null;
  // Line ends are read as the SAX parser reads them everywhere: CR LF and a lone CR become LF.
  // Office writes one CR LF straight after the declaration and none after it;
  // white space before the root is only checked, never kept, so that one is left be.
  let text = source;
  const cr = source.indexOf("\r");
  if (cr >= 0) {
    const declEnd = source.startsWith("<?") ? (DECLARATION.exec(source)?.[0].length ?? -1) : -1;
    if (cr !== declEnd || source.indexOf("\r", cr + 1) >= 0) text = source.replace(/\r\n?/g, "\n");
  }
  const { depth, attributes: maxAttrs, attributeLength: maxLength, skip } = limits;
  const root: XmlElement = { name: "#document", attrs: {}, children: [] };
  const stack: XmlElement[] = [root];
  const rawNames: string[] = [];
  const scopes: Scope[] = [{ ns: { xml: XML_NS, xmlns: XMLNS_NS }, size: 2, names: new Map(), attrs: new Map() }];
  let top = root;
  let skipping = 0;
  let sawRoot = false;
  const colon = { at: -1 };
  // The tag just read (reused per tag): names as written, where their colon is, values, decoded in place.
  const tag = newStartTag();
  const { names: aNames, colons: aColons, values: aValues } = tag;
  const aExpanded: string[] = [];
  let i = 0;
  if (text.startsWith("<?")) {
    const decl = DECLARATION.exec(text);
    if (!decl) return null;
    i = decl[0].length;
  }
  const n = text.length;
  while (i < n) {
    const lt = text.indexOf("<", i);
    const end = lt < 0 ? n : lt;
    if (end > i) {
      const raw = text.slice(i, end);
      if (!rawNames.length) {
        if (!/^[ \t\n\r]*$/.test(raw)) return null;
      } else {
        if (raw.includes("]]>")) return null;
        const t = raw.includes("&") ? decode(raw) : raw;
        if (t === null) return null;
        if (top !== root && !skipping) top.children.push(t);
      }
    }
    if (lt < 0) break;
    const c1 = text.charCodeAt(lt + 1);
    if (c1 === 33) {
      // Comments anywhere, CDATA inside the root; nothing else that starts "<!".
      if (text.startsWith("<!--", lt)) {
        const close = text.indexOf("-->", lt + 4);
        if (close < 0) return null;
        const body = text.slice(lt + 4, close);
        if (body.includes("--") || body.endsWith("-")) return null;
        i = close + 3;
        continue;
      }
      if (text.startsWith("<![CDATA[", lt) && rawNames.length) {
        const close = text.indexOf("]]>", lt + 9);
        if (close <= lt + 9) return null;
        if (!skipping) top.children.push(text.slice(lt + 9, close));
        i = close + 3;
        continue;
      }
      return null;
    }
    if (c1 === 47) {
      // A closing tag names the element it closes.
      const ne = nameEnd(text, lt + 2, colon);
      if (ne < 0) return null;
      let j = ne;
      while (isSpace(text.charCodeAt(j))) j++;
      if (text.charCodeAt(j) !== 62) return null;
      const open = rawNames.pop();
      if (open === undefined || open !== text.slice(lt + 2, ne)) return null;
      scopes.pop();
      if (skipping) skipping--;
      else {
        stack.pop();
        top = stack[stack.length - 1]!;
      }
      i = j + 1;
      continue;
    }
    // An opening tag; the first at the top is the root, and there is only one.
    if (!rawNames.length) {
      if (sawRoot) return null;
      sawRoot = true;
    }
    if (!readStartTag(text, lt, tag, true, DIRECT_ATTRS)) return null;
    const rawName = text.slice(lt + 1, tag.nameEnd);
    const { count, selfClosing, declares } = tag;
    const j = tag.end;
    for (let k = 0; k < count; k++) {
      let value = aValues[k]!;
      if (VALUE_SPECIAL.test(value)) {
        if (value.includes("<")) return null;
        // White space becomes spaces before references are decoded, as the SAX parser does it.
        value = value.replace(/[\t\n]/g, " ");
        if (value.includes("&")) {
          const v = decode(value);
          if (v === null) return null;
          value = v;
        }
        aValues[k] = value;
      }
    }
    // Limits: the SAX path refuses with its own words.
    if (depth !== undefined && stack.length + skipping > depth) return null;
    if (maxAttrs !== undefined && count > maxAttrs) return null;
    if (maxLength !== undefined) for (let k = 0; k < count; k++) if (aValues[k]!.length > maxLength) return null;
    let scope = scopes[scopes.length - 1]!;
    if (declares) {
      // Each declaring element copies its scope, so the copies stay small.
      if (scope.size + count > DIRECT_PREFIXES) return null;
      const ns = { ...scope.ns };
      for (let k = 0; k < count; k++) {
        const a = aNames[k]!;
        const prefix = a === "xmlns" ? "" : aColons[k] === 5 && a.startsWith("xmlns") ? a.slice(6) : null;
        if (prefix === null) continue;
        const uri = aValues[k]!.trim();
        if (prefix === "xml" || prefix === "xmlns" || uri === XML_NS || uri === XMLNS_NS) return null;
        if (prefix !== "" && uri === "") return null;
        ns[prefix] = uri;
      }
      scope = { ns, size: Object.keys(ns).length, names: new Map(), attrs: new Map() };
    }
    let name = scope.names.get(rawName);
    if (name === undefined) {
      const cut = rawName.indexOf(":");
      const prefix = cut < 0 ? "" : rawName.slice(0, cut);
      const uri = scope.ns[prefix];
      if (prefix === "xmlns" || (uri === undefined && prefix !== "")) return null;
      name = qualify(uri ?? "", cut < 0 ? rawName : rawName.slice(cut + 1), prefix);
      scope.names.set(rawName, name);
    }
    let attrs: Record<string, string> = NO_ATTRS;
    let prefixed = 0;
    for (let k = 0; k < count; k++) {
      const a = aNames[k]!;
      const ac = aColons[k]!;
      if (ac < 0) {
        if (a === "xmlns") continue;
        if (attrs === NO_ATTRS) attrs = {};
        attrs[a] = aValues[k]!;
        continue;
      }
      if (ac === 5 && a.startsWith("xmlns")) continue;
      // A prefixed name: its namespace must be bound, and no other attribute may expand to the same name.
      let q = scope.attrs.get(a);
      if (q === undefined) {
        const prefix = a.slice(0, ac);
        const uri = scope.ns[prefix];
        if (uri === undefined || prefix === "xmlns") return null;
        const local = a.slice(ac + 1);
        q = { key: qualify(uri, local, prefix), expanded: `{${uri}}${local}` };
        scope.attrs.set(a, q);
      }
      for (let m = 0; m < prefixed; m++) if (aExpanded[m] === q.expanded) return null;
      aExpanded[prefixed++] = q.expanded;
      if (attrs === NO_ATTRS) attrs = {};
      attrs[q.key] = aValues[k]!;
    }
    const skipped = skipping > 0 || !!skip?.has(name);
    if (selfClosing) {
      if (!skipped) top.children.push({ name, attrs, children: NO_CHILDREN });
    } else {
      rawNames.push(rawName);
      scopes.push(scope);
      if (skipped) skipping++;
      else {
        const el: XmlElement = { name, attrs, children: [] };
        top.children.push(el);
        stack.push(el);
        top = el;
      }
    }
    i = j;
  }
  if (rawNames.length || !sawRoot) return null;
  return root.children.find((c): c is XmlElement => typeof c !== "string") ?? null;
}

/** The two readers on their own, for tests that hold one against the other. */
const readersForTests = { direct: parseDirect, sax: (text: string, limits: XmlOptions = {}) => parseSax(text, limits) };

/** Parses a whole XML text into its root element; malformed text, or text past the limits, throws XmlError. */
export function parseXml(text: string, limits: XmlOptions = {}): XmlElement {
  const direct = parseDirect(text, limits);
  if (direct) return direct;
  return parseSax(text, limits);
}

function parseSax(text: string, limits: XmlOptions): XmlElement {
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

export const elements = (el: XmlElement | undefined, name?: string): XmlElement[] =>
  el ? el.children.filter((c): c is XmlElement => typeof c !== "string" && (name === undefined || c.name === name)) : [];

export function child(el: XmlElement | undefined, name: string): XmlElement | undefined {
  if (!el) return undefined;
  for (const c of el.children) if (typeof c !== "string" && c.name === name) return c;
  return undefined;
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

// What tests may reset or replace here; they take it from ./xml.test-support.
declare global {
  interface HalmTestSeams {
    "ooxml/xml": { readersForTests: typeof readersForTests };
  }
}
testSeams("ooxml/xml", { readersForTests });
