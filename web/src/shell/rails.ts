// The shell's navigation targets and the alias map the navigation phrases are built from.

export interface RailItem {
  id: string;
  label: string;
  functionId: string;
  say: string;
  canvas: string;
  aliases: string[];
  functionArgs?: Record<string, unknown>;
  activeWhenSection?: string;
  glyph: string;
}

const item = (id: string, label: string, functionId: string, say: string, canvas: string, aliases: string[], glyph: string, extra: Partial<RailItem> = {}): RailItem => ({
  id,
  label,
  functionId,
  say,
  canvas,
  aliases,
  glyph,
  ...extra,
});

export const CONTENT_RAIL: RailItem[] = [
  item("home.page", "Home", "home.open", "go home", "home", ["dashboard"], "⌂"),
  item("doc.page", "Docs", "doc.page.open", "open docs", "doc", ["doc", "document", "documents", "page"], "¶"),
  item("sheet.page", "Sheet", "sheet.page.open", "open sheet", "sheet", ["sheets", "spreadsheet", "excel"], "▦"),
  item("slides.page", "Slides", "slides.page.open", "open slides", "slides", ["slide", "deck", "presentation"], "▭"),
  item("playground.page", "Artifact", "playground.open", "open artifact", "playground", ["playground", "sandbox", "artifact", "artifacts"], "✦"),
];

export const APPS_RAIL: RailItem[] = [
  item("comms.page", "Mail", "comms.page.open", "open mail", "email", ["email", "emails", "mails", "inbox", "messages"], "✉"),
  item("calendar.page", "Calendar", "calendar.page.open", "open calendar", "calendar", [], "▤"),
  item("photos.page", "Photos", "photos.page.open", "open photos", "photos", ["photo"], "◐"),
  item("stacks.page", "Files", "stacks.page.open", "open files", "stacks", ["stacks", "file"], "▣"),
  item("agent.page", "Agents", "agent.page.open", "open agents", "agent", ["agent"], "◎"),
  item("apps.page", "Apps", "apps.page.open", "open apps", "apps", ["app", "apps", "mcp"], "◇"),
  item("projects.page", "Projects", "projects.open", "open projects", "projects", ["project"], "◈"),
  item("notes.page", "Notes", "notes.open", "open notes", "notes", ["note"], "✎"),
  item("atlas.page", "Atlas", "atlas.open", "open atlas", "atlas", ["work", "navigator", "atlas"], "◍"),
];

export const TOP_RAIL: RailItem[] = [...CONTENT_RAIL, ...APPS_RAIL];

export const BOTTOM_RAIL: RailItem[] = [
  item("audit.history", "Diag", "settings.open", "show diagnostics", "diagnostics", ["diagnostics", "log"], "⚕", {
    functionArgs: { section: "diagnostics" },
    activeWhenSection: "diagnostics",
  }),
  item("settings.page", "Settings", "settings.open", "open settings", "settings", ["setting"], "⚙"),
];

/** Lower-cased labels and aliases of every rail item → its canvas. */
export const ALIAS_MAP: ReadonlyMap<string, string> = (() => {
  const m = new Map<string, string>();
  for (const r of [...TOP_RAIL, ...BOTTOM_RAIL]) {
    m.set(r.label.toLowerCase(), r.canvas);
    for (const a of r.aliases) m.set(a.toLowerCase(), r.canvas);
  }
  return m;
})();

/** Canvases without a rail item: opened from the palette (and by name), shown with their own glyph. */
export const OFF_RAIL: readonly { canvas: string; label: string; glyph: string }[] = [{ canvas: "browser", label: "Browser", glyph: "⊕" }];

/** The rail glyph of a canvas type (documents for anything unknown). */
export function glyphOf(canvasType: string | undefined): string {
  if (canvasType === "home") return "⌂";
  const kind = canvasType ?? "doc";
  return [...TOP_RAIL, ...BOTTOM_RAIL, ...OFF_RAIL].find((r) => r.canvas === kind)?.glyph ?? "¶";
}

/**
 * Whether a rail item is the one on screen: the item of the current surface,
 * except that a settings section claimed by another item (Diag) marks that
 * item instead of Settings.
 */
export function isRailItemActive(r: RailItem, surface: string, settingsSection: string | null): boolean {
  const claimed = (section: string | null) => BOTTOM_RAIL.find((i) => i.activeWhenSection && (section === i.activeWhenSection || (i.activeWhenSection === "diagnostics" && section === "activity")));
  if (surface !== "settings.page") return r.id === surface;
  const owner = claimed(settingsSection);
  return owner ? r.id === owner.id : r.id === "settings.page";
}
