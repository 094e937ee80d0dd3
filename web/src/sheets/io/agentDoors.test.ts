/// <reference types="node" />
// The agent's import and export tools with workbooks, through the real core's file bridge.
import { mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { afterAll, beforeAll, beforeEach, describe, expect, it, vi } from "vitest";
import { installConsoleShell, type ConsoleShell } from "../../test/consoleInvoke";
import { freshWorkspace } from "../../test/workspace";
import { useWorkspaceStore } from "../../store/workspaceStore";
import { registerConverter } from "../../store/converters";
import { agentExport, agentImport } from "../../doc/agent/tools";
import { setAgentFsScope } from "../../doc/agent/scope";
import { sheetConverter } from "../converter";
import "./read";
import { setWorkbookReader } from "./read.test-support";
import { sheetToXlsxWithLoss } from "./xlsxExport";
import { importXlsx } from "./xlsxImport";
import { normalizeWorkbook, type Workbook } from "../../workbook";

const home = mkdtempSync(join(tmpdir(), "agent-sheetio-"));
const granted = join(home, "projects");
for (const d of ["Downloads", "projects"]) mkdirSync(join(home, d), { recursive: true });
let shell: ConsoleShell;

beforeAll(async () => {
  shell = await installConsoleShell();
  registerConverter(sheetConverter);
  // jsdom has no frame to run the Airlock in: parse in place, as outside the app.
  setWorkbookReader((bytes) => importXlsx(bytes));
}, 30000);
afterAll(async () => {
  await shell?.remove();
  rmSync(home, { recursive: true, force: true });
});
beforeEach(() => {
  vi.spyOn(console, "info").mockImplementation(() => {});
  setAgentFsScope(async () => ({ home, granted: [granted] }));
  freshWorkspace();
});
const parse = (s: string) => JSON.parse(s) as Record<string, unknown>;

const budget: Workbook = {
  sheets: [
    { name: "Plan", rows: 50, cols: 12, cells: { A1: { value: "3" }, A2: { value: "4" }, A3: { value: "", formula: "=SUM(A1:A2)" } } },
    { name: "Notes", rows: 50, cols: 12, cells: { A1: { value: "hello" } } },
  ],
  active: 0,
};

describe("the agent's workbook doors", () => {
  it("imports an .xlsx as a new sheet page with a receipt that counts live formulas", async () => {
    const path = join(granted, "Budget.xlsx");
    writeFileSync(path, (await sheetToXlsxWithLoss(budget)).bytes);
    const out = parse(await agentImport({ path }, { runId: "r1" }));
    expect(out).toMatchObject({ ok: true, title: "Budget", via: "xlsx-import", sheets: ["Plan", "Notes"], formula_cells: 1 });
    expect(out.receipt).toBe(
      'Imported "Budget" as a new spreadsheet (2 tab(s): Plan, Notes; 1 formula cell(s) kept live; number formats, styles, merges and column widths kept). The file on disk is unchanged — edit this copy with agent_tools_sheet_set_cells_both / agent_tools_sheet_insert_rows_both and save it with agent_tools_doc_export_both(format="xlsx").',
    );
    const page = useWorkspaceStore.getState().packs[out.page_id as string]!;
    expect(page.canvasType).toBe("sheet");
    expect(normalizeWorkbook(page.content).sheets[0]!.cells.A3!.formula).toBe("=SUM(A1:A2)");
  });

  it("refuses a broken legacy .xls with its text and creates nothing", async () => {
    const path = join(granted, "old.xls");
    writeFileSync(path, new Uint8Array([0xd0, 0xcf, 0x11, 0xe0, 0xa1, 0xb1, 0x1a, 0xe1, 0, 0, 0, 0]));
    const before = Object.keys(useWorkspaceStore.getState().packs).length;
    const out = parse(await agentImport({ path }));
    expect(out).toEqual({ ok: false, error: `Could not read "${path}" as a workbook: not a workbook: the .xls file could not be read — the file is truncated or corrupt`, code: "PARSE_FAILED" });
    expect(Object.keys(useWorkspaceStore.getState().packs).length).toBe(before);
  });

  it.each([
    [undefined, "xlsx"],
    ["csv", "csv"],
  ])("exports a sheet page as %s", async (format, ext) => {
    const path = join(granted, "In.xlsx");
    writeFileSync(path, (await sheetToXlsxWithLoss(budget)).bytes);
    expect(parse(await agentImport({ path })).ok).toBe(true);
    const out = parse(await agentExport({ ref: "In", destination: granted, ...(format ? { format } : {}) }));
    expect(out).toMatchObject({ ok: true, format: ext, path: join(granted, `In.${ext}`) });
    const bytes = new Uint8Array(readFileSync(out.path as string));
    if (ext === "xlsx") expect((await importXlsx(bytes)).doc.sheets.map((s) => s.name)).toEqual(["Plan", "Notes"]);
    else expect(new TextDecoder().decode(bytes)).toBe("3,,,,,,,,,,,\n4,,,,,,,,,,,\n7,,,,,,,,,,,");
  });

  it("refuses a format a spreadsheet has not", async () => {
    const path = join(granted, "F.xlsx");
    writeFileSync(path, (await sheetToXlsxWithLoss(budget)).bytes);
    expect(parse(await agentImport({ path })).ok).toBe(true);
    expect(parse(await agentExport({ ref: "F", destination: granted, format: "docx" }))).toEqual({ ok: false, error: 'format "docx" is not valid for a spreadsheet — use xlsx, csv, or pdf' });
  });
});
