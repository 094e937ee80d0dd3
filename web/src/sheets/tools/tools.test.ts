import { afterEach, beforeEach, describe, expect, it } from "vitest";
import type { Outcome } from "../../core/actionBus";
import type { ActiveCanvas } from "../../canvas/active";
import type { Workbook } from "../../workbook";
import { getRange, setData, setFormat, switchTab, clearRange, deleteRows, deleteCols, formatIntent, setSheetToolEnv } from "./onScreen";
import { _resetSheetReadsForTests } from "./onScreen.test-support";
import { answerSheetQuestion, joinedQuestion, localStaging, setSheetStaging, singleQuestion, type SheetStaging } from "./gate";
import { _resetSheetQuestionsForTests } from "./gate.test-support";
import { sheetCanvasAdapter } from "./adapter";
import { setAutoModeProbe } from "../../agent/tools/consent";
import { routePrompt } from "../../router";
import { pendingQuestion } from "../../router/lane.test-support";
import { setupRouterKernel } from "../../router/lane";
import { resetRouter } from "../../router/lane.test-support";

// A sheet on screen: a workbook, its fence and the page events it receives.
function screen(wb: Workbook, pageId = "p1") {
  let seq = 1;
  const sent: { name: string; detail: Record<string, unknown> }[] = [];
  const handle = {
    getText: () => "",
    getJson: () => wb,
    getSelection: () => "",
    hasSelection: () => false,
    setContent: () => {},
    getFence: () => ({ seq, tab: wb.active }),
  };
  const a: ActiveCanvas = { handle, kind: "sheet", pageId };
  // `sent` holds what the editor took: a refused write is not in it.
  const dispatch = (name: string, detail: unknown): Outcome => {
    if (name === "halm:sheet-tab-op") {
      const d = detail as { name: string };
      wb.active = wb.sheets.findIndex((s) => s.name === d.name);
    }
    // The editor refuses a write prepared on another revision, as the real one does.
    if (name === "halm:sheet-write") {
      const d = detail as { baseSeq?: number };
      if (d.baseSeq !== undefined && d.baseSeq !== seq) return { kind: "error", msg: "Refused: the sheet changed since this write was prepared" };
      seq++;
    }
    sent.push({ name, detail: detail as Record<string, unknown> });
    return { kind: "acted", note: "ok" };
  };
  setSheetToolEnv({ active: () => a, dispatch, sleep: async () => {}, theme: () => "light" });
  return { a, sent, bump: () => seq++ };
}

const parse = (s: string) => JSON.parse(s) as Record<string, unknown>;
const book = (): Workbook => ({
  sheets: [
    { name: "Data", rows: 50, cols: 12, cells: { A1: { value: "1" }, A2: { value: "2" }, A3: { value: "", formula: "=SUM(A1:A2)" } } },
    { name: "Other", rows: 50, cols: 12, cells: {} },
  ],
  active: 0,
});

let staging: SheetStaging;
beforeEach(() => {
  _resetSheetQuestionsForTests();
  _resetSheetReadsForTests();
  staging = { ...localStaging };
  setSheetStaging(staging);
});
afterEach(() => setSheetStaging(localStaging));

describe("reads", () => {
  it("get_range gives values or formulas, numbers as numbers, and refuses what it cannot read", () => {
    screen(book());
    expect(parse(getRange({ range: "A1:A3" }))).toEqual({ range: "A1:A3", mode: "values", rows: 3, cols: 1, values: [[1], [2], [3]] });
    expect(parse(getRange({ range: "a3", mode: "formulas" }))).toEqual({ range: "A3", mode: "formulas", content: "=SUM(A1:A2)" });
    expect(parse(getRange({ range: "A1:Z300" }))).toEqual({ error: "range too large (300×26=7800 cells, max 5000)" });
    expect(parse(getRange({ range: "A:B" }))).toEqual({ error: 'invalid range "A:B" (expected like A1:C10)' });
  });

  it("the adapter searches shown values and formulas and reads at a cell anchor", () => {
    const { a } = screen(book());
    const ad = sheetCanvasAdapter(a.handle);
    expect(ad.search("sum")).toEqual([{ anchor: "cell:A3", snippet: "=SUM(A1:A2) → 3", location: "A3" }]);
    expect(ad.readAt("cell:A1")).toBe("1");
    expect(ad.getOverview()).toEqual({ kind: "sheet", summary: "3 non-empty cells in a 50×12 grid, 1 with formulas", detail: { rows: 50, cols: 12, cellCount: 3, formulaCount: 1 } });
  });
});

