// The grid's keys when no cell is being edited: movement (with data edges,
// pages and the frozen entry column), selection, the style and fill chords,
// find, undo and redo, clearing, and typing that starts an edit.

import type { KeyboardEvent } from "react";
import { toast } from "../../core/toast";
import { columnEnd, dataEdge, page, rowEnd, step, type NavGrid, type Pos } from "./nav";
import { FILL_DOWN_NEEDS_ROWS } from "./ops";
import type { SheetModel } from "./model";

export interface GridKeys {
  model: SheetModel;
  navGrid: NavGrid;
  readOnly: boolean;
  /** The scrolling body's height, for PageUp and PageDown. */
  viewHeight: number;
  select(p: Pos, extend?: boolean): void;
  selectAll(): void;
  toggleStyle(key: "bold" | "italic"): void;
  refuse(): boolean;
  openFind(replace: boolean): void;
  startEdit(draft?: string): void;
  moveAfterEntry(move: "down" | "up" | "right" | "left"): void;
}

export function gridKeyDown(e: KeyboardEvent<HTMLElement>, g: GridKeys): void {
  const { model, navGrid, readOnly, select, refuse: refuseReadOnly, openFind, startEdit, moveAfterEntry } = g;
  const sheet = model.sheet;
  if (model.editing) return;
  const mod = e.ctrlKey || e.metaKey;
  const f = model.focus;
  const view = g.viewHeight;
  const key = e.key;
  const arrows: Record<string, [number, number]> = { ArrowUp: [-1, 0], ArrowDown: [1, 0], ArrowLeft: [0, -1], ArrowRight: [0, 1] };
  if (arrows[key]) {
    e.preventDefault();
    const [dr, dc] = arrows[key];
    model.entryCol = null;
    if (mod) return select(dataEdge(navGrid, f, dr, dc), e.shiftKey);
    const next = step(navGrid, f, dr, dc, !e.shiftKey && !readOnly);
    if (next.r >= sheet.rows) model.growRows(next.r + 1);
    return select(next, e.shiftKey);
  }
  if (mod && !e.altKey) {
    const k = key.toLowerCase();
    if (k === "a") return e.preventDefault(), g.selectAll();
    if (k === "b" || k === "i") return e.preventDefault(), g.toggleStyle(k === "b" ? "bold" : "italic");
    if (k === "d") {
      e.preventDefault();
      if (refuseReadOnly()) return;
      if (!model.fillDown()) toast(FILL_DOWN_NEEDS_ROWS, 3000);
      return;
    }
    if (k === "f") return e.preventDefault(), openFind(e.altKey);
    if (k === "z") return e.preventDefault(), void (readOnly || (e.shiftKey ? model.redo() : model.undo()));
    if (k === "y") return e.preventDefault(), void (readOnly || model.redo());
    if (key === "Home") return e.preventDefault(), select({ r: 0, c: 0 });
    if (key === "End") return e.preventDefault(), select(columnEnd(navGrid, f.c));
    return;
  }
  if (mod && e.altKey && key.toLowerCase() === "f") return e.preventDefault(), openFind(true);
  switch (key) {
    case "Enter":
      e.preventDefault();
      return startEdit();
    case "F2":
      e.preventDefault();
      return startEdit();
    case "Tab":
      e.preventDefault();
      return moveAfterEntry(e.shiftKey ? "left" : "right");
    case "Home":
      e.preventDefault();
      return select({ r: f.r, c: 0 }, e.shiftKey);
    case "End":
      e.preventDefault();
      return select(rowEnd(navGrid, f.r), e.shiftKey);
    case "PageDown":
    case "PageUp":
      e.preventDefault();
      return select(page(navGrid, f, view, key === "PageDown" ? 1 : -1), e.shiftKey);
    case "Delete":
    case "Backspace":
      e.preventDefault();
      if (!refuseReadOnly()) model.clearRect(model.selection());
      return;
    case "Escape":
      return;
  }
  if (key.length === 1 && !e.altKey) {
    e.preventDefault();
    startEdit(key);
  }
}
