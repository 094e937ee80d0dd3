// How the Activity Log view reads entries: category, level, age and summary.

import type { ActivityCategory, ActivityEntry, ActivityLevel } from "../core/activity";
import { ACTIVITY_CATEGORIES } from "../core/activity";

export const CATEGORY_COLOURS: Record<ActivityCategory, string> = {
  error: "#ef4444",
  navigation: "#6366f1",
  canvas: "#0ea5e9",
  file: "#f59e0b",
  agent: "#a855f7",
  network: "#14b8a6",
  system: "#64748b",
  function: "#94a3b8",
};

const KNOWN = new Set<string>(ACTIVITY_CATEGORIES.map(([id]) => id));
const NETWORK = new Set(["inbox", "imap", "smtp", "email", "send", "fetch", "sync", "http", "request", "oauth", "zanu", "embed"]);
const NAV_SEGMENTS = new Set(["open", "nav", "navigate", "goto", "switch", "focus", "show"]);
const NAV_PREFIXES = ["home", "stacks", "projects", "apps", "settings", "app", "nav"];
const FILE = new Set(["file", "files", "stack", "stacks", "import", "export", "trash", "move", "rename", "folder", "mkdir", "download", "upload"]);
const CANVAS = new Set(["doc", "docs", "sheet", "sheets", "slide", "slides", "canvas", "deck", "edit", "image", "chart", "photo"]);

/** The category an entry is shown under. */
export function entryCategory(e: Pick<ActivityEntry, "category" | "status" | "functionId">): ActivityCategory {
  if (e.category && KNOWN.has(e.category)) return e.category;
  if (e.status === "error") return "error";
  const id = e.functionId.toLowerCase();
  const words = id.split(/[^a-z0-9]+/).filter(Boolean);
  const segments = id.split(/[._]/).filter(Boolean);
  if (words.some((w) => NETWORK.has(w))) return "network";
  if (segments.some((s) => NAV_SEGMENTS.has(s)) || id.endsWith(".page.open") || NAV_PREFIXES.some((p) => id.startsWith(p))) {
    return "navigation";
  }
  if (words.includes("agent")) return "agent";
  if (words.some((w) => FILE.has(w))) return "file";
  if (words.some((w) => CANVAS.has(w))) return "canvas";
  return "function";
}

export function entryLevel(e: Pick<ActivityEntry, "level" | "status">): ActivityLevel {
  if (e.level) return e.level;
  return e.status === "error" ? "error" : "info";
}

export function entrySummary(e: ActivityEntry): string {
  if (e.status === "refused") return "Declined by network mode (offline posture)";
  if (e.status === "error") return e.errorMessage || "—";
  return e.outputSummary || "—";
}

export function entryGlyph(e: ActivityEntry): string {
  if (e.status === "refused") return "⏸";
  const l = entryLevel(e);
  return l === "error" ? "✗" : l === "warn" ? "!" : "✓";
}

export function ageText(at: number, now = Date.now()): string {
  const d = now - at;
  if (d < 60000) return "just now";
  if (d < 3600000) return `${Math.floor(d / 60000)}m ago`;
  if (d < 86400000) return `${Math.floor(d / 3600000)}h ago`;
  return new Date(at).toLocaleString(undefined, { month: "short", day: "numeric", hour: "2-digit", minute: "2-digit" });
}
