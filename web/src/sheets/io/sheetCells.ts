// The cells of a worksheet part, read as its text is scanned: no element tree
// is built for the grid, which holds nearly all of a big sheet's bytes. The
// text has already passed the XML parser with the import's limits (the rest of
// the sheet is read from that parse), so this scanner only meets well-formed
// XML and answers what the element tree would have: rows that are direct
// children of the first sheetData under the root, cells that are direct
// children of a row, a cell's first value, formula and inline string.

import { parseXml, type XmlElement } from "../../ooxml";

/** One cell as the scanner hands it over; the object is reused, so read it before returning. */
export interface ScannedCell {
  r: string | undefined;
  s: string | undefined;
  t: string | undefined;
  /** The text of the first value element, "" when there is none. */
  v: string;
  /** The first formula element, when there is one. */
  f: { text: string; t: string | undefined; si: string | undefined } | undefined;
  /** The first inline-string element as a small element tree. */
  is: XmlElement | undefined;
}

export interface SheetCellHandlers {
  /** A row opens with its unprefixed attributes; answer false to stop reading rows. */
  row(attrs: Record<string, string>): boolean;
  cell(cell: ScannedCell): void;
}

const XML_NS = "http://www.w3.org/XML/1998/namespace";

// The prefix the element tree writes for a namespace a file declared under a
// prefix: learned from the tree reader itself, so both always agree.
const treePrefixes = new Map<string, string>();
function treePrefix(uri: string, prefix: string): string {
  if (prefix === "xml") return "xml";
  const key = `${prefix}\u0000${uri}`;
  let p = treePrefixes.get(key);
  if (p === undefined) {
    const esc = uri.replace(/&/g, "&amp;").replace(/</g, "&lt;").replace(/"/g, "&quot;");
    const name = parseXml(prefix ? `<${prefix}:e xmlns:${prefix}="${esc}"/>` : `<e xmlns="${esc}"/>`).name;
    p = name.includes(":") ? name.slice(0, name.indexOf(":")) : "";
    if (treePrefixes.size > 1000) treePrefixes.clear();
    treePrefixes.set(key, p);
  }
  return p;
}

const ENTITY = /&(#x[0-9A-Fa-f]+|#[0-9]+|amp|lt|gt|quot|apos);/g;
const NAMED: Record<string, string> = { amp: "&", lt: "<", gt: ">", quot: '"', apos: "'" };
const entity = (_: string, e: string): string => (e.charCodeAt(0) === 35 ? String.fromCodePoint(e.charCodeAt(1) === 120 ? parseInt(e.slice(2), 16) : parseInt(e.slice(1), 10)) : NAMED[e]!);

/** Character data as the parser hands it on: line ends made LF, references expanded. */
function textOf(raw: string): string {
  if (raw.indexOf("\r") >= 0) raw = raw.replace(/\r\n?/g, "\n");
  return raw.indexOf("&") >= 0 ? raw.replace(ENTITY, entity) : raw;
}

/** An attribute value normalised as the parser does: raw line ends and tabs become spaces. */
function attrOf(raw: string): string {
  if (/[\r\n\t]/.test(raw)) raw = raw.replace(/\r\n?|[\n\t]/g, " ");
  return raw.indexOf("&") >= 0 ? raw.replace(ENTITY, entity) : raw;
}

const isSpace = (c: number) => c === 32 || c === 10 || c === 13 || c === 9;

// What an open element is to the scanner.
const OTHER = 0;
const ROOT = 1;
const SHEET_DATA = 2;
const ROW = 3;
const CELL = 4;
const VALUE = 5;
const FORMULA = 6;
const INLINE = 7;

type Scope = Record<string, string>;

/** Scans the worksheet text, handing rows and cells to the handlers in document order. */
export function scanSheetCells(text: string, on: SheetCellHandlers): void {
  const len = text.length;
  // Per open element: its kind, and the namespace scope in force inside it.
  const kinds: number[] = [];
  const scopes: Scope[] = [];
  const docScope = Object.create(null) as Scope;
  docScope.xml = XML_NS;
  let scope = docScope;
  let sawRoot = false;
  let sawSheetData = false;
  // Depth inside a value or formula element whose text is being gathered (0: none).
  let capture = 0;
  let captured = "";
  // The inline-string tree being built, and its open elements.
  const tree: XmlElement[] = [];
  const cell: ScannedCell = { r: undefined, s: undefined, t: undefined, v: "", f: undefined, is: undefined };
  let sawV = false;
  let stop = false;
  // The attributes of the tag just read, by written name.
  const names: string[] = [];
  const values: string[] = [];

  const onText = (raw: string) => {
    if (capture) captured += textOf(raw);
    else if (tree.length) tree[tree.length - 1]!.children.push(textOf(raw));
  };

  // Names in the grid repeat endlessly: they are remembered for the scope they were read in.
  let namesScope: Scope | null = null;
  const nameMemo = new Map<string, string>();

  let i = 0;
  while (i < len && !stop) {
    const lt = text.indexOf("<", i);
    if (lt < 0) break;
    if (lt > i && (capture || tree.length)) onText(text.slice(i, lt));
    const c1 = text.charCodeAt(lt + 1);
    if (c1 === 33 /* ! */) {
      if (text.startsWith("<!--", lt)) {
        i = text.indexOf("-->", lt + 4) + 3;
      } else if (text.startsWith("<![CDATA[", lt)) {
        const end = text.indexOf("]]>", lt + 9);
        if (capture || tree.length) {
          const raw = text.slice(lt + 9, end);
          const t = raw.indexOf("\r") >= 0 ? raw.replace(/\r\n?/g, "\n") : raw;
          if (capture) captured += t;
          else tree[tree.length - 1]!.children.push(t);
        }
        i = end + 3;
      } else throw new Error("unexpected markup declaration in a worksheet");
      continue;
    }
    if (c1 === 63 /* ? */) {
      i = text.indexOf("?>", lt + 2) + 2;
      continue;
    }
    if (c1 === 47 /* / */) {
      i = text.indexOf(">", lt + 2) + 1;
      closeElement();
      continue;
    }
    // A start tag: its name, then its attributes.
    let j = lt + 1;
    while (j < len) {
      const c = text.charCodeAt(j);
      if (isSpace(c) || c === 47 || c === 62) break;
      j++;
    }
    const qname = text.slice(lt + 1, j);
    names.length = 0;
    values.length = 0;
    let selfClosing = false;
    let declares = false;
    for (;;) {
      while (isSpace(text.charCodeAt(j))) j++;
      const c = text.charCodeAt(j);
      if (c === 62) {
        j++;
        break;
      }
      if (c === 47) {
        selfClosing = true;
        j = text.indexOf(">", j) + 1;
        break;
      }
      const eq = text.indexOf("=", j);
      let k = eq;
      while (isSpace(text.charCodeAt(k - 1))) k--;
      const name = text.slice(j, k);
      let q = eq + 1;
      while (isSpace(text.charCodeAt(q))) q++;
      const quote = text[q]!;
      const end = text.indexOf(quote, q + 1);
      names.push(name);
      values.push(text.slice(q + 1, end));
      if (name.charCodeAt(0) === 120 && name.startsWith("xmlns") && (name.length === 5 || name.charCodeAt(5) === 58)) declares = true;
      j = end + 1;
    }
    i = j;
    if (declares) {
      const next = Object.create(scope) as Scope;
      for (let a = 0; a < names.length; a++) {
        const nm = names[a]!;
        if (nm === "xmlns") next[""] = attrOf(values[a]!);
        else if (nm.startsWith("xmlns:")) next[nm.slice(6)] = attrOf(values[a]!);
      }
      scope = next;
    }
    openElement(qname);
    if (selfClosing) closeElement();
  }

  function attrsOf(): Record<string, string> {
    const out: Record<string, string> = {};
    for (let a = 0; a < names.length; a++) {
      const nm = names[a]!;
      if (nm.indexOf(":") < 0 && nm !== "xmlns") out[nm] = attrOf(values[a]!);
    }
    return out;
  }

  function attr(name: string): string | undefined {
    for (let a = 0; a < names.length; a++) if (names[a] === name) return attrOf(values[a]!);
    return undefined;
  }

  /** The element's name as the element tree writes it. */
  function treeName(qname: string): string {
    const colon = qname.indexOf(":");
    const prefix = colon < 0 ? "" : qname.slice(0, colon);
    const local = colon < 0 ? qname : qname.slice(colon + 1);
    const p = treePrefix(scope[prefix] ?? "", prefix);
    return p ? `${p}:${local}` : local;
  }

  function nameOf(qname: string): string {
    if (scope !== namesScope) {
      namesScope = scope;
      nameMemo.clear();
    }
    let name = nameMemo.get(qname);
    if (name === undefined) {
      name = treeName(qname);
      if (nameMemo.size < 256) nameMemo.set(qname, name);
    }
    return name;
  }

  function openElement(qname: string): void {
    const parent = kinds.length ? kinds[kinds.length - 1]! : -1;
    let kind = OTHER;
    if (tree.length) {
      const el: XmlElement = { name: treeName(qname), attrs: treeAttrs(), children: [] };
      tree[tree.length - 1]!.children.push(el);
      tree.push(el);
    } else if (capture) {
      capture++;
    } else if (parent === -1) {
      if (!sawRoot) kind = ROOT;
      sawRoot = true;
    } else if (parent === ROOT) {
      if (!sawSheetData && nameOf(qname) === "x:sheetData") {
        kind = SHEET_DATA;
        sawSheetData = true;
      }
    } else if (parent === SHEET_DATA) {
      if (nameOf(qname) === "x:row") {
        kind = ROW;
        if (!on.row(attrsOf())) stop = true;
      }
    } else if (parent === ROW) {
      if (nameOf(qname) === "x:c") {
        kind = CELL;
        cell.r = attr("r");
        cell.s = attr("s");
        cell.t = attr("t");
        cell.v = "";
        cell.f = undefined;
        cell.is = undefined;
        sawV = false;
      }
    } else if (parent === CELL) {
      const name = nameOf(qname);
      if (name === "x:v" && !sawV) {
        kind = VALUE;
        sawV = true;
        capture = 1;
        captured = "";
      } else if (name === "x:f" && !cell.f) {
        kind = FORMULA;
        cell.f = { text: "", t: attr("t"), si: attr("si") };
        capture = 1;
        captured = "";
      } else if (name === "x:is" && !cell.is) {
        kind = INLINE;
        cell.is = { name, attrs: treeAttrs(), children: [] };
        tree.push(cell.is);
      }
    }
    kinds.push(kind);
    scopes.push(scope);
  }

  function closeElement(): void {
    const kind = kinds.pop()!;
    scopes.pop();
    // The scope in force after the close is the parent's.
    scope = scopes.length ? scopes[scopes.length - 1]! : docScope;
    if (tree.length) {
      tree.pop();
      return;
    }
    if (capture) {
      if (--capture > 0) return;
      if (kind === VALUE) cell.v = captured;
      else if (kind === FORMULA) cell.f!.text = captured;
      captured = "";
      return;
    }
    if (kind === CELL) on.cell(cell);
  }

  function treeAttrs(): Record<string, string> {
    const out: Record<string, string> = {};
    for (let a = 0; a < names.length; a++) {
      const nm = names[a]!;
      if (nm === "xmlns" || nm.startsWith("xmlns:")) continue;
      const colon = nm.indexOf(":");
      if (colon < 0) out[nm] = attrOf(values[a]!);
      else {
        const prefix = nm.slice(0, colon);
        const p = treePrefix(scope[prefix] ?? "", prefix);
        out[p ? `${p}:${nm.slice(colon + 1)}` : nm.slice(colon + 1)] = attrOf(values[a]!);
      }
    }
    return out;
  }
}
