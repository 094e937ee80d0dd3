import fc from "fast-check";
import { describe, expect, it } from "vitest";
import { colToIndex, expandRange, formatRef, indexToCol, parseRef } from "./refs";
import { rippleFormula, shiftFormula, type RippleEdit } from "./rewrite";

describe("references", () => {
  it("reads and writes A1 references", () => {
    expect(parseRef("b7")).toEqual({ col: 1, row: 6 });
    expect(parseRef("AB12")).toEqual({ col: 27, row: 11 });
    expect(parseRef("A0")).toBeNull();
    expect(parseRef("1A")).toBeNull();
    expect(formatRef(27, 11)).toBe("AB12");
    expect([colToIndex("A"), colToIndex("Z"), colToIndex("AA"), colToIndex("xfd")]).toEqual([0, 25, 26, 16383]);
    expect([indexToCol(0), indexToCol(25), indexToCol(26), indexToCol(16383)]).toEqual(["A", "Z", "AA", "XFD"]);
    expect(expandRange("B2:A1")).toEqual(["A1", "B1", "A2", "B2"]);
    expect(expandRange("A1")).toEqual(["A1"]);
    expect(expandRange("A1:B2:C3")).toEqual(["A1:B2:C3"]);
  });
});

describe("shiftFormula", () => {
  it.each([
    ["=A1+$B$1", 1, 1, "=B2+$B$1"],
    ["=A1", 0, -1, "=#REF!"],
    ["=SUM(A1:B2)", 0, -1, "=SUM(#REF!)"],
    ["=$A1+A$1", 2, 3, "=$A4+C$1"],
    ['="A1"&A1', 1, 0, '="A1"&B1'],
    ['="say ""A1"""+A1', 0, 1, '="say ""A1"""+A2'],
    ["=X_A1+A1", 1, 0, "=X_A1+B1"],
    // Letters then digits are a reference in this language, whatever they spell.
    ["=LOG10+a1", 0, 1, "=LOG11+A2"],
    ["=#REF!+A1", 0, 1, "=#REF!+A2"],
    ["=A1", 0, 0, "=A1"],
  ])("%s by (%s, %s) is %s", (formula, dx, dy, out) => {
    expect(shiftFormula(formula, dx, dy)).toBe(out);
  });
});

describe("rippleFormula", () => {
  const row = (op: "insert" | "delete", at: number, count = 1): RippleEdit => ({ op, axis: "row", at, count });
  it.each<[string, RippleEdit, string]>([
    ["=SUM(A1:A5)", row("delete", 2), "=SUM(A1:A4)"],
    ["=A3", row("delete", 2), "=#REF!"],
    ["=A4+A2", row("delete", 2), "=A3+A2"],
    ["=SUM(A3:A4)", row("delete", 2, 2), "=SUM(#REF!)"],
    ["=SUM(A3:A6)", row("delete", 2, 2), "=SUM(A3:A4)"],
    ["=SUM(A1:A3)", row("delete", 2, 2), "=SUM(A1:A2)"],
    ["=SUM(A4:A1)", row("delete", 0, 1), "=SUM(A3:A1)"],
    ["=SUM(A1:A5)", row("insert", 2), "=SUM(A1:A6)"],
    ["=$A$5", row("insert", 2), "=$A$6"],
    ["=A2", row("insert", 2), "=A2"],
    ["=A3", row("insert", 2, 3), "=A6"],
    ["=B1+C1", { op: "delete", axis: "col", at: 1 }, "=#REF!+B1"],
    ["=SUM(A1:D1)", { op: "insert", axis: "col", at: 0 }, "=SUM(B1:E1)"],
    ['="A3"&A3', row("insert", 0), '="A3"&A4'],
  ])("%s under %j is %s", (formula, edit, out) => {
    expect(rippleFormula(formula, edit)).toBe(out);
  });
});

const arbRef = fc.tuple(fc.boolean(), fc.integer({ min: 0, max: 40 }), fc.boolean(), fc.integer({ min: 0, max: 60 })).map(([ca, c, ra, r]) => `${ca ? "$" : ""}${indexToCol(c)}${ra ? "$" : ""}${r + 1}`);
const arbPiece = fc.oneof(
  arbRef,
  fc.tuple(arbRef, arbRef).map(([a, b]) => `${a}:${b}`),
  fc.constantFrom("+", "*", "-", "(", ")", ",", " ", "SUM(", '"A1"', '"x""B2"""', "1.5", "NAME_B2", "#REF!"),
);
const arbFormula = fc.array(arbPiece, { maxLength: 12 }).map((ps) => "=" + ps.join(""));

describe("rewrite properties", () => {
  it("insert then delete at one index is the identity", () => {
    fc.assert(
      fc.property(arbFormula, fc.constantFrom<"row" | "col">("row", "col"), fc.integer({ min: 0, max: 70 }), fc.integer({ min: 1, max: 4 }), (f, axis, at, count) => {
        const inserted = rippleFormula(f, { op: "insert", axis, at, count });
        expect(rippleFormula(inserted, { op: "delete", axis, at, count })).toBe(f);
      }),
      { numRuns: 500 },
    );
  });

  it("shifting by an offset and back is the identity when no reference fell off the grid", () => {
    fc.assert(
      fc.property(arbFormula, fc.integer({ min: -5, max: 5 }), fc.integer({ min: -5, max: 5 }), (f, dx, dy) => {
        const there = shiftFormula(f, dx, dy);
        fc.pre(there.split("#REF!").length === f.split("#REF!").length);
        expect(shiftFormula(there, -dx, -dy)).toBe(f);
      }),
      { numRuns: 500 },
    );
  });
});