describe("refusals before anything is sent", () => {
  it.each([
    ["an inactive tab", () => setData({ sheet: "Other", data: [["x"]] }), /^not done — this tool acts on the ACTIVE sheet, which is “Data”, not “Other”\.$/],
    ["an unknown tab", () => setData({ sheet: "Nope", data: [["x"]] }), /^not done — there is no sheet “Nope”\. This spreadsheet has: Data, Other\.$/],
    ["a bad start", () => setData({ start: "1A", data: [["x"]] }), /^start must be A1-notation, e\.g\. "A1"$/],
    ["empty data", () => setData({ data: [] }), /^data must be a non-empty array/],
    ["a malformed clear range", async () => clearRange({ range: "A1-B2" }), /^range must be A1 or A1:B10$/],
    ["a row that is not a number", async () => deleteRows({ at: "x" }), /^at must be a 1-based row number$/],
    ["a column that is not letters", async () => deleteCols({ at: "3" }), /^at must be a column letter, e\.g\. "B"$/],
    ["another page bound to the run", () => setData({ data: [["x"]] }, { runId: "r", binding: { pageId: "p2", title: "Budget" } }), /^Refused: this belongs on “Budget”, which is not the page on screen\./],
  ])("%s", async (_n, call, error) => {
    const { sent } = screen(book());
    expect(String(parse(await call()).error)).toMatch(error);
    expect(sent).toEqual([]);
  });

  it("refuses a write after the run read another page", async () => {
    screen(book(), "p1");
    getRange({ range: "A1" }, { runId: "r" });
    const { sent } = screen(book(), "p2");
    expect(parse(await setData({ data: [["x"]] }, { runId: "r" })).error).toBe(
      "Refused: the sheet you read is no longer open — you switched to a different sheet/pack since preparing this write. Re-read the current sheet and retry.",
    );
    expect(sent).toEqual([]);
  });

  it("carries the fence of the run's last read, so a sheet that moved refuses the write", async () => {
    const { sent, bump } = screen(book());
    getRange({ range: "A1" }, { runId: "r" });
    bump();
    // The write goes out on the revision the run read (1), which the editor no longer has.
    const out = await setData({ start: "C1", data: [["x"]] }, { runId: "r" });
    expect(out).toMatch(/Refused: the sheet changed since this write was prepared/);
    expect(sent).toEqual([]);
  });
});

