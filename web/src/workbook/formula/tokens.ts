// The tokeniser of the formula language. Anything outside its list fails the
// whole formula: there is no text-join operator and no percent operator.

export type Token =
  | { readonly t: "num"; readonly v: number }
  | { readonly t: "str"; readonly v: string }
  | { readonly t: "op"; readonly v: "+" | "-" | "*" | "/" | "^" | "=" | "<" | ">" | "<=" | ">=" | "<>" }
  | { readonly t: "("; }
  | { readonly t: ")"; }
  | { readonly t: ","; }
  | { readonly t: "err"; readonly v: string }
  /** One cell; `ref` is upper case without "$". */
  | { readonly t: "ref"; readonly ref: string }
  | { readonly t: "range"; readonly a: string; readonly b: string }
  /** A name, upper case. */
  | { readonly t: "name"; readonly v: string };

const ERROR_LITERALS = ["#REF!", "#NAME?", "#VALUE!", "#DIV/0", "#N/A", "#CYCLE", "#ERR"];
const REF_WORD = /^\$?([A-Za-z]+)\$?(\d+)$/;
const NUM_PREFIX = /^(?:\d+(?:\.\d*)?|\.\d+)/;

const isWordStart = (c: number) => (c >= 65 && c <= 90) || (c >= 97 && c <= 122) || c === 95 || c === 36;
const isWordChar = (c: number) => isWordStart(c) || (c >= 48 && c <= 57);
const isDigitOrDot = (c: number) => (c >= 48 && c <= 57) || c === 46;

/** The tokens of a formula's text after its "="; null when a character is outside the language. */
export function tokenize(src: string): Token[] | null {
  const out: Token[] = [];
  let i = 0;
  const n = src.length;
  while (i < n) {
    const ch = src[i]!;
    const c = src.charCodeAt(i);
    if (ch === " " || ch === "\t" || ch === "\n") {
      i++;
    } else if (ch === "(" || ch === ")" || ch === ",") {
      out.push({ t: ch });
      i++;
    } else if (ch === '"') {
      let text = "";
      i++;
      while (i < n) {
        if (src[i] === '"') {
          if (src[i + 1] === '"') {
            text += '"';
            i += 2;
            continue;
          }
          i++;
          break;
        }
        text += src[i];
        i++;
      }
      out.push({ t: "str", v: text });
    } else if (ch === "<" || ch === ">") {
      const two = src.slice(i, i + 2);
      if (two === "<=" || two === ">=" || two === "<>") {
        out.push({ t: "op", v: two });
        i += 2;
      } else {
        out.push({ t: "op", v: ch });
        i++;
      }
    } else if (ch === "+" || ch === "-" || ch === "*" || ch === "/" || ch === "^" || ch === "=") {
      out.push({ t: "op", v: ch });
      i++;
    } else if (isDigitOrDot(c)) {
      let j = i;
      while (j < n && isDigitOrDot(src.charCodeAt(j))) j++;
      const m = NUM_PREFIX.exec(src.slice(i, j));
      if (!m) return null;
      out.push({ t: "num", v: Number(m[0]) });
      i = j;
    } else if (ch === "#") {
      const lit = ERROR_LITERALS.find((e) => src.startsWith(e, i));
      if (!lit) return null;
      out.push({ t: "err", v: lit });
      i += lit.length;
    } else if (isWordStart(c)) {
      let j = i;
      while (j < n && isWordChar(src.charCodeAt(j))) j++;
      const word = src.slice(i, j);
      const m = REF_WORD.exec(word);
      if (m) {
        const a = `${m[1]!.toUpperCase()}${m[2]}`;
        if (src[j] === ":") {
          let k = j + 1;
          while (k < n && isWordChar(src.charCodeAt(k))) k++;
          const m2 = REF_WORD.exec(src.slice(j + 1, k));
          if (!m2) return null;
          out.push({ t: "range", a, b: `${m2[1]!.toUpperCase()}${m2[2]}` });
          i = k;
        } else {
          out.push({ t: "ref", ref: a });
          i = j;
        }
      } else {
        if (word.includes("$")) return null;
        out.push({ t: "name", v: word.toUpperCase() });
        i = j;
      }
    } else return null;
  }
  return out;
}
