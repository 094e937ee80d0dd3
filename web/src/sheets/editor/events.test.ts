import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { dispatchDomAction, type Outcome } from "../../core/actionBus";
import { setActiveWorkspaceId } from "../../store/workspaceIndex";
import type { Workbook } from "../../workbook";
import { installSheetEvents } from "./events";
import { SheetModel } from "./model";
import { GRID_LIMIT, gridText, readHits, SEMANTIC_SYSTEM, type SemanticModel } from "./semantic";

let saved: Workbook[] = [];
let m: SheetModel;
let off: () => void;
let page = 0;
let llm: SemanticModel | null = null;
let notices: string[] = [];

function workbook(cells: Record<string, string>, more: Partial<Workbook> = {}): Workbook {
  const c = Object.fromEntries(Object.entries(cells).map(([k, v]) => [k, v.startsWith("=") ? { value: "", formula: v } : { value: v }]));
  return { sheets: [{ name: "Sheet1", rows: 200, cols: 26, cells: c }], active: 0, ...more };
}
function mount(content: unknown) {
  off?.();
  m = new SheetModel(`page-${++page}`, content, (wb) => saved.push(wb));
  off = installSheetEvents(m, { model: () => llm, notice: (t) => notices.push(t) });
}
const send = (name: string, detail: unknown): Outcome => dispatchDomAction(name, detail);
const raw = (a1: string) => {
  const c = m.sheet.cells[a1];
  return c ? (c.formula ?? c.value) : undefined;
};

beforeEach(() => {
  setActiveWorkspaceId(`W-${Math.random()}`);
  saved = [];
  notices = [];
  llm = null;
  mount(workbook({ A1: "1", A2: "2", A3: "3" }));
});
afterEach(() => off());

describe("halm:sheet-write", () => {
  it.each<[string, unknown, Partial<Outcome> & { kind: string }]>([
    ["no start", { data: [["1"]] }, { kind: "noop", reason: "sheet-write missing start/data" }],
    ["bad start", { start: "1A", data: [["1"]] }, { kind: "error", msg: 'Can\'t write to "1A" — not a valid cell reference.' }],
    [
      "another tab",
      { start: "A1", data: [["1"]], tab: 1 },
      { kind: "error", msg: "Refused: the write targeted sheet tab 1 but tab 0 is now active — writing would land on the wrong sheet. Re-read the current tab and retry." },
    ],
  ])("%s", (_, detail, want) => {
    expect(send("halm:sheet-write", detail)).toMatchObject(want);
    expect(raw("A1")).toBe("1");
  });

  it("a stale baseSeq is refused naming both revisions, and nothing moves", () => {
    for (let i = 0; i < 5; i++) m.setCell(5, 0, String(i));
    expect(m.seq).toBe(5);
    const before = JSON.stringify(m.sheet);
    expect(send("halm:sheet-write", { start: "A1", data: [["x"]], baseSeq: 4 })).toMatchObject({
      kind: "error",
      msg: "Refused: the sheet changed since this write was prepared (was rev 4, now rev 5) — the target cells may have moved (rows/cols shifted, a sort reordered, or the user edited). Re-read and retry.",
    });
    expect(JSON.stringify(m.sheet)).toBe(before);
  });

  it("writes values, deletes blanks, and reports formula results", () => {
    mount(workbook({ C2: "old" }));
    const o = send("halm:sheet-write", { start: "B2", data: [["1", ""], ["=B2*2"]], baseSeq: 0, tab: 0 });
    expect(o).toMatchObject({ kind: "acted", note: "wrote 2 row(s) at B2" });
    expect(raw("B2")).toBe("1");
    expect(raw("C2")).toBeUndefined();
    expect(raw("B3")).toBe("=B2*2");
    expect((o as { receipt: { formulaResults: unknown } }).receipt.formulaResults).toEqual([{ ref: "B3", formula: "=B2*2", value: "2" }]);
    expect(m.seq).toBe(1);
  });

  it("keeps 50 entries per list and counts the rest", () => {
    const data = Array.from({ length: 60 }, () => ["=1/0"]);
    const o = send("halm:sheet-write", { start: "D1", data }) as { receipt: { errors: unknown[]; errorsTruncated: number } };
    expect(o.receipt.errors).toHaveLength(50);
    expect(o.receipt.errorsTruncated).toBe(10);
  });

  it("saves once after the task, with the last state", async () => {
    send("halm:sheet-write", { start: "B1", data: [["a"]] });
    send("halm:sheet-write", { start: "B2", data: [["b"]] });
    expect(saved).toHaveLength(0);
    await Promise.resolve();
    expect(saved).toHaveLength(1);
    expect(saved[0].sheets[0].cells.B2).toEqual({ value: "b" });
  });
});

