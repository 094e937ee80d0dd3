// Moving to a surface: content canvases go to a page of that type in the open
// workspace (creating one when there is none); app canvases are global pages.

import { HOME_ID, isGlobalApp } from "../store/schema";
import { addPack, ensureGlobalPack, navigateTo, useWorkspaceStore } from "../store/workspaceStore";

export const SURFACE_LABELS: Record<string, string> = {
  home: "Home",
  doc: "Document",
  sheet: "Spreadsheet",
  slides: "Presentation",
  email: "Mail",
  calendar: "Calendar",
  photos: "Photos",
  stacks: "Files",
  files: "Files",
  agent: "Agents",
  apps: "Apps",
  notes: "Notes",
  atlas: "Atlas",
  playground: "Playground",
  settings: "Settings",
  cad: "CAD",
};

export function openSurface(canvasType: string): string {
  if (canvasType === "home") {
    navigateTo(HOME_ID);
    return HOME_ID;
  }
  if (isGlobalApp(canvasType)) {
    const id = ensureGlobalPack(canvasType, SURFACE_LABELS[canvasType] ?? canvasType);
    navigateTo(id);
    return id;
  }
  const s = useWorkspaceStore.getState();
  const existing = s.items.find((id) => id !== HOME_ID && (s.packs[id]?.canvasType ?? "doc") === canvasType);
  const id = existing ?? addPack(canvasType);
  navigateTo(id);
  return id;
}

export type SettingsSection = "map" | "about" | "diagnostics" | "activity" | "catalog";

// The section asked for while the settings page was not showing yet: it reads
// this when it mounts, since an event sent before then reaches no one.
let requestedSection: SettingsSection | null = null;

/** Opens the settings page at `section`, whether or not it is showing already. */
export function openSettings(section?: SettingsSection): string {
  if (section) requestedSection = section;
  const id = openSurface("settings");
  if (section) window.dispatchEvent(new CustomEvent("halm:settings-section", { detail: { section } }));
  return id;
}

/** The section asked for before the settings page mounted, once. */
export function takeRequestedSettingsSection(): SettingsSection | null {
  const s = requestedSection;
  requestedSection = null;
  return s;
}
