// A1 references: column letters (base 26, A = 0) then a 1-based row number.
// Inside, rows and columns are 0-based.

export interface CellPos {
  col: number;
  row: number;
}

/** "A" → 0, "Z" → 25, "AA" → 26 (any case); -1 for a text that is not letters. */
export function colToIndex(letters: string): number {
  if (!/^[A-Za-z]+$/.test(letters)) return -1;
  let n = 0;
  for (const ch of letters.toUpperCase()) n = n * 26 + (ch.charCodeAt(0) - 64);
  return n - 1;
}

/** 0 → "A", 26 → "AA". */
export function indexToCol(index: number): string {
  let n = Math.floor(index) + 1;
  let out = "";
  while (n > 0) {
    const rem = (n - 1) % 26;
    out = String.fromCharCode(65 + rem) + out;
    n = Math.floor((n - 1) / 26);
  }
  return out;
}

const REF = /^([A-Za-z]+)(\d+)$/;

/** "b7" → {col 1, row 6}; null for anything that is not letters then a row of 1 or more. */
export function parseRef(ref: string): CellPos | null {
  const m = REF.exec(ref);
  if (!m) return null;
  const row = Number(m[2]) - 1;
  if (!Number.isSafeInteger(row) || row < 0) return null;
  return { col: colToIndex(m[1]!), row };
}

export function formatRef(col: number, row: number): string {
  return `${indexToCol(col)}${row + 1}`;
}

/**
 * The cells of "A1:B2" row by row from the top-left corner of the normalised
 * rectangle (corners in any order); a text that is not a two-part range lists itself.
 */
export function expandRange(range: string): string[] {
  const parts = range.split(":");
  if (parts.length !== 2) return [range];
  const a = parseRef(parts[0]!.replaceAll("$", ""));
  const b = parseRef(parts[1]!.replaceAll("$", ""));
  if (!a || !b) return [range];
  const out: string[] = [];
  const [r0, r1] = a.row <= b.row ? [a.row, b.row] : [b.row, a.row];
  const [c0, c1] = a.col <= b.col ? [a.col, b.col] : [b.col, a.col];
  for (let r = r0; r <= r1; r++) for (let c = c0; c <= c1; c++) out.push(formatRef(c, r));
  return out;
}

/** The normalised rectangle of a range text, or of a single reference; null when neither. */
export function rangeRect(range: string): { r0: number; c0: number; r1: number; c1: number } | null {
  const parts = range.split(":");
  if (parts.length > 2) return null;
  const a = parseRef(parts[0]!.replaceAll("$", ""));
  const b = parts.length === 2 ? parseRef(parts[1]!.replaceAll("$", "")) : a;
  if (!a || !b) return null;
  return {
    r0: Math.min(a.row, b.row),
    r1: Math.max(a.row, b.row),
    c0: Math.min(a.col, b.col),
    c1: Math.max(a.col, b.col),
  };
}
