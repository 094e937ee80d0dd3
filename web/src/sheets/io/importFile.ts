// A workbook or delimited-text file as a sheet page's content, for every door
// a file comes in by: the file browser, workspace import and the agent.

import type { LossEntry } from "../../doc/export/book";
import type { Workbook } from "../../workbook";
import { parseCsv } from "./csv";
import { gridToSheetDoc } from "./grid";
import { readWorkbookBytes } from "./read";

export interface SheetFileImport {
  title: string;
  workbook: Workbook;
  loss: LossEntry[];
  /** Formula cells kept live. */
  formulaCells: number;
  /** Formula cells imported as their last computed values. */
  formulasAsValues: number;
}

const baseName = (name: string) => {
  const leaf = name.slice(name.lastIndexOf("/") + 1);
  return leaf.includes(".") ? leaf.slice(0, leaf.lastIndexOf(".")) : leaf;
};
const extOf = (name: string) => (name.includes(".") ? name.slice(name.lastIndexOf(".") + 1).toLowerCase() : "");

export const isDelimitedName = (name: string) => ["csv", "tsv", "txt"].includes(extOf(name));

/** The text of a delimited file; a file that is not UTF-8 is refused rather than read as mojibake. */
export function delimitedGrid(name: string, bytes: Uint8Array): string[][] {
  const text = new TextDecoder("utf-8", { fatal: true }).decode(bytes).replace(/^\uFEFF/, "");
  return parseCsv(text, extOf(name) === "tsv" ? "\t" : undefined);
}

export async function importSheetFile(name: string, bytes: Uint8Array): Promise<SheetFileImport> {
  const stem = baseName(name).trim();
  const title = stem || "Untitled Spreadsheet";
  if (isDelimitedName(name)) {
    return { title, workbook: gridToSheetDoc([{ name: stem || "Sheet1", grid: delimitedGrid(name, bytes) }]), loss: [], formulaCells: 0, formulasAsValues: 0 };
  }
  const r = await readWorkbookBytes(bytes, name);
  return { title, workbook: r.doc, loss: r.loss, formulaCells: r.formulaCells, formulasAsValues: r.formulasAsValues };
}

/** The agent import tool's receipt for a workbook that landed as a new page. */
export function sheetImportReceipt(title: string, r: SheetFileImport): string {
  const names = r.workbook.sheets.map((s) => s.name);
  const asValues = r.formulasAsValues ? `; ${r.formulasAsValues.toLocaleString("en-US")} formula cell(s) imported as values` : "";
  return (
    `Imported "${title}" as a new spreadsheet (${names.length} tab(s): ${names.join(", ")}; ${r.formulaCells.toLocaleString("en-US")} formula cell(s) kept live${asValues}; number formats, styles, merges and column widths kept). ` +
    `The file on disk is unchanged — edit this copy with agent_tools_sheet_set_cells_both / agent_tools_sheet_insert_rows_both and save it with agent_tools_doc_export_both(format="xlsx").`
  );
}
