// Where parts built elsewhere plug into the shell: the calendar's upcoming
// events, the pinned MCP apps, the agents tagged with a canvas, and the
// header's slots (agent chips, activity chip, network pill, theme picker).
// Until a part registers, the shell shows its empty state.

import { create } from "zustand";
import type { ComponentType } from "react";
import type { UpcomingEvent } from "./canvasHeader";

export interface PinnedApp {
  id: string;
  name: string;
  /** An image URL; the generic app glyph shows without one. */
  icon?: string | null;
  enabled: boolean;
}

export interface PinnedAppsSource {
  /** Pinned apps in pinned order. */
  list(): PinnedApp[];
  /** Opens the app; throws on failure. An id the source does not know answers false. */
  open(id: string): boolean | Promise<boolean>;
  /** Calls back when the pinned list changes. */
  subscribe?(onChange: () => void): () => void;
}

export interface CanvasAgent {
  id: string;
  name: string;
  run: () => void;
}

export type HeaderSlot = "agent-chips" | "activity-chip" | "network-pill" | "theme";

interface Seams {
  upcomingEvents: (() => UpcomingEvent[] | Promise<UpcomingEvent[]>) | null;
  pinnedApps: PinnedAppsSource | null;
  agentsFor: ((canvasType: string) => CanvasAgent[]) | null;
  slots: Partial<Record<HeaderSlot, ComponentType>>;
}

export const useSeams = create<Seams>()(() => ({ upcomingEvents: null, pinnedApps: null, agentsFor: null, slots: {} }));

export const setUpcomingEventsSource = (f: Seams["upcomingEvents"]) => useSeams.setState({ upcomingEvents: f });
export const setPinnedAppsSource = (s: PinnedAppsSource | null) => useSeams.setState({ pinnedApps: s });
export const setCanvasAgentsSource = (f: Seams["agentsFor"]) => useSeams.setState({ agentsFor: f });
export const registerHeaderSlot = (slot: HeaderSlot, c: ComponentType | null) =>
  useSeams.setState((s) => {
    const slots = { ...s.slots };
    if (c) slots[slot] = c;
    else delete slots[slot];
    return { slots };
  });
