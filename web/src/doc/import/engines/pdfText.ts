// What a PDF page's text looks like, beyond its words: each font's family and
// weight from its name, and each character's fill colour from the page's
// drawing operations. PDF.js's text content names fonts only by a loaded id
// and carries no colour, so both are found beside it and laid over it.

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

/**
 * The fill colour of each character of the page's text items (one array per
 * item, aligned with `Array.from(item)`; white space gets none), or null when
 * the shown glyphs do not match the items' characters in order, so that no
 * colour on the page can be trusted. The text content may add spaces, so
 * white space is skipped on both sides; a glyph may stand for several
 * characters (a ligature), written raw or in compatibility form.
 */
export function glyphColors(ops: OperatorList, o: TextOps, items: string[]): (string | undefined)[][] | null {
  const out: (string | undefined)[][] = [];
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
    out.push(new Array<string | undefined>(k));
  });
  const unknown = new Set(o.unknownFill);
  const open = new Set(o.nestOpen);
  const close = new Set(o.nestClose);
  const stack: (string | undefined)[] = [];
  // A page starts with black as its fill colour.
  let fill: string | undefined = "#000000";
  let at = 0;
  const takes = (glyph: string[]) => glyph.length > 0 && at + glyph.length <= chars.length && glyph.every((ch, k) => chars[at + k] === ch);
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
        const u = g && typeof g === "object" ? (g as { unicode?: unknown }).unicode : undefined;
        if (typeof u !== "string" || !u) continue;
        // Most glyphs are one plain character.
        if (u.length === 1) {
          if (skipped(u.charCodeAt(0))) continue;
          if (chars[at] === u) {
            out[itemOf[at]][indexOf[at]] = fill;
            at++;
            continue;
          }
        }
        let glyph = matched(u);
        if (!glyph.length) continue;
        if (!takes(glyph)) {
          glyph = matched(u.normalize("NFKC"));
          if (!takes(glyph)) return null;
        }
        for (let k = 0; k < glyph.length; k++) out[itemOf[at + k]][indexOf[at + k]] = fill;
        at += glyph.length;
      }
    }
  }
  return at === chars.length ? out : null;
}
