// Script functions of a workbook run in the sandbox frame's worker, one
// runtime for the whole page: the engine asks it through `callJs`, gets the
// cached answer or "…" while the call is queued, and the editor redraws when
// results settle. An export waits for the results first, because what it
// writes is the value a cell shows.

import { cellMap, createSheetScriptRuntime, evaluateSheet, PENDING_DISPLAY, type FormulaRegistry, type ScriptRuntime, type Workbook } from "../workbook";
import { testSeams } from "../core/testSeams";

let runtime: ScriptRuntime | null = null;
let make: () => ScriptRuntime = createSheetScriptRuntime;

/** The page's script runtime, made on first use. */
export function sheetScripts(): ScriptRuntime {
  return (runtime ??= make());
}

/** Puts another runtime maker in place (tests); the current runtime is ended. */
function setSheetScriptRuntime(next: (() => ScriptRuntime) | null): void {
  runtime?.dispose();
  runtime = null;
  make = next ?? createSheetScriptRuntime;
}

const hasScripts = (wb: Pick<Workbook, "functions">) => !!wb.functions && Object.keys(wb.functions).length > 0;

/** The registry formulas of `wb` are evaluated with; script calls go to the runtime only when the workbook has scripts. */
export function registryOf(wb: Pick<Workbook, "definedNames" | "functions">): FormulaRegistry {
  const registry: FormulaRegistry = { definedNames: wb.definedNames, jsFunctions: wb.functions };
  if (hasScripts(wb)) registry.callJs = (name, def, args) => sheetScripts().call(name, def, args);
  return registry;
}

/** Told whenever script results settle; nothing is made until a workbook needs scripts. */
export function onScriptResults(wb: Pick<Workbook, "functions">, listener: () => void): () => void {
  return hasScripts(wb) ? sheetScripts().subscribe(listener) : () => {};
}

export const SETTLE_ROUNDS = 32;
export const settleLimitMs = (formulas: number) => Math.min(1_500 + 60 * formulas, 15_000);

/**
 * The function registry once script results have settled: each round
 * evaluates every formula of every sheet and, while any still shows "…",
 * waits for the runtime to settle, up to 32 rounds.
 */
export async function exportRegistry(wb: Workbook): Promise<FormulaRegistry> {
  const registry = registryOf(wb);
  if (!registry.callJs) return registry;
  const formulas = wb.sheets.reduce((n, s) => n + Object.values(s.cells).filter((c) => !!c.formula).length, 0);
  for (let round = 0; round < SETTLE_ROUNDS; round++) {
    const pending = wb.sheets.some((s) => Object.values(evaluateSheet(cellMap(s), { registry })).includes(PENDING_DISPLAY));
    if (!pending) break;
    await sheetScripts().whenSettled(settleLimitMs(formulas));
  }
  return registry;
}

// What tests may reset or replace here; they take it from ./scripts.test-support.
declare global {
  interface HalmTestSeams {
    "sheets/scripts": { setSheetScriptRuntime: typeof setSheetScriptRuntime };
  }
}
testSeams("sheets/scripts", { setSheetScriptRuntime });
