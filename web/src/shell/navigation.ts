// Navigation: requests, the back/forward view history, navigation phrases and
// the page events that move the user between surfaces, workspaces and pages.

import { create } from "zustand";
import { acted, dispatchDomAction, fail, noop, onDomAction, type Outcome } from "../core/actionBus";
import { areaLogger } from "../core/diagnostics/areaLogger";
import { toast } from "../core/toast";
import { HOME_ID, isGlobalApp } from "../store/schema";
import { activeWorkspaceId, useWorkspaceIndexStore } from "../store/workspaceIndex";
import { navigateTo, useWorkspaceStore } from "../store/workspaceStore";
import { openSettings, openSurface, SURFACE_LABELS } from "../ops/navigate";
import { ALIAS_MAP } from "./rails";
import { switchWorkspace } from "../ops/workspaceOps";

const log = areaLogger("nav");

// ---- requests

interface NavigationState {
  request: { target: string; ts: number } | null;
  requestNavigate(target: string): void;
  ack(): void;
}

export const useNavigationStore = create<NavigationState>()((set) => ({
  request: null,
  requestNavigate: (target) => set({ request: { target, ts: Date.now() } }),
  ack: () => set({ request: null }),
}));

export const requestNavigate = (target: string) => useNavigationStore.getState().requestNavigate(target);

// ---- view history

export interface ViewEntry {
  canvasType: string;
  workspaceId: string | null;
  label: string;
}

export const VIEW_HISTORY_MAX = 50;
export const viewKey = (e: ViewEntry) => (e.workspaceId ? `ws:${e.workspaceId}` : `surface:${e.canvasType}`);

export interface ViewHistory {
  entries: ViewEntry[];
  index: number;
}

