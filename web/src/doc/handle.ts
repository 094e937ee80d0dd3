// What an open document editor offers to readers outside it (agent tools,
// the app's checkpoint before a save): its text, JSON and selection, and a
// way to set its content. One handle per page on screen.

export interface DocHandle {
  getText(): string;
  getJson(): unknown;
  getSelection(): { from: number; to: number; text: string };
  hasSelection(): boolean;
  setContent(content: unknown, opts?: { external?: boolean }): void;
  /** Commits the live document as a checkpoint. */
  checkpoint(): void;
  [op: string]: unknown;
}

const handles = new Map<string, DocHandle>();

export function publishHandle(pageId: string, h: DocHandle): () => void {
  handles.set(pageId, h);
  return () => {
    if (handles.get(pageId) === h) handles.delete(pageId);
  };
}
export const docHandle = (pageId: string): DocHandle | undefined => handles.get(pageId);
