// The editor's import: a delimited file or a workbook replaces the active
// tab's cells (and, for a workbook, its layout and rules), growing the grid
// to fit; the outcome is told in one notice.

import { pickFile } from "../../ops/pickFile";
import type { Sheet } from "../../workbook";
import type { SheetModel } from "./model";
import { renamePack, useWorkspaceStore } from "../../store/workspaceStore";
import { isPlaceholderTitle } from "../../store/schema";

export const CSV_IMPORT_MAX_BYTES = 5_000_000;
const DELIMITED = ["csv", "tsv", "txt"];
const WORKBOOK = ["xlsx", "xlsm", "xls"];
const extOf = (name: string) => (name.includes(".") ? name.slice(name.lastIndexOf(".") + 1).toLowerCase() : "");

export interface ImportNotice {
  text: string;
  ms: number;
}

/** A page never named yet takes the name of the file imported into it. */
function nameAfterFile(m: SheetModel, name: string): void {
  const title = useWorkspaceStore.getState().packs[m.pageId]?.title;
  const base = (name.includes(".") ? name.slice(0, name.lastIndexOf(".")) : name).trim();
  if (base && title !== undefined && (isPlaceholderTitle(title) || title.trim() === NEW_SHEET_TITLE)) renamePack(m.pageId, base);
}
const NEW_SHEET_TITLE = "Spreadsheet";

/** Replaces the active tab from the file; answers the notice to show. */
export async function importIntoActiveTab(m: SheetModel, name: string, bytes: Uint8Array): Promise<ImportNotice> {
  const out = await readIntoActiveTab(m, name, bytes);
  if (out.imported) nameAfterFile(m, name);
  return { text: out.text, ms: out.ms };
}

async function readIntoActiveTab(m: SheetModel, name: string, bytes: Uint8Array): Promise<ImportNotice & { imported?: true }> {
  const ext = extOf(name);
  try {
    if (DELIMITED.includes(ext)) {
      if (bytes.length > CSV_IMPORT_MAX_BYTES) return { text: `"${name}" is too large to import as CSV.`, ms: 3500 };
      const { delimitedGrid } = await import("../io/importFile");
      const grid = delimitedGrid(name, bytes);
      const { gridToSheetDoc } = await import("../io/grid");
      const tab = gridToSheetDoc([{ grid }]).sheets[0]!;
      const s = m.sheet;
      m.apply({ name: s.name, rows: Math.max(s.rows, tab.rows), cols: Math.max(s.cols, tab.cols), cells: tab.cells, ...(s.visibility ? { visibility: s.visibility } : {}), ...(s.condRules ? { condRules: s.condRules } : {}) });
      return { text: `Imported "${name}".`, ms: 4500, imported: true };
    }
    if (WORKBOOK.includes(ext)) {
      const [{ readWorkbookBytes }, { lossDigest, TOAST_LOSS_BUDGET }] = await Promise.all([import("../io/read"), import("../../doc/import/loss")]);
      const r = await readWorkbookBytes(bytes, name);
      const pick = r.doc.sheets[r.doc.active] ?? r.doc.sheets[0]!;
      const s = m.sheet;
      const next: Sheet = { ...pick, name: s.name, rows: Math.max(s.rows, pick.rows), cols: Math.max(s.cols, pick.cols) };
      if (s.visibility) next.visibility = s.visibility;
      else delete next.visibility;
      m.apply(next);
      const notes: string[] = [];
      const skipped = r.doc.sheets.length - 1;
      if (skipped > 0) notes.push(`${skipped} other sheet(s) not imported`);
      if (r.loss.length) notes.push(lossDigest(r.loss, TOAST_LOSS_BUDGET));
      return notes.length ? { text: `Imported "${name}" — ${notes.join("; ")}`, ms: r.loss.length ? 8000 : 4500, imported: true } : { text: `Imported "${name}".`, ms: 4500, imported: true };
    }
    return { text: `Can't import "${name}" — choose a .csv, .tsv, or .xlsx file.`, ms: 4500 };
  } catch (e) {
    const reason = e instanceof Error && e.message ? e.message.replace(/\.$/, "") : "it could not be read";
    return { text: `Can't import "${name}" — ${reason}.`, ms: 6000 };
  }
}

/** The picker, then the import; nothing happens in a read-only workspace. */
export async function pickAndImport(m: SheetModel, readOnly: () => boolean, notice: (text: string, ms: number) => void): Promise<void> {
  if (readOnly()) return;
  const f = await pickFile([{ name: "Spreadsheets", extensions: [...DELIMITED, ...WORKBOOK] }]);
  if (!f || readOnly()) return;
  const out = await importIntoActiveTab(m, f.name, f.bytes);
  notice(out.text, out.ms);
}
