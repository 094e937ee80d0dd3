import { beforeEach, describe, expect, it } from "vitest";
import { setActiveWorkspaceId } from "../../store/workspaceIndex";
import type { Workbook } from "../../workbook";
import { SheetModel } from "./model";

let n = 0;
function model(cells: Record<string, string>, more: Partial<Workbook["sheets"][0]> = {}): SheetModel {
  const c = Object.fromEntries(Object.entries(cells).map(([k, v]) => [k, v.startsWith("=") ? { value: "", formula: v } : { value: v }]));
  return new SheetModel(`m-${++n}`, { sheets: [{ name: "Sheet1", rows: 200, cols: 26, cells: c, ...more }], active: 0 }, () => undefined);
}
const raw = (m: SheetModel, a1: string) => {
  const c = m.sheet.cells[a1];
  return c ? (c.formula ?? c.value) : undefined;
};

beforeEach(() => setActiveWorkspaceId(`W-${Math.random()}`));

describe("history", () => {
  it("keeps 50 steps and resets when outside content arrives on another tab", () => {
    const m = model({});
    for (let i = 0; i < 55; i++) m.setCell(0, 0, String(i));
    let steps = 0;
    while (m.undo()) steps++;
    expect(steps).toBe(50);
    expect(raw(m, "A1")).toBe("4");
    m.redo();
    const wb = JSON.parse(JSON.stringify(m.wb));
    wb.sheets.push({ name: "Two", rows: 10, cols: 10, cells: {} });
    wb.active = 1;
    m.setContent(wb, { external: true });
    expect(m.canUndo()).toBe(false);
    expect(m.canRedo()).toBe(false);
  });

  it("an outside change of the same tab becomes an undo step", () => {
    const m = model({ A1: "1" });
    const wb = JSON.parse(JSON.stringify(m.wb));
    wb.sheets[0].cells.A1 = { value: "2" };
    const seq = m.seq;
    m.setContent(wb, { external: true });
    expect(m.seq).toBe(seq + 1);
    expect(m.undo()).toBe(true);
    expect(raw(m, "A1")).toBe("1");
  });
});

describe("handle reads", () => {
  it("gives payloads by selection size and the column context", () => {
    const m = model({ A1: "Name", A2: "x", A3: "", B1: "5", B2: "6" });
    m.anchor = m.focus = { r: 1, c: 0 };
    expect(m.payload()).toEqual({ kind: "text", text: "x" });
    m.focus = { r: 1, c: 1 };
    expect(m.payload()).toEqual({ kind: "grid", rows: [["x", "6"]], rect: "A2:B2", tsv: "x\t6" });
    m.anchor = m.focus = { r: 5, c: 5 };
    expect(m.payload()).toEqual({ kind: "none" });
    expect(m.columnContext("A")).toEqual({ col: "A", header: "Name", values: ["x"] });
    expect(m.columnContext("B7", 1)).toEqual({ col: "B", values: ["5"] });
    expect(m.text()).toBe(["Name", "5", ...Array(24).fill("")].join("\t") + "\n" + ["x", "6", ...Array(24).fill("")].join("\t"));
  });

  it("writes a merged cell at its top-left and deletes on trimmed empty text", () => {
    const m = model({ A1: "keep" }, { merges: [{ r: 0, c: 0, rows: 2, cols: 2 }] });
    m.setCellValueAt("B2", "top-left");
    expect(raw(m, "A1")).toBe("top-left");
    expect(raw(m, "B2")).toBeUndefined();
    m.setCellValueAt("A1", "   ");
    expect(raw(m, "A1")).toBeUndefined();
  });
});

describe("sort, fill, paste", () => {
  it("sorts under a header, empty last, moving formulas with their rows", () => {
    const m = model({ A1: "Fruit", A2: "pear", B2: "=ROW()", A3: "", B3: "z", A4: "Apple" });
    m.sortBy(0, "asc");
    expect([raw(m, "A2"), raw(m, "A3"), raw(m, "A4")]).toEqual(["Apple", "pear", undefined]);
    expect(raw(m, "B4")).toBe("z");
    expect(raw(m, "A1")).toBe("Fruit");
    expect(model({ A1: "a" }, { merges: [{ r: 0, c: 0, rows: 1, cols: 2 }] }).sortBy(0, "asc")).toMatch(/^Can't sort a sheet with merged cells/);
  });

  it("fills a progression down and a formula right", () => {
    const m = model({ A1: "2", A2: "4", C1: "=A1" });
    m.fill({ r0: 0, c0: 0, r1: 1, c1: 0 }, { r: 4, c: 0 });
    expect([raw(m, "A3"), raw(m, "A4"), raw(m, "A5")]).toEqual(["6", "8", "10"]);
    m.fill({ r0: 0, c0: 2, r1: 0, c1: 2 }, { r: 0, c: 4 });
    expect([raw(m, "D1"), raw(m, "E1")]).toEqual(["=B1", "=C1"]);
  });

  it("pastes remembered cells only when the clipboard text is what was copied", () => {
    const m = model({ A1: "1", B1: "=A1*2" });
    m.anchor = { r: 0, c: 0 };
    m.focus = { r: 0, c: 1 };
    const text = m.copy();
    m.anchor = m.focus = { r: 1, c: 0 };
    m.paste(text);
    expect(raw(m, "B2")).toBe("=A2*2");
    m.anchor = m.focus = { r: 3, c: 0 };
    m.paste("1\t=A1*2");
    expect(raw(m, "B4")).toBe("=A1*2");
    m.anchor = m.focus = { r: 1048575, c: 0 };
    expect(m.paste("a\nb")).toMatch(/^Can't paste there/);
  });
});

describe("script functions", () => {
  it("shows “…” while a call is queued and the result once it settles", async () => {
    const { createScriptRuntime } = await import("../../workbook");
    const { onScriptResults } = await import("../scripts");
    const { setSheetScriptRuntime } = await import("../scripts.test-support");
    setSheetScriptRuntime(() =>
      createScriptRuntime({
        createWorker: () => {
          const w = {
            onmessage: null as ((m: unknown) => void) | null,
            onerror: null,
            terminate: () => {},
            postMessage: (m: { callId: number; args: unknown[] }) => queueMicrotask(() => w.onmessage?.({ type: "result", callId: m.callId, result: { ok: true, value: `hi ${String(m.args[0])}` } })),
          };
          return w;
        },
      }),
    );
    try {
      const m = new SheetModel(`m-${++n}`, { sheets: [{ name: "Sheet1", rows: 20, cols: 5, cells: { A1: { value: "", formula: '=GREET("Ana")' } } }], active: 0, functions: { GREET: { name: "GREET", params: ["who"], body: "return 'hi ' + who;" } } }, () => undefined);
      expect(m.shownText(0, 0)).toBe("…");
      const settled = new Promise<void>((resolve) => {
        const off = onScriptResults(m.wb, () => {
          m.scriptsSettled();
          off();
          resolve();
        });
      });
      await settled;
      expect(m.shownText(0, 0)).toBe("hi Ana");
    } finally {
      setSheetScriptRuntime(null);
    }
  });
});
