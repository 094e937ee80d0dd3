// The sheet tools of the agent tool catalogue: the on-screen table (offered
// while a sheet is mounted), the by-reference table, and the sheet adapter of
// the canvas context.

import { forgetCanvasRead, registerCanvasAdapter, setCanvasToolEnv } from "../../canvas/tools";
import { activeCanvas } from "../../canvas/active";
import type { PropertySchema, ToolEntry } from "../../agent/tools/types";
import { settledEvaluated, sheetCanvasAdapter } from "./adapter";
import { sheetStaging } from "./gate";
import {
  canvasClearGate,
  clearRange,
  clearSheet,
  defineFunctionTool,
  forgetSheetRead,
  deleteCols,
  deleteRows,
  getFormula,
  getRange,
  highlightCells,
  listSheetFunctions,
  setData,
  setFormat,
  switchTab,
  SET_DATA,
  SHEET_CLEAR,
  type SheetRuntime,
} from "./onScreen";
import { onTurnBindingsForgotten } from "../../agent/loop/runAgent";
import { installSheetDeleteStaging } from "./stagedDeletes";
import { clearRangeByRef, createSheet, deleteColsByRef, deleteRowsByRef, insertCols, insertRows, setCells, type ByRefRuntime } from "./byReference";

export { sheetCanvasAdapter, getFence, getTabs, getEvaluated, sheetOverview } from "./adapter";
export { setSheetStaging, localStaging, answerSheetQuestion, footprint, singleQuestion, joinedQuestion, type SheetStaging, type StagedAct } from "./gate";
export { setSheetToolEnv, formatIntent, inactiveTabRefusal } from "./onScreen";
export { setByRefEnv, formulaErrorSummary } from "./byReference";

type Prop = PropertySchema;
const s = (description?: string): Prop => ({ type: "string", ...(description ? { description } : {}) });
const n = (description?: string): Prop => ({ type: "number", ...(description ? { description } : {}) });
const b: Prop = { type: "boolean" };
const grid: Prop = { type: "array", description: "Rows of values (a flat list is one column)", items: {} };
const tab: Prop = { type: "string", description: "Only the ACTIVE tab may be named here; switch tabs first to act on another" };

function entry(name: string, description: string, properties: Record<string, Prop>, required: string[], run: (input: Record<string, unknown>, rt: SheetRuntime & ByRefRuntime) => string | Promise<string>): ToolEntry {
  return {
    def: { name, description, inputSchema: { type: "object", properties, ...(required.length ? { required } : {}) } },
    dispatch: ((input: Record<string, unknown>, rt: SheetRuntime & ByRefRuntime) => run(input ?? {}, rt ?? {})) as ToolEntry["dispatch"],
  };
}

const FORMULA_RULES =
  "Formulas: no & or % operators (use CONCAT and /100); the IF family takes a single criterion; no array formulas; call agent_tools_canvas_context_sheet_list_functions_both for the functions this sheet knows. Script functions are baked to values on export.";

/** Values are read once the sheet's script results are in, so the model sees what the grid shows. */
async function settled(): Promise<void> {
  const a = activeCanvas();
  if (a?.kind === "sheet") await settledEvaluated(a.handle);
}

export function sheetCanvasTools(): ToolEntry[] {
  return [
    entry(
      "agent_tools_canvas_context_sheet_get_range_both",
      "Reads a cell or a rectangle (at most 5,000 cells) of the active sheet; mode \"formulas\" returns formula text where there is one.",
      { range: s("A1 or A1:C10"), mode: { type: "string", enum: ["values", "formulas"] }, sheet: tab },
      ["range"],
      async (i, rt) => (await settled(), getRange(i, rt)),
    ),
    entry("agent_tools_canvas_context_sheet_get_formula_both", "The formula and shown value of one cell of the active sheet.", { cell: s("e.g. B7"), sheet: tab }, ["cell"], async (i, rt) => (await settled(), getFormula(i, rt))),
    entry(
      SET_DATA,
      `Writes values into the active sheet from start (default A1), overwriting in place; a blank value clears its cell. Writing over cells that hold data asks the user first. Never clear cells to make room. ${FORMULA_RULES}`,
      { start: s("A1-notation start cell"), data: grid, sheet: tab },
      ["data"],
      (i, rt) => setData(i, rt),
    ),
    entry(
      "agent_tools_canvas_context_sheet_set_format_both",
      "Formats ranges of the active sheet: bold, italic, align, textColor, fillColor (an intent — band, header, good, bad, warn, info, muted, none — which follows the theme, or a hex colour), numberFormat (currency, percent, number, plain) with decimals and currency.",
      { range: s("A1 or A1:G1, or several separated by commas"), ranges: { type: "array", items: { type: "string" } }, bold: b, italic: b, textColor: s(), fillColor: s(), align: { type: "string", enum: ["left", "center", "right"] }, numberFormat: { type: "string", enum: ["currency", "percent", "number", "plain", "none"] }, decimals: n(), currency: s(), sheet: tab },
      [],
      (i, rt) => setFormat(i, rt),
    ),
    entry("agent_tools_canvas_context_sheet_switch_tab_headed", "Makes another tab of the spreadsheet on screen active (by name, or 1-based position). Read it before writing.", { name: s() }, ["name"], (i, rt) => switchTab(i, rt)),
    entry(
      "agent_tools_canvas_context_sheet_define_function_both",
      "Defines or deletes a workbook function: a LAMBDA (kind lambda, lambda \"=LAMBDA(x, x*2)\") or a JS script function (kind js, params and body).",
      { name: s(), kind: { type: "string", enum: ["lambda", "js"] }, lambda: s(), params: { type: "array", items: { type: "string" } }, body: s(), description: s(), op: { type: "string", enum: ["define", "delete"] } },
      ["name"],
      (i, rt) => defineFunctionTool(i, rt),
    ),
    entry("agent_tools_canvas_context_sheet_list_functions_both", "Every function a formula on this sheet may call: the built-ins and the workbook's own.", {}, [], () => listSheetFunctions()),
    entry(SHEET_CLEAR, "Empties the active tab of the sheet on screen. Clearing cells that hold data asks the user first. Undoable.", { sheet: tab }, [], (i, rt) => clearSheet(i, rt)),
    entry("agent_tools_canvas_context_sheet_clear_range_both", "Clears the values of a range of the active sheet without shifting cells.", { range: s("A1 or A1:B10"), sheet: tab }, ["range"], (i, rt) => clearRange(i, rt)),
    entry("agent_tools_canvas_context_sheet_delete_rows_both", "Deletes rows of the active sheet; later rows move up.", { at: n("1-based row"), count: n(), sheet: tab }, ["at"], (i, rt) => deleteRows(i, rt)),
    entry("agent_tools_canvas_context_sheet_delete_cols_both", "Deletes columns of the active sheet; later columns move left.", { at: s("column letter"), count: n(), sheet: tab }, ["at"], (i, rt) => deleteCols(i, rt)),
    entry("sheet_highlight_cells", "Highlights cells of the active sheet for the user for a few seconds.", { refs: { type: "array", items: { type: "string" } } }, ["refs"], (i) => highlightCells(i)),
  ];
}

