// The one notice of the page, shown at the bottom right of the window.

import { create } from "zustand";
import { createPersistedStore } from "./storage/persisted";

export interface ToastAction {
  label: string;
  onClick: () => void;
}

export interface ShowOptions {
  important?: boolean;
  action?: ToastAction | null;
}

interface ToastState {
  message: string;
  visible: boolean;
  important: boolean;
  action: ToastAction | null;
  /** Replaces any visible notice and restarts its timer. */
  show(text: string, durationMs?: number, opts?: ShowOptions): void;
  hide(): void;
}

/** Notification preferences: `muted` drops every notice that is not important. */
export const useNotifyPrefs = createPersistedStore<{ muted: boolean }>({
  name: "halm-agent_tools_output_notify_both-prefs",
  version: 1,
  defaults: { muted: false },
});

let timer: ReturnType<typeof setTimeout> | null = null;

export const useToast = create<ToastState>()((set) => ({
  message: "",
  visible: false,
  important: false,
  action: null,
  show(text, durationMs = 3000, opts = {}) {
    const important = opts.important === true;
    if (!important && useNotifyPrefs.getState().muted) return;
    if (timer) clearTimeout(timer);
    set({ message: text, visible: true, important, action: opts.action ?? null });
    timer = setTimeout(() => {
      timer = null;
      set({ visible: false, action: null });
    }, durationMs);
  },
  hide() {
    if (timer) clearTimeout(timer);
    timer = null;
    set({ visible: false, action: null });
  },
}));

/** Shorthand outside components. */
export function toast(text: string, durationMs?: number, opts?: ShowOptions): void {
  useToast.getState().show(text, durationMs, opts);
}
