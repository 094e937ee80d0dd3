import { describe, expect, it } from "vitest";
import { FUNCTION_NAMES } from "./builtins";
import { evaluateSheet, type FormulaRegistry } from "./engine";
import { ERROR_STRINGS, PENDING_DISPLAY, isErrorString } from "./values";

const NOW = new Date(2026, 11, 18, 9, 5);
// One formula evaluated as a cell of the sheet, where the grid evaluates every formula.
const PROBE = "XFD1048576";
const ev = (formula: string, cells: Record<string, string> = {}, registry?: FormulaRegistry) =>
  evaluateSheet({ ...cells, [PROBE]: formula.startsWith("=") ? formula : `=${formula}` }, { now: NOW, registry })[PROBE]!;

describe("tokeniser and grammar", () => {
  it.each([
    // refusals: characters outside the language fail the whole formula
    ["=A1&B1", "#ERR"],
    ["=50%", "#ERR"],
    ["=Sheet2!A1", "#ERR"],
    ["=SUM(1;2)", "#ERR"],
    ["={1,2}", "#ERR"],
    ["=1+", "#ERR"],
    ["=1 2", "#ERR"],
    ["=(1", "#ERR"],
    ["=SUM(1,2", "#ERR"],
    ["=A$B", "#ERR"],
    ["=SUM(1,,2)", "#ERR"],
    ["=", ""],
    ["=+1", "#ERR"],
    // error literals
    ["=#REF!", "#REF!"],
    ["=#N/A+1", "#N/A"],
    ["=#DIV/0", "#DIV/0"],
    ["=#DIV/0!", "#ERR"],
    ["=#BOGUS", "#ERR"],
    // precedence and associativity
    ["=2^3^2", "512"],
    ["=-2^2", "4"],
    ["=2+3*4", "14"],
    ["=(2+3)*4", "20"],
    ["=10-4-3", "3"],
    ["=24/4/2", "3"],
    ["=1+2=3", "TRUE"],
    ["=1<2", "TRUE"],
    ["=1<2=TRUE", "#NAME?"],
    ["=0.1+0.2", "0.3"],
    ["=1/3", "0.3333333333"],
    ["=1/0", "#DIV/0"],
    ["=1.2.3+1", "2.2"],
    ["=10^400", "#ERR"],
    // texts and comparisons
    ['="say ""hi"""', 'say "hi"'],
    ['="unterminated', "unterminated"],
    ['="a"="A"', "FALSE"],
    ['="a"<>"A"', "TRUE"],
    ['="abc"=0', "TRUE"],
    ['="12abc"+1', "13"],
    ['="b">"a"', "FALSE"],
    ["=TRUE", "#NAME?"],
    ["=FOO(1)", "#NAME?"],
    ["=foo", "#NAME?"],
    ["=1=#N/A", "#N/A"],
    ["=#VALUE!=#N/A", "#VALUE!"],
  ])("%s shows %j", (formula, shown) => {
    expect(ev(formula)).toBe(shown);
  });

  it.each([
    ["=$A$1+a1", "4"],
    ["=$A1*A$1", "4"],
    ["=b2", "text"],
    ["=A1:A1", "2"],
    ["=A1:A2", "#VALUE!"],
    ["=C9", "0"],
    ["=A3", "-1.5"],
    ["=A4+1", "1"],
    ['=A5="  7 "', "TRUE"],
  ])("reads cells: %s shows %j", (formula, shown) => {
    expect(ev(formula, { A1: "2", B2: "text", A3: " -1.5 ", A4: "abc", A5: "  7 " })).toBe(shown);
  });

  it("shows #CYCLE for cells that reach themselves, and evaluates the sheet with one memo", () => {
    const cells = { A1: "=A1", B1: "=C1+1", C1: "=B1", D1: "=2", D2: "=D1*3", E1: "x" };
    expect(evaluateSheet(cells)).toEqual({ A1: "#CYCLE", B1: "#CYCLE", C1: "#CYCLE", D1: "2", D2: "6", E1: "x" });
  });

  it("evaluates chains far longer than the call stack allows", () => {
    const cells: Record<string, string> = { A1: "1" };
    for (let r = 2; r <= 20_000; r++) cells[`A${r}`] = `=A${r - 1}+1`;
    // Evaluate from the deep end first, the hardest order.
    const reversed = Object.fromEntries(Object.entries(cells).reverse());
    const out = evaluateSheet(reversed);
    expect(out.A20000).toBe("20000");
    expect(out.A2).toBe("2");
    const ring: Record<string, string> = { A1: "=A5000" };
    for (let r = 2; r <= 5000; r++) ring[`A${r}`] = `=A${r - 1}`;
    expect(evaluateSheet(ring).A3000).toBe("#CYCLE");
  });
});

