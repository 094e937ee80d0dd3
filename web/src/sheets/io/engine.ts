// The "xlsx-import" engine: runs in the Airlock with the whole unzip and parse
// in one call, so the budget can stop a hostile package; only plain data
// leaves it.

import "../../doc/import/engines/globalShim";
import { importXlsx } from "./xlsxImport";

(globalThis as unknown as { __airlockImport: unknown }).__airlockImport = async (bytes: Uint8Array) => {
  const r = await importXlsx(bytes);
  return { model: { doc: r.doc, formulaCells: r.formulaCells, formulasAsValues: r.formulasAsValues }, loss: r.loss, warnings: [] };
};
