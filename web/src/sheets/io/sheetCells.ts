// The cells of a worksheet part, read as its text is scanned: no element tree
// is built for the grid, which holds nearly all of a big sheet's bytes. The
// text has already passed the XML parser with the import's limits (the rest of
// the sheet is read from that parse), so this scanner only meets well-formed
// XML and answers what the element tree would have: rows that are direct
// children of the first sheetData under the root, cells that are direct
// children of a row, a cell's first value, formula and inline string.

import { newStartTag, parseXml, readStartTag as readTag, type XmlElement } from "../../ooxml";

// Bound once: under the dev-time module loader (tests, benchmarks) each use of
// an imported name is a property read through the module's accessors, and
// this one runs for every tag.
const readStartTag = readTag;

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

/** Where the grid lies in the text: after its start tag, at its end tag, after its end tag. */
export interface GridBounds {
  open: number;
  close: number;
  end: number;
}

/** Thrown by an unchecked scan that met XML outside the plain form it checks itself. */
export class NotPlainXml extends Error {
  override name = "NotPlainXml";
}
const NOT_PLAIN = new NotPlainXml("the grid is not in the plain form the scanner checks");

// What the scanner checks on its own inside the grid: plain ASCII names, at
// most one prefix, the five named references, no markup declarations. All of
// it is well-formed XML; anything else is left to the XML parser.
const PLAIN_NAME = /^[A-Za-z_][A-Za-z0-9._-]*(?::[A-Za-z_][A-Za-z0-9._-]*)?$/;
const BAD_REFERENCE = /&(?!(?:amp|lt|gt|quot|apos);)/;
// eslint-disable-next-line no-control-regex
const NOT_XML_CHAR = /[\u0000-\u0008\u000b\u000c\u000e-\u001f\ufffe\uffff]|[\ud800-\udbff](?![\udc00-\udfff])|(?<![\ud800-\udbff])[\udc00-\udfff]/;
const TRAILING_SPACE = /[ \t\r\n]+$/;
const PLAIN_DEPTH = 64;
const PLAIN_ATTRIBUTES = 64;
const PLAIN_VALUE = 65_536;

export interface ScanOptions {
  /**
   * The text has not passed the XML parser: the grid is checked here, and
   * anything outside the plain form throws NotPlainXml. The rest of the text
   * is still the parser's to check.
   */
  unchecked?: boolean;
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

/**
 * Scans the worksheet text, handing rows and cells to the handlers in
 * document order; answers where the grid lies (null when it has no content).
 */
export function scanSheetCells(text: string, on: SheetCellHandlers, opts: ScanOptions = {}): GridBounds | null {
  const strict = !!opts.unchecked;
  let inGrid = false;
  let gridOpen = -1;
  let bounds: GridBounds | null = null;
  // Written names of the elements open inside the grid, for matching end tags.
  const open: string[] = [];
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
  let gridDepth = 0;
  // The tag just read, its attributes by written name: the first `count` entries.
  const tag = newStartTag();
  const { names, values } = tag;
  let count = 0;

  const onText = (raw: string) => {
    if (capture) captured += textOf(raw);
    else if (tree.length) tree[tree.length - 1]!.children.push(textOf(raw));
  };

  // Names in the grid repeat endlessly: they are remembered for the scope they were read in.
  let namesScope: Scope | null = null;
  let plainScope: Scope | null = null;
  const plainNames = new Set<string>();
  const nameMemo = new Map<string, string>();

  let i = 0;
  while (i < len && !(stop && !strict) && !bounds) {
    const lt = text.indexOf("<", i);
    if (lt < 0) break;
    const guard = strict && inGrid;
    if (lt > i) {
      if (guard) plainText(i, lt);
      if (capture || tree.length) onText(text.slice(i, lt));
    }
    const c1 = text.charCodeAt(lt + 1);
    if (guard && (c1 === 33 || c1 === 63)) throw NOT_PLAIN;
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
      if (guard) {
        if (i === 0 || text.slice(lt + 2, i - 1).replace(TRAILING_SPACE, "") !== open.pop()) throw NOT_PLAIN;
      }
      closeElement(lt);
      continue;
    }
    // A start tag: its name, then its attributes. Inside a grid that has not
    // passed the parser, names are plain ASCII, each checked below.
    if (!readStartTag(text, lt, tag, guard, guard ? PLAIN_ATTRIBUTES : Infinity)) throw NOT_PLAIN;
    const qname = text.slice(lt + 1, tag.nameEnd);
    if (guard && !plainName(qname)) throw NOT_PLAIN;
    count = tag.count;
    if (guard) for (let a = 0; a < count; a++) plainAttribute(a);
    const { selfClosing, declares } = tag;
    i = tag.end;
    if (guard && kinds.length >= gridDepth + PLAIN_DEPTH) throw NOT_PLAIN;
    if (declares) {
      const next = Object.create(scope) as Scope;
      for (let a = 0; a < count; a++) {
        const nm = names[a]!;
        if (nm === "xmlns") next[""] = attrOf(values[a]!);
        else if (nm.startsWith("xmlns:")) next[nm.slice(6)] = attrOf(values[a]!);
      }
      scope = next;
    }
    openElement(qname);
    if (guard && !selfClosing) open.push(qname);
    if (kinds[kinds.length - 1] === SHEET_DATA && !selfClosing) {
      inGrid = true;
      open.push(qname);
      gridOpen = i;
      gridDepth = kinds.length;
    }
    if (selfClosing) closeElement(lt);
  }
  const found = bounds as GridBounds | null;
  if (strict && (inGrid || (found && NOT_XML_CHAR.test(text.slice(found.open, found.close))))) throw NOT_PLAIN;
  return found;

