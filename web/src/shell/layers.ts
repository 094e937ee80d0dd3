// The shell's own layers (shortcut sheet, configuration viewer, problem-report
// note, command palette, focus mode) and the preferences of its panels.

import { create } from "zustand";
import { createPersistedStore } from "../core/storage/persisted";
import { KEYS } from "../core/storage/registry";
import { dismissChoices, useChoiceOverlay } from "../actions/choice";
import { closeOverlay, useOverlayStack } from "./overlays";

export const useUiPrefs = createPersistedStore<{ lowPowerMode: string; leftPanelView: null | "tools" | "search" | "comments" | "context" }>({
  name: KEYS.uiPrefs,
  version: 1,
  defaults: { lowPowerMode: "auto", leftPanelView: null },
});

/**
 * Low-power mode: "on" stills animations, transitions and blur everywhere;
 * "auto" does so when the system asks for reduced motion; "off" never.
 */
function lowPowerActive(mode: string, reducedMotion: boolean): boolean {
  return mode === "on" || (mode !== "off" && reducedMotion);
}

/** Applies the low-power mode now and whenever the preference or the system's motion setting changes. */
export function installLowPowerMode(root: HTMLElement = document.documentElement): () => void {
  const motion = typeof matchMedia === "function" ? matchMedia("(prefers-reduced-motion: reduce)") : null;
  const apply = () => root.classList.toggle("low-power", lowPowerActive(useUiPrefs.getState().lowPowerMode, motion?.matches ?? false));
  apply();
  const off = useUiPrefs.subscribe(apply);
  motion?.addEventListener?.("change", apply);
  return () => {
    off();
    motion?.removeEventListener?.("change", apply);
  };
}

export interface Layers {
  sheet: boolean;
  config: boolean;
  report: boolean;
  palette: boolean;
  exportDialog: boolean;
  focusMode: boolean;
  help: boolean;
  openDoc: boolean;
  templates: boolean;
  /** Review mode: the workspace's canvases are shown read-only until it is turned off. */
  reviewMode: boolean;
}
export const useLayers = create<Layers>()(() => ({ sheet: false, config: false, report: false, palette: false, exportDialog: false, focusMode: false, help: false, openDoc: false, templates: false, reviewMode: false }));
export const setLayers = (p: Partial<Layers>) => useLayers.setState(p);
export const toggleLayer = (k: keyof Layers) => useLayers.setState((s) => ({ [k]: !s[k] }));

// The dialogs Escape closes, the one drawn last first.
const DISMISS_ORDER: Array<keyof Layers> = ["templates", "exportDialog", "palette", "report", "config", "help", "openDoc", "sheet"];

/** Closes the top dialog or overlay; false when nothing was open. */
export function dismissTopLayer(): boolean {
  // The choice overlay is drawn above everything and answers Escape first.
  if (useChoiceOverlay.getState().open) {
    dismissChoices();
    return true;
  }
  const l = useLayers.getState();
  const open = DISMISS_ORDER.find((k) => l[k]);
  if (open) {
    setLayers({ [open]: false });
    return true;
  }
  const stack = useOverlayStack.getState().stack;
  const top = stack[stack.length - 1];
  if (top) {
    closeOverlay(top.instanceId);
    return true;
  }
  // With nothing else open, Escape leaves focus mode.
  if (l.focusMode) {
    setLayers({ focusMode: false });
    return true;
  }
  return false;
}
