// What the file-preview view server answers: a spreadsheet file given as
// bytes becomes Markdown for the view overlay and for outside MCP hosts.
// Workbooks are read through the importer sandbox like any other import.

import type { MorphResult } from "../../morphview";
import { readWorkbookBytes } from "../io/read";
import { sheetToGrid } from "../io/grid";
import { detectDelimiter, parseCsv } from "../io/csv";

const ROW_LIMIT = 200;
const CELL_CUT = 40;
export const EMPTY_SPREADSHEET = "_The spreadsheet is empty._";

const cellText = (v: string) => Array.from(v.replace(/\s+/g, " ").trim()).slice(0, CELL_CUT).join("");

/** Rows as a fenced block: each column padded to its widest cell, cells two spaces apart. */
function fenced(rows: readonly (readonly string[])[]): string {
  const cells = rows.map((r) => r.map(cellText));
  const widths: number[] = [];
  for (const r of cells) r.forEach((c, i) => (widths[i] = Math.max(widths[i] ?? 0, Array.from(c).length)));
  const lines = cells.map((r) =>
    r
      .map((c, i) => c + " ".repeat((widths[i] ?? 0) - Array.from(c).length))
      .join("  ")
      .trimEnd(),
  );
  return ["```", ...lines, "```"].join("\n");
}

function section(rows: readonly (readonly string[])[]): string[] {
  const shown = rows.slice(0, ROW_LIMIT);
  const out = [fenced(shown)];
  if (rows.length > shown.length) out.push(`_…${rows.length - shown.length} more rows_`);
  return out;
}

const hasValue = (r: readonly string[]) => r.some((c) => c.trim() !== "");

/** The Markdown a spreadsheet file previews as. */
export async function previewSpreadsheet(name: string, bytes: Uint8Array): Promise<string> {
  const ext = name.toLowerCase().split(".").pop() ?? "";
  const parts = [`# ${name}`];
  if (ext === "csv" || ext === "tsv") {
    const text = new TextDecoder().decode(bytes);
    const rows = parseCsv(text, ext === "tsv" ? "\t" : detectDelimiter(text)).filter(hasValue);
    if (rows.length) parts.push(...section(rows));
  } else if (ext === "xlsx" || ext === "xls" || ext === "xlsm") {
    const { doc } = await readWorkbookBytes(bytes, name);
    for (const sheet of doc.sheets) {
      const { grid } = sheetToGrid(sheet, Number.MAX_SAFE_INTEGER);
      if (!grid.some(hasValue)) continue;
      parts.push(`## ${sheet.name}`, ...section(grid));
    }
  } else {
    throw new Error(`${name} is not a spreadsheet — the preview server renders .xlsx, .xls, .csv and .tsv files`);
  }
  if (parts.length === 1) parts.push("", EMPTY_SPREADSHEET);
  return parts.join("\n");
}

function bytesOf(b64: string): Uint8Array {
  const bin = atob(b64);
  const out = new Uint8Array(bin.length);
  for (let i = 0; i < bin.length; i++) out[i] = bin.charCodeAt(i);
  return out;
}

/** The "open" tool of the preview server: {name, bytes (Base64)} → Markdown. */
export async function openPreview(args: Record<string, unknown>): Promise<MorphResult> {
  const name = typeof args.name === "string" && args.name.trim() ? args.name.trim() : "file";
  if (typeof args.bytes !== "string") throw new Error("bytes (the file in Base64) is required");
  return { rows: [], markdown: await previewSpreadsheet(name, bytesOf(args.bytes)) };
}