describe("the overwrite gate", () => {
  it("writes straight away over empty cells", async () => {
    const { sent } = screen(book());
    expect(parse(await setData({ start: "B1", data: [["a", "b"]] }, { runId: "r" }))).toEqual({ ok: true, wrote: "1×2 cells starting at B1", gate: "no occupied cells in B1:C1 — recoverable write" });
    expect(sent.map((s) => s.name)).toEqual(["halm:sheet-write"]);
  });

  it("lets auto mode through and declines an autonomous run", async () => {
    staging.autoMode = () => true;
    let { sent } = screen(book());
    expect(parse(await setData({ data: [["x"], ["y"]] }, { runId: "r" })).ok).toBe(true);
    expect(sent).toHaveLength(1);
    staging.autoMode = () => false;
    ({ sent } = screen(book()));
    expect(parse(await setData({ data: [["x"]] }, { runId: "r", gate: { agentName: "bot", grants: [] } })).error).toBe(
      "Refused: A1 already has data and this run has no one to ask. Nothing was written. Put the new table on a NEW sheet (create one, then write to it), or say explicitly which cells to replace.",
    );
    expect(sent).toEqual([]);
  });

  it("reads auto mode from the prompt bar's switch", async () => {
    const restore = setAutoModeProbe(() => true);
    try {
      setSheetStaging({ ...localStaging, autoMode: localStaging.autoMode });
      const { sent } = screen(book());
      expect(parse(await setData({ data: [["x"]] }, { runId: "r" })).gate).toBe("auto mode is on — the user opted out of confirmations");
      expect(sent.map((s) => s.name)).toEqual(["halm:sheet-write"]);
    } finally {
      restore();
    }
    expect(localStaging.autoMode()).toBe(false);
  });

  it("stages a write over data, joins the second as act 2, refuses other writes meanwhile, and confirming writes both", async () => {
    const { sent } = screen(book(), "p1");
    const rt = { runId: "r", binding: { pageId: "p1", title: "Budget" } };
    const first = parse(await setData({ data: [["x"], ["y"], [""]] }, rt));
    expect(first.staged).toBe("not written yet — A1:A3 already holds data, so this write is act 1 of a change the user is being asked to confirm on screen");
    const second = parse(await setData({ start: "A2", data: [["z"]] }, rt));
    expect(second.staged).toMatch(/act 2 of a change/);
    expect(String(parse(setFormat({ range: "A1", bold: true }, rt)).error)).toMatch(/^halm:sheet-format-range was NOT applied — a change to “Budget” is already staged/);
    expect(sent).toEqual([]);
    expect(answerSheetQuestion("r", "p1", true)).toBe(true);
    expect(sent.map((s) => [s.name, s.detail.start])).toEqual([
      ["halm:sheet-write", "A1"],
      ["halm:sheet-write", "A2"],
    ]);
    // The question is closed now: a further write cannot join it.
    expect(String(parse(await setData({ data: [["q"]] }, rt)).error)).toBe("not written — A1 was part of a change the user was asked about, and that question is no longer open, so this run can no longer add to it");
  });

  it.each([
    ["yes", ["A1", "B1"], "ran"],
    ["no", [], "cancelled"],
  ])("a “%s” typed into the prompt bar answers the question the router holds", async (answer, written, kind) => {
    await setupRouterKernel();
    try {
      const { sent } = screen(book(), "p1");
      await setData({ data: [["x"]] }, { runId: "r" });
      await setData({ start: "B1", data: [["y"]] }, { runId: "r" });
      expect(pendingQuestion()).toEqual({ kind: "held", actionId: "sheet.overwrite_cells" });
      // Another prompt meanwhile leaves the question open.
      await routePrompt("what time is it in Lisbon", { surface: "sheet" });
      expect(pendingQuestion()?.actionId).toBe("sheet.overwrite_cells");
      expect((await routePrompt(answer, { surface: "sheet" })).kind).toBe(kind);
      expect(sent.filter((s) => s.name === "halm:sheet-write").map((s) => s.detail.start)).toEqual(written);
      expect(pendingQuestion()).toBeNull();
      // Closed: the notice's button does nothing now.
      expect(answerSheetQuestion("r", "p1", true)).toBe(false);
    } finally {
      resetRouter({ keepActions: true });
    }
  });

  it("the notice's button lets the router's hold go", async () => {
    await setupRouterKernel();
    try {
      screen(book(), "p1");
      await setData({ data: [["x"]] }, { runId: "r" });
      expect(answerSheetQuestion("r", "p1", true)).toBe(true);
      expect(pendingQuestion()).toBeNull();
    } finally {
      resetRouter({ keepActions: true });
    }
  });

  it("a sheet the user changed before confirming takes none of the staged writes, and the answer says so", async () => {
    await setupRouterKernel();
    try {
      const { sent, bump } = screen(book(), "p1");
      await setData({ data: [["x"]] }, { runId: "r", binding: { pageId: "p1", title: "Budget" } });
      await setData({ start: "B1", data: [["y"]] }, { runId: "r", binding: { pageId: "p1", title: "Budget" } });
      bump();
      const r = await routePrompt("yes", { surface: "sheet" });
      expect(r).toMatchObject({ kind: "ran", outcome: { note: "“Budget” changed while you were deciding — 2 of 2 change(s) were not written." } });
      expect(sent).toEqual([]);
    } finally {
      resetRouter({ keepActions: true });
    }
  });

  it("cancelling writes nothing", async () => {
    const { sent } = screen(book(), "p1");
    await setData({ data: [["x"]] }, { runId: "r" });
    answerSheetQuestion("r", "p1", false);
    expect(sent).toEqual([]);
  });

  it.each([
    [[{ range: "A1", removes: 0 }], "I have 1 changes lined up for “T”, covering A1. Nothing would be removed — every value on the sheet now is still on it afterwards. Apply all 1 together? Cancel and I’ll leave the sheet exactly as it is."],
    [[{ range: "A1:A3", removes: 1 }, { range: "B2", removes: 1 }], "I have 2 changes lined up for “T”, covering A1:A3, B2. 2 values that are on the sheet now would be gone afterwards. Apply all 2 together? Cancel and I’ll leave the sheet exactly as it is."],
  ])("joined question %#", (acts, text) => expect(joinedQuestion("T", acts)).toBe(text));

  it("asks about one cell in the singular", () => {
    expect(singleQuestion("A1", 1)).toBe("This sheet already has data. Writing to A1 would replace 1 cell that already has data. Overwrite it? Cancel and I’ll leave the sheet alone so you can start on a new one.");
  });
});

