// @vitest-environment happy-dom
// One cell edit of the sheet editor (apply, undo push, save scheduling and
// re-evaluation of the sheet) beside evaluateSheet alone on the same sheet,
// at 10,000 and 100,000 stored cells. Run by edit.sh.

import { bench, describe } from "vitest";
import { SheetModel } from "../../web/src/sheets/editor/model";
import { cellMap, evaluateSheet, type Cell } from "../../web/src/workbook";

function sheetOf(count: number) {
  const cols = 10;
  const cells: Record<string, Cell> = {};
  for (let i = 0; i < count; i++) {
    const r = Math.floor(i / cols) + 1;
    const c = String.fromCharCode(65 + (i % cols));
    cells[`${c}${r}`] = c === "J" && r > 1 ? { value: "", formula: `=SUM(A${r}:I${r})+J${r - 1}` } : { value: String(i % 97) };
  }
  return { sheets: [{ name: "Sheet1", rows: Math.ceil(count / cols) + 10, cols, cells }], active: 0 };
}

for (const count of [10_000, 100_000]) {
  describe(`${count} cells`, () => {
    const content = sheetOf(count);
    const model = new SheetModel(`bench-${count}`, content, () => undefined);
    let k = 0;
    bench("cell edit (apply, undo, save, evaluate)", async () => {
      model.setCell(0, 0, String(++k));
      model.evaluated();
      await Promise.resolve();
    });
    bench("evaluateSheet alone", () => {
      evaluateSheet(cellMap(model.sheet));
    });
  });
}
