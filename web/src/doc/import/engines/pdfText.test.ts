import { describe, expect, it } from "vitest";
import { fontFacts, glyphColors, type TextOps } from "./pdfText";

describe("PDF font names", () => {
  it.each([
    ["Helvetica", {}, { family: "Helvetica", bold: false, italic: false }],
    ["ABCDEF+Calibri-BoldItalic", {}, { family: "Calibri", bold: true, italic: true }],
    ["Arial,Bold", {}, { family: "Arial", bold: true, italic: false }],
    ["TimesNewRomanPS-ItalicMT", {}, { family: "TimesNewRoman", bold: false, italic: true }],
    ["ArialMT", {}, { family: "Arial", bold: false, italic: false }],
    ["CalibriBold", {}, { family: "Calibri", bold: true, italic: false }],
    ["Roboto-Black", {}, { family: "Roboto", bold: true, italic: false }],
    ["SourceSans-Semibold", {}, { family: "SourceSans", bold: true, italic: false }],
    ["QWERTY+DejaVuSans-Oblique", {}, { family: "DejaVuSans", bold: false, italic: true }],
    ["LMRoman10-Regular", {}, { family: "LMRoman10", bold: false, italic: false }],
    // The font's own flags count as much as its name.
    ["Plain", { bold: true, italic: true }, { family: "Plain", bold: true, italic: true }],
    ["Plain", { black: true }, { family: "Plain", bold: true, italic: false }],
  ])("%s %j", (name, flags, want) => expect(fontFacts({ name, ...flags })).toEqual(want));

  it("has no family for a font without a name, or one that never arrived", () => {
    expect(fontFacts({})).toEqual({ bold: false, italic: false });
    expect(fontFacts(null)).toEqual({ bold: false, italic: false });
  });
});

describe("PDF glyph colours", () => {
  const O: TextOps = { save: 1, restore: 2, setFillRGBColor: 3, unknownFill: [4], nestOpen: [5], nestClose: [6], showText: 7 };
  type Op = [number, unknown?];
  const list = (ops: Op[]) => ({ fnArray: ops.map((o) => o[0]), argsArray: ops.map((o) => (o[1] === undefined ? null : [o[1]])) });
  const show = (text: string, spacing = false): Op => [O.showText, Array.from(text).flatMap((unicode) => (spacing ? [{ unicode }, -20] : [{ unicode }]))];
  const fill = (hex: string): Op => [O.setFillRGBColor, hex];

  it.each<[string, Op[], string[], (string | undefined)[][] | null]>([
    ["black until a colour is set", [show("ab"), fill("#FF0000"), show("c")], ["abc"], [["#000000", "#000000", "#ff0000"]]],
    ["spacing numbers between glyphs, and spaces the text adds", [show("ab", true), fill("#00ff00"), show("cd")], ["ab cd"], [["#000000", "#000000", undefined, "#00ff00", "#00ff00"]]],
    ["a saved state restored", [fill("#0000ff"), [O.save], fill("#ff0000"), show("a"), [O.restore], show("b")], ["a", "b"], [["#ff0000"], ["#0000ff"]]],
    ["a nested drawing keeps its colour inside", [[5], fill("#ff0000"), show("a"), [6], show("b")], ["ab"], [["#ff0000", "#000000"]]],
    ["a pattern fill has no single colour", [[4], show("a")], ["a"], [[undefined]]],
    ["a ligature glyph against its letters", [show("\ufb01"), show("x")], ["fix"], [["#000000", "#000000", "#000000"]]],
    ["a glyph the text does not have", [show("abz")], ["ab"], null],
    ["text the drawing does not show", [show("a")], ["ab"], null],
    ["glyphs out of order", [show("ba")], ["ab"], null],
  ])("%s", (_n, ops, items, want) => expect(glyphColors(list(ops), O, items)).toEqual(want));
});
