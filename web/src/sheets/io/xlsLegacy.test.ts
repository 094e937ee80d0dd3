/// <reference types="node" />
import { execFileSync } from "node:child_process";
import { existsSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { createContext, runInContext } from "node:vm";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import type { Workbook } from "../../workbook";
import { sheetToXlsxWithLoss } from "./xlsxExport";
import { importXlsx } from "./xlsxImport";
import { XLS_UNREADABLE } from "./xlsLegacy";

const SOFFICE = ["/usr/bin/soffice", "/usr/bin/libreoffice"].find((p) => existsSync(p));
const dir = mkdtempSync(join(tmpdir(), "sheetio-xls-"));
afterAll(() => rmSync(dir, { recursive: true, force: true }));

// Written as .xlsx by our writer, then saved as a 97–2003 workbook by LibreOffice.
const source: Workbook = {
  sheets: [
    {
      name: "Plan",
      rows: 50,
      cols: 12,
      cells: {
        A1: { value: "Item" },
        B1: { value: "Share" },
        C1: { value: "Cost" },
        A2: { value: "Tea" },
        B2: { value: "0.25", format: { kind: "percent", decimals: 0 } },
        C2: { value: "1234.5", format: { kind: "number", decimals: 2 } },
        A3: { value: "Total" },
        C3: { value: "", formula: "=C2*2" },
        A4: { value: "TRUE" },
        D1: { value: "Merged" },
      },
      merges: [{ r: 0, c: 3, rows: 1, cols: 2 }],
    },
    { name: "Hidden", rows: 50, cols: 12, cells: { A1: { value: "x" } }, visibility: "hidden" },
  ],
  active: 0,
};

let xls: Uint8Array;
beforeAll(async () => {
  if (!SOFFICE) return;
  const path = join(dir, "plan.xlsx");
  writeFileSync(path, (await sheetToXlsxWithLoss(source)).bytes);
  execFileSync(SOFFICE, [`-env:UserInstallation=file://${dir}/profile`, "--headless", "--convert-to", "xls", "--outdir", dir, path], { stdio: "ignore", timeout: 120_000 });
  xls = new Uint8Array(readFileSync(join(dir, "plan.xls")));
}, 180_000);

describe.runIf(!!SOFFICE)("a legacy .xls written by LibreOffice", () => {
  it("imports with its values, formats, formulas, merges and hidden sheet", async () => {
    expect([...xls.subarray(0, 4)]).toEqual([0xd0, 0xcf, 0x11, 0xe0]);
    const { doc, formulaCells, formulasAsValues } = await importXlsx(xls);
    expect(doc.sheets.map((s) => [s.name, s.visibility])).toEqual([
      ["Plan", undefined],
      ["Hidden", "hidden"],
    ]);
    const c = doc.sheets[0]!.cells;
    expect(c.A2).toEqual({ value: "Tea" });
    expect(c.B2).toEqual({ value: "0.25", format: { kind: "percent", decimals: 0 } });
    expect(c.C2).toEqual({ value: "1234.5", format: { kind: "number", decimals: 2 } });
    expect(c.C3?.formula).toBe("=C2*2");
    expect(c.C3?.value).toBe("2469");
    expect(doc.sheets[0]!.merges).toEqual([{ r: 0, c: 3, rows: 1, cols: 2 }]);
    expect([formulaCells, formulasAsValues]).toEqual([1, 0]);
  });

  it("reads in a scope without a DOM or code from strings, as the engine runs", async () => {
    const text = (await import("virtual:airlock-engine/xlsx-import")).default;
    const g: Record<string, unknown> = { TextDecoder, TextEncoder, Uint8Array, ArrayBuffer, Promise, setTimeout, clearTimeout, queueMicrotask, btoa, atob, console };
    g.self = g;
    g.globalThis = g;
    runInContext(text, createContext(g, { codeGeneration: { strings: false, wasm: false } }));
    const out = JSON.parse(JSON.stringify(await (g.__airlockImport as (b: Uint8Array) => Promise<unknown>)(xls))) as { model: { doc: Workbook } };
    expect(out.model.doc.sheets[0]!.cells.A2).toEqual({ value: "Tea" });
  }, 60_000);
});

describe("a compound file that is not a workbook", () => {
  it("is refused with the unreadable text", async () => {
    await expect(importXlsx(new Uint8Array([0xd0, 0xcf, 0x11, 0xe0, 0xa1, 0xb1, 0x1a, 0xe1, 0, 0]))).rejects.toThrow(XLS_UNREADABLE);
  });
});
