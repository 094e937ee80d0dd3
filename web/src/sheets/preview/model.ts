// What the file preview of a spreadsheet shows: the first sheet's (or the
// delimited file's) first 500 rows as shown texts, a header line, and the
// loss digest of the import.

import type { LossEntry } from "../../doc/export/book";

export const PREVIEW_MAX_BYTES = 40 * 1024 * 1024;
export const PREVIEW_ROWS = 500;

export type PreviewState =
  | { kind: "message"; text: string }
  | { kind: "grid"; header: string; rows: string[][]; loss: LossEntry[] };

const extOf = (name: string) => (name.includes(".") ? name.slice(name.lastIndexOf(".") + 1).toLowerCase() : "");
const rowsWord = (n: number) => `${n.toLocaleString("en-US")} ${n === 1 ? "row" : "rows"}`;

export async function previewOf(name: string, bytes: Uint8Array): Promise<PreviewState> {
  if (bytes.length === 0) return { kind: "message", text: "Empty file." };
  const ext = extOf(name);
  if (ext === "csv" || ext === "tsv") {
    if (bytes.subarray(0, 8000).includes(0)) return { kind: "message", text: "Binary content — preview not available." };
    const { delimitedGrid } = await import("../io/importFile");
    let grid: string[][];
    try {
      grid = delimitedGrid(name, bytes);
    } catch {
      return { kind: "message", text: "Binary content — preview not available." };
    }
    grid = grid.filter((r) => r.some((f) => f !== ""));
    if (!grid.length) return { kind: "message", text: "Empty spreadsheet." };
    const shown = grid.slice(0, PREVIEW_ROWS);
    return { kind: "grid", header: `${rowsWord(grid.length)}${grid.length > PREVIEW_ROWS ? ` (showing first ${PREVIEW_ROWS})` : ""} · ${ext.toUpperCase()}`, rows: shown, loss: [] };
  }
  if (bytes.length > PREVIEW_MAX_BYTES) return { kind: "message", text: `Couldn't preview this spreadsheet: ${name} is too large to import (>40 MB)` };
  try {
    const [{ readWorkbookBytes }, { sheetToGrid }] = await Promise.all([import("../io/read"), import("../io/grid")]);
    const r = await readWorkbookBytes(bytes, name);
    const first = r.doc.sheets[0]!;
    const { grid, truncated } = sheetToGrid(first, PREVIEW_ROWS, 256);
    if (!grid.length) return { kind: "message", text: "Empty spreadsheet." };
    const more = r.doc.sheets.length - 1;
    const what = more > 0 ? `XLSX · ${first.name} (+${more} more)` : "XLSX";
    return { kind: "grid", header: `${rowsWord(grid.length)}${truncated ? ` (showing first ${PREVIEW_ROWS})` : ""} · ${what}`, rows: grid, loss: r.loss };
  } catch (e) {
    return { kind: "message", text: `Couldn't preview this spreadsheet: ${e instanceof Error ? e.message : String(e)}` };
  }
}
