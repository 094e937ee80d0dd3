// Where a tab view sits: over the canvas body, above the floating prompt bar
// with a margin, and left of the AI panel when it is open. CSS pixels of the
// main view.

export interface Rect {
  x: number;
  y: number;
  width: number;
  height: number;
}

export const PROMPT_BAR_MARGIN = 12;

export function viewBounds(body: Rect, promptBarTop: number | null, panelLeft: number | null): Rect {
  const bottom = promptBarTop === null ? body.y + body.height : Math.min(body.y + body.height, promptBarTop - PROMPT_BAR_MARGIN);
  const right = panelLeft === null ? body.x + body.width : Math.min(body.x + body.width, panelLeft);
  return {
    x: Math.round(body.x),
    y: Math.round(body.y),
    width: Math.max(0, Math.round(right - body.x)),
    height: Math.max(0, Math.round(bottom - body.y)),
  };
}