describe("halm:sheet-op", () => {
  it("deleting row 2 breaks =A2 below and reports it at its new place", () => {
    mount(workbook({ A2: "5", C5: "=A2" }));
    const o = send("halm:sheet-op", { op: "delete-rows", at: 2 }) as { kind: string; note: string; receipt: { errors: { ref: string }[] } };
    expect(o.note).toBe("deleted 1 row(s)");
    expect(raw("C4")).toBe("=#REF!");
    expect(o.receipt.errors.map((e) => e.ref)).toEqual(["C4"]);
  });

  it.each<[Record<string, unknown>, Partial<Outcome>]>([
    [{}, { kind: "noop", reason: "sheet-op missing op" }],
    [{ op: "spin" }, { kind: "noop", reason: "unknown sheet-op spin" }],
    [{ op: "clear-range", range: "A1:" }, { kind: "error", msg: 'Can\'t clear "A1:" — not a valid range.' }],
    [{ op: "delete-rows", at: 0 }, { kind: "error", msg: 'Can\'t delete row "0" — not a valid row number.' }],
    [{ op: "delete-cols", at: "1" }, { kind: "error", msg: 'Can\'t delete column "1" — not a valid column.' }],
    [{ op: "select-range", range: "zz" }, { kind: "acted", note: "selected ZZ" }],
    [{ op: "select-range", range: "A0" }, { kind: "error", msg: 'Can\'t select "A0" — not a valid range.' }],
    [{ op: "clear", tab: 2 }, { kind: "error", msg: "Refused: the op targeted sheet tab 2 but tab 0 is now active — re-read the current tab and retry." }],
    [{ op: "clear", baseSeq: 9 }, { kind: "error", msg: "Refused: the sheet changed since this clear was prepared (was rev 9, now rev 0) — the target rows/cols may have moved. Re-read and retry." }],
    [{ op: "select-all" }, { kind: "acted", note: "selected all" }],
    [{ op: "insert-row", position: "below" }, { kind: "acted", note: "inserted a row at row 2" }],
    [{ op: "insert-col", position: "before" }, { kind: "acted", note: "inserted a column at column A" }],
    [{ op: "clear-range", range: "a1:a2" }, { kind: "acted", note: "cleared A1:A2" }],
    [{ op: "clear" }, { kind: "acted", note: "cleared sheet" }],
  ])("%j", (detail, want) => expect(send("halm:sheet-op", detail)).toMatchObject(want));

  it("insert ripples formulas and the rows grow", () => {
    mount(workbook({ A1: "1", B1: "=SUM(A1:A3)" }));
    m.focus = { r: 1, c: 0 };
    send("halm:sheet-op", { op: "insert-row", position: "above" });
    expect(raw("B1")).toBe("=SUM(A1:A4)");
    expect(m.sheet.rows).toBe(201);
  });
});

describe("halm:sheet-tab-op", () => {
  it.each<[Record<string, unknown>, Partial<Outcome>]>([
    [{ kind: "delete" }, { kind: "tell", msg: "Can't delete the last sheet." }],
    [{ kind: "switch" }, { kind: "ask", msg: "Which sheet?" }],
    [{ kind: "rename" }, { kind: "ask", msg: "What should the sheet be named?" }],
    [{ kind: "switch", name: "Sheet1" }, { kind: "acted", note: "already on Sheet1" }],
    [{ kind: "switch", name: "Nope" }, { kind: "tell", msg: "No sheet named “Nope”. This spreadsheet has: Sheet1." }],
    [{ kind: "fold" }, { kind: "noop", reason: "sheet-tab-op: unknown kind fold" }],
    [{}, { kind: "noop", reason: "sheet-tab-op: unknown kind (none)" }],
  ])("%j", (detail, want) => expect(send("halm:sheet-tab-op", detail)).toMatchObject(want));

  it("adds, switches by number and case, renames and deletes", () => {
    expect(send("halm:sheet-tab-op", { kind: "add" })).toMatchObject({ note: "added sheet" });
    expect(m.wb.active).toBe(1);
    expect(send("halm:sheet-tab-op", { kind: "switch", name: "1" })).toMatchObject({ note: "switched to Sheet1" });
    expect(send("halm:sheet-tab-op", { kind: "switch", name: "sheet2" })).toMatchObject({ note: "switched to Sheet2" });
    expect(send("halm:sheet-tab-op", { kind: "rename", name: "  " + "N".repeat(40) })).toMatchObject({ note: `renamed sheet → ${"N".repeat(32)}` });
    expect(send("halm:sheet-tab-op", { kind: "delete" })).toMatchObject({ note: "deleted sheet" });
    expect(m.tabNames()).toEqual(["Sheet1"]);
  });

  it("a switch raises the revision and refuses a write fenced on the old tab", () => {
    send("halm:sheet-tab-op", { kind: "add" });
    const fence = { tab: 1, seq: m.seq };
    send("halm:sheet-tab-op", { kind: "switch", name: "Sheet1" });
    expect(send("halm:sheet-write", { start: "A1", data: [["x"]], tab: fence.tab })).toMatchObject({ kind: "error" });
    expect(send("halm:sheet-write", { start: "A1", data: [["x"]], tab: 0, baseSeq: fence.seq })).toMatchObject({ kind: "error" });
  });
});

