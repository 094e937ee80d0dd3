// The grid's geometry: where each row and column starts, which ones a scroll
// position shows, and how far the sheet grows as the user scrolls. Offsets are
// cumulative so a 100,000-row sheet finds the row at a scroll position by
// binary search instead of walking the rows.

import { COL_WIDTH, MAX_GROWN_ROWS, MIN_COL_WIDTH, ROW_HEADER_WIDTH, ROW_HEIGHT } from "../../workbook";

// The sizes are the content format's own: one definition for the grid, the exports and the readers.
export { COL_WIDTH, MAX_GROWN_ROWS, MIN_COL_WIDTH, ROW_HEIGHT };
export const HEADER_WIDTH = ROW_HEADER_WIDTH;
export const OVERSCAN = 8;
/** Rows drawn above the view so that a merge anchored there still draws. */
export const MERGE_LOOKBACK = 100;
export const GROW_BY = 40;

export interface Merge {
  r: number;
  c: number;
  rows: number;
  cols: number;
}

/** Sizes along one axis: cumulative offsets with hidden entries at zero size. */
export class AxisLayout {
  readonly offsets: Float64Array;
  readonly hidden: Set<number>;

  constructor(
    readonly count: number,
    size: number,
    hidden: readonly number[] = [],
    sizes: Readonly<Record<string, number>> = {},
  ) {
    this.hidden = new Set(hidden);
    this.offsets = new Float64Array(count + 1);
    for (let i = 0; i < count; i++) {
      const own = sizes[String(i)];
      const s = this.hidden.has(i) ? 0 : typeof own === "number" && own > 0 ? own : size;
      this.offsets[i + 1] = this.offsets[i] + s;
    }
  }

  start(i: number): number {
    return this.offsets[Math.max(0, Math.min(this.count, i))];
  }
  size(i: number): number {
    return this.start(i + 1) - this.start(i);
  }
  get total(): number {
    return this.offsets[this.count];
  }

  /** The entry at an offset: binary search, then back over hidden entries. */
  at(offset: number): number {
    if (this.count === 0) return 0;
    let lo = 0;
    let hi = this.count - 1;
    while (lo < hi) {
      const mid = (lo + hi + 1) >> 1;
      if (this.offsets[mid] <= offset) lo = mid;
      else hi = mid - 1;
    }
    while (lo > 0 && this.hidden.has(lo)) lo--;
    return lo;
  }

  /** How many hidden entries sit directly before this one. */
  hiddenBefore(i: number): number {
    let n = 0;
    while (i - 1 - n >= 0 && this.hidden.has(i - 1 - n)) n++;
    return n;
  }
}

export interface RowWindow {
  /** First and last (inclusive) scrolling rows to draw. */
  first: number;
  last: number;
  /** The first and last rows actually in view (without overscan). */
  viewFirst: number;
  viewLast: number;
}

/**
 * The scrolling rows to draw for a scroll position: the rows in view with 8
 * rows of overscan either side, reaching up (at most 100 rows) to the top of
 * any merge that hangs into them. Frozen rows are drawn apart and never here.
 */
export function rowWindow(rows: AxisLayout, frozen: number, scrollTop: number, viewHeight: number, merges: readonly Merge[] = []): RowWindow {
  const top = rows.start(frozen) + scrollTop;
  const viewFirst = Math.max(frozen, rows.at(top));
  const viewLast = Math.max(viewFirst, rows.at(top + Math.max(0, viewHeight - rows.start(frozen)) - 1));
  let first = Math.max(frozen, viewFirst - OVERSCAN);
  const last = Math.min(rows.count - 1, viewLast + OVERSCAN);
  const floor = Math.max(frozen, first - MERGE_LOOKBACK);
  for (const m of merges) {
    if (m.r < first && m.r + m.rows > first && m.r >= floor) first = Math.min(first, m.r);
  }
  return { first, last, viewFirst, viewLast };
}

/** The rows a sheet should have once the view reaches its bottom: 40 more, up to 100,000. */
export function grownRows(rows: number, viewLast: number): number {
  if (viewLast < rows - 2 || rows >= MAX_GROWN_ROWS) return rows;
  return Math.min(MAX_GROWN_ROWS, rows + GROW_BY);
}

export function hiddenRowsText(n: number): string {
  return `${n} hidden row(s) above`;
}
export function hiddenColsText(n: number): string {
  return `${n} hidden column(s) to the left`;
}

/** The merge covering a cell, if any. */
export function mergeAt(merges: readonly Merge[] | undefined, r: number, c: number): Merge | undefined {
  return merges?.find((m) => r >= m.r && r < m.r + m.rows && c >= m.c && c < m.c + m.cols);
}
