// Oracles: openpyxl writes workbooks (values with number-format codes, and
// formulas over a small table), LibreOffice opens each batch in one headless
// run with a throwaway profile, recalculates and saves CSV as shown; our
// renderer and engine must print the same, apart from the tabled divergences.

import { describe, expect, it } from "vitest";
import { DATE_1904_OFFSET, renderFormatCode } from "./formatCode";
import { evaluateSheet } from "./formula/engine";

// The page's type set has no Node declarations; the few Node calls used here are typed locally.
interface NodeProcess {
  getBuiltinModule(id: string): unknown;
  env: Record<string, string | undefined>;
}
const nodeProcess = (globalThis as unknown as { process: NodeProcess }).process;
const { execFileSync } = nodeProcess.getBuiltinModule("node:child_process") as {
  execFileSync(file: string, args: string[], options?: { input?: string; stdio?: "ignore"; timeout?: number }): unknown;
};
const { existsSync, mkdtempSync, readFileSync, rmSync } = nodeProcess.getBuiltinModule("node:fs") as {
  existsSync(path: string): boolean;
  mkdtempSync(prefix: string): string;
  readFileSync(path: string, encoding: "utf8"): string;
  rmSync(path: string, options: { recursive: boolean; force: boolean }): void;
};
const tmpdir = () => nodeProcess.env.TMPDIR || "/tmp";
const join = (...parts: string[]) => parts.join("/");

// Debian's interpreter carries python3-openpyxl; a python3 earlier on PATH may not.
const PYTHON = existsSync("/usr/bin/python3") ? "/usr/bin/python3" : "python3";
const SOFFICE = ["/usr/bin/soffice", "/usr/bin/libreoffice"].find((p) => existsSync(p));
const hasPeers = (() => {
  if (!SOFFICE) return false;
  try {
    execFileSync(PYTHON, ["-c", "import openpyxl"], { stdio: "ignore" });
    return true;
  } catch {
    return false;
  }
})();

const WRITER = String.raw`
import json, sys, openpyxl
from openpyxl.workbook.workbook import Workbook
job = json.load(sys.stdin)
wb = openpyxl.Workbook()
if job.get("epoch1904"):
    from openpyxl.utils.datetime import CALENDAR_MAC_1904
    wb.epoch = CALENDAR_MAC_1904
ws = wb.active
for ref, cell in job["cells"].items():
    ws[ref] = cell["value"]
    if "code" in cell:
        ws[ref].number_format = cell["code"]
wb.save(job["path"])
`;

function parseCsv(text: string): string[][] {
  const rows: string[][] = [];
  let row: string[] = [];
  let field = "";
  let quoted = false;
  for (let i = 0; i < text.length; i++) {
    const ch = text[i]!;
    if (quoted) {
      if (ch === '"' && text[i + 1] === '"') {
        field += '"';
        i++;
      } else if (ch === '"') quoted = false;
      else field += ch;
    } else if (ch === '"') quoted = true;
    else if (ch === ",") {
      row.push(field);
      field = "";
    } else if (ch === "\n") {
      row.push(field);
      rows.push(row);
      row = [];
      field = "";
    } else if (ch !== "\r") field += ch;
  }
  if (field !== "" || row.length > 0) rows.push([...row, field]);
  return rows;
}

