// Long lists (a workspace's pages in the rail and on Home) draw about one
// view's worth of rows at first and a view's worth more each time their end
// scrolls into view, so opening a workspace of a thousand pages draws about
// what one screen shows.

import { useCallback, useEffect, useState } from "react";

/**
 * How many of `total` rows to draw: the grown limit, but never fewer than
 * needed to show the row at `mustShow` (the current page, say).
 */
export function rowsToDraw(total: number, limit: number, mustShow = -1): number {
  return Math.min(total, Math.max(limit, mustShow + 1));
}

/** Rows of at least `rowPx` by `colPx` that a view of the window's size can show (a grid when `colPx` is given). */
export function rowsPerView(rowPx: number, colPx?: number): number {
  const h = typeof window !== "undefined" && window.innerHeight > 0 ? window.innerHeight : 1000;
  const w = typeof window !== "undefined" && window.innerWidth > 0 ? window.innerWidth : 1600;
  const cols = colPx ? Math.max(1, Math.floor(w / colPx)) : 1;
  return cols * (Math.ceil(h / rowPx) + 1);
}

/**
 * The number of rows to draw, `step` at first, and a ref for a marker placed
 * after them: when the marker comes into view, `step` more are drawn. A new
 * `resetKey` (another workspace) starts from the head again. Without an
 * intersection observer every row is drawn.
 */
export function useGrowingList(
  total: number,
  step: number,
  mustShow = -1,
  resetKey?: unknown,
): { shown: number; endRef: (el: Element | null) => void } {
  const [limit, setLimit] = useState(step);
  const [key, setKey] = useState(resetKey);
  if (key !== resetKey) {
    setKey(resetKey);
    setLimit(step);
  }
  const [seen, setSeen] = useState<Element | null>(null);
  const observable = typeof IntersectionObserver !== "undefined";
  const shown = observable ? rowsToDraw(total, limit, mustShow) : total;
  useEffect(() => {
    if (!seen || !observable) return;
    // Observed anew after each growth: a list whose end stays in view keeps
    // growing until it fills the view.
    const io = new IntersectionObserver((entries) => {
      if (entries.some((e) => e.isIntersecting)) setLimit((l) => Math.max(l, shown) + step);
    });
    io.observe(seen);
    return () => io.disconnect();
  }, [seen, shown, observable, step]);
  const endRef = useCallback((el: Element | null) => setSeen(el), []);
  return { shown, endRef };
}
