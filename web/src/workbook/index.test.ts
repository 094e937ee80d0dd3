import { describe, expect, it } from "vitest";
import * as workbook from "./index";

describe("the workbook library's surface", () => {
  it("loads whole in the test environment and evaluates a sheet read from stored content", () => {
    const wb = workbook.normalizeWorkbook({ cells: { A1: { value: "2" }, A2: { value: "", formula: "=A1*21" } } });
    expect(workbook.evaluateSheet(workbook.cellMap(wb.sheets[0]!))).toEqual({ A1: "2", A2: "42" });
    expect(typeof workbook.createSheetScriptRuntime).toBe("function");
    expect(workbook.FUNCTION_NAMES).toHaveLength(51);
  });
});
