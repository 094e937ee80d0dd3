// Navigation: requests, the back/forward view history, navigation phrases and
// the page events that move the user between surfaces, workspaces and pages.

import { create } from "zustand";
import { acted, dispatchDomAction, fail, noop, onDomAction, type Outcome } from "../core/actionBus";
import { areaLogger } from "../core/diagnostics/areaLogger";
import { toast } from "../core/toast";
import { HOME_ID } from "../store/schema";
import { goBack, navigateTo, useWorkspaceStore } from "../store/workspaceStore";
import { _resetViewHistoryForTests, travel, type Navigator } from "../ops/navigateHistory";
import { openSettings, openSurface, SURFACE_LABELS } from "../ops/navigate";
import { ALIAS_MAP } from "./rails";
import { switchWorkspace } from "../ops/workspaceOps";
import { setLayers } from "./layers";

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

// ---- view history (kept in ops/navigateHistory)

export { installViewHistory, useViewHistory } from "../ops/navigateHistory";

const KNOWN_SURFACES = new Set([...Object.keys(SURFACE_LABELS), "doc", "sheet", "slides", "projects", "project"]);

const navigator: Navigator = {
  switchWorkspace: (id) => switchWorkspace(id),
  openSurface: (canvasType) => requestNavigate(canvasType),
  isKnownSurface: (canvasType) => KNOWN_SURFACES.has(canvasType),
};

/** Steps back or forward; a step that cannot land says so and leaves the history where it was. */
export async function historyStep(by: -1 | 1): Promise<boolean> {
  const r = await travel(by, navigator);
  if (!r.ok && r.entry) toast(`${r.entry.label} isn’t available any more`, 3000, { important: true });
  return r.ok;
}

// ---- phrases and actions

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

/**
 * The action "app.nav_back": the open workspace's page history, the page the
 * user was on before this one (the back button walks the window's history of
 * places, workspaces included).
 */
export function navBack(): Outcome {
  return goBack() ? acted("went back") : noop("nothing to go back to");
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
    onDomAction("halm:open-templates", () => (setLayers({ templates: true }), acted("opened template picker"))),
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

