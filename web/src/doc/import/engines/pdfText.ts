// What a PDF page's text looks like, beyond its words: each font's family and
// weight from its name, and each character's fill colour and advance width
// from the page's drawing operations. PDF.js's text content names fonts only
// by a loaded id, carries no colour and gives only a whole item's width, so
// these are found beside it and laid over it.

/** A font's family (its name without subset tag or style suffix) and style. */
export interface FontFacts {
  family?: string;
  bold: boolean;
  italic: boolean;
}

/** The loaded font's fields this reader uses (kept by PDF.js when asked for its extra properties). */
export interface LoadedFont {
  name?: unknown;
  bold?: unknown;
  black?: unknown;
  italic?: unknown;
  /** Glyph space to text space; widths are in glyph units. */
  fontMatrix?: unknown;
}

// Style words and the vendor tags ("MT", "PS") that end a name with no separator before them.
const STYLE_WORDS = /(?:Bold|Black|Heavy|Semibold|SemiBold|Italic|Oblique|Regular|MT|PS)+$/;

export function fontFacts(font: LoadedFont | null | undefined): FontFacts {
  const name = typeof font?.name === "string" ? font.name : "";
  const bold = font?.bold === true || font?.black === true || /bold|black|heavy|semibold/i.test(name);
  const italic = font?.italic === true || /italic|oblique/i.test(name);
  // "ABCDEF+Calibri-BoldItalic" → "Calibri"; "Arial,Bold" → "Arial"; "TimesNewRomanPS-BoldMT" → "TimesNewRoman".
  let family = name.replace(/^[A-Z]{6}\+/, "").split(/[-,]/)[0];
  const bare = family.replace(STYLE_WORDS, "");
  if (bare) family = bare;
  return { ...(family ? { family } : {}), bold, italic };
}

/** Text-space units per glyph-width unit: a thousandth of the size, unless the font says otherwise (a Type 3 font). */
export function glyphUnit(font: LoadedFont | null | undefined): number {
  const m = Array.isArray(font?.fontMatrix) ? (font.fontMatrix as unknown[])[0] : undefined;
  return typeof m === "number" && Number.isFinite(m) && m > 0 ? m : 0.001;
}

/** The drawing operations (PDF.js's operator codes) that set the fill colour, keep or drop state, and show text. */
export interface TextOps {
  save: number;
  restore: number;
  /** Every plain fill colour arrives as this, with "#rrggbb". */
  setFillRGBColor: number;
  /** A pattern or no colour at all: no single colour is known. */
  unknownFill: number[];
  /** Operators that open and close a nested drawing, saving and restoring the state as they do. */
  nestOpen: number[];
  nestClose: number[];
  showText: number;
}

export interface OperatorList {
  fnArray: ArrayLike<number>;
  argsArray: ArrayLike<unknown>;
}

// Characters the text content leaves out or turns into gaps: matched only on
// the rest. White space as JavaScript's \s knows it, soft hyphens, zero-width
// and direction marks.
function skipped(code: number): boolean {
  if (code <= 0x20) return true;
  if (code < 0xa0) return false;
  return (
    code === 0xa0 || code === 0xad || code === 0x1680 || (code >= 0x2000 && code <= 0x200f) || code === 0x2028 || code === 0x2029 ||
    (code >= 0x202a && code <= 0x202f) || code === 0x205f || (code >= 0x2060 && code <= 0x2064) || code === 0x3000 || code === 0xfeff
  );
}

/** The characters of `s` that are matched, as code points. */
function matched(s: string): string[] {
  const out: string[] = [];
  for (const ch of s) if (!skipped(ch.codePointAt(0)!)) out.push(ch);
  return out;
}

/** Per character of each text item (aligned with `Array.from(item)`): its fill colour and its glyph's advance width. */
export interface GlyphFacts {
  colors: (string | undefined)[][];
  /** In glyph units (thousandths of the size for most fonts); none for white space and characters no glyph matched. */
  widths: (number | undefined)[][];
}

/**
 * The fill colour and advance width of each character of the page's text
 * items (white space gets neither), or null when the shown glyphs do not
 * match the items' characters in order, so that nothing found here can be
 * placed. The text content may add spaces, so white space is skipped on both
 * sides; a glyph may stand for several characters (a ligature), written raw or
 * in compatibility form, and then shares its width among them. A glyph's width
 * is the font's own (its width table, or its default width), as PDF.js read it.
 */
