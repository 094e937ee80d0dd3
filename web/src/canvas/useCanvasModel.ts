// A canvas's model, one per page: made from the content the viewport gives,
// it reports each change through the viewport's latest callback, and the
// canvas redraws when it asks.

import { useMemo, useReducer, useRef } from "react";
import type { CanvasProps } from "./registry";

export function useCanvasModel<M, C>(
  props: CanvasProps,
  make: (pageId: string, content: unknown, changed: (content: C) => void) => M,
): [M, () => void] {
  const pageId = props.page.id;
  const changeRef = useRef(props.onChange);
  changeRef.current = props.onChange;
  // A new model for another page only: the content prop changes with every save.
  const model = useMemo(() => make(pageId, props.initialContent ?? props.page.content, (c: C) => changeRef.current?.(c)), [pageId]); // eslint-disable-line
  const [, redraw] = useReducer((n: number) => n + 1, 0);
  return [model, redraw];
}