const DOC: Prop = s('The sheet page: its id, exact title, "first", "last" or "current"');
const TAB: Prop = { type: "string", description: "Tab name or 0-based index (default: the active tab)" };

export function sheetReferenceTools(): ToolEntry[] {
  return [
    entry(
      "agent_tools_agent_doc_create_sheet_headless",
      `Creates and opens a new spreadsheet page with tabs of data. ${FORMULA_RULES}`,
      { title: s(), sheets: { type: "array", items: { type: "object" }, description: "[{name, data}]" }, data: grid },
      [],
      (i, rt) => createSheet(i, rt),
    ),
    entry("agent_tools_sheet_set_cells_both", `Writes values into any sheet page from start (default A1); empty values leave cells as they are. ${FORMULA_RULES}`, { doc: DOC, sheet: TAB, start: s(), data: grid }, ["doc", "data"], (i, rt) => setCells(i, rt)),
    entry("agent_tools_sheet_delete_rows_both", "Deletes rows of any sheet page; formulas follow.", { doc: DOC, sheet: TAB, at: s("1-based row"), count: n() }, ["doc", "at"], (i, rt) => deleteRowsByRef(i, rt)),
    entry("agent_tools_sheet_delete_cols_both", "Deletes columns of any sheet page; formulas follow.", { doc: DOC, sheet: TAB, at: s("column letter"), count: n() }, ["doc", "at"], (i, rt) => deleteColsByRef(i, rt)),
    entry("agent_tools_sheet_insert_rows_both", "Inserts blank rows into any sheet page; formulas follow.", { doc: DOC, sheet: TAB, at: s("1-based row"), count: n() }, ["doc", "at"], (i, rt) => insertRows(i, rt)),
    entry("agent_tools_sheet_insert_cols_both", "Inserts blank columns into any sheet page; formulas follow.", { doc: DOC, sheet: TAB, at: s("column letter"), count: n() }, ["doc", "at"], (i, rt) => insertCols(i, rt)),
    entry("agent_tools_sheet_clear_range_both", "Clears a range of any sheet page without shifting cells.", { doc: DOC, sheet: TAB, range: s() }, ["doc", "range"], (i, rt) => clearRangeByRef(i, rt)),
  ];
}

type TableSink = (surface: string, table: () => ToolEntry[]) => void;

export function registerSheetTools(registerToolTable: TableSink, registerCanvasRuntimeTools: TableSink): void {
  registerCanvasAdapter("sheet", (h) => sheetCanvasAdapter(h));
  // The generic canvas clear passes the sheet's overwrite gate, and nothing
  // else a run sends may move the page while its staged change awaits the user.
  setCanvasToolEnv({
    sheetClearGate: (a, rt) => canvasClearGate(a, rt),
    planOpen: (runId) => {
      const a = activeCanvas();
      return a ? sheetStaging().openFor(runId, a.pageId) : null;
    },
  });
  // Offered only while a sheet is the canvas on screen.
  registerCanvasRuntimeTools("sheet", () => (activeCanvas()?.kind === "sheet" ? sheetCanvasTools() : []));
  registerToolTable("sheet", sheetReferenceTools);
  installSheetDeleteStaging();
  // The page and fence a turn read the sheet at bind only that turn's writes.
  onTurnBindingsForgotten((runId) => {
    forgetSheetRead(runId);
    forgetCanvasRead(runId);
  });
}