describe("conversions and the shown text", () => {
  it.each([
    ['=IF("false", 1, 2)', "2"],
    ['=IF("FALSE", 1, 2)', "2"],
    ['=IF("", 1, 2)', "2"],
    ['=IF("x", 1, 2)', "1"],
    ["=IF(0, 1)", ""],
    ["=IF(1)", "#ERR"],
    ["=IF(#N/A, 1, 2)", "#N/A"],
    ["=IF(1<2, 1, 1/0)", "1"],
    ["=1<2", "TRUE"],
    ["=(1<2)+1", "2"],
    ["=123456789012345678901", "123456789012345680000"],
    ["=0.000001", "0.000001"],
    ["=0.00000000001", "0"],
    ["=-0", "0"],
    // ISO dates convert to their serials
    ['="2023-03-15"+0', "45000"],
    ['="2023-03-15 12:00"+0', "45000.5"],
    ['="2023-03-15 06:00:00"*1', "45000.25"],
    ['="2023-3-15"+0', "2023"],
    ['="2023-13-15"+0', "2023"],
    ["=TODAY()-A1", "1375"],
  ])("%s shows %j", (formula, shown) => {
    expect(ev(formula, { A1: "44999" })).toBe(shown);
  });
});

describe("built-ins", () => {
  const cells: Record<string, string> = {
    A1: "1",
    A2: "5",
    A3: "3",
    A4: "apple",
    A5: "Apple",
    B1: "10",
    B2: "20",
    B3: "30",
    B4: "40",
    B5: "50",
    C1: "=1/0",
    D1: "x",
    D2: "y",
    E1: "x",
    E2: "1",
    F1: "2",
    F2: "",
    F3: "4",
    G1: "2023-03-15",
    G2: "45000",
    H1: "  padded  ",
  };
  it.each([
    ["=SUM(A1:A3)", "9"],
    ["=SUM(A1:A5)", "9"],
    ["=SUM(A1, 2, \"3x\")", "6"],
    ["=SUM(A1:C1)", "#DIV/0"],
    ["=SUM()", "0"],
    ["=AVERAGE(F1:F3)", "3"],
    ["=AVG(A1:A5)", "3"],
    ["=AVERAGE(Z1:Z3)", "0"],
    ["=COUNT(A1:A5, \"7\", \"x\")", "4"],
    ["=MIN()", "0"],
    ["=MIN(A1:A5)", "1"],
    ["=MAX(A1:A5, 9)", "9"],
    ["=MEDIAN(A1:A3, 10)", "4"],
    ["=MEDIAN(A1:A3)", "3"],
    ["=MEDIAN(Z1)", "#VALUE!"],
    ["=LARGE(B1:B5, 2)", "40"],
    ["=SMALL(B1:B5, 1)", "10"],
    ["=SMALL(B1:B5, 6)", "#VALUE!"],
    ["=LARGE(B1:B5)", "#VALUE!"],
    ["=RANK(30, B1:B5)", "3"],
    ["=RANK(30, B1:B5, 1)", "3"],
    ["=RANK(10, B1:B5, 1)", "1"],
    ["=RANK(1, Z1:Z3)", "#N/A"],
    ["=RANK(1)", "#VALUE!"],
    ["=ROUND(2.5)", "3"],
    ["=ROUND(-2.5)", "-2"],
    ["=ROUND(1.005, 2)", "1.01"],
    ["=ROUND(1234, -2)", "1200"],
    ["=ROUNDUP(1.21, 1)", "1.3"],
    ["=ROUNDUP(-1.21, 1)", "-1.3"],
    ["=ROUNDDOWN(-1.29, 1)", "-1.2"],
    ["=ABS(-3)", "3"],
    ["=INT(-2.5)", "-3"],
    ["=SQRT(16)", "4"],
    ["=SQRT(-1)", "#VALUE!"],
    ["=FLOOR(2.7, 5)", "2"],
    ["=CEILING(2.1)", "3"],
    ["=MOD(-3, 5)", "2"],
    ["=MOD(3, -5)", "-2"],
    ["=MOD(7, 3)", "1"],
    ["=MOD(1, 0)", "#DIV/0"],
    ["=POWER(2, 10)", "1024"],
    ["=ABS(A1:A2)", "#VALUE!"],
    ["=ABS(1, 2)", "#VALUE!"],
    // logic
    ["=AND(1, 1<2)", "TRUE"],
    ["=AND(1, 0, 1/0)", "FALSE"],
    ["=AND(1/0, 0)", "#DIV/0"],
    ["=AND(Z1:Z2)", "FALSE"],
    ["=OR(0, \"x\")", "TRUE"],
    ["=OR(Z1)", "FALSE"],
    ["=NOT(0)", "TRUE"],
    ["=NOT(A1:A2)", "#ERR"],
    ["=NOT(1, 2)", "#ERR"],
    ["=IFERROR(1/0, \"none\")", "none"],
    ["=IFERROR(1/0)", ""],
    ["=IFERROR(5, 0)", "5"],
    ["=ISBLANK(Z9)", "TRUE"],
    ["=ISBLANK(F2)", "TRUE"],
    ["=ISBLANK(A1)", "FALSE"],
    ["=ISBLANK(\"\")", "TRUE"],
    ["=ISNUMBER(A1)", "TRUE"],
    ["=ISNUMBER(A4)", "FALSE"],
    ["=ISNUMBER(\"5\")", "FALSE"],
    // dates: text forms and serials alike
    ["=TODAY()", "2026-12-18"],
    ["=NOW()", "2026-12-18 09:05"],
    ["=DATE(2024, 3, 5)", "2024-03-05"],
    ["=YEAR(G1)", "2023"],
    ["=MONTH(G2)", "3"],
    ["=DAY(\"45000\")", "15"],
    ["=DAY(45000.75)", "15"],
    ["=YEAR(60)", "1900"],
    ["=DAY(60)", "29"],
    ["=YEAR(DATE(2024, 1, 2))", "2024"],
    ["=YEAR(\"soon\")", "#VALUE!"],
    ["=YEAR(-1)", "#VALUE!"],
    ["=DAY(TODAY())", "18"],
    // text
    ["=CONCATENATE(A1, \"-\", D1:D2, C1, Z1)", "1-xy"],
    ["=CONCAT(1<2, 0.5)", "TRUE0.5"],
    ["=UPPER(D1)", "X"],
    ["=LOWER(\"AbC\")", "abc"],
    ["=TRIM(H1)", "padded"],
    ["=UPPER(D1:D2)", "#ERR"],
    ["=UPPER(\"a\", \"b\")", "#ERR"],
    ["=LEN(H1)", "10"],
    ["=LEN(Z1)", "0"],
    ["=LEFT(\"hello\")", "h"],
    ["=LEFT(\"hello\", 3)", "hel"],
    ["=RIGHT(\"hello\", 2)", "lo"],
    ["=RIGHT(\"hello\", 0)", ""],
    ["=MID(\"hello\", 2, 3)", "ell"],
    ["=FIND(\"l\", \"hello\")", "3"],
    ["=FIND(\"l\", \"hello\", 4)", "4"],
    ["=FIND(\"L\", \"hello\")", "#VALUE!"],
    ["=SUBSTITUTE(\"a-b-c\", \"-\", \"+\")", "a+b+c"],
    ["=SUBSTITUTE(\"a-b-c\", \"-\", \"+\", 1)", "a+b+c"],
    ["=UPPER(C1)", "#DIV/0"],
  ])("%s shows %j", (formula, shown) => {
    expect(ev(formula, cells)).toBe(shown);
  });

  it("lists the 51 built-ins in order", () => {
    expect(FUNCTION_NAMES).toHaveLength(51);
    expect(FUNCTION_NAMES.slice(0, 4)).toEqual(["SUM", "AVERAGE", "AVG", "COUNT"]);
    expect(FUNCTION_NAMES.at(-1)).toBe("SUBSTITUTE");
    for (const name of FUNCTION_NAMES) expect(ev(`=${name}(`)).toBe("#ERR");
  });
});

