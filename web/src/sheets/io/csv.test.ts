import { describe, expect, it } from "vitest";
import fc from "fast-check";
import { isFormulaLike, parseCsv, serialiseCsvCounted } from "./csv";

const serialiseText = (rows: readonly (readonly string[])[], delimiter?: string) => serialiseCsvCounted(rows, delimiter).text;
import { containerOf, notAContainerText, WEB_PAGE } from "./container";

describe("parseCsv", () => {
  it.each([
    ["comma rows with every line ending", "a,b\r\nc,d\ne,f\rg,h", [["a", "b"], ["c", "d"], ["e", "f"], ["g", "h"]]],
    ["quoted delimiters, line breaks and doubled quotes", 'x,"1,2","say ""hi""\nthere"\n', [["x", "1,2", 'say "hi"\nthere']]],
    ["tab wins when the first line has more tabs than commas", "a\tb,c\td\n1\t2", [["a", "b,c", "d"], ["1", "2"]]],
    ["a last row without a line break is kept", "a\nb", [["a"], ["b"]]],
    ["an empty last line adds no row", "a,b\n", [["a", "b"]]],
    ["empty fields are kept", ",,\n", [["", "", ""]]],
    ["an empty text has no rows", "", []],
  ])("%s", (_name, text, rows) => {
    expect(parseCsv(text)).toEqual(rows);
  });

  it("reads back whatever serialiseCsv writes when no field looks like a formula", () => {
    const field = fc.string().filter((s) => !isFormulaLike(s));
    fc.assert(
      fc.property(fc.array(fc.array(field, { minLength: 2, maxLength: 5 }), { minLength: 1, maxLength: 6 }), (rows) => {
        // A row of one empty field writes as an empty line, which reads as no row: keep two fields a row.
        expect(parseCsv(serialiseText(rows), ",")).toEqual(rows);
      }),
    );
  });
});

describe("CSV export guards fields another program would run", () => {
  it.each([
    ['=HYPERLINK("http://x")', `"'=HYPERLINK(""http://x"")"`, true],
    ["+cmd|' /C calc'!A0", "'+cmd|' /C calc'!A0", true],
    ["-2+3", "'-2+3", true],
    ["@SUM(A1)", "'@SUM(A1)", true],
    ["\tlead", "'\tlead", true],
    ["\rlead", "\"'\rlead\"", true],
    ["-12.5", "-12.5", false],
    ["+3", "+3", false],
    ["1e5", "1e5", false],
    ["plain", "plain", false],
    ["a=b", "a=b", false],
  ])("%j", (field, written, guarded) => {
    const out = serialiseCsvCounted([[field]]);
    expect(out.text).toBe(written);
    expect(out.guarded).toBe(guarded ? 1 : 0);
  });
});

describe("containerOf and the refusal of other files", () => {
  const bytes = (...b: number[]) => new Uint8Array(b);
  const text = (s: string) => new TextEncoder().encode(s);
  it.each([
    ["local header", bytes(0x50, 0x4b, 3, 4, 0), "zip"],
    ["empty archive", bytes(0x50, 0x4b, 5, 6), "zip"],
    ["spanned archive", bytes(0x50, 0x4b, 7, 8), "zip"],
    ["compound file", bytes(0xd0, 0xcf, 0x11, 0xe0, 0xa1, 0xb1, 0x1a, 0xe1, 0), "cfb"],
    ["PK then something else", bytes(0x50, 0x4b, 1, 2), null],
    ["too short", bytes(0x50), null],
  ])("%s", (_n, b, kind) => {
    expect(containerOf(b)).toBe(kind);
  });

  it.each([["  <!DOCTYPE html><p>login"], ["<html>"], ["\uFEFF<?xml version='1.0'?>"]])("a web page is named as one: %j", (s) => {
    expect(notAContainerText(text(s))).toBe(WEB_PAGE);
  });

  it("anything else names its first four bytes in lower-case hex", () => {
    expect(notAContainerText(bytes(0xde, 0xad, 0xbe, 0xef, 1))).toBe(
      "not a workbook: the file is neither an .xlsx package nor a legacy .xls (first bytes de ad be ef). A CSV or a text export has to be imported as one.",
    );
  });
});
