import { afterEach, beforeEach, describe, expect, it } from "vitest";
import type { Page } from "../../store/schema";
import { useWorkspaceStore } from "../../store/workspaceStore";
import { offerCanvasHandle } from "../../canvas/active";
import { normalizeWorkbook, type Workbook } from "../../workbook";
import { recheckStaged, stageTarget } from "../../agent/tools/staged";
import { deleteColsByRef, deleteRowsByRef, setByRefEnv, setCells } from "./byReference";
import { installSheetDeleteStaging } from "./stagedDeletes";

const ROWS = "agent_tools_sheet_delete_rows_both";
const COLS = "agent_tools_sheet_delete_cols_both";
const ROWS_ON_SCREEN = "agent_tools_canvas_context_sheet_delete_rows_both";

let pages: Page[];
const tab = (i = 0) => normalizeWorkbook(pages.find((p) => p.id === "s1")!.content).sheets[i]!;
const values = (i = 0) => Object.fromEntries(Object.entries(tab(i).cells).map(([k, c]) => [k, c.value]));

beforeEach(() => {
  const wb: Workbook = {
    sheets: [
      { name: "Data", rows: 10, cols: 5, cells: { A1: { value: "1" }, A2: { value: "2" }, A3: { value: "3" }, B1: { value: "b" }, C1: { value: "c" } } },
      { name: "Notes", rows: 10, cols: 5, cells: { A1: { value: "n1" }, A2: { value: "n2" } } },
    ],
    active: 0,
  };
  pages = [
    { id: "s1", title: "Budget", canvasType: "sheet", content: wb },
    { id: "d1", title: "Memo", canvasType: "doc", content: {} },
  ];
  setByRefEnv({
    pages: () => pages,
    currentPageId: () => "s1",
    commit: (id, content) => ((pages = pages.map((p) => (p.id === id ? { ...p, content } : p))), true),
    sleep: async () => {},
  });
  installSheetDeleteStaging();
});

async function approved(name: string, input: Record<string, unknown>, meanwhile: () => void) {
  const s = await stageTarget(name, input, {});
  if (!("staged" in s) || !s.staged) throw new Error("the delete was not aimed");
  meanwhile();
  return { staged: s.staged, checked: await recheckStaged(name, "delete", s.staged, input, {}) };
}

describe("an approved row or column delete deletes the span shown on the card", () => {
  it.each([
    ["row 2 of the active tab", ROWS, { doc: "current", at: "2" }, "rows", 0, { A1: "1", A2: "3", B1: "b", C1: "c" }, "row 2 of tab “Data” on “Budget”"],
    ["rows 1–2 of a named tab", ROWS, { doc: "Budget", sheet: "Notes", at: "1", count: 2 }, "rows", 1, {}, "rows 1–2 of tab “Notes” on “Budget”"],
    ["column B", COLS, { doc: "s1", at: "B" }, "cols", 0, { A1: "1", A2: "2", A3: "3", B1: "c" }, "column B of tab “Data” on “Budget”"],
  ])("%s", async (_what, name, input, axis, t, left, summary) => {
    const { staged, checked } = await approved(name, input, () => {});
    expect(staged.summary).toBe(summary);
    if (!("input" in checked)) throw new Error(checked.refused);
    const out = JSON.parse((axis === "rows" ? deleteRowsByRef : deleteColsByRef)(checked.input));
    expect(out.ok).toBe(true);
    expect(values(t)).toEqual(left);
  });

  it.each([
    ["a row above it was deleted", () => deleteRowsByRef({ doc: "s1", at: "1" })],
    ["a row was inserted above it, though what it holds is the same", () => setCells({ doc: "s1", start: "A2", data: [["2"]] }) && (pages[0]!.content as Workbook).sheets[0]!.rows++],
    ["a cell in it was edited", () => setCells({ doc: "s1", start: "D2", data: [["x"]] })],
  ])("refuses, deleting nothing, when %s", async (_why, meanwhile) => {
    const { checked } = await approved(ROWS, { doc: "Budget", at: "2" }, meanwhile);
    const before = values();
    expect(checked).toEqual({ refused: "(refused: row 2 of “Budget” changed while I was waiting for your answer, so nothing was deleted — ask again to delete it as it is now.)" });
    expect(values()).toEqual(before);
  });

  it("refuses when the page went", async () => {
    const { checked } = await approved(ROWS, { doc: "Budget", at: "2" }, () => (pages = pages.filter((p) => p.id !== "s1")));
    expect(checked).toEqual({ refused: "(refused: “Budget” is no longer here — it was removed while I was waiting for your answer, so nothing was changed.)" });
  });

  it.each([[{ doc: "Memo", at: "1" }], [{ doc: "Budget", at: "0" }], [{ doc: "Budget", sheet: "Gone", at: "1" }], [{ doc: "Budget", at: "3" }, COLS]])(
    "will not ask about a span it cannot aim (%j)",
    async (input, name = ROWS) => {
      expect(await stageTarget(name, input, {})).toEqual({ refused: expect.stringMatching(/^\(I could not pin down which sheet span/) });
    },
  );
});

describe("the on-screen row delete", () => {
  let wb: Workbook;
  beforeEach(() => {
    wb = normalizeWorkbook(pages[0]!.content);
    useWorkspaceStore.setState({ currentPackId: "s1" });
    offerCanvasHandle("s1", "sheet", { getText: () => "", getJson: () => wb, getSelection: () => "", hasSelection: () => false, setContent: () => {} } as never);
  });
  afterEach(() => offerCanvasHandle("s1", "sheet", null));

  it("passes the row on as the tool reads it, and refuses once the active tab is another", async () => {
    const first = await approved(ROWS_ON_SCREEN, { at: 3 }, () => {});
    expect(first.checked).toEqual({ input: { at: 3, count: 1 } });
    const second = await approved(ROWS_ON_SCREEN, { at: 3 }, () => (wb = { ...wb, active: 1 }));
    expect(second.checked).toEqual({ refused: "(refused: the tab “Data” is no longer the active one, so nothing was deleted — switch back and ask again.)" });
  });

  it("refuses once the sheet is no longer on screen", async () => {
    const { checked } = await approved(ROWS_ON_SCREEN, { at: 1 }, () => offerCanvasHandle("s1", "sheet", null));
    expect(checked).toEqual({ refused: "(refused: “Budget” is no longer the sheet on screen, so nothing was deleted — open it and ask again.)" });
  });
});
