import { describe, expect, it } from "vitest";
import { editableText, fillToCss, formatValue, matchingRule, safeLinkHref, shownCell, styleToCss } from "./display";
import { readBorder, readColor, readFontFamily, readStyle } from "./styleReader";
import type { CellFormat, CondRule } from "./types";

describe("formatValue", () => {
  it.each<[string, CellFormat, string]>([
    ["1234.5", { kind: "currency", currency: "€", decimals: 2 }, "€1,234.50"],
    ["-1234.5", { kind: "currency" }, "-$1,234.50"],
    ["-0.125", { kind: "percent", decimals: 1 }, "-12.5%"],
    ["0.5", { kind: "percent" }, "50%"],
    ["1234567.891", { kind: "number", decimals: 2 }, "1,234,567.89"],
    ["2.5", { kind: "number" }, "3"],
    [".5", { kind: "number", decimals: 1 }, "0.5"],
    ["1.005", { kind: "number", decimals: 2 }, "1.01"],
    ["apple", { kind: "number" }, "apple"],
    [" 12", { kind: "number" }, " 12"],
    ["12abc", { kind: "number" }, "12abc"],
    ["", { kind: "currency" }, ""],
    ["45000", { kind: "date", code: "yyyy-mm-dd" }, "2023-03-15"],
  ])("%j as %j is %j", (text, format, shown) => {
    expect(formatValue(text, format)).toBe(shown);
  });
});

describe("conditional rules", () => {
  const rule = (op: CondRule["op"], operand: string, range = "B"): CondRule => ({ id: op + operand, range, op, operand, style: { color: "#f87171" } });

  it.each<[CondRule, string, number, number, boolean]>([
    [rule("gt", "100"), "150", 1, 4, true],
    [rule("gt", "100"), "150 units", 1, 4, true],
    [rule("gt", "100"), "units 150", 1, 4, false],
    [rule("gt", "100"), "150", 2, 4, false],
    [rule("gt", "100"), "", 1, 4, false],
    [rule("eq", "Done"), "done", 1, 0, true],
    [rule("eq", " Done "), "DONE", 1, 0, true],
    [rule("neq", "Done"), "open", 1, 0, true],
    [rule("eq", "5"), "5.0", 1, 0, true],
    [rule("lt", "abc"), "abc", 1, 0, false],
    [rule("gte", "-2"), "-2", 1, 0, true],
    [rule("contains", " OK "), "all ok here", 1, 0, true],
    [rule("lte", "3", "B2:C3"), "1", 2, 2, true],
    [rule("lte", "3", "C3:B2"), "1", 1, 1, true],
    [rule("lte", "3", "B2:C3"), "1", 1, 3, false],
    [rule("lte", "3", "b2"), "1", 1, 1, true],
  ])("%j on %j at (%s,%s) → %s", (r, text, col, row, expected) => {
    expect(matchingRule([r], text, col, row) !== null).toBe(expected);
  });

  it("takes the first matching rule and lays the cell's style and the code colour over it", () => {
    const rules: CondRule[] = [
      { id: "1", range: "A", op: "gt", operand: "0", style: { bg: "#4ade804d", bold: true } },
      { id: "2", range: "A", op: "gt", operand: "-5", style: { bg: "#f871714d" } },
    ];
    const shown = shownCell("-3", { value: "-3", style: { bold: false, italic: true }, format: { kind: "code", code: "0.00;[Red]-0.00" } }, rules, 0, 0);
    expect(shown).toEqual({ text: "-3.00", style: { bg: "#f871714d", bold: false, italic: true, color: "#ff0000" }, error: false });
    expect(shownCell("#DIV/0", undefined, [], 0, 0)).toEqual({ text: "#DIV/0", style: undefined, error: true });
  });
});

describe("editableText", () => {
  it("gives the formula, else the value through its date format", () => {
    expect(editableText({ value: "3", formula: "=1+2" })).toBe("=1+2");
    expect(editableText({ value: "45000", format: { kind: "date", code: "m/d/yyyy" } })).toBe("3/15/2023");
    expect(editableText({ value: "45000", format: { kind: "code", code: "0.0" } })).toBe("45000");
    expect(editableText(undefined)).toBe("");
  });
});

