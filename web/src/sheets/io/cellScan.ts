// What every workbook reader shares while it reads a sheet's cells: the size
// limits, the shape of an import, the numeric cell's value and format, the
// formulas settled against the engine and the per-sheet loss entries.

import { cellMap } from "../../workbook/workbook";
import { evaluateSheet } from "../../workbook/formula/engine";
import { DATE_1904_OFFSET } from "../../workbook/formatCode";
import type { Cell, CellFormat, Workbook } from "../../workbook/types";
import { pushLoss, type LossEntry } from "../../doc/export/book";
import { drawableCode, isDateCode, parseNumFmt } from "./numFmt";

export const formatCount = (v: number): string => v.toLocaleString("en-US");
const n = formatCount;

export const MAX_IMPORT_ROWS = 10_000;
export const MAX_IMPORT_COLS = 512;

export interface XlsxImport {
  doc: Workbook;
  loss: LossEntry[];
  /** Formula cells that stayed live (cells kept as their cached values are not counted). */
  formulaCells: number;
  /** Formula cells this app cannot compute, kept as their last computed values. */
  formulasAsValues: number;
  /**
   * Per sheet, the texts the import's own evaluation gave the formula cells,
   * where the sheet as imported evaluates to exactly those (no formula was
   * kept as its value after it); null where only a fresh evaluation answers.
   */
  evaluated?: (Record<string, string> | null)[];
}

/** The cached value of a numeric cell as the number's own text. */
export const numberText = (v: string): string => {
  const x = Number(v);
  return Number.isFinite(x) ? String(x) : v;
};

/** What reading one sheet's cells collects: the cells, the counts for the loss list, the formula cells. */
export const newSheetScan = () => ({
  cells: {} as Record<string, Cell>,
  counts: { dates: 0, bools: 0, errors: 0, unrepresentable: 0, colour: 0, links: 0 } as CellCounts,
  formulaRefs: [] as string[],
  unsupported: [] as string[],
});

export interface CellCounts {
  dates: number;
  bools: number;
  errors: number;
  unrepresentable: number;
  colour: number;
  links: number;
}

/** A numeric cell's value and format from its number-format code; what cannot be drawn is counted. */
export function numericCell(raw: string, code: string | undefined, date1904: boolean, counts: CellCounts): { value: string; format?: CellFormat } {
  let num = numberText(raw);
  const parsed = code ? parseNumFmt(code) : null;
  if (parsed) {
    if (parsed.kind === "date" && date1904) num = String(Number(num) + DATE_1904_OFFSET);
    return { value: num, format: parsed };
  }
  if (code && code !== "General" && code !== "@") {
    const retry = drawableCode(code);
    if (retry) {
      const format: CellFormat = isDateCode(retry) ? { kind: "date", code: retry } : { kind: "code", code: retry };
      return { value: format.kind === "date" && date1904 ? String(Number(num) + DATE_1904_OFFSET) : num, format };
    }
    if (isDateCode(code)) counts.dates++;
    else if (/\[(?:Color\s*\d+)\]/i.test(code)) counts.colour++;
    else counts.unrepresentable++;
  }
  return { value: num };
}

/**
 * Formulas the engine cannot compute keep their last computed values as plain
 * values (added to `unsupported`); answers how many formula cells stay live,
 * and what the evaluation gave the formula cells when every formula stayed
 * (with one turned into its value, the cells reading it evaluate otherwise).
 * `texts` is the engine's map of the cells when the reader gathered it already.
 */
export function settleFormulas(
  name: string,
  cells: Record<string, Cell>,
  formulaRefs: string[],
  unsupported: string[],
  lastRow: number,
  lastCol: number,
  loss: LossEntry[],
  texts?: Record<string, string>,
): { live: number; evaluated: Record<string, string> | null } {
  let kept: Record<string, string> | null = {};
  if (formulaRefs.length) {
    const evaluated = evaluateSheet(texts ?? cellMap({ name, rows: lastRow + 1, cols: lastCol + 1, cells }));
    for (const ref of formulaRefs) {
      const got = evaluated[ref] ?? "";
      const cached = cells[ref]!.value;
      if ((got === "#ERR" || got === "#NAME?") && got !== cached) {
        unsupported.push(ref);
        delete cells[ref]!.formula;
        kept = null;
      } else if (kept) kept[ref] = got;
    }
  }
  const live = formulaRefs.length - unsupported.filter((r) => formulaRefs.includes(r)).length;
  if (unsupported.length) {
    const listed = unsupported.slice(0, 6).join(", ") + (unsupported.length > 6 ? " …" : "");
    pushLoss(loss, {
      featureId: "xlsx.import.cell.formula-unsupported",
      action: "degraded",
      detail: `${name}: ${n(unsupported.length)} formula cell(s) use what this app cannot compute (${listed}) — their last computed values import as plain values`,
    });
  }
  return { live, evaluated: kept };
}

/** The per-sheet loss entries for the cells counted while reading. */
export function pushCellCounts(name: string, counts: CellCounts, loss: LossEntry[]): void {
  if (counts.dates) pushLoss(loss, { featureId: "xlsx.import.cell.date", action: "degraded", detail: `${name}: ${n(counts.dates)} date/time cell(s) use a date code the grid cannot draw, so they import as display TEXT — the serial value is not kept` });
  if (counts.bools) pushLoss(loss, { featureId: "xlsx.import.cell.boolean", action: "degraded", detail: `${name}: ${n(counts.bools)} boolean cell(s) import as the text "TRUE"/"FALSE"` });
  if (counts.errors) pushLoss(loss, { featureId: "xlsx.import.cell.error", action: "degraded", detail: `${name}: ${n(counts.errors)} error cell(s) import as their text (#DIV/0! …), not as errors` });
  if (counts.unrepresentable)
    pushLoss(loss, { featureId: "xlsx.import.numfmt.unrepresentable", action: "degraded", detail: `${name}: ${n(counts.unrepresentable)} cell(s) use a number format the grid cannot reproduce — the displayed text is kept, editing re-formats as plain text` });
  if (counts.links)
    pushLoss(loss, {
      featureId: "xlsx.import.hyperlink.cell",
      action: "dropped",
      detail: `${name}: ${n(counts.links)} cell hyperlink(s) point at a protocol this app will not open (only http, https, mailto and in-workbook links do) — the link text stays, the target does not`,
    });
  if (counts.colour)
    pushLoss(loss, {
      featureId: "xlsx.import.numfmt.conditional-colour",
      action: "dropped",
      detail: `${name}: ${n(counts.colour)} cell(s) carry a colour directive the grid has no palette for ([Color 15]) inside a format it could not draw — the displayed text is kept, the colour never paints`,
    });
}
