/// <reference types="node" />
import { execFileSync } from "node:child_process";
import { existsSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { afterAll, describe, expect, it } from "vitest";
import fc from "fast-check";
import JSZip from "jszip";
import { exportSheetNames, ruleSqref, sheetToXlsxWithLoss, toArgb, xmlText } from "./xlsxExport";
import { importXlsx } from "./xlsxImport";
import { parseCsv } from "./csv";
import { sheetToCsvRows } from "./exports";
import { buildSheetPdfIr } from "./pdf";
import { exportRegistry } from "../scripts";
import { setSheetScriptRuntime } from "../scripts.test-support";
import { createScriptRuntime, type CallMessage, type SandboxWorker } from "../../workbook";
import { cellMap, evaluateSheet, formatRef, type Cell, type Sheet, type Workbook } from "../../workbook";

const sheet = (name: string, cells: Record<string, Cell>, extra: Partial<Sheet> = {}): Sheet => ({ name, rows: 50, cols: 12, cells, ...extra });
const book = (...sheets: Sheet[]): Workbook => ({ sheets, active: 0 });
const partOf = async (bytes: Uint8Array, path: string) => (await JSZip.loadAsync(bytes)).file(path)!.async("string");

describe("sheet names", () => {
  it.each([
    [["Q1/Q2: plan"], ["Q1 Q2  plan"]],
    [["Data", "data"], ["Data", "data_2"]],
    [["", "  "], ["Sheet1", "Sheet2"]],
    [["x".repeat(40), "x".repeat(40)], ["x".repeat(31), `${"x".repeat(28)}_2`]],
    [["a[b]*?\\c"], ["a b    c"]],
  ])("%j → %j", (names, out) => {
    expect(exportSheetNames(names)).toEqual(out);
  });

  it("formulas and links that name a renamed tab follow the rename", async () => {
    const wb = book(sheet("Q1/Q2", { A1: { value: "7" } }), sheet("Sum", { A1: { value: "7", formula: "='Q1/Q2'!A1" }, A2: { value: "go", link: { href: "#'Q1/Q2'!A1" } } }));
    const { bytes } = await sheetToXlsxWithLoss(wb);
    const xml = await partOf(bytes, "xl/worksheets/sheet2.xml");
    expect(xml).toContain("<f>&apos;Q1 Q2&apos;!A1</f>");
    expect(xml).toContain('location="&apos;Q1 Q2&apos;!A1"');
  });
});

describe("colours and text", () => {
  it.each([
    ["#abc", { argb: "FFAABBCC", translucent: false }],
    ["#4ade80", { argb: "FF4ADE80", translucent: false }],
    ["#4ade804d", { argb: "4D4ADE80", translucent: true }],
    ["teal", null],
    ["rgb(1,2,3)", null],
  ])("%s", (c, out) => {
    expect(toArgb(c)).toEqual(out);
  });

  it("escapes entities, drops control characters and protects _xHHHH_", () => {
    expect(xmlText(`a<b>&"c'\u0001\t_x0041_`)).toBe("a&lt;b&gt;&amp;&quot;c&apos;\t_x005F_x0041_");
  });

  it("reports a translucent fill as opaque and a colour name as not expressible", async () => {
    const { loss, bytes } = await sheetToXlsxWithLoss(book(sheet("S", { A1: { value: "x", style: { bg: "#4ade804d", color: "teal" } } })));
    expect(loss).toContainEqual({ featureId: "xlsx.export.style.fill", action: "degraded", detail: "S!A1: a translucent fill (#4ade804d) is written opaque — Excel's patternFill has no alpha" });
    expect(loss).toContainEqual({ featureId: "xlsx.export.style.font", action: "dropped", detail: 'S!A1: text colour "teal" is not a colour SpreadsheetML can express' });
    expect(await partOf(bytes, "xl/styles.xml")).toContain('<fgColor rgb="FF4ADE80"/>');
  });
});

describe("cells and formulas", () => {
  it("types results: numbers, ECMA errors, booleans, other text with a loss", async () => {
    const wb = book(
      sheet("S", {
        A1: { value: "0" },
        A2: { value: "", formula: "=1/A1" },
        A3: { value: "", formula: "=A1=0" },
        A4: { value: "", formula: "=A4" },
        A5: { value: "", formula: "=A1+2" },
        A6: { value: "007" },
      }),
    );
    const { bytes, loss } = await sheetToXlsxWithLoss(wb);
    const xml = await partOf(bytes, "xl/worksheets/sheet1.xml");
    expect(xml).toContain('<c r="A2" t="e"><f>1/A1</f><v>#DIV/0!</v></c>');
    expect(xml).toContain('<c r="A3" t="b"><f>A1=0</f><v>1</v></c>');
    expect(xml).toContain('<c r="A5"><f>A1+2</f><v>2</v></c>');
    expect(xml).toContain('<c r="A6" t="s">');
    expect(loss.map((l) => l.detail)).toContain('S!A4: "#CYCLE" has no ECMA-376 error code and is written as text');
  });

  it("writes formulas calling unknown functions as values, and flags functions that compute differently elsewhere", async () => {
    const wb = book(sheet("S", { A1: { value: "", formula: '=WEBSERVICE("http://x")' }, A2: { value: "", formula: "=ROUND(-2.5,0)" } }));
    const { bytes, loss } = await sheetToXlsxWithLoss(wb);
    const xml = await partOf(bytes, "xl/worksheets/sheet1.xml");
    expect(xml).not.toContain("WEBSERVICE");
    expect(xml).toContain("<f>ROUND(-2.5,0)</f>");
    expect(loss.map((l) => l.featureId)).toEqual(expect.arrayContaining(["xlsx.export.cell.formula-baked", "xlsx.export.cell.semantics-differ"]));
  });

  it("bakes cells using a custom function to their values", async () => {
    const wb: Workbook = { ...book(sheet("S", { A1: { value: "", formula: "=DOUBLE(2)" } })), definedNames: { DOUBLE: "=LAMBDA(x, x*2)" } };
    const { bytes, loss } = await sheetToXlsxWithLoss(wb);
    const xml = await partOf(bytes, "xl/worksheets/sheet1.xml");
    expect(xml).not.toContain("<f>");
    // The value the sheet shows, computed with the workbook's own named function.
    expect(xml).toContain('<c r="A1"><v>4</v></c>');
    expect(loss.map((l) => l.detail)).toContain("1 cell(s) using a Halm custom function are baked to their values: A1");
    // CSV and PDF show the same value.
    expect(sheetToCsvRows(wb)[0]![0]).toBe("4");
    expect(JSON.stringify(buildSheetPdfIr(wb, "T").ir)).toContain('"4"');
  });
});

describe("script functions on export", () => {
  // A worker that answers each call after a delay, as the sandbox frame's does.
  function slowWorker(ms: number, seen: CallMessage[]): SandboxWorker {
    const w: SandboxWorker = {
      onmessage: null,
      onerror: null,
      terminate: () => {},
      postMessage: (m) => {
        seen.push(m);
        setTimeout(() => w.onmessage?.({ type: "result", callId: m.callId, result: { ok: true, value: (m.args[0] as number) * 3 } }), ms);
      },
    };
    return w;
  }
  const triple = { TRIPLE: { name: "TRIPLE", params: ["x"], body: "return x * 3;" } };

  afterAll(() => setSheetScriptRuntime(null));

  it("waits for script results and writes the value the cell shows, not “…”", async () => {
    const seen: CallMessage[] = [];
    setSheetScriptRuntime(() => createScriptRuntime({ createWorker: () => slowWorker(15, seen) }));
    // B1 needs A1's result before its own call can be made: two rounds.
    const wb: Workbook = { ...book(sheet("S", { A1: { value: "", formula: "=TRIPLE(2)" }, B1: { value: "", formula: "=TRIPLE(A1)" } })), functions: triple };
    const { bytes, loss } = await sheetToXlsxWithLoss(wb);
    const xml = await partOf(bytes, "xl/worksheets/sheet1.xml");
    expect(xml).toContain('<c r="A1"><v>6</v></c>');
    expect(xml).toContain('<c r="B1"><v>18</v></c>');
    expect(xml).not.toContain("…");
    expect(seen.map((m) => m.args)).toEqual([[2], [6]]);
    expect(loss.map((l) => l.detail)).toContain("2 cell(s) using a Halm custom function are baked to their values: A1, B1");
    // CSV reads the same settled values.
    expect(sheetToCsvRows(wb)[0]!.slice(0, 2)).toEqual(["6", "18"]);
  });

  it("gives up on a result that never comes after the time limit, leaving the cell's error", async () => {
    setSheetScriptRuntime(() => createScriptRuntime({ silenceMs: 30, createWorker: () => ({ onmessage: null, onerror: null, terminate: () => {}, postMessage: () => {} }) }));
    const wb: Workbook = { ...book(sheet("S", { A1: { value: "", formula: "=TRIPLE(2)" } })), functions: triple };
    await exportRegistry(wb);
    expect(sheetToCsvRows(wb)[0]![0]).not.toBe("…");
  });
});

describe("rules and links", () => {
  it.each([
    ["B", "B1:B1048576"],
    ["b2:c4", "B2:C4"],
  ])("range %s → %s", (r, out) => expect(ruleSqref(r)).toBe(out));

  it("writes a contains rule as one quoted literal, whatever the operand holds", async () => {
    const evil = 'x"),1)+HYPERLINK("http://e';
    const wb = book(sheet("S", {}, { condRules: [{ id: "r", range: "A", op: "contains", operand: evil, style: { bold: true } }] }));
    const xml = await partOf((await sheetToXlsxWithLoss(wb)).bytes, "xl/worksheets/sheet1.xml");
    expect(xml).toContain('sqref="A1:A1048576"');
    expect(xml).toContain("<formula>NOT(ISERROR(SEARCH(&quot;x&quot;&quot;),1)+HYPERLINK(&quot;&quot;http://e&quot;,A1)))</formula>");
  });

  it("writes followable links as external relationships and reports the rest", async () => {
    const wb = book(sheet("S", { B2: { value: "b", link: { href: "https://b.example" } }, A1: { value: "a", link: { href: "https://a.example" } }, C1: { value: "c", link: { href: "ftp://x" } } }));
    const { bytes, loss } = await sheetToXlsxWithLoss(wb);
    const rels = await partOf(bytes, "xl/worksheets/_rels/sheet1.xml.rels");
    expect(rels).toMatch(/Id="rIdL1"[^>]*Target="https:\/\/a\.example" TargetMode="External"/);
    expect(rels).toMatch(/Id="rIdL2"[^>]*Target="https:\/\/b\.example"/);
    expect(loss.map((l) => l.detail)).toContain(
      "S: 1 cell hyperlink target(s) were not written (C1 (ftp)) — the target is not an absolute URL in a scheme a reader may follow (http, https, mailto, tel). The cell text is in the file; the link is not",
    );
  });
});

// ---------------------------------------------------------------- round trip

const arbCell = fc.oneof(
  fc.record({ value: fc.oneof(fc.integer({ min: -1e6, max: 1e6 }).map(String), fc.stringMatching(/^[A-Za-z][A-Za-z .,]{0,12}$/)) }),
  fc.record({ value: fc.integer({ min: 0, max: 1000 }).map(String), format: fc.constantFrom({ kind: "percent" as const, decimals: 2 }, { kind: "number" as const, decimals: 0 }, { kind: "currency" as const, currency: "€" as const, decimals: 2 }) }),
  fc.record({ value: fc.integer({ min: 0, max: 9 }).map(String), style: fc.record({ bold: fc.constant(true as const), color: fc.constantFrom("#e5484d", "#112233"), align: fc.constantFrom("left" as const, "center" as const, "right" as const) }) }),
);
const arbSheet = fc
  .record({
    cells: fc.dictionary(
      fc.tuple(fc.integer({ min: 0, max: 8 }), fc.integer({ min: 0, max: 20 })).map(([c, r]) => formatRef(c, r)),
      arbCell,
      { maxKeys: 20 },
    ),
    frozen: fc.option(fc.record({ rows: fc.integer({ min: 1, max: 3 }), cols: fc.integer({ min: 0, max: 2 }) }), { nil: undefined }),
    hiddenRows: fc.uniqueArray(fc.integer({ min: 0, max: 30 }), { maxLength: 3 }).map((a) => a.sort((x, y) => x - y)),
    hiddenCols: fc.uniqueArray(fc.integer({ min: 0, max: 10 }), { maxLength: 2 }).map((a) => a.sort((x, y) => x - y)),
    colWidths: fc.dictionary(fc.integer({ min: 0, max: 10 }).map(String), fc.integer({ min: 40, max: 300 }), { maxKeys: 3 }),
    withFormula: fc.boolean(),
  })
  .map(({ withFormula, ...s }): Sheet => {
    const cells: Record<string, Cell> = { ...s.cells };
    if (withFormula) cells.K30 = { value: "", formula: "=SUM(A1:A3)+1" };
    return { name: "S", rows: 50, cols: 12, ...s, cells };
  });

describe("round trip through our own reader", () => {
  it("values, formats, styles and layout come back as written", async () => {
    await fc.assert(
      fc.asyncProperty(arbSheet, async (s) => {
        const { bytes } = await sheetToXlsxWithLoss(book(s));
        const { doc } = await importXlsx(bytes);
        const back = doc.sheets[0]!;
        const shown = evaluateSheet(cellMap(s));
        for (const [ref, cell] of Object.entries(s.cells)) {
          const got = back.cells[ref];
          if (cell.formula) {
            expect(got?.formula).toBe(cell.formula);
            expect(got?.value).toBe(shown[ref]);
            continue;
          }
          expect(got?.value ?? "").toBe(cell.value);
          if (cell.format) expect(got?.format).toEqual(cell.format);
          if (cell.style) expect(got?.style).toMatchObject(cell.style);
        }
        expect(back.frozen).toEqual(s.frozen?.rows || s.frozen?.cols ? s.frozen : undefined);
        expect(back.hiddenRows ?? []).toEqual(s.hiddenRows);
        expect(back.hiddenCols ?? []).toEqual(s.hiddenCols);
        expect(back.colWidths ?? {}).toEqual(s.colWidths);
      }),
      { numRuns: 40 },
    );
  });

  it("merges, rules and links come back", async () => {
    const s = sheet(
      "S",
      { A1: { value: "head", link: { href: "https://example.com" } }, C3: { value: "-4" } },
      { merges: [{ r: 0, c: 0, rows: 2, cols: 3 }], condRules: [{ id: "a", range: "C1:C9", op: "lt", operand: "0", style: { bold: true, bg: "#ffc7ce" } }] },
    );
    const { doc } = await importXlsx((await sheetToXlsxWithLoss(book(s))).bytes);
    const back = doc.sheets[0]!;
    expect(back.merges).toEqual(s.merges);
    expect(back.condRules).toEqual([{ id: "xlsx-cf-1", range: "C1:C9", op: "lt", operand: "0", style: { bold: true, bg: "#ffc7ce" } }]);
    expect(back.cells.A1?.link).toEqual({ href: "https://example.com" });
  });
});

// ---------------------------------------------------------------- other programs read it

const PYTHON = existsSync("/usr/bin/python3") ? "/usr/bin/python3" : "python3";
const SOFFICE = ["/usr/bin/soffice", "/usr/bin/libreoffice"].find((p) => existsSync(p));
const hasOpenpyxl = (() => {
  try {
    execFileSync(PYTHON, ["-c", "import openpyxl"], { stdio: "ignore" });
    return true;
  } catch {
    return false;
  }
})();
const dir = mkdtempSync(join(tmpdir(), "sheetio-peers-"));
afterAll(() => rmSync(dir, { recursive: true, force: true }));

const READER = String.raw`
import json, sys, openpyxl
wb = openpyxl.load_workbook(sys.argv[1])
out = {"names": wb.sheetnames, "active": wb.active.title, "sheets": {}}
for ws in wb.worksheets:
    cells = {}
    for row in ws.iter_rows():
        for c in row:
            if c.value is not None:
                cells[c.coordinate] = {"v": c.value if not isinstance(c.value, (int, float)) else float(c.value), "fmt": c.number_format, "bold": bool(c.font.b), "fill": c.fill.fgColor.rgb if c.fill.fill_type == "solid" else None}
    out["sheets"][ws.title] = {"cells": cells, "merges": [str(m) for m in ws.merged_cells.ranges], "freeze": ws.freeze_panes, "state": ws.sheet_state}
print(json.dumps(out))
`;

const peerBook: Workbook = {
  sheets: [
    sheet(
      "Q1/Q2: plan",
      {
        A1: { value: "Item", style: { bold: true, bg: "#e6ebf7" } },
        B1: { value: "Amount" },
        A2: { value: "Tea <&> \"x\"" },
        B2: { value: "0.256", format: { kind: "percent", decimals: 2 } },
        A3: { value: "=1+1" },
        B3: { value: "", formula: "=B2*2" },
        A4: { value: " padded " },
      },
      { merges: [{ r: 5, c: 0, rows: 1, cols: 2 }], frozen: { rows: 1, cols: 0 } },
    ),
    sheet("data", { A1: { value: "x" } }, { visibility: "hidden" }),
    sheet("Data", { A1: { value: "y" } }),
  ],
  active: 0,
};

describe.runIf(hasOpenpyxl)("openpyxl reads the export", () => {
  it("with its names, values, formats, styles, merges and panes", async () => {
    const path = join(dir, "peer.xlsx");
    writeFileSync(path, (await sheetToXlsxWithLoss(peerBook)).bytes);
    const got = JSON.parse(execFileSync(PYTHON, ["-c", READER, path], { encoding: "utf8" }));
    expect(got.names).toEqual(["Q1 Q2  plan", "data", "Data_2"]);
    expect(got.active).toBe("Q1 Q2  plan");
    const s = got.sheets["Q1 Q2  plan"];
    expect(s.cells.A1).toMatchObject({ v: "Item", bold: true, fill: "FFE6EBF7" });
    expect(s.cells.A2.v).toBe('Tea <&> "x"');
    expect(s.cells.B2).toMatchObject({ v: 0.256, fmt: "0.00%" });
    expect(s.cells.A3.v).toBe("=1+1");
    expect(s.cells.B3.v).toBe("=B2*2");
    expect(s.cells.A4.v).toBe(" padded ");
    expect(s.merges).toEqual(["A6:B6"]);
    expect(s.freeze).toBe("A2");
    expect(got.sheets.data.state).toBe("hidden");
  });
});

describe.runIf(hasOpenpyxl && !!SOFFICE)("LibreOffice shows the same values", () => {
  it("its CSV of the export matches our shown values", async () => {
    const path = join(dir, "lo.xlsx");
    const wb = book(sheet("S", { A1: { value: "3" }, A2: { value: "4" }, A3: { value: "", formula: "=SUM(A1:A2)*2" }, B1: { value: "a,b" }, B2: { value: "0.5", format: { kind: "percent", decimals: 0 } } }));
    writeFileSync(path, (await sheetToXlsxWithLoss(wb)).bytes);
    execFileSync(SOFFICE!, [`-env:UserInstallation=file://${dir}/profile`, "--headless", "--convert-to", "csv:Text - txt - csv (StarCalc):44,34,76,1,,0,false,true,true", "--outdir", dir, path], { stdio: "ignore", timeout: 120_000 });
    expect(parseCsv(readFileSync(join(dir, "lo.csv"), "utf8"))).toEqual([
      ["3", "a,b"],
      ["4", "50%"],
      ["14", ""],
    ]);
  }, 180_000);
});
