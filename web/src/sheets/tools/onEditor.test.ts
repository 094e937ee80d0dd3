// The sheet tools against the real editor model and its page events: what a
// tool sends is what the editor does with it.

import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { dispatchDomAction } from "../../core/actionBus";
import type { ActiveCanvas } from "../../canvas/active";
import { canvasClear, setCanvasToolEnv, type CanvasToolEnv } from "../../canvas/tools";
import { setActiveWorkspaceId } from "../../store/workspaceIndex";
import type { Workbook } from "../../workbook";
import { installSheetEvents } from "../editor/events";
import { SheetModel } from "../editor/model";
import { getEvaluated } from "./adapter";
import { formulaErrorSummary } from "./byReference";
import { answerSheetQuestion, localStaging, setSheetStaging } from "./gate";
import { _resetSheetQuestionsForTests } from "./gate.test-support";
import { canvasClearGate, clearSheet, deleteCols, deleteRows, getRange, setSheetToolEnv } from "./onScreen";
import { _resetSheetReadsForTests } from "./onScreen.test-support";

let m: SheetModel;
let off: () => void;
let restoreCanvas: CanvasToolEnv;
let page = 0;
let auto = false;

function workbook(cells: Record<string, string>, more: Partial<Workbook> = {}): Workbook {
  const c = Object.fromEntries(Object.entries(cells).map(([k, v]) => [k, v.startsWith("=") ? { value: "", formula: v } : { value: v }]));
  return { sheets: [{ name: "Sheet1", rows: 50, cols: 12, cells: c }], active: 0, ...more };
}

function mount(wb: Workbook): ActiveCanvas {
  off?.();
  m = new SheetModel(`page-${++page}`, wb, () => {});
  off = installSheetEvents(m, {});
  const handle = {
    getText: () => "",
    getJson: () => m.wb,
    getSelection: () => "",
    hasSelection: () => false,
    setContent: () => {},
    getFence: () => m.fence(),
  };
  const a: ActiveCanvas = { handle, kind: "sheet", pageId: m.pageId };
  setSheetToolEnv({ active: () => a, dispatch: (name, detail) => dispatchDomAction(name, detail) });
  setCanvasToolEnv({
    active: () => a,
    dispatch: (name, detail) => dispatchDomAction(name, detail),
    sheetClearGate: (x, rt) => canvasClearGate(x, rt),
    planOpen: (runId) => localStaging.openFor(runId, a.pageId),
  });
  return a;
}

const raw = (ref: string) => {
  const c = m.sheet.cells[ref];
  return c ? (c.formula ?? c.value) : undefined;
};
const parse = (s: string) => JSON.parse(s) as Record<string, unknown>;
const asObject = (v: unknown) => (typeof v === "string" ? parse(v) : (v as Record<string, unknown>));

beforeEach(() => {
  setActiveWorkspaceId(`W-${Math.random()}`);
  _resetSheetQuestionsForTests();
  _resetSheetReadsForTests();
  auto = false;
  setSheetStaging({ ...localStaging, autoMode: () => auto, autonomous: () => false });
  restoreCanvas = setCanvasToolEnv({});
});
afterEach(() => {
  off?.();
  setSheetStaging(localStaging);
  setCanvasToolEnv(restoreCanvas);
});

describe("structural deletes land where the tool says", () => {
  it("delete_rows at 3 removes row 3 and delete_cols at B removes column B", () => {
    mount(workbook({ A1: "r1", A2: "r2", A3: "r3", A4: "r4", B1: "b", C1: "c" }));
    expect(parse(deleteRows({ at: 3 }))).toMatchObject({ ok: true, deleted: "1 row(s) at 3" });
    expect([raw("A1"), raw("A2"), raw("A3")]).toEqual(["r1", "r2", "r4"]);
    expect(parse(deleteCols({ at: "b" }))).toMatchObject({ ok: true, deleted: "1 col(s) at B" });
    expect([raw("B1"), raw("C1")]).toEqual(["c", undefined]);
  });

  it("delete_rows at 1 removes the first row", () => {
    mount(workbook({ A1: "head", A2: "body" }));
    expect(parse(deleteRows({ at: 1, count: 1 }))).toMatchObject({ ok: true });
    expect(raw("A1")).toBe("body");
  });
});

describe("clearing a sheet that holds data asks first", () => {
  it.each([
    ["the sheet tool", (runId = "r1") => clearSheet({}, { runId }), { ok: true, cleared: "sheet (undo to restore)" }],
    ["the generic canvas clear", (runId = "r1") => canvasClear({ runId }), { ok: true, cleared: "active canvas (undo to restore)" }],
  ])("%s: no keeps the sheet, yes empties it and undo brings it back", (_, clear, done) => {
    mount(workbook({ A1: "Item", B1: "Cost", A2: "Desk", B2: "120" }));
    expect(asObject(clear())).toMatchObject({ staged: expect.stringMatching(/^not written yet — A1:B2 already holds data/) });
    expect(raw("A1")).toBe("Item");
    expect(answerSheetQuestion("r1", m.pageId, false)).toBe(true);
    expect(raw("B2")).toBe("120");

    _resetSheetQuestionsForTests();
    expect(asObject(clear())).toMatchObject({ staged: expect.stringMatching(/^not written yet — A1:B2/) });
    expect(answerSheetQuestion("r1", m.pageId, true)).toBe(true);
    expect(Object.keys(m.sheet.cells)).toEqual([]);
    expect(dispatchDomAction("halm:canvas-op", { op: "undo" }).kind).toBe("acted");
    expect(raw("A1")).toBe("Item");

    // With nothing to lose, or with auto mode on, the clear goes out at once.
    mount(workbook({}));
    expect(asObject(clear("r2"))).toMatchObject(done);
    auto = true;
    mount(workbook({ A1: "x" }));
    expect(asObject(clear("r3"))).toMatchObject(done);
    expect(Object.keys(m.sheet.cells)).toEqual([]);
  });

  it("while the question is open the run's undo and clear are held", () => {
    mount(workbook({ A1: "keep" }));
    clearSheet({}, { runId: "r1" });
    expect(canvasClear({ runId: "r1" })).toMatchObject({ error: expect.stringMatching(/NOT applied/) });
    expect(parse(clearSheet({}, { runId: "r1" }))).toMatchObject({ error: expect.stringMatching(/^halm:sheet-op \(clear\) was NOT applied/) });
    expect(raw("A1")).toBe("keep");
  });
});

describe("agents read the values the grid shows", () => {
  it("a LAMBDA name evaluates as it does on the grid", () => {
    const wb = workbook({ A1: "4", B1: "=DOUBLE(A1)" }, { definedNames: { DOUBLE: "=LAMBDA(x, x*2)" } });
    const a = mount(wb);
    expect(getEvaluated(a.handle).B1).toBe("8");
    expect(parse(getRange({ range: "A1:B1" }))).toEqual({ range: "A1:B1", mode: "values", rows: 1, cols: 2, values: [[4, 8]] });
    expect(formulaErrorSummary(m.wb)).toBeNull();
  });
});
