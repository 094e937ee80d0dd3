// One page-wide cache of editor histories (sheets and slides share it): a
// history per page, 50 steps deep, for the 8 pages used most recently. It is
// emptied when another workspace becomes active, so a step never lands on a
// page of a workspace it was not taken in.

import { activeWorkspaceId } from "../store/workspaceIndex";
import { testSeams } from "../core/testSeams";

export const UNDO_DEPTH = 50;
export const UNDO_PAGES = 8;

export interface PageHistory<T> {
  undo: T[];
  redo: T[];
}

const histories = new Map<string, PageHistory<unknown>>();
let workspace: string | null | undefined;

function checkWorkspace(): void {
  const ws = activeWorkspaceId();
  if (ws !== workspace) {
    histories.clear();
    workspace = ws;
  }
}

/** The page's history, made current in the cache (the least recently used beyond 8 is dropped). */
export function historyOf<T>(pageId: string): PageHistory<T> {
  checkWorkspace();
  let h = histories.get(pageId);
  if (h) histories.delete(pageId);
  else h = { undo: [], redo: [] };
  histories.set(pageId, h);
  while (histories.size > UNDO_PAGES) histories.delete(histories.keys().next().value!);
  return h as PageHistory<T>;
}

/** Keeps the state before a change; a new change ends the redo branch. */
export function pushUndo<T>(pageId: string, before: T): void {
  const h = historyOf<T>(pageId);
  h.undo.push(before);
  if (h.undo.length > UNDO_DEPTH) h.undo.splice(0, h.undo.length - UNDO_DEPTH);
  h.redo.length = 0;
}

/** The state to go back to (the current one moves to redo), or null when there is none. */
export function stepBack<T>(pageId: string, current: T): T | null {
  const h = historyOf<T>(pageId);
  const prev = h.undo.pop();
  if (prev === undefined) return null;
  h.redo.push(current);
  return prev;
}

export function stepForward<T>(pageId: string, current: T): T | null {
  const h = historyOf<T>(pageId);
  const next = h.redo.pop();
  if (next === undefined) return null;
  h.undo.push(current);
  if (h.undo.length > UNDO_DEPTH) h.undo.shift();
  return next;
}

/** Forgets a page's history (its content was replaced from outside). */
export function resetHistory(pageId: string): void {
  histories.delete(pageId);
}

const cachedHistoryPages = (): string[] => (checkWorkspace(), [...histories.keys()]);

declare global {
  interface HalmTestSeams {
    "canvas/undoCache": { cachedHistoryPages: typeof cachedHistoryPages };
  }
}
testSeams("canvas/undoCache", { cachedHistoryPages });
