// What kind of file a workbook import was handed, and the refusals for the
// ones it cannot read.

export type Container = "zip" | "cfb";

export function containerOf(bytes: Uint8Array): Container | null {
  if (bytes.length >= 4 && bytes[0] === 0x50 && bytes[1] === 0x4b) {
    const [c, d] = [bytes[2], bytes[3]];
    if ((c === 3 && d === 4) || (c === 5 && d === 6) || (c === 7 && d === 8)) return "zip";
  }
  const cfb = [0xd0, 0xcf, 0x11, 0xe0, 0xa1, 0xb1, 0x1a, 0xe1];
  if (bytes.length >= 8 && cfb.every((b, i) => bytes[i] === b)) return "cfb";
  return null;
}

export class WorkbookImportError extends Error {
  override name = "WorkbookImportError";
}

export const NOT_A_ZIP = "not a workbook: the .xlsx package could not be read — the file is truncated or corrupt";
export const XLSB = "This is a BINARY workbook (.xlsb) — save it as .xlsx in Excel and import that; the binary format would import without styles or layout.";
export const NO_WORKBOOK_PART = "not a workbook: this zip has no xl/workbook.xml — a .docx or .pptx renamed .xlsx reads exactly like this";
export const WEB_PAGE = "not a workbook: this file is a web page, not a spreadsheet — the download probably returned an error or a login screen instead of the file";

/** The refusal for bytes that are neither container. */
export function notAContainerText(bytes: Uint8Array): string {
  const head = new TextDecoder("utf-8", { fatal: false }).decode(bytes.subarray(0, 512)).replace(/^[\s\uFEFF]+/, "").toLowerCase();
  if (head.startsWith("<!doctype html") || head.startsWith("<html") || head.startsWith("<?xml")) return WEB_PAGE;
  const hex = Array.from(bytes.subarray(0, 4), (b) => b.toString(16).padStart(2, "0")).join(" ");
  return `not a workbook: the file is neither an .xlsx package nor a legacy .xls (first bytes ${hex}). A CSV or a text export has to be imported as one.`;
}

const MB = 1024 * 1024;
const wholeMb = (bytes: number): string => Math.max(1, Math.round(bytes / MB)).toLocaleString("en-US");

export class XlsxTooLargeError extends Error {
  override name = "XlsxTooLargeError";
  constructor(part: string, bytes: number, declared?: { ref: string; cells: number }) {
    super(
      `This workbook is too large to import: ${part} is ${wholeMb(bytes)} MB uncompressed, over the 100 MB limit.` +
        (declared ? ` It declares ${declared.ref} — about ${declared.cells.toLocaleString("en-US")} cells, where the grid keeps at most 5,120,000.` : "") +
        " Export the rows you need as CSV, or split the sheet, and import that.",
    );
  }
}

export class ZipTooLargeError extends Error {
  override name = "ZipTooLargeError";
}
export const zipPartTooLarge = (name: string, bytes: number): string => `${name} is too large to import — ${wholeMb(bytes)} MB uncompressed (limit 100 MB)`;
export const ZIP_TOTAL_TOO_LARGE = "This file exceeds the 300 MB import limit once decompressed";
