// Where workbook bytes are parsed: in the desktop app inside the Airlock (the
// "xlsx-import" engine, stopped on budget), elsewhere in place.

import { importThrough, registerImporterEngine } from "../../airlock";
import { isShell } from "../../core/shell";
import type { LossEntry } from "../../doc/export/book";
import type { Workbook } from "../../workbook";
import { importXlsx } from "./xlsxImport";
import type { XlsxImport } from "./cellScan";
import { testSeams } from "../../core/testSeams";

let installed = false;
function installEngine(): void {
  if (installed) return;
  installed = true;
  registerImporterEngine({ module: "xlsx-import", tier: "frame+split", load: async () => (await import("virtual:airlock-engine/xlsx-import")).default });
}

async function throughAirlock(bytes: Uint8Array, fileName?: string): Promise<XlsxImport> {
  installEngine();
  const out = await importThrough("xlsx-import", bytes, fileName ? { fileName } : {});
  const model = out.model as { doc: Workbook; formulaCells: number; formulasAsValues: number; evaluated?: (Record<string, string> | null)[] };
  return { doc: model.doc, loss: out.loss as LossEntry[], formulaCells: model.formulaCells, formulasAsValues: model.formulasAsValues, evaluated: model.evaluated };
}

let reader: (bytes: Uint8Array, fileName?: string) => Promise<XlsxImport> = (bytes, fileName) => (isShell() ? throughAirlock(bytes, fileName) : importXlsx(bytes));

export const readWorkbookBytes = (bytes: Uint8Array, fileName?: string) => reader(bytes, fileName);

/** Replaces the reader (tests that run page code against the core but have no frame to run the Airlock in). */
function setWorkbookReader(next: (bytes: Uint8Array, fileName?: string) => Promise<XlsxImport>): () => void {
  const before = reader;
  reader = next;
  return () => {
    reader = before;
  };
}

// What tests may reset or replace here; they take it from ./read.test-support.
declare global {
  interface HalmTestSeams {
    "sheets/io/read": { setWorkbookReader: typeof setWorkbookReader };
  }
}
testSeams("sheets/io/read", { setWorkbookReader });
