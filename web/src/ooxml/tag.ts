// One start tag of XML as packages write it, read by string search instead of
// a character-by-character state machine: the element's name, then each
// attribute's name, where that name's colon is, and its value as written
// (references not expanded, white space not yet made spaces). What the names
// are bound to, repeated names, limits and values are each reader's own to
// check; this only finds where the pieces lie, and says when the tag is not
// in the plain form it reads.

export interface StartTag {
  /** Where the element's name ends (it starts just after the "<"). */
  nameEnd: number;
  /** Just after the tag's ">". */
  end: number;
  selfClosing: boolean;
  /** How many attributes the tag carries: the first `count` entries of the lists below. */
  count: number;
  names: string[];
  /** Where each name's colon is, counted from the name's start; -1 for none (or when names were not read as ASCII). */
  colons: number[];
  /** Each value as written between its quotes. */
  values: string[];
  /** An attribute declares a namespace (xmlns or xmlns:…). */
  declares: boolean;
}

/** Scratch for readStartTag, reused from tag to tag. */
export const newStartTag = (): StartTag => ({ nameEnd: 0, end: 0, selfClosing: false, count: 0, names: [], colons: [], values: [], declares: false });

export const isXmlSpace = (c: number) => c === 32 || c === 10 || c === 13 || c === 9;
const isNameStart = (c: number) => (c >= 97 && c <= 122) || (c >= 65 && c <= 90) || c === 95;
const isNameRest = (c: number) => isNameStart(c) || (c >= 48 && c <= 57) || c === 45 || c === 46;

/** Ends an ASCII name (NAME or PREFIX:NAME) starting at `at`; -1 when there is none. `colon` receives the colon's place or -1. */
export function plainNameEnd(text: string, at: number, colon: { at: number }): number {
  colon.at = -1;
  if (!isNameStart(text.charCodeAt(at))) return -1;
  let i = at + 1;
  for (;;) {
    const c = text.charCodeAt(i);
    if (isNameRest(c)) i++;
    else if (c === 58 && colon.at < 0 && isNameStart(text.charCodeAt(i + 1))) {
      colon.at = i;
      i += 2;
    } else if (c === 58) return -1;
    else return i;
  }
}

const colonAt = { at: -1 };

/**
 * Reads the start tag whose "<" is at `lt` into `tag`. False when it is not
 * plain: each attribute after white space, a name, "=" (white space allowed
 * around it), a value in double or single quotes; the tag closed by ">" or
 * "/>"; at most `max` attributes. With `ascii`, names are ASCII (NAME or
 * PREFIX:NAME) and none is written twice; without, the text is taken for XML
 * and a name is whatever stands before white space or "=".
 */
export function readStartTag(text: string, lt: number, tag: StartTag, ascii: boolean, max: number): boolean {
  const len = text.length;
  let j: number;
  if (ascii) {
    j = plainNameEnd(text, lt + 1, colonAt);
    if (j < 0) return false;
  } else {
    j = lt + 1;
    while (j < len) {
      const c = text.charCodeAt(j);
      if (isXmlSpace(c) || c === 47 || c === 62) break;
      j++;
    }
  }
  tag.nameEnd = j;
  const { names, colons, values } = tag;
  let count = 0;
  let declares = false;
  for (;;) {
    const ws = j;
    while (isXmlSpace(text.charCodeAt(j))) j++;
    const c = text.charCodeAt(j);
    if (c === 62) {
      tag.selfClosing = false;
      j++;
      break;
    }
    if (c === 47) {
      if (text.charCodeAt(j + 1) !== 62) return false;
      tag.selfClosing = true;
      j += 2;
      break;
    }
    if (j === ws || count >= max) return false;
    let ne: number;
    if (ascii) {
      ne = plainNameEnd(text, j, colonAt);
      if (ne < 0) return false;
    } else {
      ne = text.indexOf("=", j);
      if (ne < 0) return false;
      while (isXmlSpace(text.charCodeAt(ne - 1))) ne--;
    }
    const name = text.slice(j, ne);
    const colon = ascii && colonAt.at >= 0 ? colonAt.at - j : -1;
    if (ascii) for (let k = 0; k < count; k++) if (names[k] === name) return false;
    j = ne;
    while (isXmlSpace(text.charCodeAt(j))) j++;
    if (text.charCodeAt(j) !== 61) return false;
    j++;
    while (isXmlSpace(text.charCodeAt(j))) j++;
    const q = text.charCodeAt(j);
    if (q !== 34 && q !== 39) return false;
    const close = text.indexOf(q === 34 ? '"' : "'", j + 1);
    if (close < 0) return false;
    names[count] = name;
    colons[count] = colon;
    values[count] = text.slice(j + 1, close);
    count++;
    if (name.charCodeAt(0) === 120 && name.startsWith("xmlns") && (name.length === 5 || name.charCodeAt(5) === 58)) declares = true;
    j = close + 1;
  }
  tag.end = j;
  tag.count = count;
  tag.declares = declares;
  return true;
}
