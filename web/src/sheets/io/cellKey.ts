// Cell keys ("B7", any case) read the way parseRef reads them, for loops over
// every cell of a big sheet where an object per key would be pure churn.

// A cell key read without allocating: where parseCellKey put the last key it read.
export const cellKey = { col: 0, row: 0 };

/** Reads a cell key as parseRef does (letters in any case, then a row of 1 or more), without allocating. */
export function parseCellKey(ref: string): boolean {
  const len = ref.length;
  let i = 0;
  let col = 0;
  for (; i < len; i++) {
    let ch = ref.charCodeAt(i);
    if (ch >= 97 && ch <= 122) ch -= 32;
    if (ch < 65 || ch > 90) break;
    col = col * 26 + (ch - 64);
  }
  if (i === 0 || i === len) return false;
  for (let j = i; j < len; j++) {
    const ch = ref.charCodeAt(j);
    if (ch < 48 || ch > 57) return false;
  }
  const row = Number(ref.slice(i)) - 1;
  if (!Number.isSafeInteger(row) || row < 0) return false;
  cellKey.col = col - 1;
  cellKey.row = row;
  return true;
}
