// The "xlsx-import" engine. In the Airlock's frame the whole unzip and parse
// is one call into a worker of its own, so a hostile package neither holds
// the page's thread nor outlives the budget (the frame ends the worker); only
// plain data leaves it. Where no worker is offered (the worker itself, tests)
// the same text parses in place.

import "../../doc/import/engines/globalShim";
import { importXlsx } from "./xlsxImport";

type Split = (fn: string, arg: unknown, transfer?: Transferable[]) => Promise<unknown>;
const g = globalThis as unknown as { __airlockImport: unknown; __airlockWorker?: Split; __xlsxImportWhole: unknown };

const whole = async (bytes: Uint8Array) => {
  const r = await importXlsx(bytes);
  return { model: { doc: r.doc, formulaCells: r.formulaCells, formulasAsValues: r.formulasAsValues, evaluated: r.evaluated }, loss: r.loss, warnings: [] };
};
g.__xlsxImportWhole = whole;

g.__airlockImport = async (bytes: Uint8Array) =>
  typeof g.__airlockWorker === "function" ? g.__airlockWorker("__xlsxImportWhole", bytes, [bytes.buffer]) : whole(bytes);
