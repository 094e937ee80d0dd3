// Inline markup in text from agents and Markdown: `code`, ***bold italic***,
// **bold**, *italic* and the underscore forms become runs over the plain text.
// Markup only ever turns into runs; nothing here produces HTML.

import { normaliseRuns, SLIDE_FONTS, type Run, type TextStyle } from "./deck";

const MONO = SLIDE_FONTS.find((f) => f.label === "Mono")!.value!;
const WORD = /[\p{L}\p{N}]/u;

const isSpace = (c: string | undefined) => c === undefined || /\s/.test(c);

function styleOfMarker(len: number): TextStyle {
  return len === 3 ? { bold: true, italic: true } : len === 2 ? { bold: true } : { italic: true };
}

/** Length of the run of `ch` starting at i. */
function runLength(text: string, i: number, ch: string): number {
  let n = 0;
  while (text[i + n] === ch) n++;
  return n;
}

/** The closing marker for an opener of `len` × `ch` whose text starts at `from`, on the same line. */
function findClose(text: string, from: number, ch: string, len: number): number {
  for (let j = from; j < text.length; j++) {
    const c = text[j];
    if (c === "\n") return -1;
    if (c === "`") {
      const end = text.indexOf("`", j + 1);
      if (end > 0 && !text.slice(j, end).includes("\n")) {
        j = end;
        continue;
      }
    }
    if (c !== ch) continue;
    const n = runLength(text, j, ch);
    if (n === len && !isSpace(text[j - 1]) && j > from && !(ch === "_" && WORD.test(text[j + n] ?? ""))) return j;
    j += n - 1;
  }
  return -1;
}

export interface Marked {
  text: string;
  runs: Run[];
}

export const hasMarkup = (text: string): boolean => /[*_`]/.test(text);

export function parseInlineMarkup(input: string): Marked {
  if (!hasMarkup(input)) return { text: input, runs: [] };
  const runs: Run[] = [];
  let out = "";
  const walk = (text: string, inherited: TextStyle) => {
    let i = 0;
    while (i < text.length) {
      const c = text[i]!;
      if (c === "`") {
        const end = text.indexOf("`", i + 1);
        if (end > i + 1 && !text.slice(i, end).includes("\n")) {
          const start = out.length;
          out += text.slice(i + 1, end);
          runs.push({ start, end: out.length, style: { ...inherited, fontFamily: MONO } });
          i = end + 1;
          continue;
        }
      }
      if (c === "*" || c === "_") {
        const n = runLength(text, i, c);
        const opens = n <= 3 && !isSpace(text[i + n]) && !(c === "_" && WORD.test(text[i - 1] ?? ""));
        if (opens) {
          const close = findClose(text, i + n, c, n);
          if (close > 0) {
            const start = out.length;
            const style = { ...inherited, ...styleOfMarker(n) };
            walk(text.slice(i + n, close), style);
            runs.push({ start, end: out.length, style });
            i = close + n;
            continue;
          }
        }
        out += text.slice(i, i + n);
        i += n;
        continue;
      }
      out += c;
      i++;
    }
  };
  walk(input, {});
  return { text: out, runs: normaliseRuns(runs, out.length) };
}

const STYLING_TAG = /<\/?(span|font|b|i|u|em|strong|mark|small|big)\b[^>]*>/i;
const STYLE_ATTR = /<[a-z][\w-]*\b[^>]*\bstyle\s*=/i;

/** The HTML styling markup a text carries (the matched tag), or null. */
export function stylingMarkupIn(text: string): string | null {
  const m = STYLING_TAG.exec(text) ?? STYLE_ATTR.exec(text);
  return m ? m[0] : null;
}