export function glyphFacts(ops: OperatorList, o: TextOps, items: string[]): GlyphFacts | null {
  const colors: (string | undefined)[][] = [];
  const widths: (number | undefined)[][] = [];
  // The items' matchable characters in order, with the item and the place in it of each.
  const chars: string[] = [];
  const itemOf: number[] = [];
  const indexOf: number[] = [];
  items.forEach((s, i) => {
    let k = 0;
    for (const ch of s) {
      if (!skipped(ch.codePointAt(0)!)) {
        chars.push(ch);
        itemOf.push(i);
        indexOf.push(k);
      }
      k++;
    }
    colors.push(new Array<string | undefined>(k));
    widths.push(new Array<number | undefined>(k));
  });
  const unknown = new Set(o.unknownFill);
  const open = new Set(o.nestOpen);
  const close = new Set(o.nestClose);
  const stack: (string | undefined)[] = [];
  // A page starts with black as its fill colour.
  let fill: string | undefined = "#000000";
  let at = 0;
  const takes = (glyph: string[]) => glyph.length > 0 && at + glyph.length <= chars.length && glyph.every((ch, k) => chars[at + k] === ch);
  const put = (n: number, width: unknown) => {
    const w = typeof width === "number" && Number.isFinite(width) && width >= 0 ? width / n : undefined;
    for (let k = 0; k < n; k++) {
      colors[itemOf[at + k]][indexOf[at + k]] = fill;
      widths[itemOf[at + k]][indexOf[at + k]] = w;
    }
    at += n;
  };
  for (let i = 0; i < ops.fnArray.length; i++) {
    const fn = ops.fnArray[i];
    if (fn === o.save || open.has(fn)) stack.push(fill);
    else if (fn === o.restore || close.has(fn)) {
      if (stack.length) fill = stack.pop();
    } else if (fn === o.setFillRGBColor) {
      const v = (ops.argsArray[i] as unknown[] | null)?.[0];
      fill = typeof v === "string" && /^#[0-9a-f]{6}$/i.test(v) ? v.toLowerCase() : undefined;
    } else if (unknown.has(fn)) fill = undefined;
    else if (fn === o.showText) {
      const glyphs = (ops.argsArray[i] as unknown[] | null)?.[0];
      if (!Array.isArray(glyphs)) continue;
      for (const g of glyphs) {
        const { unicode: u, width } = g && typeof g === "object" ? (g as { unicode?: unknown; width?: unknown }) : {};
        if (typeof u !== "string" || !u) continue;
        // Most glyphs are one plain character.
        if (u.length === 1) {
          if (skipped(u.charCodeAt(0))) continue;
          if (chars[at] === u) {
            put(1, width);
            continue;
          }
        }
        let glyph = matched(u);
        if (!glyph.length) continue;
        if (!takes(glyph)) {
          glyph = matched(u.normalize("NFKC"));
          if (!takes(glyph)) return null;
        }
        put(glyph.length, width);
      }
    }
  }
  return at === chars.length ? { colors, widths } : null;
}

/**
 * Where each character of a text item starts, from the item's left edge, and
 * where the last one ends (`count + 1` offsets, the last one `width`). Glyphs
 * take their font widths (`unit` turns glyph units into the item's units);
 * characters without one (the spaces the text adds for word gaps) share what
 * is left of the item's width, which is where spacing and word gaps went. With
 * no width known at all the characters are spread evenly.
 */
export function charEdges(count: number, width: number, glyphWidths: readonly (number | undefined)[] | undefined, unit: number): number[] {
  const advances = Array.from({ length: count }, (_, k) => glyphWidths?.[k]);
  const known = advances.reduce<number>((n, w) => n + (w === undefined ? 0 : w * unit), 0);
  const open = advances.filter((w) => w === undefined).length;
  let sizes: number[];
  if (known <= 0) sizes = advances.map(() => width / Math.max(1, count));
  else {
    const rest = width - known;
    if (open && rest >= 0) sizes = advances.map((w) => (w === undefined ? rest / open : w * unit));
    // No gap to give out (or the glyphs overrun the item): the glyphs are scaled to fit.
    else sizes = advances.map((w) => (w === undefined ? 0 : (w * unit * width) / known));
  }
  const edges = [0];
  for (const s of sizes) edges.push(edges[edges.length - 1] + s);
  return edges;
}
