// What the shell's undo needs to know of a canvas's own editor history: when
// the canvas last changed its page, and (for the menu and the keyboard) whether
// the editor of a page or of a focused field can take a step back or forward.

export interface EditorHistory {
  canUndo(): boolean;
  canRedo(): boolean;
  /** Reverts one step of the editor's own grouping; false when there was none. */
  undo(): boolean;
  redo(): boolean;
}

const editedAt = new Map<string, number>();
const byPage = new Map<string, EditorHistory>();
const byField = new WeakMap<Element, EditorHistory>();

/** Canvases call this when their editor changed the page (for "edited after the newest snapshot"). */
export function noteCanvasEdit(pageId: string, at = Date.now()): void {
  editedAt.set(pageId, at);
}
export const canvasEditedAt = (pageId: string): number => editedAt.get(pageId) ?? 0;
export const clearCanvasEdits = () => editedAt.clear();

/** A mounted editor registers its history for its page and its text field; the returned function removes it. */
export function registerEditorHistory(pageId: string, field: Element | null, h: EditorHistory): () => void {
  byPage.set(pageId, h);
  if (field) byField.set(field, h);
  return () => {
    if (byPage.get(pageId) === h) byPage.delete(pageId);
    if (field && byField.get(field) === h) byField.delete(field);
  };
}
export const editorHistoryOfPage = (pageId: string): EditorHistory | undefined => byPage.get(pageId);
export const editorHistoryOfField = (el: Element | null): EditorHistory | undefined => (el ? byField.get(el) : undefined);