describe("criteria and lookups", () => {
  const cells: Record<string, string> = {
    A1: "1", A2: "4", A3: "apple", A4: "5", A5: "Apple",
    B1: "10", B2: "20", B3: "30", B4: "40", B5: "50",
    C1: "=1/0", C2: "x", C3: "-2",
    D1: "x", D2: "y", D3: "z", E1: "1", E2: "2", E3: "3", F1: "a", F2: "b", F3: "c",
  };
  it.each([
    ['=SUMIF(A1:A5, ">3", B1:B5)', "60"],
    ['=SUMIF(A1:A5, ">=4")', "9"],
    ['=SUMIF(A1:A5, "<>4", B1:B5)', "130"],
    ['=SUMIF(A1:A5, "apple", B1:B5)', "80"],
    ['=COUNTIF(A1:A5, "apple")', "2"],
    ['=COUNTIF(A1:A5, "APPLE")', "2"],
    ['=COUNTIF(A1:A5, "app*")', "0"],
    ['=COUNTIF(A1:A5, "=apple")', "2"],
    ['=COUNTIF(A1:A5, ">a")', "0"],
    ['=COUNTIF(A1:A5, 4)', "1"],
    ['=COUNTIF(A1:A5, "4.0")', "1"],
    ['=COUNTIF(C1:C3, "<0")', "1"],
    ['=COUNTIF(C1:C3, "<>x")', "1"],
    ['=COUNTIF(Z1:Z5, "0")', "0"],
    ['=AVERAGEIF(A1:A5, ">3", B1:B5)', "30"],
    ['=AVERAGEIF(A1:A5, ">99")', "#DIV/0"],
    ['=SUMIF(A1, ">0")', "#VALUE!"],
    ['=SUMIF(A1:A5, C1)', "#DIV/0"],
    ['=SUMIF(B1:B3, ">0", C1:C3)', "-2"],
    ['=VLOOKUP("y", D1:F3, 3)', "b"],
    ['=VLOOKUP("Y", D1:F3, 2)', "2"],
    ['=VLOOKUP("x", D1:F3, 4)', "#VALUE!"],
    ['=VLOOKUP("q", D1:F3, 4)', "#N/A"],
    ['=VLOOKUP("x", D1:F3, 0)', "#VALUE!"],
    ['=VLOOKUP("z", D1:F3, 1, FALSE)', "z"],
    ['=VLOOKUP(">x", D1:F3, 2)', "#N/A"],
    ['=VLOOKUP(">1", E1:F3, 2)', "b"],
    ['=HLOOKUP(2, E2:F3, 2)', "3"],
    ['=HLOOKUP("b", E2:F3, 3)', "#VALUE!"],
    ['=MATCH("c", F1:F3)', "3"],
    ['=MATCH(5, A1:B5)', "7"],
    ['=MATCH("q", F1:F3, 0)', "#N/A"],
    ["=INDEX(D1:F3, 2, 3)", "b"],
    ["=INDEX(D1:F3, 3, 4)", "#VALUE!"],
    ["=INDEX(D1:F3, 0, 1)", "#VALUE!"],
    ["=INDEX(D1:F1, 3)", "a"],
    ["=INDEX(D1:F3, 2)", "y"],
    ["=INDEX(D1:F3, 4)", "#VALUE!"],
    ["=INDEX(D1, 1)", "x"],
  ])("%s shows %j", (formula, shown) => {
    expect(ev(formula, cells)).toBe(shown);
  });
});

