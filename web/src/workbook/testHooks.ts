// What the workbook library offers the test bridge: evaluating a workbook with
// script functions in the real sandbox, and drawing a sheet as cells are shown,
// so end-to-end tests can check both in the real window.

import { registerTestHooks } from "../services/testBridge";
import { createSheetScriptRuntime } from "./customFunctions/sandboxFrame";
import type { ScriptRuntime } from "./customFunctions/runtime";
import { shownCell, styleToCss } from "./display";
import { evaluateSheet, type FormulaRegistry } from "./formula/engine";
import { indexToCol } from "./formula/refs";
import type { ScriptFunction, Workbook } from "./types";
import { cellMap, normalizeWorkbook } from "./workbook";

let runtime: ScriptRuntime | null = null;

function registryOf(wb: Workbook, rt: ScriptRuntime): FormulaRegistry {
  return { definedNames: wb.definedNames, jsFunctions: wb.functions, callJs: rt.call };
}

/** Evaluates the active sheet, waits for script results, and evaluates again. */
async function evaluateWithScripts(content: unknown, waitMs: number): Promise<{ wb: Workbook; first: Record<string, string>; settled: Record<string, string>; ms: number }> {
  runtime ??= createSheetScriptRuntime();
  const wb = normalizeWorkbook(content);
  const cells = cellMap(wb.sheets[wb.active]!);
  const started = performance.now();
  const first = evaluateSheet(cells, { registry: registryOf(wb, runtime) });
  await runtime.whenSettled(waitMs);
  const settled = evaluateSheet(cells, { registry: registryOf(wb, runtime) });
  return { wb, first, settled, ms: performance.now() - started };
}

function drawSheet(wb: Workbook, shown: Record<string, string>, rows: number, cols: number): void {
  document.getElementById("halm-sheet-preview")?.remove();
  const sheet = wb.sheets[wb.active]!;
  const box = document.createElement("div");
  box.id = "halm-sheet-preview";
  box.style.cssText = "position:fixed;inset:40px;z-index:99999;background:#fff;color:#111;padding:16px;font:14px Inter, sans-serif;overflow:auto;box-shadow:0 4px 24px rgba(0,0,0,.3)";
  const table = document.createElement("table");
  table.style.cssText = "border-collapse:collapse";
  const head = table.insertRow();
  head.insertCell().textContent = "";
  for (let c = 0; c < cols; c++) {
    const th = head.insertCell();
    th.textContent = indexToCol(c);
    th.style.cssText = "background:#f3f4f6;color:#6b7280;text-align:center;width:140px;border:1px solid #e5e7eb;padding:4px";
  }
  for (let r = 0; r < rows; r++) {
    const tr = table.insertRow();
    const rh = tr.insertCell();
    rh.textContent = String(r + 1);
    rh.style.cssText = "background:#f3f4f6;color:#6b7280;text-align:center;width:40px;border:1px solid #e5e7eb";
    for (let c = 0; c < cols; c++) {
      const ref = `${indexToCol(c)}${r + 1}`;
      const td = tr.insertCell();
      td.style.cssText = "border:1px solid #e5e7eb;height:28px;padding:0 6px;white-space:nowrap";
      const view = shownCell(shown[ref] ?? "", sheet.cells[ref], sheet.condRules, c, r);
      td.textContent = view.text;
      for (const [k, v] of Object.entries(styleToCss(view.style))) (td.style as unknown as Record<string, string>)[k] = String(v);
      if (view.error) td.style.color = "#dc2626";
    }
  }
  box.appendChild(table);
  document.body.appendChild(box);
}

export function installWorkbookTestHooks(): void {
  registerTestHooks({
    sheetEvaluate: async (content: unknown, waitMs = 3000) => {
      const { first, settled, ms } = await evaluateWithScripts(content, waitMs);
      return { first, settled, ms };
    },
    sheetScriptCall: (def: ScriptFunction, args: (number | string | boolean)[]) => {
      runtime ??= createSheetScriptRuntime();
      return runtime.callAsync(def.name, def, args);
    },
    sheetPreview: async (content: unknown, rows = 8, cols = 5) => {
      const { wb, settled } = await evaluateWithScripts(content, 3000);
      drawSheet(wb, settled, rows, cols);
      return settled;
    },
  });
}
