import { describe, expect, it } from "vitest";
import { drawableCode, parseNumFmt } from "./numFmt";
import { formatValue } from "../../workbook";

describe("parseNumFmt", () => {
  it.each([
    ["General", null],
    ["@", null],
    ["0.00%", { kind: "percent", decimals: 2 }],
    ["0%", { kind: "percent", decimals: 0 }],
    ["#,##0.00", { kind: "number", decimals: 2 }],
    ["#,##0", { kind: "number", decimals: 0 }],
    ['"$"#,##0.00', { kind: "currency", currency: "$", decimals: 2 }],
    ["[$€-407]#,##0.00", { kind: "currency", currency: "€", decimals: 2 }],
    // Plain-looking codes the grid's format shows differently stay codes.
    ["0.00", { kind: "code", code: "0.00" }],
    ["[Red]#,##0;[Blue]-#,##0", { kind: "code", code: "[Red]#,##0;[Blue]-#,##0" }],
    ["yyyy-mm-dd", { kind: "date", code: "yyyy-mm-dd" }],
    ["h:mm:ss", { kind: "date", code: "h:mm:ss" }],
  ])("%j", (code, format) => {
    expect(parseNumFmt(code)).toEqual(format);
  });

  it("shows a 0.00% cell holding 0.256 as 25.60%", () => {
    expect(formatValue("0.256", parseNumFmt("0.00%")!)).toBe("25.60%");
  });

  it("answers the same object for the same code (cached)", () => {
    expect(parseNumFmt("#,##0.000")).toBe(parseNumFmt("#,##0.000"));
  });

  it("retries a code without its calendar and locale brackets before giving up", () => {
    expect(drawableCode("[$-409]yyyy-mm-dd")).toBe("[$-409]yyyy-mm-dd");
    expect(drawableCode("[~buddhist]yyyy")).toBe("yyyy");
    expect(drawableCode("[DBNum1][$-804]General")).toBeNull();
  });
});
