import { describe, expect, it } from "vitest";
import { charEdges, fontFacts, glyphFacts, glyphUnit, type TextOps } from "./pdfText";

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
  ])("%s", (_n, ops, items, want) => expect(glyphFacts(list(ops), O, items)?.colors ?? null).toEqual(want));

  it("gives each character its glyph's width, shares a ligature's among its letters, and none to white space", () => {
    const glyphs = [{ unicode: "a", width: 500 }, -120, { unicode: " ", width: 250 }, { unicode: "\ufb01", width: 600 }, { unicode: "W" }];
    expect(glyphFacts(list([[O.showText, glyphs]]), O, ["a fiW"])?.widths).toEqual([[500, undefined, 300, 300, undefined]]);
  });
});

describe("PDF character places", () => {
  // Offsets of each character's left edge, the last one the item's right edge.
  it.each<[string, number, number, (number | undefined)[] | undefined, number, number[]]>([
    ["no widths known: spread evenly", 4, 40, undefined, 0.01, [0, 10, 20, 30, 40]],
    ["glyph widths, scaled to the item's width", 3, 24, [100, 100, 1000], 0.01, [0, 2, 4, 24]],
    ["glyphs that overrun the item are squeezed to fit", 2, 10, [1000, 1000], 0.01, [0, 5, 10]],
    // "ab cd": 4 glyphs of 2 pt leave 12 pt of the 20 for the word gap.
    ["a word gap takes what the glyphs leave", 5, 20, [200, 200, undefined, 200, 200], 0.01, [0, 2, 4, 16, 18, 20]],
    ["glyphs wider than the item leave the gap none", 3, 4, [300, undefined, 300], 0.01, [0, 2, 2, 4]],
  ])("%s", (_n, count, width, widths, unit, want) => {
    const got = charEdges(count, width, widths, unit);
    expect(got.map((x) => Math.round(x * 1000) / 1000)).toEqual(want);
  });

  it.each([
    [{}, 0.001],
    [{ fontMatrix: [0.001, 0, 0, 0.001, 0, 0] }, 0.001],
    [{ fontMatrix: [0.01, 0, 0, 0.01, 0, 0] }, 0.01],
    [{ fontMatrix: ["x"] }, 0.001],
  ])("the glyph unit of %j is %s", (font, unit) => expect(glyphUnit(font)).toBe(unit));
});
