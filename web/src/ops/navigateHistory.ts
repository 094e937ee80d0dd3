// The back/forward view history: every change of surface, workspace or page is
// a visit; back and forward step through the visits, and a new visit drops the
// steps ahead. A step that is under way records nothing until it arrives, so
// the pages the store passes through on the way are not visits of their own.

import { create } from "zustand";
import { HOME_ID, isGlobalApp, isGlobalPackId } from "../store/schema";
import { useWorkspaceIndexStore } from "../store/workspaceIndex";
import { navigateTo, useWorkspaceStore, type WorkspaceState } from "../store/workspaceStore";
import { SURFACE_LABELS } from "./navigate";

export interface ViewEntry {
  canvasType: string;
  /** Null for a global surface (home, settings, apps). */
  workspaceId: string | null;
  /** The page of a workspace entry. */
  pageId?: string;
  label: string;
}

export const VIEW_HISTORY_MAX = 50;

/**
 * "surface:" + canvas type for global surfaces; "ws:" + workspace id for a
 * workspace, with the page after it, so that a page switch inside one
 * workspace is a step while renaming the page keeps its entry.
 */
export const viewKey = (e: ViewEntry) => (e.workspaceId ? `ws:${e.workspaceId}${e.pageId ? `/${e.pageId}` : ""}` : `surface:${e.canvasType}`);

export interface ViewHistory {
  entries: ViewEntry[];
  index: number;
}

/** One visit: the same key as the current entry only updates its label. */
export function visit(h: ViewHistory, e: ViewEntry): ViewHistory {
  const cur = h.entries[h.index];
  if (cur && viewKey(cur) === viewKey(e)) {
    if (cur.label === e.label && cur.canvasType === e.canvasType) return h;
    const entries = h.entries.slice();
    entries[h.index] = { ...cur, label: e.label, canvasType: e.canvasType };
    return { entries, index: h.index };
  }
  const entries = [...h.entries.slice(0, h.index + 1), e].slice(-VIEW_HISTORY_MAX);
  return { entries, index: entries.length - 1 };
}

/** Moves by one when the navigator accepts the entry; the index stays otherwise. */
export function step(h: ViewHistory, by: -1 | 1, accept: (e: ViewEntry) => boolean): { history: ViewHistory; ok: boolean; entry?: ViewEntry } {
  const i = h.index + by;
  const entry = h.entries[i];
  if (!entry) return { history: h, ok: false };
  if (!accept(entry)) return { history: h, ok: false, entry };
  return { history: { ...h, index: i }, ok: true, entry };
}

/** The button texts: "Back to " label or "Back", "Forward to " label or "Forward". */
export function stepTitles(h: ViewHistory): { back: string | null; forward: string | null } {
  const b = h.entries[h.index - 1];
  const f = h.entries[h.index + 1];
  return { back: b ? `Back to ${b.label}` : null, forward: f ? `Forward to ${f.label}` : null };
}

/** The entry the current page of the store stands for. */
export function entryOf(s: Pick<WorkspaceState, "packs" | "currentPackId">, workspaceId: string | null): ViewEntry | null {
  const page = s.packs[s.currentPackId];
  if (!page) return null;
  const kind = page.canvasType ?? "doc";
  if (isGlobalApp(kind) || kind === "home" || page.id === HOME_ID || isGlobalPackId(page.id) || !workspaceId) {
    return { canvasType: kind, workspaceId: null, label: SURFACE_LABELS[kind] ?? kind };
  }
  return { canvasType: kind, workspaceId, pageId: page.id, label: page.title || "Untitled" };
}

interface ViewHistoryState extends ViewHistory {
  /** The key of the entry a step is travelling to, until it is on screen. */
  travelling: string | null;
}

export const useViewHistory = create<ViewHistoryState>()(() => ({ entries: [], index: -1, travelling: null }));

/** Records the view on screen (nothing while a step is under way). */
export function recordCurrentView(): void {
  const h = useViewHistory.getState();
  if (h.travelling) return;
  const s = useWorkspaceStore.getState();
  const e = entryOf(s, s.loadedDocId);
  if (!e) return;
  const next = visit(h, e);
  if (next !== h) useViewHistory.setState(next);
}

/** How the history reaches an entry: switching workspaces and opening surfaces belong to others. */
export interface Navigator {
  switchWorkspace(id: string): Promise<unknown>;
  openSurface(canvasType: string): void;
  isKnownSurface(canvasType: string): boolean;
}

function arrive(e: ViewEntry, nav: Navigator): boolean {
  if (!e.workspaceId) {
    nav.openSurface(e.canvasType);
    return true;
  }
  if (!e.pageId) return true;
  if (!useWorkspaceStore.getState().packs[e.pageId]) return false;
  navigateTo(e.pageId);
  return true;
}

/**
 * Steps back (-1) or forward (1). Answers false, with the index unchanged,
 * when the entry's workspace, page or surface is gone; the step itself may
 * finish later when a workspace has to load first.
 */
export async function travel(by: -1 | 1, nav: Navigator): Promise<{ ok: boolean; entry?: ViewEntry }> {
  const h = useViewHistory.getState();
  if (h.travelling) return { ok: false };
  const target = h.entries[h.index + by];
  if (!target) return { ok: false };
  const exists = target.workspaceId
    ? useWorkspaceIndexStore.getState().workspaces.some((w) => w.id === target.workspaceId)
    : nav.isKnownSurface(target.canvasType);
  if (!exists) return { ok: false, entry: target };
  const r = step(h, by, () => true);
  useViewHistory.setState({ ...r.history, travelling: viewKey(target) });
  let ok = false;
  try {
    const mounted = () => useWorkspaceStore.getState().loadedDocId;
    if (target.workspaceId && target.workspaceId !== mounted()) await nav.switchWorkspace(target.workspaceId);
    ok = (!target.workspaceId || target.workspaceId === mounted()) && arrive(target, nav);
  } catch {
    ok = false;
  }
  if (!ok) {
    useViewHistory.setState({ index: h.index, travelling: null });
    return { ok: false, entry: target };
  }
  useViewHistory.setState({ travelling: null });
  // Where the step landed is the entry itself; a label may have changed.
  recordCurrentView();
  return { ok: true, entry: target };
}

/** Visits the current view whenever the page or workspace changes. */
export function installViewHistory(): () => void {
  recordCurrentView();
  // The mounted workspace (loadedDocId) names the pages in the store; the
  // index's active workspace changes before they are there.
  return useWorkspaceStore.subscribe((s, p) => {
    if (s.currentPackId !== p.currentPackId || s.loadedDocId !== p.loadedDocId || s.packs[s.currentPackId]?.title !== p.packs[p.currentPackId]?.title) recordCurrentView();
  });
}

export function _resetViewHistoryForTests(): void {
  useViewHistory.setState({ entries: [], index: -1, travelling: null });
}
