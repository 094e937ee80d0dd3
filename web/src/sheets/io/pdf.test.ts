/// <reference types="node" />
import { execFileSync } from "node:child_process";
import { mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { buildSheetPdfIr, exportSheetPdfBytes, pdfColour } from "./pdf";
import { installConsoleShell, type ConsoleShell } from "../../test/consoleInvoke";
import { PdfEngineUnavailableError } from "../../doc/export/pdf";
import type { Sheet, Workbook } from "../../workbook";

const sheet = (name: string, cells: Sheet["cells"], extra: Partial<Sheet> = {}): Sheet => ({ name, rows: 50, cols: 12, cells, ...extra });

/** Every visible grid position covered exactly once by the row's cells and the spans above. */
function coverage(grid: { columns: string[]; rows: { cells: { colspan?: number; rowspan?: number }[] }[] }): number[][] {
  const seen = grid.rows.map(() => grid.columns.map(() => 0));
  grid.rows.forEach((row, r) => {
    let c = 0;
    for (const cell of row.cells) {
      while (c < grid.columns.length && seen[r]![c]! > 0) c++;
      for (let i = r; i < r + (cell.rowspan ?? 1); i++) for (let j = c; j < c + (cell.colspan ?? 1); j++) seen[i]![j]!++;
      c += cell.colspan ?? 1;
    }
  });
  return seen;
}

describe("the printed grid", () => {
  it.each([
    ["#abc", "#aabbcc"],
    ["#4ade804d", "#4ade80"],
    ["#ABCDEF", "#abcdef"],
    ["teal", null],
  ])("colour %s → %s", (c, out) => expect(pdfColour(c)).toBe(out));

  it("leaves hidden tabs, rows and columns out and keeps widths of the visible ones", () => {
    const wb: Workbook = {
      sheets: [
        sheet("A", { A1: { value: "a" }, B2: { value: "hidden col" }, C3: { value: "c", style: { align: "right", bold: true, bg: "#fff", color: "#4ade804d" } } }, { hiddenCols: [1], hiddenRows: [1], colWidths: { "2": 150 } }),
        sheet("Secret", { A1: { value: "x" } }, { visibility: "hidden" }),
      ],
      active: 0,
    };
    const { ir } = buildSheetPdfIr(wb, "T");
    expect(ir.sheets.map((s) => s.name)).toEqual(["A"]);
    const g = ir.sheets[0]!;
    expect(g.columns).toEqual(["A", "C"]);
    expect(g.widths).toEqual([100, 150]);
    expect(g.rows.map((r) => r.label)).toEqual(["1", "3"]);
    expect(g.rows[1]!.cells[1]).toEqual({ text: "c", align: "end", bold: true, fill: "#ffffff", color: "#4ade80" });
    expect(ir.page).toMatchObject({ width: "297mm", height: "210mm", numbering: "1" });
  });

  it("shrinks overlapping merges so every position is covered once", () => {
    const wb: Workbook = {
      sheets: [
        sheet("M", { A1: { value: "big" }, D4: { value: "end" } }, {
          merges: [
            { r: 0, c: 0, rows: 2, cols: 3 },
            { r: 1, c: 2, rows: 3, cols: 2 },
            { r: 2, c: 0, rows: 2, cols: 1 },
          ],
          hiddenRows: [2],
        }),
      ],
      active: 0,
    };
    const g = buildSheetPdfIr(wb, "T").ir.sheets[0]!;
    expect(coverage(g).flat().every((n) => n === 1)).toBe(true);
  });

  it("reports the styles a printed grid does not draw, one entry per kind", () => {
    const wb: Workbook = { sheets: [sheet("S", { A1: { value: "x", style: { italic: true, color: "teal" }, link: { href: "https://e.x" } }, A2: { value: "y", style: { italic: true } } }, { frozen: { rows: 1, cols: 0 } })], active: 0 };
    const details = buildSheetPdfIr(wb, "T").loss.map((l) => l.detail);
    expect(details).toEqual(
      expect.arrayContaining([
        "2 cell(s) carry italic (no embedded face carries an ital/slnt axis), which a printed grid does not draw",
        "1 cell(s) carry a cell hyperlink, which a printed grid does not draw",
        "1 cell(s) carry a frozen pane (a printed grid repeats the column band instead), which a printed grid does not draw",
        "1 cell(s) carry a colour this engine cannot read (it draws in #rrggbb), which a printed grid does not draw",
      ]),
    );
  });

  it("refuses outside the desktop shell and writes nothing", async () => {
    await expect(exportSheetPdfBytes({ sheets: [sheet("S", { A1: { value: "x" } })], active: 0 }, "T")).rejects.toBeInstanceOf(PdfEngineUnavailableError);
  });
});

describe("through the real engine", () => {
  let shell: ConsoleShell;
  const dir = mkdtempSync(join(tmpdir(), "sheet-pdf-"));
  beforeAll(async () => {
    shell = await installConsoleShell();
  }, 30000);
  afterAll(async () => {
    await shell?.remove();
    rmSync(dir, { recursive: true, force: true });
  });

  const books: [string, Workbook][] = [
    ["one plain tab", { sheets: [sheet("Plain", { A1: { value: "Quarterly" }, B2: { value: "1234.5", format: { kind: "currency", decimals: 2 } } })], active: 0 }],
    [
      "merges, hidden rows, widths and two tabs",
      {
        sheets: [
          sheet("Merged", { A1: { value: "Header band", style: { bold: true, align: "center", bg: "#e6ebf7" } }, A3: { value: "Kept" }, A2: { value: "Gone" }, C4: { value: "", formula: "=2*21" } }, { merges: [{ r: 0, c: 0, rows: 1, cols: 3 }], hiddenRows: [1], colWidths: { "0": 180 } }),
          sheet("Second", { B1: { value: "Another tab" } }),
        ],
        active: 0,
      },
    ],
    ["an empty tab", { sheets: [sheet("Empty", {})], active: 0 }],
  ];

  it.each(books)("%s renders and pdftotext finds the cells", async (_n, wb) => {
    const { bytes } = await exportSheetPdfBytes(wb, "Book");
    expect(new TextDecoder().decode(bytes.slice(0, 5))).toBe("%PDF-");
    const path = join(dir, "out.pdf");
    writeFileSync(path, bytes);
    const text = execFileSync("pdftotext", [path, "-"], { encoding: "utf8" });
    for (const s of wb.sheets)
      for (const [ref, c] of Object.entries(s.cells)) {
        if (s.hiddenRows?.includes(Number(ref.slice(1)) - 1)) expect(text).not.toContain(c.value);
        else if (c.value) expect(text).toContain(c.format ? "$1,234.50" : c.value);
      }
    if (wb.sheets[0]!.name === "Merged") expect(text).toContain("42");
  }, 60000);
});
