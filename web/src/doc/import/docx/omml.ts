// Office Math to LaTeX. Word keeps equations as a tree of structures
// (fractions, scripts, operators, delimiters, matrices …); each becomes the
// LaTeX a reader types for it, so the equation renders and stays editable as
// text. A structure this converter does not know still gives its symbols, and
// its name is reported so the user knows the layout around them was lost.

import { attr, child, elements, textContent, type XmlElement } from "../../../ooxml";

export interface MathText {
  tex: string;
  /** Element names read only for their symbols, sorted. */
  unread: string[];
}

const NARY: Record<string, string> = {
  "∑": "\\sum", "∏": "\\prod", "∐": "\\coprod", "∫": "\\int", "∬": "\\iint", "∭": "\\iiint", "∮": "\\oint",
  "⋃": "\\bigcup", "⋂": "\\bigcap", "⋁": "\\bigvee", "⋀": "\\bigwedge", "⨁": "\\bigoplus", "⨂": "\\bigotimes", "⨀": "\\bigodot", "⨄": "\\biguplus",
};

// Combining marks and their spacing look-alikes, as Word's accent gallery writes them.
const ACCENTS: Record<string, string> = {
  "\u0302": "\\hat", "^": "\\hat", "ˆ": "\\hat",
  "\u0300": "\\grave", "`": "\\grave",
  "\u0301": "\\acute", "´": "\\acute",
  "\u0303": "\\tilde", "~": "\\tilde", "˜": "\\tilde",
  "\u0304": "\\bar", "¯": "\\bar",
  "\u0305": "\\overline", "‾": "\\overline",
  "\u0306": "\\breve", "˘": "\\breve",
  "\u0307": "\\dot", "˙": "\\dot",
  "\u0308": "\\ddot", "¨": "\\ddot",
  "\u030A": "\\mathring", "˚": "\\mathring",
  "\u030C": "\\check", "ˇ": "\\check",
  "\u20D7": "\\vec", "\u20D1": "\\vec", "→": "\\vec",
  "\u20DB": "\\dddot",
};

// Names LaTeX sets upright with their own spacing; other words become \operatorname.
const FUNCTIONS = new Set([
  "sin", "cos", "tan", "cot", "sec", "csc", "arcsin", "arccos", "arctan", "sinh", "cosh", "tanh", "coth",
  "log", "ln", "lg", "exp", "lim", "liminf", "limsup", "max", "min", "sup", "inf", "det", "dim", "ker", "deg", "gcd", "hom", "arg", "Pr",
]);

const DELIMITERS: Record<string, string> = {
  "{": "\\{", "}": "\\}", "⟨": "\\langle", "⟩": "\\rangle", "〈": "\\langle", "〉": "\\rangle", "‖": "\\|",
  "⌊": "\\lfloor", "⌋": "\\rfloor", "⌈": "\\lceil", "⌉": "\\rceil", "[": "[", "]": "]", "(": "(", ")": ")", "|": "|", "/": "/",
};

// Structures whose children are read in place: argument slots and the equation's own wrappers.
const SLOTS = new Set(["m:e", "m:num", "m:den", "m:sub", "m:sup", "m:deg", "m:lim", "m:fName", "m:oMath", "m:oMathPara", "m:box"]);

