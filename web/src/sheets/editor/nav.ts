// Moving the focus over the grid by keyboard: single steps that respect
// merged areas and hidden rows and columns, the data-edge jumps of Ctrl with
// an arrow, Home and End, and Page Up and Down.

import { mergeAt, ROW_HEIGHT, type Merge } from "./geometry";

export interface Pos {
  r: number;
  c: number;
}

export interface NavGrid {
  rows: number;
  cols: number;
  merges?: readonly Merge[];
  hiddenRows?: ReadonlySet<number>;
  hiddenCols?: ReadonlySet<number>;
  /** Whether the cell shows a value. */
  filled(r: number, c: number): boolean;
}

const isHidden = (g: NavGrid, r: number, c: number) => !!(g.hiddenRows?.has(r) || g.hiddenCols?.has(c));

/** Landing inside a merged area means its top-left cell. */
export function landOn(g: NavGrid, p: Pos): Pos {
  const m = mergeAt(g.merges, p.r, p.c);
  return m ? { r: m.r, c: m.c } : p;
}

/**
 * One step: out of a merged area past its whole span, over hidden rows and
 * columns; at the grid's edge the focus stays. `grows` says whether a step
 * down from the last row is allowed (the caller adds the row).
 */
export function step(g: NavGrid, from: Pos, dr: number, dc: number, grows = false): Pos {
  const m = mergeAt(g.merges, from.r, from.c);
  let r = from.r;
  let c = from.c;
  if (dr > 0) r = m ? m.r + m.rows : r + 1;
  else if (dr < 0) r = (m ? m.r : r) - 1;
  if (dc > 0) c = m ? m.c + m.cols : c + 1;
  else if (dc < 0) c = (m ? m.c : c) - 1;
  while (r >= 0 && r < g.rows && c >= 0 && c < g.cols && isHidden(g, r, c)) {
    r += Math.sign(dr);
    c += Math.sign(dc);
  }
  if (r < 0 || c < 0 || c >= g.cols) return from;
  if (r >= g.rows) return grows && dr > 0 ? { r: g.rows, c } : from;
  return landOn(g, { r, c });
}

/**
 * Ctrl with an arrow: from a filled cell whose neighbour is filled, to the last
 * filled cell of the run; otherwise to the next filled cell; else to the edge.
 */
export function dataEdge(g: NavGrid, from: Pos, dr: number, dc: number): Pos {
  const inside = (r: number, c: number) => r >= 0 && c >= 0 && r < g.rows && c < g.cols;
  let r = from.r + dr;
  let c = from.c + dc;
  if (!inside(r, c)) return from;
  if (g.filled(from.r, from.c) && g.filled(r, c)) {
    while (inside(r + dr, c + dc) && g.filled(r + dr, c + dc)) {
      r += dr;
      c += dc;
    }
    return landOn(g, { r, c });
  }
  while (inside(r, c) && !g.filled(r, c)) {
    if (!inside(r + dr, c + dc)) return landOn(g, { r, c });
    r += dr;
    c += dc;
  }
  return landOn(g, { r, c });
}

/** End: the last filled cell of the row (column A when the row is empty). */
export function rowEnd(g: NavGrid, r: number): Pos {
  for (let c = g.cols - 1; c >= 0; c--) if (g.filled(r, c)) return { r, c };
  return { r, c: 0 };
}

/** Ctrl+End: the last row holding data in the column. */
export function columnEnd(g: NavGrid, c: number): Pos {
  for (let r = g.rows - 1; r >= 0; r--) if (g.filled(r, c)) return { r, c };
  return { r: 0, c };
}

/** Page Up and Down move by the rows that fit in the view, less one. */
export function pageRows(viewHeight: number): number {
  return Math.max(1, Math.floor(viewHeight / ROW_HEIGHT) - 1);
}

export function page(g: NavGrid, from: Pos, viewHeight: number, dir: 1 | -1): Pos {
  const r = Math.max(0, Math.min(g.rows - 1, from.r + dir * pageRows(viewHeight)));
  return landOn(g, { r, c: from.c });
}
