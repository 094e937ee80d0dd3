// Long lists (a workspace's pages in the rail and on Home) draw about one
// view's worth of rows at first and a view's worth more each time their end
// scrolls into view, so opening a workspace of a thousand pages draws about
// what one screen shows.

import { useCallback, useEffect, useRef, useState } from "react";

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
  const observable = typeof IntersectionObserver !== "undefined";
  const shown = observable ? rowsToDraw(total, limit, mustShow) : total;
  // The marker is kept in a ref, not in state: a state change from its ref
  // would draw the whole list a second time before its first paint. Its ref
  // is called with null when it goes, which stops the watching.
  const marker = useRef<Element | null>(null);
  const observer = useRef<IntersectionObserver | null>(null);
  const grow = useRef({ shown, step });
  grow.current = { shown, step };
  const watch = useCallback(() => {
    observer.current?.disconnect();
    observer.current = null;
    if (!marker.current || typeof IntersectionObserver === "undefined") return;
    const io = new IntersectionObserver((entries) => {
      if (entries.some((e) => e.isIntersecting)) setLimit((l) => Math.max(l, grow.current.shown) + grow.current.step);
    });
    io.observe(marker.current);
    observer.current = io;
  }, []);
  // Observed anew after each growth: a list whose end stays in view keeps
  // growing until it fills the view.
  useEffect(() => watch(), [shown, step, watch]);
  const endRef = useCallback(
    (el: Element | null) => {
      if (marker.current === el) return;
      marker.current = el;
      watch();
    },
    [watch],
  );
  return { shown, endRef };
}