describe("LET and LAMBDA", () => {
  const names = (definedNames: Record<string, string>): FormulaRegistry => ({ definedNames });

  it.each([
    ["=LET(x, 2, y, x+1, x*y)", "6"],
    ["=LET(x, 2, x)", "2"],
    ["=LET(x, 2)", "#VALUE!"],
    ["=LET(x, 1, y, 2)", "#VALUE!"],
    ["=LET(A1, 2, A1)", "#VALUE!"],
    ["=LET(x, 1/0, 5)", "5"],
    ["=LET(x, 1/0, x)", "#DIV/0"],
    ["=LET(SUM, 5, SUM(1, 2))", "3"],
    ["=LET(x, 2, f, LAMBDA(y, x*y), LET(x, 100, f(3)))", "6"],
    ["=LAMBDA(x, x*2)(5)", "10"],
    ["=LAMBDA(x, y, x+y)(1, 2)", "3"],
    ["=LAMBDA(x, x*2)(1, 2)", "#VALUE!"],
    ["=LAMBDA(x, x*2)(1/0)", "#DIV/0"],
    ["=LAMBDA(x, x*2)", "#VALUE!"],
    ["=LAMBDA(1, x)", "#VALUE!"],
    ["=LAMBDA()", "#VALUE!"],
    ["=LAMBDA(x, 1 2)(1)", "#ERR"],
    ["=LAMBDA(x, x)(LAMBDA(y, y+1))(4)", "5"],
    ["=LET(add, LAMBDA(a, LAMBDA(b, a+b)), add(2)(3))", "5"],
    ["=LET(f, LAMBDA(x, x), f)", "#VALUE!"],
    ["=LET(n, 3, n(1))", "#VALUE!"],
    ["=5(1)", "#VALUE!"],
    ["=#N/A(1)", "#N/A"],
    ["=IF(1, LAMBDA(x, x+1), 0)(1)", "2"],
    ["=DOUBLE(4)", "8"],
    ["=DOUBLE", "#VALUE!"],
    ["=double(TAX)", "0.4"],
    ["=TAX*10", "2"],
    ["=FACT(5)", "120"],
    ["=LOOP(1)", "#CYCLE"],
    ["=SELF", "#CYCLE"],
    ["=BROKEN", "#ERR"],
    ["=SPIN(0)", "#CYCLE"],
  ])("%s shows %j", (formula, shown) => {
    const registry = names({
      DOUBLE: "=LAMBDA(n, n*2)",
      TAX: "=0.2",
      FACT: "=LAMBDA(n, IF(n<=1, 1, n*FACT(n-1)))",
      LOOP: "=LAMBDA(n, LOOP(n+1))",
      SELF: "=SELF+1",
      BROKEN: "=1 +",
      // Branches fan out so the budget, not the depth, ends it.
      SPIN: "lambda(n, IF(n>30, 0, SPIN(n+1)+SPIN(n+1)))",
    });
    expect(ev(formula, {}, registry)).toBe(shown);
  });

  it("keeps LET names out of other cells' formulas", () => {
    expect(ev("=LET(x, 5, A1)", { A1: "=x" })).toBe("#NAME?");
  });

  it("recurses through a defined name to depth 256 and no further", () => {
    const registry = names({ DOWN: "=LAMBDA(n, IF(n<=0, 0, 1+DOWN(n-1)))" });
    expect(ev("=DOWN(255)", {}, registry)).toBe("255");
    expect(ev("=DOWN(256)", {}, registry)).toBe("#CYCLE");
  });

  it("does not memoise a cell whose budget ran out", () => {
    // B1 exhausts its budget inside A1; A1 evaluated on its own gets a fresh budget.
    const registry = names({ BURN: "=LAMBDA(n, IF(n<=0, 0, BURN(n-1)+BURN(n-1)))" });
    const cells = { B1: "=A1+A2", A1: "=BURN(17)", A2: "=BURN(17)" };
    const out = evaluateSheet(cells, { registry });
    expect(out.B1).toBe("#CYCLE");
    expect(out.A1).toBe("0");
    expect(out.A2).toBe("0");
  });
});

