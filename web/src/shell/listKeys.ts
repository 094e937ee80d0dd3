// Keyboard use of a list dialog (the workspace switcher, the palette): arrows
// move, Enter opens, Escape closes, and none of these keys reach the page behind.

import { useEffect, useRef, useState } from "react";

export type ListKeyAction = { move: number } | { pick: true } | { close: true } | null;

/** What a key does in a list of `count` rows with row `index` selected. */
export function listKeyAction(e: Pick<KeyboardEvent, "key" | "ctrlKey" | "metaKey" | "altKey">, index: number, count: number): ListKeyAction {
  if (e.ctrlKey || e.metaKey || e.altKey) return null;
  switch (e.key) {
    case "ArrowDown":
      return { move: count ? (index + 1) % count : 0 };
    case "ArrowUp":
      return { move: count ? (index - 1 + count) % count : 0 };
    case "Home":
      return { move: 0 };
    case "End":
      return { move: Math.max(0, count - 1) };
    case "Enter":
      return count ? { pick: true } : null;
    case "Escape":
      return { close: true };
    default:
      return null;
  }
}

/**
 * The selected row of a list dialog and its keys, taken in the capture phase
 * so that the editor behind the dialog never sees them.
 */
export function useListKeys(count: number, pick: (index: number) => void, close: () => void, start = 0): [number, (i: number) => void] {
  const [index, setIndex] = useState(start);
  const live = useRef({ index, count, pick, close });
  live.current = { index: Math.min(index, Math.max(0, count - 1)), count, pick, close };
  useEffect(() => {
    const on = (e: KeyboardEvent) => {
      const { index: i, count: n, pick: p, close: c } = live.current;
      const a = listKeyAction(e, i, n);
      if (!a) return;
      e.preventDefault();
      e.stopPropagation();
      if ("move" in a) setIndex(a.move);
      else if ("pick" in a) p(i);
      else c();
    };
    window.addEventListener("keydown", on, true);
    return () => window.removeEventListener("keydown", on, true);
  }, []);
  return [live.current.index, setIndex];
}
