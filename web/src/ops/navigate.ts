// Moving to a surface: content canvases go to a page of that type in the open
// workspace, or to the empty surface of that type when there is none (opening a
// surface never creates a page: the new-page action does); app canvases are
// global pages.

import { create } from "zustand";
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
  projects: "Projects",
  project: "Projects",
  browser: "Browser",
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
  // The browser's tabs are the content of a page of the workspace, kept with it: its first opening makes that page.
  const make = canvasType === "browser" ? () => addPack("browser", undefined, undefined, SURFACE_LABELS.browser) : null;
  const id = existing ?? (make ? make() : ensureGlobalPack(canvasType, SURFACE_LABELS[canvasType] ?? canvasType, null));
  navigateTo(id);
  return id;
}

// The page whose title takes the cursor when its canvas mounts.
let titleFocus: string | null = null;

/** The new-page action: a page of that type after the others, current, with the cursor in its title. */
export function createPage(canvasType = "doc", title?: string): string {
  const id = addPack(canvasType, undefined, undefined, title);
  titleFocus = id;
  navigateTo(id);
  return id;
}

/** Whether this page was just created and its title should take the cursor (once). */
export function takeTitleFocus(pageId: string): boolean {
  if (titleFocus !== pageId) return false;
  titleFocus = null;
  return true;
}

export type SettingsSection = "map" | "about" | "models" | "accounts" | "email" | "diagnostics" | "activity" | "catalog" | "routing" | "memory" | "mcp" | "integrations" | "schedules" | "storage";

// The section asked for while the settings page was not showing yet: it reads
// this when it mounts, since an event sent before then reaches no one.
let requestedSection: SettingsSection | null = null;

/** The section the settings page shows (the rails mark Diag from it). */
export const useSettingsSection = create<{ section: SettingsSection | null }>()(() => ({ section: null }));
export const noteSettingsSection = (section: SettingsSection) => useSettingsSection.setState({ section });

/** Opens the settings page at `section`, whether or not it is showing already. */
export function openSettings(section?: SettingsSection): string {
  if (section) {
    requestedSection = section;
    noteSettingsSection(section);
  }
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