/** One visit: the same key as the current entry only updates its label. */
export function visit(h: ViewHistory, e: ViewEntry): ViewHistory {
  const cur = h.entries[h.index];
  if (cur && viewKey(cur) === viewKey(e)) {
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

interface ViewHistoryState extends ViewHistory {
  navigating: boolean;
}

export const useViewHistory = create<ViewHistoryState>()(() => ({ entries: [], index: -1, navigating: false }));

const KNOWN_SURFACES = new Set([...Object.keys(SURFACE_LABELS), "doc", "sheet", "slides", "projects", "project"]);

/** The navigator the history steps through. */
function goToEntry(e: ViewEntry): boolean {
  if (e.workspaceId) {
    if (!useWorkspaceIndexStore.getState().workspaces.some((w) => w.id === e.workspaceId)) return false;
    if (e.workspaceId !== activeWorkspaceId()) void switchWorkspace(e.workspaceId).then(() => openSurfaceIfNeeded(e.canvasType));
    else openSurfaceIfNeeded(e.canvasType);
    return true;
  }
  if (!KNOWN_SURFACES.has(e.canvasType)) return false;
  requestNavigate(e.canvasType);
  return true;
}

function openSurfaceIfNeeded(canvasType: string): void {
  const s = useWorkspaceStore.getState();
  if ((s.packs[s.currentPackId]?.canvasType ?? "doc") !== canvasType) openSurface(canvasType);
}

export function historyStep(by: -1 | 1): boolean {
  const st = useViewHistory.getState();
  useViewHistory.setState({ navigating: true });
  const r = step(st, by, goToEntry);
  useViewHistory.setState({ ...r.history, navigating: false });
  if (!r.ok && r.entry) toast(`${r.entry.label} isn’t available any more`, 3000, { important: true });
  return r.ok;
}

/** Visits the current view whenever the page or workspace changes. */
export function installViewHistory(): () => void {
  const record = () => {
    const s = useWorkspaceStore.getState();
    const page = s.packs[s.currentPackId];
    if (!page) return;
    const kind = page.canvasType ?? "doc";
    const entry: ViewEntry =
      isGlobalApp(kind) || kind === "home" || page.id === HOME_ID
        ? { canvasType: kind, workspaceId: null, label: SURFACE_LABELS[kind] ?? kind }
        : { canvasType: kind, workspaceId: activeWorkspaceId(), label: page.title || "Untitled" };
    useViewHistory.setState((h) => visit(h, entry));
  };
  record();
  return useWorkspaceStore.subscribe((s, p) => {
    if (s.currentPackId !== p.currentPackId || s.loadedDocId !== p.loadedDocId || s.packs[s.currentPackId]?.title !== p.packs[p.currentPackId]?.title) record();
  });
}

// ---- phrases and actions

/** "go to mail", "open the docs", "switch to my calendar" → the canvas, else null. */
export function parseNavigationPhrase(input: string): string | null {
  const m = /^\s*(?:go\s*to|goto|switch\s+to|switch\s+app|switch|open)\s+(?:(?:the|my)\s+)?(.+?)\s*[.!]?\s*$/i.exec(input);
  if (!m) return null;
  const target = m[1].toLowerCase();
  return ALIAS_MAP.get(target) ?? null;
}

export const BACK_PHRASES = [/^back$/i, /^go back$/i, /^take me back$/i, /^navigate back$/i, /^back to where i was$/i, /^previous page$/i];
export const isBackPhrase = (s: string) => BACK_PHRASES.some((r) => r.test(s.trim()));

/** The action "app.switch_canvas". */
export function switchCanvas(targetRaw: string | undefined): Outcome {
  if (!targetRaw || !targetRaw.trim()) return fail("app.switch_canvas: missing target");
  const lower = targetRaw.trim().toLowerCase();
  const target = ALIAS_MAP.get(lower) ?? lower;
  if (target === "log" || lower === "log") {
    openSettings("activity");
    return acted("opened the activity log");
  }
  if (target === "diagnostics") {
    openSettings("diagnostics");
    return acted("switched to diagnostics");
  }
  openSurface(target);
  return acted(`switched to ${target}`);
}

/** The action "app.nav_back". */
export function navBack(): Outcome {
  return historyStep(-1) ? acted("went back") : noop("nothing to go back to");
}

let installed = false;

/** Page events of navigation; the application view installs them once. */
export function installNavigationEvents(): () => void {
  if (installed) return () => {};
  installed = true;
  const offs = [
    onDomAction<{ target?: string }>("halm:navigate", (ev) => {
      const target = ev.detail?.target;
      if (!target) return noop("navigate fired with no target");
      const r = switchCanvas(target);
      return r.kind === "acted" ? acted(`navigate → ${target}`) : r;
    }),
    onDomAction<{ id?: string }>("halm:open-doc", (ev) => {
      const id = ev.detail?.id;
      if (!id) return noop("open-doc dispatched with no id");
      void switchWorkspace(id).then(() => {
        const s = useWorkspaceStore.getState();
        if ((s.packs[s.currentPackId]?.canvasType ?? "doc") !== "doc") {
          const first = s.items.find((i) => i !== HOME_ID && (s.packs[i]?.canvasType ?? "doc") === "doc");
          if (first) navigateTo(first);
        }
      });
      return acted("opened doc");
    }),
    onDomAction<{ pageId?: string }>("halm:page-content-external", (ev) => {
      const s = useWorkspaceStore.getState();
      if (ev.detail?.pageId !== s.currentPackId) return noop("external edit not for the current page");
      if ((s.packs[s.currentPackId]?.canvasType ?? "doc") === "sheet") return noop("sheet canvas observes the store directly (fix A)");
      // The canvases read the page from the store, so a re-render reloads them.
      useWorkspaceStore.setState({ packs: { ...s.packs } });
      return acted("refreshed live canvas from store");
    }),
    onDomAction("halm:open-templates", () => acted("opened template picker")),
  ];
  const unsubNav = useNavigationStore.subscribe((s) => {
    if (!s.request) return;
    const { target } = s.request;
    s.ack();
    const r = dispatchDomAction("halm:navigate", { target });
    log.debug(`request ${target} → ${r.kind}`);
  });
  return () => {
    offs.forEach((o) => o());
    unsubNav();
    installed = false;
  };
}

export function _resetNavigationForTests(): void {
  useViewHistory.setState({ entries: [], index: -1, navigating: false });
  useNavigationStore.setState({ request: null });
}
