import { describe, expect, it } from "vitest";
import type { CanvasHandle } from "../canvas/registry";
import { acceptSheetAnswer, handleSheetTool, unfence } from "./assistant";

function handle() {
  const fence = { seq: 1, tab: 0, surfaceId: "p" };
  const writes: [string, string][] = [];
  const inserted: unknown[] = [];
  const h: CanvasHandle = {
    getText: () => "Name\tScore\nA\t1",
    getJson: () => ({}),
    getSelection: () => "",
    hasSelection: () => false,
    setContent: () => {},
    getFocusedCell: () => "B3",
    getFence: () => ({ ...fence }),
    getColumnContext: () => ({ col: "B", header: "Score", values: ["1", "2"] }),
    setCellValueAt: (ref: string, text: string) => void writes.push([ref, text]),
    insertData: (start: string, data: unknown) => void inserted.push([start, data]),
  };
  return { h, fence, writes, inserted };
}

describe("toolbar assistant actions", () => {
  it("builds the formula prompt with the column and its values", () => {
    const { h } = handle();
    const p = handleSheetTool("create-formula", h);
    expect(p.prompt).toBe(
      'Active cell: B3 in column "Score" (column B).\n\nValues currently in this column (top of the data):\n1, 2\n\nSheet preview (first part):\nName\tScore\nA\t1\n\nSuggest a single formula to place in B3. Return ONLY the formula, starting with \'=\'. No explanation, no markdown.',
    );
    expect(p.system).toMatch(/^You are a spreadsheet expert\. Output a single formula and nothing else\. It must start with =\. Available functions: /);
  });

  it("writes a suggested formula into the remembered cell when the sheet has not moved", () => {
    const { h, writes } = handle();
    handleSheetTool("create-formula", h);
    expect(acceptSheetAnswer(h, "```excel\n=SUM(B2:B3)\n```")).toBeNull();
    expect(writes).toEqual([["B3", "=SUM(B2:B3)"]]);
  });

  it.each([
    [{ seq: 2 }, "The sheet changed while the AI was generating — nothing was written. Re-run to apply."],
    [{ tab: 1 }, "You switched sheets while the AI was generating — nothing was written. Re-run on this sheet to apply."],
    [{ surfaceId: "q" }, "The sheet you were working on is no longer open — nothing was written. Re-run on the current sheet to apply."],
  ])("writes nothing when the sheet moved: %j", (change, notice) => {
    const { h, fence, writes } = handle();
    handleSheetTool("create-formula", h);
    Object.assign(fence, change);
    expect(acceptSheetAnswer(h, "=1")).toBe(notice);
    expect(writes).toEqual([]);
  });

  it("fills a column with the text before each line's first comma, and writes other answers as rows from A1", () => {
    const { h, writes, inserted } = handle();
    handleSheetTool("fill-column", h);
    acceptSheetAnswer(h, "10, ten\n\n20");
    expect(writes).toEqual([
      ["B3", "10"],
      ["B4", "20"],
    ]);
    handleSheetTool("generate-data", h);
    acceptSheetAnswer(h, "a\tb,c\nd\te");
    expect(inserted).toEqual([["A1", [["a", "b,c"], ["d", "e"]]]]);
  });

  it("removes a one-backtick fence", () => expect(unfence("`=A1`")).toBe("=A1"));
});
