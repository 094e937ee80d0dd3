// Two view settings every canvas follows: the colour theme (a mode and a
// named palette, carried by `data-theme` as NAME-MODE) and the canvas width
// (CSS variables and `data-canvas-width`). Unknown stored values read as the
// defaults, so a value from a newer or older build never leaves the page bare.

import { localGet, localSet } from "../core/storage/local";
import { KEYS } from "../core/storage/registry";

export type ThemeMode = "light" | "dark" | "system";
export const THEME_MODES: readonly ThemeMode[] = ["light", "dark", "system"];

export interface Theme {
  id: string;
  label: string;
  blurb: string;
  swatches: [string, string];
}

export const THEMES: readonly Theme[] = [
  { id: "clear", label: "Clear", blurb: "Warm off-white + deep indigo. The Halm default.", swatches: ["#5b6cd9", "#fafaf7"] },
  { id: "noir", label: "Noir", blurb: "Pure black + pure white with one crimson accent.", swatches: ["#dc2626", "#000000"] },
  { id: "ocean", label: "Ocean", blurb: "Deep teal + azure. Calm water at midnight.", swatches: ["#0ea5e9", "#0c1d2f"] },
  { id: "sunset", label: "Sunset", blurb: "Coral, peach, and warm rose. Magic hour.", swatches: ["#f97316", "#fb7185"] },
  { id: "forest", label: "Forest", blurb: "Moss, bark, and lichen. Quiet under the canopy.", swatches: ["#16a34a", "#854d0e"] },
  { id: "sakura", label: "Sakura", blurb: "Cherry blossom pink + soft cream. Petal-light.", swatches: ["#ec4899", "#fce7f3"] },
  { id: "cyberpunk", label: "Cyberpunk", blurb: "Neon magenta + electric cyan. Night-city signage.", swatches: ["#d946ef", "#06b6d4"] },
  { id: "nordic", label: "Nordic", blurb: "Icy blues + slate. Fjord at dawn.", swatches: ["#64748b", "#7dd3fc"] },
  { id: "solar", label: "Solar", blurb: "Solarized: warm amber on parchment.", swatches: ["#b58900", "#fdf6e3"] },
  { id: "hud", label: "HUD", blurb: "Sci-fi cyan on black. Heads-up display.", swatches: ["#22d3ee", "#020617"] },
  { id: "paper", label: "Paper", blurb: "Black ink on cream. Distraction-free writing.", swatches: ["#1c1917", "#f5f0e1"] },
  { id: "mocha", label: "Mocha", blurb: "Espresso brown + cream foam. Cozy.", swatches: ["#a16207", "#3f2a17"] },
];

export function readThemeMode(): ThemeMode {
  const v = localGet(KEYS.theme);
  return (THEME_MODES as readonly string[]).includes(v ?? "") ? (v as ThemeMode) : "system";
}

export function readThemeName(): string {
  const v = localGet(KEYS.themeName);
  return THEMES.some((t) => t.id === v) ? v! : "clear";
}

const darkQuery = () => (typeof window !== "undefined" && window.matchMedia ? window.matchMedia("(prefers-color-scheme: dark)") : null);

export function resolvedMode(mode: ThemeMode = readThemeMode()): "light" | "dark" {
  if (mode !== "system") return mode;
  return darkQuery()?.matches ? "dark" : "light";
}

export function applyTheme(): string {
  const value = `${readThemeName()}-${resolvedMode()}`;
  document.documentElement.setAttribute("data-theme", value);
  return value;
}

export function setThemeMode(mode: ThemeMode): void {
  localSet(KEYS.theme, mode);
  applyTheme();
}

export function setThemeName(id: string): void {
  if (!THEMES.some((t) => t.id === id)) return;
  localSet(KEYS.themeName, id);
  applyTheme();
}

// ---- canvas width

export type CanvasWidth = "default" | "full";
export const CANVAS_WIDTHS: readonly { id: CanvasWidth; label: string; blurb: string; prose: string; shell: string }[] = [
  {
    id: "default",
    label: "Default",
    blurb: "Text stays a comfortable reading width; dashboards stay a comfortable grid. Sheets, photos, files, the calendar and CAD always use the whole window.",
    prose: "880px",
    shell: "1280px",
  },
  {
    id: "full",
    label: "Full width",
    blurb: "Nothing is capped — text and dashboards run the full width of the window. Long lines are harder to read; pick this if you would rather see more at once.",
    prose: "none",
    shell: "none",
  },
];

export function readCanvasWidth(): CanvasWidth {
  return localGet(KEYS.canvasWidth) === "full" ? "full" : "default";
}

export function applyCanvasWidth(): CanvasWidth {
  const w = readCanvasWidth();
  const row = CANVAS_WIDTHS.find((x) => x.id === w)!;
  const root = document.documentElement;
  root.style.setProperty("--canvas-max-prose", row.prose);
  root.style.setProperty("--canvas-max-shell", row.shell);
  root.setAttribute("data-canvas-width", w);
  return w;
}

export function setCanvasWidth(w: CanvasWidth): void {
  localSet(KEYS.canvasWidth, w);
  applyCanvasWidth();
}

/** Applies both settings at start-up and follows the platform's dark preference while the mode is "system". */
export function installViewSettings(): () => void {
  applyTheme();
  applyCanvasWidth();
  const q = darkQuery();
  const follow = () => {
    if (readThemeMode() === "system") applyTheme();
  };
  q?.addEventListener?.("change", follow);
  return () => q?.removeEventListener?.("change", follow);
}
