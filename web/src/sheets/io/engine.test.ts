/// <reference types="node" />
import { createContext, runInContext } from "node:vm";
import { describe, expect, it } from "vitest";
import { sheetToXlsxWithLoss } from "./xlsxExport";

/** Runs the bundled engine text the way the Airlock's worker does: a bare global scope, no DOM, no code from strings. */
async function engine(setup?: (g: Record<string, unknown>) => void): Promise<(bytes: Uint8Array) => Promise<unknown>> {
  const text = (await import("virtual:airlock-engine/xlsx-import")).default;
  const g: Record<string, unknown> = { TextDecoder, TextEncoder, Uint8Array, ArrayBuffer, Promise, setTimeout, clearTimeout, queueMicrotask, btoa, atob, console };
  g.self = g;
  g.globalThis = g;
  setup?.(g);
  runInContext(text, createContext(g, { codeGeneration: { strings: false, wasm: false } }));
  return g.__airlockImport as never;
}

describe("xlsx-import engine bundle", () => {
  it("reads a workbook in a scope without a DOM or eval, answering plain data", async () => {
    const { bytes } = await sheetToXlsxWithLoss({ sheets: [{ name: "S", rows: 50, cols: 12, cells: { A1: { value: "hi" }, A2: { value: "", formula: "=1+1" } } }], active: 0 });
    const out = JSON.parse(JSON.stringify(await (await engine())(bytes))) as { model: { doc: { sheets: { cells: Record<string, unknown> }[] }; formulaCells: number } };
    expect(out.model.doc.sheets[0]!.cells.A1).toEqual({ value: "hi" });
    expect(out.model.formulaCells).toBe(1);
  }, 60000);

  it("hands the whole parse to the frame's worker when one is offered", async () => {
    const calls: string[] = [];
    // The worker runs the same engine text; here its function is called in place.
    const run = await engine((g) => {
      g.__airlockWorker = async (fn: string, arg: unknown) => (calls.push(fn), (g as Record<string, (a: unknown) => unknown>)[fn]!(arg));
    });
    const { bytes } = await sheetToXlsxWithLoss({ sheets: [{ name: "S", rows: 50, cols: 12, cells: { A1: { value: "hi" } } }], active: 0 });
    const out = (await run(bytes)) as { model: { doc: { sheets: { cells: Record<string, unknown> }[] } } };
    expect(calls).toEqual(["__xlsxImportWhole"]);
    expect(out.model.doc.sheets[0]!.cells.A1).toEqual({ value: "hi" });
  }, 60000);

  it("refuses what is not a workbook with the importer's text", async () => {
    await expect((await engine())(new TextEncoder().encode("<html>"))).rejects.toThrow(/this file is a web page/);
  }, 60000);
});