const texEscape = (s: string) => s.replace(/[\\{}$&#%_^~]/g, (c) => (c === "\\" ? "\\backslash " : `\\${c}`));

const val = (el: XmlElement | undefined) => attr(el, "m:val");
const on = (el: XmlElement | undefined) => !!el && !["0", "false", "off"].includes(val(el) ?? "on");
/** A delimiter LaTeX can size (\left, \middle, \right), or null for a character it cannot. */
const delimiter = (c: string): string | null => {
  const d = c === "" ? "." : (DELIMITERS[c] ?? null);
  // A control word (\langle) must not run into the letters after it.
  return d && /[a-z]$/i.test(d) ? `${d} ` : d;
};

/** The LaTeX of a math or math-paragraph element, with what it could only read as symbols. */
export function mathText(el: XmlElement): MathText {
  const unread = new Set<string>();
  const kids = (e: XmlElement | undefined): string => (e ? elements(e).map(conv).join("") : "");
  const slot = (e: XmlElement, name: string) => kids(child(e, name));
  /** A slot holding one plain word, as a function name (\sin, \operatorname{erf}) or else as it converts. */
  const name = (e: XmlElement | undefined): string => {
    const inner = e ? elements(e).filter((c) => !c.name.endsWith("Pr")) : [];
    const word = inner.length === 1 && inner[0].name === "m:r" ? elements(inner[0], "m:t").map(textContent).join("").trim() : "";
    if (/^[A-Za-z]+$/.test(word)) {
      if (FUNCTIONS.has(word)) return `\\${word}`;
      if (word.length >= 2) return `\\operatorname{${word}}`;
    }
    return kids(e);
  };
  const conv = (e: XmlElement): string => {
    if (e.name.endsWith("Pr")) return "";
    if (SLOTS.has(e.name)) return kids(e);
    switch (e.name) {
      case "m:r":
        return elements(e, "m:t").map((t) => texEscape(textContent(t))).join("");
      case "m:f": {
        const num = slot(e, "m:num");
        const den = slot(e, "m:den");
        switch (val(child(child(e, "m:fPr"), "m:type"))) {
          case "lin":
            return `{${num}}/{${den}}`;
          case "skw":
            return `{}^{${num}}\\!/_{${den}}`;
          case "noBar":
            return `\\genfrac{}{}{0pt}{}{${num}}{${den}}`;
          default:
            return `\\frac{${num}}{${den}}`;
        }
      }
      case "m:sSup":
        return `{${slot(e, "m:e")}}^{${slot(e, "m:sup")}}`;
      case "m:sSub":
        return `{${slot(e, "m:e")}}_{${slot(e, "m:sub")}}`;
      case "m:sSubSup":
        return `{${slot(e, "m:e")}}_{${slot(e, "m:sub")}}^{${slot(e, "m:sup")}}`;
      case "m:sPre":
        return `{}_{${slot(e, "m:sub")}}^{${slot(e, "m:sup")}}{${slot(e, "m:e")}}`;
      case "m:rad": {
        const deg = on(child(child(e, "m:radPr"), "m:degHide")) ? "" : slot(e, "m:deg");
        return deg ? `\\sqrt[${deg}]{${slot(e, "m:e")}}` : `\\sqrt{${slot(e, "m:e")}}`;
      }
      case "m:nary": {
        const pr = child(e, "m:naryPr");
        const chr = val(child(pr, "m:chr")) ?? "∫";
        const op = NARY[chr] ?? texEscape(chr);
        const limits = val(child(pr, "m:limLoc")) === "undOvr" ? "\\limits" : "";
        const sub = on(child(pr, "m:subHide")) ? "" : slot(e, "m:sub");
        const sup = on(child(pr, "m:supHide")) ? "" : slot(e, "m:sup");
        return `${op}${limits}${sub ? `_{${sub}}` : ""}${sup ? `^{${sup}}` : ""}{${slot(e, "m:e")}}`;
      }
      case "m:d": {
        const pr = child(e, "m:dPr");
        const beg = val(child(pr, "m:begChr")) ?? "(";
        const sep = val(child(pr, "m:sepChr")) ?? "|";
        const end = val(child(pr, "m:endChr")) ?? ")";
        // A character that cannot grow with its contents stands beside them at text size.
        const side = (c: string, cmd: string) => (delimiter(c) !== null ? [`${cmd}${delimiter(c)}`, ""] : [`${cmd}.`, texEscape(c)]);
        const [left, leftText] = side(beg, "\\left");
        const [right, rightText] = side(end, "\\right");
        const between = delimiter(sep) !== null && sep !== "" ? ` \\middle${delimiter(sep)} ` : texEscape(sep);
        return `${leftText}${left}${elements(e, "m:e").map(kids).join(between)}${right}${rightText}`;
      }
      case "m:func":
        return `${name(child(e, "m:fName"))}{${slot(e, "m:e")}}`;
      case "m:limLow":
        return `\\underset{${slot(e, "m:lim")}}{${name(child(e, "m:e"))}}`;
      case "m:limUpp":
        return `\\overset{${slot(e, "m:lim")}}{${name(child(e, "m:e"))}}`;
      case "m:m":
        return `\\begin{matrix}${elements(e, "m:mr").map((r) => elements(r, "m:e").map(kids).join(" & ")).join(" \\\\ ")}\\end{matrix}`;
      case "m:eqArr":
        return `\\begin{array}{c}${elements(e, "m:e").map(kids).join(" \\\\ ")}\\end{array}`;
      case "m:acc": {
        const chr = val(child(child(e, "m:accPr"), "m:chr")) ?? "\u0302";
        return `${ACCENTS[chr] ?? "\\hat"}{${slot(e, "m:e")}}`;
      }
      case "m:bar":
        return `${val(child(child(e, "m:barPr"), "m:pos")) === "top" ? "\\overline" : "\\underline"}{${slot(e, "m:e")}}`;
      case "m:groupChr": {
        const pr = child(e, "m:groupChrPr");
        const chr = val(child(pr, "m:chr")) ?? "⏟";
        const top = chr === "⏞" || (val(child(pr, "m:pos")) === "top" && chr !== "⏟");
        return `${top ? "\\overbrace" : "\\underbrace"}{${slot(e, "m:e")}}`;
      }
      case "m:borderBox":
        return `\\boxed{${slot(e, "m:e")}}`;
      case "m:phant":
        return on(child(child(e, "m:phantPr"), "m:show")) ? slot(e, "m:e") : `\\phantom{${slot(e, "m:e")}}`;
      case "w:r":
        return elements(e, "w:t").map((t) => texEscape(textContent(t))).join("");
      case "w:bookmarkStart":
      case "w:bookmarkEnd":
      case "w:proofErr":
        return "";
      default:
        unread.add(e.name);
        return kids(e);
    }
  };
  return { tex: kids(el), unread: [...unread].sort() };
}