describe("formats", () => {
  it.each<[string, Record<string, unknown>, Partial<Outcome>]>([
    ["sheet-format", { command: "color" }, { kind: "noop", reason: "sheet-format missing value" }],
    ["sheet-format", { command: "glow", value: "red" }, { kind: "noop", reason: "unknown sheet-format command glow" }],
    ["sheet-format", { command: "color", value: "url(x)" }, { kind: "error", msg: "“url(x)” is not a colour — use a name like red or a hex like #ff0000" }],
    ["sheet-format", { command: "background", value: "#ff0000" }, { kind: "acted", note: "cell background #ff0000" }],
    ["sheet-format-range", {}, { kind: "noop", reason: "sheet-format-range missing range" }],
    ["sheet-format-range", { range: "A1", style: {} }, { kind: "noop", reason: "sheet-format-range: nothing to apply" }],
    ["sheet-format-range", { range: "1A", style: { bold: true } }, { kind: "error", msg: '"1A" is not a valid cell or range.' }],
    ["sheet-format-range", { range: "A1", style: { bg: "nope" } }, { kind: "error", msg: "“nope” is not a colour — use a name like red or a hex like #ff0000" }],
    ["sheet-format-range", { ranges: ["a1", "b2:b3"], style: { bold: true } }, { kind: "acted", note: "formatted 2 ranges" }],
    ["sheet-format-range", { range: "A1:A2", format: { kind: "percent" } }, { kind: "acted", note: "formatted A1:A2" }],
  ])("%s %j", (ev, detail, want) => expect(send(`halm:${ev}`, detail)).toMatchObject(want));

  it("a refused colour changes nothing", () => {
    const before = JSON.stringify(m.sheet);
    send("halm:sheet-format", { command: "color", value: "javascript:alert(1)" });
    expect(JSON.stringify(m.sheet)).toBe(before);
  });
});

describe("highlight, find, semantic, action, undo", () => {
  it.each<[string, Record<string, unknown>, Partial<Outcome>]>([
    ["sheet-highlight", {}, { kind: "noop", reason: "no refs to highlight" }],
    ["sheet-highlight", { refs: ["a1", "A2"] }, { kind: "acted", note: "highlighted 2 cell(s)" }],
    ["sheet-find", { query: " " }, { kind: "noop", reason: "empty find query" }],
    ["sheet-find", { query: "zzz" }, { kind: "tell", msg: "No matching cells found." }],
    ["sheet-find", { query: "2" }, { kind: "acted", note: "found 1 cell(s)" }],
    ["sheet-semantic", {}, { kind: "noop", reason: "empty semantic instruction" }],
    ["sheet-action", { kind: "export" }, { kind: "noop", reason: "unknown sheet-action kind" }],
    ["sheet-action", { kind: "import" }, { kind: "acted", note: "opened import file picker" }],
    ["canvas-op", { op: "undo" }, { kind: "noop", reason: "nothing left in the sheet undo stack" }],
    ["canvas-op", { op: "redo" }, { kind: "noop", reason: "nothing left in the sheet redo stack" }],
    ["canvas-op", { op: "spin" }, { kind: "noop", reason: "unknown canvas-op spin" }],
  ])("%s %j", (ev, detail, want) => expect(send(`halm:${ev}`, detail)).toMatchObject(want));

  it("undo and redo step through edits", () => {
    m.setCell(0, 0, "9");
    expect(send("halm:canvas-op", { op: "undo" })).toMatchObject({ kind: "acted", note: "undo" });
    expect(raw("A1")).toBe("1");
    expect(send("halm:canvas-op", { op: "redo" })).toMatchObject({ kind: "acted", note: "redo" });
    expect(raw("A1")).toBe("9");
  });

  it("highlights fade after 6 seconds", () => {
    vi.useFakeTimers();
    try {
      send("halm:sheet-highlight", { hits: [{ ref: "A1", score: 2, why: "big" }] });
      expect(m.highlights.get("A1")).toEqual({ score: 1, why: "big" });
      vi.advanceTimersByTime(6000);
      expect(m.highlights.size).toBe(0);
    } finally {
      vi.useRealTimers();
    }
  });

  it("semantic selection sends the prompt and keeps only grid refs", async () => {
    const asked: { system: string; user: string; maxTokens: number }[] = [];
    llm = {
      complete: async (req) => {
        asked.push(req);
        return 'Sure:\n```json\n[{"ref":"a2","score":"high","why":"two"},{"ref":"Z9","score":1},{"ref":"A3","score":0.9}]\n```';
      },
    };
    expect(send("halm:sheet-semantic", { instruction: "the even ones" })).toMatchObject({ kind: "acted", note: "resolving semantic selection" });
    await vi.waitFor(() => expect(m.highlights.size).toBe(2));
    expect(asked[0]).toEqual({ system: SEMANTIC_SYSTEM, user: "GRID:\nA1: 1\nA2: 2\nA3: 3\n\nINSTRUCTION:\nthe even ones", maxTokens: 2048 });
    expect(m.highlights.get("A2")).toEqual({ score: 0.6, why: "two" });
  });

  it("semantic selection without a provider says so", async () => {
    send("halm:sheet-semantic", { instruction: "x" });
    await vi.waitFor(() => expect(notices).toEqual(["No AI provider configured. Open Settings → AI Models."]));
  });

  it("the grid text stops before 8,000 characters", () => {
    const cells: Record<string, string> = {};
    for (let r = 1; r <= 1000; r++) cells[`A${r}`] = "x".repeat(20);
    mount(workbook(cells));
    const { text, refs } = gridText(m);
    expect(text.length).toBeLessThan(GRID_LIMIT);
    expect(text.length).toBeGreaterThan(GRID_LIMIT - 40);
    expect(refs.has("A1")).toBe(true);
    expect(readHits("[]", refs)).toEqual([]);
  });
});

