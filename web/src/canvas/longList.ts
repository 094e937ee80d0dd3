// Long lists (a workspace's pages in the rail and on Home) draw only their
// head at first and grow as their end scrolls into view, so opening a
// workspace of a thousand pages draws about what one screen shows.

import { useCallback, useEffect, useState } from "react";

/** Rows drawn before the end of the list has been seen. */
export const FIRST_ROWS = 60;
/** Rows added each time the end of the list comes into view. */
export const MORE_ROWS = 120;

/**
 * How many of `total` rows to draw: the grown limit, but never fewer than
 * needed to show the row at `mustShow` (the current page, say).
 */
export function rowsToDraw(total: number, limit: number, mustShow = -1): number {
  return Math.min(total, Math.max(limit, mustShow + 1));
}

/**
 * The number of rows to draw and a ref for a marker placed after them: when
 * the marker comes into view, more rows are drawn. Without an intersection
 * observer every row is drawn.
 */
export function useGrowingList(total: number, mustShow = -1, resetKey?: unknown): { shown: number; endRef: (el: Element | null) => void } {
  const [limit, setLimit] = useState(FIRST_ROWS);
  const [key, setKey] = useState(resetKey);
  if (key !== resetKey) {
    // Another list (another workspace's pages) starts from its head again.
    setKey(resetKey);
    setLimit(FIRST_ROWS);
  }
  const [seen, setSeen] = useState<Element | null>(null);
  const observable = typeof IntersectionObserver !== "undefined";
  const shown = observable ? rowsToDraw(total, limit, mustShow) : total;
  useEffect(() => {
    if (!seen || !observable) return;
    // Observed anew after each growth: a list whose end stays in view keeps
    // growing until it fills the view.
    const io = new IntersectionObserver((entries) => {
      if (entries.some((e) => e.isIntersecting)) setLimit((l) => Math.max(l, shown) + MORE_ROWS);
    });
    io.observe(seen);
    return () => io.disconnect();
  }, [seen, shown, observable]);
  const endRef = useCallback((el: Element | null) => setSeen(el), []);
  return { shown, endRef };
}
