// What an open document editor offers to readers outside it (agent tools,
// the app's checkpoint before a save): its text, JSON and selection, and a
// way to set its content. One handle per page on screen.

import type { HeadingEntry } from "./format";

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
const headings = new Map<string, HeadingEntry[]>();
const listeners = new Set<() => void>();

export function publishHandle(pageId: string, h: DocHandle): () => void {
  handles.set(pageId, h);
  return () => {
    if (handles.get(pageId) === h) handles.delete(pageId);
  };
}
export const docHandle = (pageId: string): DocHandle | undefined => handles.get(pageId);

export function publishHeadings(pageId: string, list: HeadingEntry[]): void {
  // Most keystrokes leave the headings as they were: the outline is not told.
  const was = headings.get(pageId);
  if (was && was.length === list.length && was.every((h, i) => h.id === list[i].id && h.level === list[i].level && h.text === list[i].text)) return;
  headings.set(pageId, list);
  listeners.forEach((f) => f());
}
export const docHeadings = (pageId: string): HeadingEntry[] => headings.get(pageId) ?? [];
export function onHeadings(f: () => void): () => void {
  listeners.add(f);
  return () => listeners.delete(f);
}
