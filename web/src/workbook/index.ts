// The workbook library: the sheet page's content value and how it reads,
// shows and evaluates. Editors, importers, exporters and agent tools stand on
// this surface. It is pure logic apart from createSheetScriptRuntime, which
// mounts the script-function sandbox frame on first use (see sandboxFrame.ts).
//
// Reading and writing the value:
//   normalizeWorkbook(content)   any stored content → a clean Workbook (run on every read)
//   writeCell(cells, ref, raw)   the cell-write rule ("" deletes, "=" → formula, typed dates → serials)
//   shiftLayout(sheet, edit)     layout records after a row/column insert or delete
//   cellMap(sheet)               reference → raw text, the formula engine's input
//   buildManifest + renderManifest: the text projection an agent reads
//
// Showing a cell:
//   shownCell(evaluated, cell, condRules, col, row) → text, style, error flag
//   formatValue / renderFormatCode / editableText: the text alone
//   styleToCss / fillToCss: style objects (never CSS text); safeLinkHref: followable links
//   readStyle / readColor / readBorder: the one reader of style values from outside
//   applyStructuralEdit(sheet, edit): cells, formulas, layout and size after a row/column insert or delete

export * from "./types";
export {
  emptySheet, emptyWorkbook, normalizeWorkbook, shiftLayout, applyStructuralEdit, writeCell, rawText, cellMap, buildManifest, renderManifest, newCondRuleId,
} from "./workbook";
export {
  COLOR_PALETTE, CURRENCY_SYMBOLS, COND_OP_SYMBOLS, COND_STYLE_PRESETS, defaultDecimals, isCodeFormat, formatValue, editableText, shownCell, styleToCss, safeLinkHref,
} from "./display";
export {
  renderFormatCode,
} from "./formatCode";
export { readStyle, readColor } from "./styleReader";

// The formula engine (evaluate-while-parsing over one sheet's cell map):
//   evaluateSheet(cellMap(sheet), { registry, now }) → reference → shown text
//   shiftFormula / rippleFormula                     → references after copy, fill, sort, insert, delete
export * from "./formula";

// Custom functions: defineFunction (the define/delete operation), listFunctions,
// renderListingForPrompt, formulaBarHint, registryVersion, cellsUsingCustomFunctions,
// the body and parameter checks, and createScriptRuntime (queue, cache, notices)
// whose `call` is the engine's `registry.callJs`. In the page, use
// createSheetScriptRuntime(): its worker is the sandbox frame's; re-evaluate the
// sheet when a subscriber is told that results settled.
export * from "./customFunctions";