  function plainName(qname: string): boolean {
    // A name found plain under this scope stays plain: the grid repeats a handful of names.
    if (scope === plainScope) {
      if (plainNames.has(qname)) return true;
    } else {
      plainScope = scope;
      plainNames.clear();
    }
    if (!PLAIN_NAME.test(qname)) return false;
    const colon = qname.indexOf(":");
    if (colon < 0) {
      remember(qname);
      return true;
    }
    const prefix = qname.slice(0, colon);
    if (prefix === "xmlns" || scope[prefix] === undefined) return false;
    remember(qname);
    return true;
  }

  function remember(qname: string): void {
    if (plainNames.size < 256) plainNames.add(qname);
  }

  function plainText(from: number, to: number): void {
    const t = text.slice(from, to);
    if (t.indexOf("]]>") >= 0 || (t.indexOf("&") >= 0 && BAD_REFERENCE.test(t))) throw NOT_PLAIN;
  }

  /** Checks the tag's attribute `a` against the plain form, and against those before it. */
  function plainAttribute(a: number): void {
    const name = names[a]!;
    if (!plainName(name) || name === "xmlns" || name.startsWith("xmlns:")) throw NOT_PLAIN;
    const value = values[a]!;
    if (value.length > PLAIN_VALUE || value.indexOf("<") >= 0 || (value.indexOf("&") >= 0 && BAD_REFERENCE.test(value))) throw NOT_PLAIN;
    const colon = tag.colons[a]!;
    // The same name twice the tag reader refused; two prefixes for one
    // namespace with the same local name are one attribute twice as well.
    if (colon >= 0)
      for (let b = 0; b < a; b++) {
        const other = names[b]!;
        const oc = tag.colons[b]!;
        if (oc >= 0 && other.slice(oc) === name.slice(colon) && scope[other.slice(0, oc)] === scope[name.slice(0, colon)]) throw NOT_PLAIN;
      }
  }

  function attrsOf(): Record<string, string> {
    const out: Record<string, string> = {};
    for (let a = 0; a < count; a++) {
      const nm = names[a]!;
      if (nm.indexOf(":") < 0 && nm !== "xmlns") out[nm] = attrOf(values[a]!);
    }
    return out;
  }

  function attr(name: string): string | undefined {
    for (let a = 0; a < count; a++) if (names[a] === name) return attrOf(values[a]!);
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
      const el: XmlElement = { name: nameOf(qname), attrs: treeAttrs(), children: [] };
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
        if (!stop && !on.row(attrsOf())) stop = true;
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

  function closeElement(lt: number): void {
    const kind = kinds.pop()!;
    if (kind === SHEET_DATA && inGrid) {
      inGrid = false;
      bounds = { open: gridOpen, close: lt, end: i };
    }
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
    if (kind === CELL && !stop) on.cell(cell);
  }

  function treeAttrs(): Record<string, string> {
    const out: Record<string, string> = {};
    for (let a = 0; a < count; a++) {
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