describe("style reader", () => {
  it.each([
    ["#abc", true],
    ["#AABBCC80", true],
    ["rgb(1, 2, 3)", true],
    ["rgba(1,2,3,0.5)", true],
    ["hsl(120deg 50% 50% / 0.3)", true],
    ["RebeccaPurple", true],
    ["#abcde", false],
    ["red;x", false],
    ["url(http://x)", false],
    ["expression(alert(1))", false],
    ["rgb(var(--x),1,1)", false],
    ["notacolour", false],
    [7, false],
  ])("colour %j → %s", (value, ok) => {
    expect(readColor(value) !== null).toBe(ok);
  });

  it.each([
    ["1px solid #333", "1px solid #333"],
    ["2 dashed red", "2px dashed red"],
    ["thin solid", null],
    ["11px solid red", null],
    ["1px solid red; color: blue", null],
    ["1px wavy red", null],
    ["0.5px double rgb(0, 0, 0)", "0.5px double rgb(0, 0, 0)"],
  ])("border %j → %j", (value, out) => {
    expect(readBorder(value)).toBe(out);
  });

  it.each([
    ["Inter", true],
    ["'Times New Roman', serif", true],
    ["Noto Sans-CJK", true],
    ["x;background:url(y)", false],
    ["a{b}", false],
  ])("font family %j → %s", (value, ok) => {
    expect(readFontFamily(value) !== null).toBe(ok);
  });

  it("keeps only the valid keys", () => {
    expect(readStyle({ bold: true, align: "justify", valign: "middle", underline: "double", fontSize: -3, fill: { kind: "pattern", pattern: "x y" } })).toEqual({
      bold: true,
      valign: "middle",
      underline: "double",
    });
    expect(readStyle({ bold: false, italic: 0 })).toBeNull();
  });
});

describe("CSS style objects", () => {
  it("maps a style to properties", () => {
    expect(
      styleToCss({ bold: true, italic: true, color: "#111", bg: "#fff", align: "right", fontSize: 14, fontFamily: "Inter", underline: "double", strike: true, valign: "top", borders: { top: "1px solid #000" } }),
    ).toEqual({
      fontWeight: 700,
      fontStyle: "italic",
      color: "#111",
      backgroundColor: "#fff",
      textAlign: "right",
      fontSize: "14px",
      fontFamily: "Inter",
      textDecorationLine: "underline line-through",
      textDecorationStyle: "double",
      verticalAlign: "top",
      borderTop: "1px solid #000",
    });
  });

  it("draws diagonal borders as thin lines, clamped", () => {
    const css = styleToCss({ borders: { diagonalDown: "1px solid #f00", diagonalUp: "9px solid" } });
    expect(css.backgroundImage).toBe(
      "linear-gradient(to top right, transparent calc(50% - 0.5%), #f00 calc(50% - 0.5%), #f00 calc(50% + 0.5%), transparent calc(50% + 0.5%)), " +
        "linear-gradient(to bottom right, transparent calc(50% - 1.6%), #000000 calc(50% - 1.6%), #000000 calc(50% + 1.6%), transparent calc(50% + 1.6%))",
    );
  });

  it("turns gradients and the seventeen patterns into background images", () => {
    expect(fillToCss({ kind: "gradient", stops: [{ pos: 1, color: "blue" }, { pos: 0, color: "red" }], degree: 0 })).toEqual({ backgroundImage: "linear-gradient(90deg, red 0%, blue 100%)" });
    expect(fillToCss({ kind: "gradient", stops: [{ pos: 0, color: "red" }], path: true })).toEqual({ backgroundImage: "radial-gradient(ellipse at center, red 0%)" });
    expect(fillToCss({ kind: "pattern", pattern: "darkGrid", fg: "#333" })).toEqual({
      backgroundImage:
        "repeating-linear-gradient(0deg, #333 0px, #333 3px, transparent 3px, transparent 6px), repeating-linear-gradient(90deg, #333 0px, #333 3px, transparent 3px, transparent 6px)",
      backgroundColor: "transparent",
    });
    expect(fillToCss({ kind: "pattern", pattern: "gray0625", bg: "#fff" })?.backgroundImage).toContain("45deg, #000000 0px, #000000 0.375px");
    const names = ["darkHorizontal", "lightHorizontal", "darkVertical", "lightVertical", "darkDown", "lightDown", "darkUp", "lightUp", "darkGrid", "lightGrid", "darkTrellis", "lightTrellis", "mediumGray", "darkGray", "lightGray", "gray125", "gray0625"];
    expect(names.every((pattern) => fillToCss({ kind: "pattern", pattern, fg: "#333" }) !== null)).toBe(true);
    expect(fillToCss({ kind: "pattern", pattern: "toString" })).toBeNull();
    expect(fillToCss({ kind: "pattern", pattern: "solid" })).toBeNull();
  });
});

describe("safeLinkHref", () => {
  it.each([
    ["#Sheet2!A1", "#Sheet2!A1"],
    ["#", null],
    ["https://example.com/a", "https://example.com/a"],
    ["HTTPS://example.com", "HTTPS://example.com"],
    ["mailto:a@b.c", "mailto:a@b.c"],
    ["tel:+123", "tel:+123"],
    ["javascript:alert(1)", null],
    ["java\u0000script:alert(1)", null],
    [" \tjavascript:alert(1)", null],
    ["JaVaScRiPt:alert(1)", null],
    ["data:text/html,x", null],
    ["file:///etc/passwd", null],
    ["relative/path", null],
  ])("%j → %j", (href, out) => {
    expect(safeLinkHref(href)).toBe(out);
  });
});