/** Writes one workbook, lets LibreOffice recalculate it and answers column A..Z as shown, row by row. */
function shownByLibreOffice(cells: Record<string, { value: string | number; code?: string }>, epoch1904 = false): string[][] {
  const dir = mkdtempSync(join(tmpdir(), "halm-oracle-"));
  try {
    const path = join(dir, "oracle.xlsx");
    execFileSync(PYTHON, ["-c", WRITER], { input: JSON.stringify({ path, cells, epoch1904 }) });
    execFileSync(
      SOFFICE!,
      [`-env:UserInstallation=file://${dir}/profile`, "--headless", "--convert-to", "csv:Text - txt - csv (StarCalc):44,34,76,1,,0,false,true,true", "--outdir", dir, path],
      { stdio: "ignore", timeout: 120_000 },
    );
    return parseCsv(readFileSync(join(dir, "oracle.csv"), "utf8"));
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
}

// ---------------------------------------------------------------- format codes

interface FormatCase {
  value: number | string;
  code: string;
  /** Why our text differs from LibreOffice's, and what ours is. */
  differs?: { ours: string; why: string };
}

const FORMAT_CASES: FormatCase[] = [
  { value: -3, code: "0.00;[Red]-0.00" },
  { value: 3, code: "0.00;(0.00)" },
  { value: -3, code: "0.00;(0.00)" },
  { value: 0, code: '0.00;-0.00;"zero"' },
  { value: 150, code: "[Blue][>100]0;[Red]0" },
  { value: 50, code: "[<=100]0.0;0" },
  { value: 12345, code: '#,##0,"K"' },
  { value: 1234567.891, code: "#,##0.00" },
  { value: 5, code: "000" },
  { value: 0.125, code: "0.0%" },
  { value: 1.5, code: "# ?/?" },
  { value: 0.75, code: "?/?" },
  { value: 3.14159, code: "# ??/??" },
  { value: 0.3333, code: "# ?/100" },
  { value: 12345, code: "0.00E+00" },
  { value: 0.00012, code: "0.0E+0" },
  { value: 12345, code: "##0.0E+0" },
  { value: 45000, code: "yyyy-mm-dd" },
  { value: 45000, code: "dddd, mmmm d, yyyy" },
  { value: 45000, code: "ddd d mmm yy" },
  { value: 45000.5, code: "yyyy-mm-dd hh:mm:ss" },
  { value: 0.75, code: "h:mm AM/PM" },
  { value: 0.25, code: "h:mm:ss AM/PM" },
  { value: 1.5, code: "[h]:mm" },
  { value: 1.5, code: "[mm]:ss" },
  { value: 0.5 + 1.25 / 86400, code: "hh:mm:ss.0" },
  { value: 61, code: "yyyy-mm-dd" },
  { value: 60, code: "yyyy-mm-dd", differs: { ours: "1900-02-29", why: "serial 60 is the 1900 leap day the SpreadsheetML files count; LibreOffice's own calendar has no such day" } },
  { value: 59, code: "yyyy-mm-dd", differs: { ours: "1900-02-28", why: "LibreOffice counts serials before March 1900 from 1899-12-30 without the phantom leap day, one day apart" } },
  { value: "apple", code: '0;-0;0;"fruit: "@' },
  { value: -7, code: "[<0]\"neg \"0;[>0]\"pos \"0;\"zero\"" },
  { value: -7, code: "[<-5]0.0;0" },
  { value: -1234.5, code: "#,##0.00" },
  { value: 1234567, code: "0.0,," },
  { value: 0.7, code: "# ?/8" },
  { value: 2.25, code: "0 ??/16" },
  { value: 0, code: "# ?/?" },
  { value: 0.3, code: "h A/P", differs: { ours: "7 A", why: "\"A/P\" prints the case it is written in; LibreOffice 7.4 prints lower case" } },
  { value: 0.5, code: "# ?/?" },
  { value: -7, code: "[<0]0.0;0" },
  { value: 0.75, code: "hh:mm a/p" },
  { value: 2.5, code: "[s]" },
  { value: 1.25, code: "[h]:mm:ss" },
  { value: 45000, code: "mmmmm yy" },
  { value: 45000.999999, code: "yyyy-mm-dd hh:mm" },
  { value: 123.456, code: "00.00E+0" },
  { value: -0.5, code: "0%" },
  { value: 7, code: "\\$#,##0_);(\\$#,##0)" },
  { value: -7, code: "$#,##0_);[Red]($#,##0)" },
  { value: 0.05, code: "#.0#" },
  { value: 1e21, code: "0" },

];

describe.skipIf(!hasPeers)("format codes against LibreOffice", () => {
  it(
    "prints what LibreOffice shows, apart from the tabled divergences",
    () => {
      const cells = Object.fromEntries(FORMAT_CASES.map((c, i) => [`A${i + 1}`, { value: c.value, code: c.code }]));
      const rows = shownByLibreOffice(cells);
      const faults: string[] = [];
      FORMAT_CASES.forEach((c, i) => {
        const theirs = rows[i]?.[0] ?? "";
        const ours = renderFormatCode(String(c.value), c.code)?.text ?? null;
        if (c.differs) {
          if (ours !== c.differs.ours || theirs === ours) faults.push(`${c.code} of ${c.value}: ours ${ours}, LibreOffice ${theirs}; tabled as ${c.differs.ours}`);
        } else if (ours !== theirs) faults.push(`${c.code} of ${c.value}: ours ${JSON.stringify(ours)}, LibreOffice ${JSON.stringify(theirs)}`);
      });
      expect(faults).toEqual([]);
    },
    180_000,
  );

  it(
    "shows dates of a 1904 workbook once the importer's offset is added",
    () => {
      // openpyxl writes 1904 serials; the workbook importer adds 1,462 days.
      const rows = shownByLibreOffice({ A1: { value: 45000 - DATE_1904_OFFSET, code: "yyyy-mm-dd" } }, true);
      expect(rows[0]?.[0]).toBe(renderFormatCode(String(45000), "yyyy-mm-dd")?.text);
    },
    180_000,
  );
});

// ---------------------------------------------------------------- formulas

const DATA: Record<string, string | number> = {
  A1: 1, A2: 5, A3: 3, A4: "apple", A5: "Apple",
  B1: 10, B2: 20, B3: 30, B4: 40, B5: 50,
  C1: "x", C2: "y", C3: "z", D1: 1, D2: 2, D3: 3, E1: "a", E2: "b", E3: "c",
  F1: "  padded  ", F2: 45000, F3: -2.5,
};

const pad2 = (n: number) => String(n).padStart(2, "0");
const now = new Date();
const TODAY_TEXT = `${now.getFullYear()}-${pad2(now.getMonth() + 1)}-${pad2(now.getDate())}`;

interface FormulaCase {
  /** Our formula; `theirs` when LibreOffice needs another spelling of the same request. */
  ours: string;
  theirs?: string;
  differs?: { ours: string; why: string };
}

const FORMULA_CASES: FormulaCase[] = [
  { ours: "=1+2*3" },
  { ours: "=(1+2)*3-4/8" },
  { ours: "=-2^2" },
  { ours: "=0.1+0.2" },
  { ours: "=SUM(A1:A5, B1:B2)" },
  { ours: "=AVERAGE(B1:B5)" },
  { ours: "=COUNT(A1:B5)" },
  { ours: "=MIN(A1:A3)" },
  { ours: "=MAX(B1:B5)" },
  { ours: "=MEDIAN(A1:A3, B1)" },
  { ours: "=LARGE(B1:B5, 2)" },
  { ours: "=SMALL(B1:B5, 2)" },
  { ours: "=RANK(30, B1:B5)" },
  { ours: "=ROUND(2.345, 2)" },
  { ours: "=ROUNDUP(1.21, 1)" },
  { ours: "=ROUNDDOWN(-1.29, 1)" },
  { ours: "=ABS(F3)" },
  { ours: "=INT(F3)" },
  { ours: "=SQRT(16)" },
  { ours: "=POWER(2, 10)" },
  { ours: "=MOD(-3, 5)" },
  { ours: "=MOD(3, -5)" },
  { ours: "=AND(1, 1<2)" },
  { ours: "=OR(0, A1>0)" },
  { ours: "=NOT(A1>2)" },
  { ours: "=IF(A2>3, \"big\", \"small\")" },
  { ours: "=IFERROR(1/0, \"none\")" },
  { ours: "=ISBLANK(G9)" },
  { ours: "=ISNUMBER(A4)" },
  { ours: '=SUMIF(A1:A5, ">2", B1:B5)' },
  { ours: '=COUNTIF(A1:A5, "apple")' },
  { ours: '=AVERAGEIF(B1:B5, "<>20")' },
  { ours: "=VLOOKUP(\"y\", C1:E3, 3)", theirs: "=VLOOKUP(\"y\", C1:E3, 3, 0)" },
  { ours: "=HLOOKUP(\"b\", C2:E3, 2)", theirs: "=HLOOKUP(\"b\", C2:E3, 2, 0)" },
  { ours: "=INDEX(C1:E3, 2, 3)" },
  { ours: "=MATCH(\"z\", C1:C3)", theirs: "=MATCH(\"z\", C1:C3, 0)" },
  { ours: "=YEAR(F2)" },
  { ours: "=MONTH(F2)" },
  { ours: "=DAY(F2)" },
  { ours: "=CONCATENATE(A1, \"-\", C1)" },
  { ours: "=UPPER(C1)" },
  { ours: "=LOWER(\"AbC\")" },
  { ours: "=TRIM(F1)" },
  { ours: "=LEN(\"hello\")" },
  { ours: "=LEFT(\"hello\", 3)" },
  { ours: "=RIGHT(\"hello\", 2)" },
  { ours: "=MID(\"hello\", 2, 3)" },
  { ours: "=FIND(\"l\", \"hello\")" },
  { ours: "=SUBSTITUTE(\"a-b-c\", \"-\", \"+\")" },
  { ours: '=COUNTIF(A1:A5, ">=3")' },
  { ours: '=COUNTIF(A1:A5, "<>apple")' },
  { ours: '=COUNTIF(B1:B5, 20)' },
  { ours: '=SUMIF(C1:C3, "y", D1:D3)' },
  { ours: "=AVERAGE(A1:A5)" },
  { ours: "=COUNT(A1:A5, 7)" },
  { ours: "=MAX(A4:A5)" },
  { ours: "=RANK(3, A1:A3, 1)" },
  { ours: "=ROUND(1234.5678, -2)" },
  { ours: "=ROUND(1.005, 2)" },
  { ours: "=LEN(A1)" },
  { ours: "=LEFT(12345, 2)" },
  { ours: "=INDEX(C1:E1, 2)" },
  { ours: "=INDEX(C1:C3, 3)" },
  { ours: '=IF(A1, "yes")' },
  { ours: '=IF(0, "yes")', differs: { ours: "", why: "a false IF without an else branch is empty text here, FALSE in files" } },
  { ours: "=ISBLANK(A1)" },
  { ours: "=CONCATENATE(B1, B2)" },
  { ours: "=1<2" },
  { ours: "=3>=3" },
  { ours: "=5<>5" },
  { ours: "=\"b\">\"a\"", differs: { ours: "FALSE", why: "ordering compares texts as numbers here (both 0)" } },
  { ours: "=MEDIAN(B1:B4)" },
  { ours: "=SQRT(2)" },
  { ours: "=10/4" },
  { ours: "=YEAR(\"2024-02-29\")" },
  { ours: "=MONTH(\"2024-02-29\")" },
  { ours: "=F2+1" },
  // Tabled divergences: the language here differs on purpose; export reports these.
  { ours: "=1/0", differs: { ours: "#DIV/0", why: "this engine's error text has no \"!\"" } },
  { ours: "=TRUE", differs: { ours: "#NAME?", why: "TRUE and FALSE are names here, not literals" } },
  { ours: '="a"="A"', differs: { ours: "FALSE", why: "\"=\" between texts is case-sensitive here" } },
  { ours: '="abc"=0', differs: { ours: "TRUE", why: "text compared with a number converts to its numeric prefix (0)" } },
  { ours: "=2^3^2", differs: { ours: "512", why: "\"^\" is right-associative here" } },
  { ours: "=ROUND(F3, 0)", differs: { ours: "-2", why: "ROUND takes negative halves upward" } },
  { ours: "=AND(G1:G3)", differs: { ours: "FALSE", why: "AND and OR read blank cells as 0" } },
  { ours: "=VLOOKUP(2.5, D1:E3, 2)", differs: { ours: "#N/A", why: "lookups match exactly; there is no approximate mode" } },
  { ours: "=FLOOR(7, 5)", differs: { ours: "7", why: "FLOOR and CEILING ignore the significance" } },
  { ours: "=TODAY()", differs: { ours: TODAY_TEXT, why: "TODAY is ISO text here (read back as its serial in arithmetic), a serial in files" } },
  { ours: "=SUBSTITUTE(\"a-b-c\", \"-\", \"+\", 1)", differs: { ours: "a+b+c", why: "SUBSTITUTE replaces every occurrence; the instance is ignored" } },
  { ours: "=DATE(2024, 3, 5)", differs: { ours: "2024-03-05", why: "DATE gives ISO text here, a serial in files" } },
];

function sameShown(ours: string, theirs: string): boolean {
  if (ours === theirs) return true;
  const a = Number(ours);
  const b = Number(theirs);
  return ours !== "" && theirs !== "" && Number.isFinite(a) && Number.isFinite(b) && Math.abs(a - b) <= 1e-9 * Math.max(1, Math.abs(b));
}

describe.skipIf(!hasPeers)("formulas against LibreOffice", () => {
  it(
    "shows what LibreOffice shows for the shared language, and differs only where tabled",
    () => {
      const cells: Record<string, { value: string | number }> = Object.fromEntries(Object.entries(DATA).map(([k, v]) => [k, { value: v }]));
      FORMULA_CASES.forEach((c, i) => {
        cells[`H${i + 1}`] = { value: c.theirs ?? c.ours };
      });
      const rows = shownByLibreOffice(cells);
      const ourCells = Object.fromEntries(Object.entries(DATA).map(([k, v]) => [k, String(v)]));
      const faults: string[] = [];
      FORMULA_CASES.forEach((c, i) => {
        const theirs = rows[i]?.[7] ?? "";
        const ours = evaluateSheet({ ...ourCells, [`H${i + 1}`]: c.ours })[`H${i + 1}`]!;
        if (!c.differs) {
          if (!sameShown(ours, theirs)) faults.push(`${c.ours}: ours ${JSON.stringify(ours)}, LibreOffice ${JSON.stringify(theirs)}`);
        } else if (ours !== c.differs.ours) faults.push(`${c.ours}: ours ${JSON.stringify(ours)}, tabled as ${JSON.stringify(c.differs.ours)}`);
      });
      expect(faults).toEqual([]);
      // Each tabled divergence is real.
      const notDiffering = FORMULA_CASES.map((c, i) => [c, rows[i]?.[7] ?? ""] as const)
        .filter(([c, theirs]) => c.differs && sameShown(c.differs.ours, theirs))
        .map(([c]) => c.ours);
      expect(notDiffering).toEqual([]);
    },
    180_000,
  );
});
