// The canvas on screen: its handle, kind and page, and the rule by which an
// editor's change becomes a commit. An editor's change is committed against
// the generation of the content it last applied, so a change made on content
// that something else has replaced since is refused as "stale-parent" instead
// of overwriting the newer content.

import { areaLogger } from "../core/diagnostics/areaLogger";
import { commitPack, generationOf, useWorkspaceStore, type Verdict } from "../store/workspaceStore";
import { activeWorkspaceId } from "../store/workspaceIndex";
import { noteCanvasEdit } from "./edits";
import type { CanvasHandle } from "./registry";

const log = areaLogger("canvas");

export interface ActiveCanvas {
  handle: CanvasHandle;
  kind: string;
  pageId: string;
}

let active: ActiveCanvas | null = null;
const listeners = new Set<() => void>();

/** The editor on screen, or null when none is mounted. */
export const activeCanvas = (): ActiveCanvas | null => active;

export function onActiveCanvasChange(f: () => void): () => void {
  listeners.add(f);
  return () => listeners.delete(f);
}

/**
 * Takes the handle an editor gave for its page. A handle for a page other
 * than the current one (a late mount of a page already left) is refused.
 */
export function offerCanvasHandle(pageId: string, kind: string, handle: CanvasHandle | null): boolean {
  if (handle === null) {
    if (active?.pageId === pageId) {
      active = null;
      listeners.forEach((f) => f());
    }
    return true;
  }
  const current = useWorkspaceStore.getState().currentPackId;
  if (pageId !== current) {
    log.warn(`stale handle refused page=${pageId} current=${current}`);
    return false;
  }
  active = { handle, kind, pageId };
  listeners.forEach((f) => f());
  return true;
}

/** Commits what the editor on screen holds but has not committed yet. */
export function flushActiveEditor(): void {
  active?.handle.flushEditor?.();
}

/**
 * One mounted editor's commits: remembers the generation of the content last
 * applied to the editor, and commits each change as a user edit on that base.
 */
export class EditorCommits {
  private base: number;
  private applied: unknown;

  constructor(readonly pageId: string, content: unknown) {
    this.applied = content;
    this.base = generationOf(pageId);
  }

  /** The store's content was applied to the editor (at mount or from outside). */
  adopt(content: unknown): void {
    this.applied = content;
    this.base = generationOf(this.pageId);
  }

  /** Whether this content is what the editor last applied or committed. */
  isOwn(content: unknown): boolean {
    return content === this.applied;
  }

  commit(content: unknown): Verdict {
    const v = commitPack(this.pageId, content, "user-edit", {
      capture: { pageId: this.pageId, workspaceId: activeWorkspaceId(), content, base: this.base },
    });
    if (v === "landed") {
      this.applied = content;
      this.base = generationOf(this.pageId);
      noteCanvasEdit(this.pageId);
    }
    return v;
  }
}