describe("set_format", () => {
  it.each([
    [{ fillColor: "band" }, "dark", { style: { bg: "#181d29", color: "#e5e7eb" } }],
    [{ fillColor: "band" }, "light", { style: { bg: "#f4f6fb", color: "#111827" } }],
    [{ fillColor: "HEADER", textColor: "#000000" }, "light", { style: { bg: "#e6ebf7", color: "#000000" } }],
    [{ fillColor: "#e5484d" }, "light", { style: { bg: "#e5484d" } }],
    [{ numberFormat: "currency", currency: "€" }, "light", { style: {}, format: { kind: "currency", decimals: 2, currency: "€" } }],
    [{ numberFormat: "percent" }, "light", { style: {}, format: { kind: "percent", decimals: 0 } }],
    [{ numberFormat: "plain" }, "light", { style: {}, format: null }],
    [{ textColor: "nope" }, "light", { error: 'not a colour: nope — use a hex like "#e5484d" or an intent (band, header, good, bad, warn, info, muted, none)' }],
    [{}, "light", { error: "nothing to format — set at least one of bold, italic, textColor, fillColor, align, or numberFormat" }],
  ] as const)("%j on %s", (input, theme, out) => {
    expect(formatIntent(input as Record<string, unknown>, theme)).toEqual(out);
  });

  it("refuses ranges that are not A1 notation", () => {
    const { sent } = screen(book());
    expect(parse(setFormat({ range: "A1, B:C", bold: true })).error).toBe('not A1 notation: B:C — use a cell like "A1" or a rectangle like "A1:G1"');
    expect(parse(setFormat({ bold: true })).error).toMatch(/^range \(or ranges\) is required/);
    expect(sent).toEqual([]);
  });
});

describe("switch_tab", () => {
  it("switches by name or position and drops the run's read", async () => {
    const { sent } = screen(book());
    getRange({ range: "A1" }, { runId: "r" });
    expect(parse(await switchTab({ name: "other" }, { runId: "r" }))).toEqual({ ok: true, activeSheet: "Other", next: "Now on “Other”. READ it before writing — anything you read before this switch was a different sheet." });
    expect(sent[0]).toEqual({ name: "halm:sheet-tab-op", detail: { kind: "switch", name: "Other" } });
    expect(parse(await switchTab({ name: "1" })).activeSheet).toBe("Data");
  });

  it("polls 40 times and reports a switch that did not take", async () => {
    const wb = book();
    let sleeps = 0;
    screen(wb);
    setSheetToolEnv({ dispatch: () => ({ kind: "acted" }), sleep: async () => void sleeps++ });
    expect(parse(await switchTab({ name: "Other" }))).toEqual({ error: "switch did not take — still on “Data”.", next: "Do not write. Report that the sheet could not be switched." });
    expect(sleeps).toBe(40);
  });
});