describe("script functions in formulas", () => {
  const fn = { name: "TWICE", params: ["x"], body: "x*2" };
  const calls: unknown[][] = [];
  const registry = (answer: "pending" | "error" | number): FormulaRegistry => ({
    jsFunctions: { TWICE: fn },
    callJs: (_name, _def, args) => {
      calls.push(args);
      if (answer === "pending") return { status: "pending" };
      if (answer === "error") return { status: "error", error: "boom" };
      return { status: "value", value: answer };
    },
  });

  it.each<[string, "pending" | "error" | number, string]>([
    ["=TWICE(2)", 4, "4"],
    ["=TWICE(2)+1", "pending", PENDING_DISPLAY],
    ["=LET(v, TWICE(2), 1)", "pending", PENDING_DISPLAY],
    ["=IFERROR(TWICE(2), 0)", "pending", PENDING_DISPLAY],
    ["=IFERROR(TWICE(2), 0)", "error", "0"],
    ["=TWICE(2)", "error", "#ERR"],
    ["=TWICE(1, 2)", 4, "#VALUE!"],
    ["=TWICE(1/0)", 4, "#DIV/0"],
    ["=TWICE(A1:A2)", 4, "#VALUE!"],
  ])("%s with %s shows %j", (formula, answer, shown) => {
    expect(ev(formula, {}, registry(answer))).toBe(shown);
  });

  it("passes single values by reference", () => {
    calls.length = 0;
    ev("=TWICE(A1)", { A1: "abc" }, registry(1));
    ev("=TWICE(A1:A1)", { A1: "3" }, registry(1));
    expect(calls).toEqual([["abc"], [3]]);
  });
});

describe("error texts", () => {
  it("knows the seven error texts and the pending mark", () => {
    expect([...ERROR_STRINGS].sort()).toEqual(["#CYCLE", "#DIV/0", "#ERR", "#N/A", "#NAME?", "#REF!", "#VALUE!"]);
    expect(isErrorString("#DIV/0")).toBe(true);
    expect(isErrorString("#DIV/0!")).toBe(false);
    expect(isErrorString(PENDING_DISPLAY)).toBe(false);
    expect(PENDING_DISPLAY).toBe("…");
  });
});
