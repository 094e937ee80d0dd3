import { describe, expect, it } from "vitest";
import { parseRef } from "../../workbook";
import { cellKey, parseCellKey } from "./cellKey";

describe("cell keys read without allocating", () => {
  it.each(["A1", "b7", "XFD1048576", "AA10", "zz3", "A0", "A01", "1A", "", "A", "7", "$A$1", "A1:B2", "A 1", "É1", `${"Z".repeat(40)}1`, "A99999999999999999999"])("%j reads as parseRef reads it", (ref) => {
    const want = parseRef(ref);
    expect(parseCellKey(ref)).toBe(want !== null);
    if (want) expect({ ...cellKey }).toEqual(want);
  });
});
