// Plain grids of texts to and from workbooks.

import { cellMap, evaluateSheet, formatRef, formatValue, renderFormatCode, isCodeFormat, type Sheet, type Workbook, type Cell } from "../../workbook";
import { registryOf } from "../scripts";

/** Each {name, grid} becomes a tab of plain values (non-empty texts only). */
export function gridToSheetDoc(tabs: readonly { name?: string; grid: readonly (readonly string[])[] }[]): Workbook {
  const sheets: Sheet[] = tabs.map((t, i) => {
    const cells: Record<string, Cell> = {};
    let widest = 0;
    t.grid.forEach((row, r) => {
      widest = Math.max(widest, row.length);
      row.forEach((v, c) => {
        if (v !== "") cells[formatRef(c, r)] = { value: v };
      });
    });
    return { name: t.name || (i === 0 ? "Sheet1" : `Sheet${i + 1}`), rows: Math.max(50, t.grid.length + 5), cols: Math.max(12, widest + 2), cells };
  });
  if (sheets.length === 0) sheets.push({ name: "Sheet1", rows: 50, cols: 12, cells: {} });
  return { sheets, active: 0 };
}

/** The text a cell shows for its evaluated text, through its format. */
/** A sheet's shown values with its workbook's named formulas and functions in effect, as the editor shows them. */
export const shownValuesOf = (wb: Pick<Workbook, "definedNames" | "functions">, sheet: Sheet): Record<string, string> =>
  evaluateSheet(cellMap(sheet), { registry: registryOf(wb) });

export function shownText(evaluated: string, cell: Cell | undefined): string {
  if (!cell?.format) return evaluated;
  if (isCodeFormat(cell.format)) return renderFormatCode(evaluated, cell.format.code)?.text ?? evaluated;
  return formatValue(evaluated, cell.format);
}

/**
 * The shown texts of a sheet from row 1 and the leftmost used column, at most
 * `maxRows` × `maxCols`.
 */
export function sheetToGrid(sheet: Sheet, maxRows = 500, maxCols = 256): { grid: string[][]; truncated: boolean } {
  const evaluated = evaluateSheet(cellMap(sheet));
  let lastRow = -1;
  let firstCol = Infinity;
  let lastCol = -1;
  for (const ref of Object.keys(sheet.cells)) {
    const m = /^([A-Z]+)(\d+)$/.exec(ref);
    if (!m) continue;
    const shown = evaluated[ref] ?? sheet.cells[ref]!.value;
    if (shown === "") continue;
    let col = 0;
    for (const ch of m[1]!) col = col * 26 + ch.charCodeAt(0) - 64;
    col -= 1;
    const row = Number(m[2]) - 1;
    lastRow = Math.max(lastRow, row);
    firstCol = Math.min(firstCol, col);
    lastCol = Math.max(lastCol, col);
  }
  if (lastRow < 0) return { grid: [], truncated: false };
  const rows = Math.min(lastRow + 1, maxRows);
  const cols = Math.min(lastCol - firstCol + 1, maxCols);
  const grid: string[][] = [];
  for (let r = 0; r < rows; r++) {
    const line: string[] = [];
    for (let c = 0; c < cols; c++) {
      const ref = formatRef(firstCol + c, r);
      const cell = sheet.cells[ref];
      line.push(cell ? shownText(evaluated[ref] ?? cell.value, cell) : "");
    }
    grid.push(line);
  }
  return { grid, truncated: lastRow + 1 > maxRows || lastCol - firstCol + 1 > maxCols };
}
