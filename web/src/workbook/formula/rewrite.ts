// Rewriting the references of a formula when cells are copied, filled or
// sorted, and when rows or columns are inserted or deleted. Text inside double
// quotes is never touched, nor a reference that is the tail of a longer name.

import { colToIndex, indexToCol } from "./refs";

interface RefPart {
  colAbs: boolean;
  col: number;
  rowAbs: boolean;
  row: number;
}

const PART = /^(\$?)([A-Za-z]+)(\$?)(\d+)$/;

function readPart(text: string): RefPart | null {
  const m = PART.exec(text);
  if (!m) return null;
  return { colAbs: m[1] === "$", col: colToIndex(m[2]!), rowAbs: m[3] === "$", row: Number(m[4]) - 1 };
}

function writePart(p: RefPart): string {
  return `${p.colAbs ? "$" : ""}${indexToCol(p.col)}${p.rowAbs ? "$" : ""}${p.row + 1}`;
}

const isNameChar = (ch: string | undefined) => ch !== undefined && /[A-Za-z0-9_$]/.test(ch);
const REF_AT = /\$?[A-Za-z]+\$?\d+(?::\$?[A-Za-z]+\$?\d+)?/y;

/**
 * Calls `rewrite` for each reference or range outside quoted text, replacing
 * it with the answer (null keeps the original spelling).
 */
function mapRefs(formula: string, rewrite: (parts: RefPart[]) => RefPart[] | "#REF!" | null): string {
  let out = "";
  let i = 0;
  const n = formula.length;
  while (i < n) {
    const ch = formula[i]!;
    if (ch === '"') {
      let j = i + 1;
      while (j < n) {
        if (formula[j] === '"') {
          if (formula[j + 1] === '"') {
            j += 2;
            continue;
          }
          break;
        }
        j++;
      }
      out += formula.slice(i, j + 1);
      i = j + 1;
      continue;
    }
    if (/[A-Za-z$]/.test(ch) && !isNameChar(formula[i - 1])) {
      REF_AT.lastIndex = i;
      const m = REF_AT.exec(formula);
      if (m && !isNameChar(formula[i + m[0].length])) {
        const parts = m[0].split(":").map(readPart) as RefPart[];
        const next = rewrite(parts);
        out += next === null ? m[0] : next === "#REF!" ? "#REF!" : next.map(writePart).join(":");
        i += m[0].length;
        continue;
      }
      // A word that is not a reference is copied whole, so its tail is never read as one.
      let j = i;
      while (j < n && isNameChar(formula[j])) j++;
      out += formula.slice(i, j);
      i = j;
      continue;
    }
    out += ch;
    i++;
  }
  return out;
}

/**
 * Moves every reference part without "$" by a column and row offset (copy,
 * paste, fill, sort). A part that would fall before column A or row 1 makes
 * the whole reference "#REF!".
 */
export function shiftFormula(formula: string, dCol: number, dRow: number): string {
  if (dCol === 0 && dRow === 0) return formula;
  return mapRefs(formula, (parts) => {
    const moved = parts.map((p) => ({ ...p, col: p.colAbs ? p.col : p.col + dCol, row: p.rowAbs ? p.row : p.row + dRow }));
    if (moved.some((p) => p.col < 0 || p.row < 0)) return "#REF!";
    return moved;
  });
}

export interface RippleEdit {
  op: "insert" | "delete";
  axis: "row" | "col";
  at: number;
  /** How many rows or columns; 1 when absent. */
  count?: number;
}

/**
 * Rewrites references for n rows or columns inserted or deleted at `at`
 * (0-based), relative and absolute alike. Insert moves every index ≥ at by n,
 * each end of a range on its own. Delete turns a reference inside the band,
 * or a range wholly inside it, into "#REF!", and pulls the rest together.
 */
export function rippleFormula(formula: string, edit: RippleEdit): string {
  const n = Math.max(1, Math.trunc(edit.count ?? 1));
  const at = edit.at;
  const key = edit.axis === "row" ? "row" : "col";
  return mapRefs(formula, (parts) => {
    const idx = parts.map((p) => p[key]);
    let next: number[];
    if (edit.op === "insert") {
      next = idx.map((i) => (i >= at ? i + n : i));
    } else {
      const inBand = (i: number) => i >= at && i < at + n;
      if (idx.every(inBand)) return "#REF!";
      next = idx.map((i, k) => {
        if (i < at) return i;
        if (i >= at + n) return i - n;
        const other = idx[1 - k]!;
        return other >= at + n ? at : Math.max(0, at - 1);
      });
    }
    if (next.every((v, k) => v === idx[k])) return null;
    return parts.map((p, k) => ({ ...p, [key]: next[k]! }));
  });
}
