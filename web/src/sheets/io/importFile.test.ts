// A delimited file becomes a one-tab workbook named after the file; a file
// with no name before its extension still gets a tab name a user can read.

import { describe, expect, it } from "vitest";
import { importSheetFile } from "./importFile";

const bytes = (s: string) => new TextEncoder().encode(s);

describe("delimited files as workbooks", () => {
  it.each([
    ["data.tsv", "name\tqty\napple\t3\n", "data", "data"],
    ["/home/u/Budget 2026.csv", "a,b\n1,2\n", "Budget 2026", "Budget 2026"],
    [".csv", "a,b\n1,2\n", "Untitled Spreadsheet", "Sheet1"],
    ["  .tsv", "a\tb\n", "Untitled Spreadsheet", "Sheet1"],
  ])("%s → page %s, tab %s", async (name, body, title, tab) => {
    const r = await importSheetFile(name, bytes(body));
    expect([r.title, r.workbook.sheets.map((s) => s.name)]).toEqual([title, [tab]]);
  });
});
