// One page session of the open workspace: the bookkeeping that lives beside
// the workspace state (read-only marks, placeholders, commit generations,
// leases, the trash, what changed since the last save) and the state of the
// save lanes and the autosave loop. Its collaborators are given when it is
// made; a new session starts from nothing.

import { AgentWriteBook } from "./agentWrites";
import type { JournalBase } from "./crashJournal";
import type { ReadOnlyReason } from "./schema";
import type { Lane } from "./saving";
import type { TrashEntry, WorkspaceState } from "./workspaceStore";

export interface SessionCollaborators {
  /** Undo keeps the content a ledger write is about to replace. */
  preImage?: (pageId: string, before: unknown) => void;
  /** Saves a workspace after a replay recovered edits into it. */
  saveAfterReplay?: (ws: string) => Promise<unknown>;
  /** Commits the live canvas's document as a checkpoint before an autosave. */
  checkpoint?: () => void;
}

/**
 * The pages whose stored value changed since they were last saved, each with
 * the tick of its latest change, and the pages deleted since.
 */
export interface PendingChanges {
  pages: Map<string, number>;
  deleted: Set<string>;
}

export class WorkspaceSession {
  // Open workspace bookkeeping.
  readonly readOnly = new Map<string, ReadOnlyReason>();
  readonly readOnlyListeners = new Set<() => void>();
  readonly blockedNoticeShown = new Set<string>();
  readonly placeholders = new Set<string>();
  readonly placeholderNoticeShown = new Set<string>();
  readonly generations = new Map<string, number>();
  readonly createdPages = new Set<string>();
  readonly leases = new Map<string, { run_id: string; fencing_token: number }>();
  readonly tombstoneBases = new Map<string, JournalBase>();
  readonly trash: TrashEntry[] = [];
  /** What each recent run's writes changed, for the run's receipt. */
  readonly agentWrites = new AgentWriteBook();
  dirtyArm = 0;
  mountToken = 0;
  /** The last commit line logged and how often it repeated since. */
  readonly commitLog = { last: "", repeated: 0 };

  // Saving.
  readonly lanes = new Map<string, Lane>();
  readonly conflictShown = new Set<string>();
  readonly savedListeners = new Set<() => void>();
  saveFailedShown = false;
  autosaveTimer: ReturnType<typeof setTimeout> | null = null;
  streak = 0;
  /** The saved page order of the last `items` array seen, and whether it matched the stored order. */
  orderMemo: { items: string[]; order: string[]; stored?: string[]; same?: boolean } | null = null;

  // What changed since the last save.
  private readonly changed = new Map<string, number>();
  private readonly deletedSinceSave = new Set<string>();
  private tick = 0;
  /** The one page map change a commit announced, so tracking it need not walk every page. */
  private packsHint: { from: object; to: object; ids: string[] } | null = null;

  constructor(readonly collaborators: SessionCollaborators = {}) {}

  /** Stops what the session still has armed. */
  dispose(): void {
    if (this.autosaveTimer) clearTimeout(this.autosaveTimer);
    this.autosaveTimer = null;
  }

  private touch(id: string): void {
    this.changed.set(id, ++this.tick);
    this.deletedSinceSave.delete(id);
  }

  private residents(prev: Record<string, unknown>, next: Record<string, unknown>): void {
    if (prev === next) return;
    for (const id of Object.keys(next)) if (next[id] !== prev[id]) this.touch(id);
    for (const id of Object.keys(prev)) if (!(id in next)) this.touch(id);
  }

  /**
   * Sees every change of the workspace state (commits, replay, imports,
   * residents), so a save serialises only the pages that changed instead of
   * comparing every page with its row.
   */
  trackChanges(s: WorkspaceState, prev: WorkspaceState): void {
    const hint = this.packsHint;
    this.packsHint = null;
    if (s.packs !== prev.packs && hint && hint.from === prev.packs && hint.to === s.packs) {
      for (const id of hint.ids) this.touch(id);
    } else if (s.packs !== prev.packs) {
      for (const id of Object.keys(s.packs)) if (s.packs[id] !== prev.packs[id]) this.touch(id);
      for (const id of Object.keys(prev.packs)) {
        if (s.packs[id]) continue;
        this.changed.delete(id);
        this.deletedSinceSave.add(id);
      }
    }
    if (s.comments !== prev.comments) {
      for (const c of [...prev.comments, ...s.comments]) {
        const id = (c as { pageId?: string }).pageId;
        if (typeof id === "string" && s.packs[id]) this.touch(id);
      }
    }
    this.residents(prev.publishedLinks, s.publishedLinks);
    this.residents(prev.packContextFiles, s.packContextFiles);
    this.residents(prev.packTrails, s.packTrails);
  }

  /**
   * Announces that the next page map, `to`, is `from` with only `ids` set to
   * new pages (none added or removed). The next change is tracked from the
   * announcement when it is exactly that change, and by a walk otherwise.
   */
  announcePacks(from: object, to: object, ids: string[]): void {
    this.packsHint = { from, to, ids };
  }

  /** A copy of the pending changes, for one save to write. */
  pendingChanges(): PendingChanges {
    return { pages: new Map(this.changed), deleted: new Set(this.deletedSinceSave) };
  }

  /** Forgets the changes a landed save wrote, unless a page changed again since. */
  settleChanges(done: { pages?: Iterable<[string, number]>; deleted?: Iterable<string> }, live: (id: string) => boolean): void {
    for (const [id, tick] of done.pages ?? []) if (this.changed.get(id) === tick) this.changed.delete(id);
    for (const id of done.deleted ?? []) if (!live(id)) this.deletedSinceSave.delete(id);
  }

  /** After a mount: nothing is pending but the given pages (those the store has no row for). */
  resetChanges(unsaved: Iterable<string> = []): void {
    this.changed.clear();
    this.deletedSinceSave.clear();
    for (const id of unsaved) this.touch(id);
  }
}

let current = new WorkspaceSession();

/** The session the module functions of the store work on. */
export function currentSession(): WorkspaceSession {
  return current;
}

/** Makes `next` the current session, ending the one before it. */
export function replaceSession(next: WorkspaceSession): WorkspaceSession {
  current.dispose();
  current = next;
  return next;
}
