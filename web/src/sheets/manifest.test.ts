import { describe, expect, it } from "vitest";
import type { Page } from "../store/schema";
import { sheetCanvas } from ".";

describe("what an agent is told of a sheet page", () => {
  it("names the workbook's own functions beside its shape, and only when there are some", () => {
    const content = {
      sheets: [{ name: "Sheet1", rows: 5, cols: 2, cells: { A1: { value: "4" } } }],
      active: 0,
      definedNames: { DOUBLE: "=LAMBDA(x, x*2)" },
      functions: { SLUG: { name: "SLUG", params: ["t"], body: "'item-' + t" } },
    };
    const page = { id: "s1", title: "Budget", canvasType: "sheet", content } as unknown as Page;
    const text = sheetCanvas.manifest!.build(null, page);
    expect(text).toContain("# Active spreadsheet");
    expect(text).toContain("CUSTOM FUNCTIONS defined in THIS workspace (call them exactly like built-ins):\n  DOUBLE(x) — defined as =LAMBDA(x, x*2)\n  SLUG(t) — custom script");
    const plain = sheetCanvas.manifest!.build(null, { ...page, content: { ...content, definedNames: undefined, functions: undefined } } as unknown as Page);
    expect(plain).not.toContain("CUSTOM FUNCTIONS");
  });
});