describe("halm:sheet-define-function", () => {
  it("a lambda defined is saved and used by the sheet's formulas at once", async () => {
    m.setCell(3, 0, "=DOUBLE(A3)");
    expect(m.shownText(3, 0)).toBe("#NAME?");
    expect(send("halm:sheet-define-function", { name: "double", lambda: "LAMBDA(n, n*2)" })).toMatchObject({
      kind: "acted",
      note: "defined =LAMBDA(n, n*2)",
      receipt: { name: "DOUBLE", op: "define", signature: "DOUBLE(n)", functions: ["DOUBLE(n)"] },
    });
    expect(m.shownText(3, 0)).toBe("6");
    await Promise.resolve();
    expect(saved.at(-1)?.definedNames).toEqual({ DOUBLE: "=LAMBDA(n, n*2)" });
  });

  it("a script function replaces a lambda of the same name, and delete removes it from both maps", async () => {
    send("halm:sheet-define-function", { name: "TAX", lambda: "=LAMBDA(x, x*0.2)" });
    expect(send("halm:sheet-define-function", { name: "tax", kind: "js", params: ["x"], body: "x * 0.25", description: "quarter" })).toMatchObject({
      kind: "acted",
      note: "defined TAX(x)",
      receipt: { name: "TAX", op: "define", signature: "TAX(x)", functions: ["TAX(x)"] },
    });
    expect(m.wb.definedNames).toBeUndefined();
    expect(m.wb.functions).toEqual({ TAX: { name: "TAX", params: ["x"], body: "x * 0.25", description: "quarter" } });
    expect(send("halm:sheet-define-function", { name: "tax", op: "delete" })).toMatchObject({
      kind: "acted",
      note: "deleted custom function TAX",
      receipt: { name: "TAX", op: "delete", signature: "TAX", functions: [] },
    });
    await Promise.resolve();
    expect(saved.at(-1)).not.toHaveProperty("functions");
    expect(saved.at(-1)).not.toHaveProperty("definedNames");
  });

  it.each<[string, unknown, string]>([
    ["no name", { lambda: "=1" }, "define_function needs a name."],
    ["a built-in", { name: "SUM", lambda: "=1" }, 'Can\'t define "SUM": "SUM" is a built-in function — pick a different name'],
    ["a cell-like name", { name: "A1", lambda: "=1" }, 'Can\'t define "A1": "A1" looks like a cell reference'],
    ["no definition", { name: "EMPTY" }, 'Can\'t define "EMPTY": needs a LAMBDA/definition (e.g. =LAMBDA(x, x*2)).'],
    ["a blocked word in a script", { name: "NET", kind: "js", params: [], body: "fetch('x')" }, 'Can\'t define "NET": use of "fetch" is not allowed (sandbox: no network/timers/time/entropy/escape)'],
    ["deleting what is not there", { name: "NOPE", op: "delete" }, 'No custom function named "NOPE" to delete.'],
  ])("%s is refused and nothing is saved", async (_, detail, msg) => {
    expect(send("halm:sheet-define-function", detail)).toMatchObject({ kind: "error", msg });
    await Promise.resolve();
    expect(saved).toEqual([]);
    expect(m.wb.definedNames).toBeUndefined();
    expect(m.wb.functions).toBeUndefined();
  });
});
