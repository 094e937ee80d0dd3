// The stored workspace value: its schema upgrade, read-only reasons, titles,
// canvas type classes and default contents.

export const CURRENT_SCHEMA = 6;

export type ReadOnlyReason = "schema-newer" | "migration-stalled" | "missing-bundle" | "parse-failure" | "disk-read-failure";

export const READ_ONLY_TEXT: Record<ReadOnlyReason, string> = {
  "schema-newer": "it was saved by a newer version of Halm",
  "migration-stalled": "this version of Halm could not upgrade its file format",
  "missing-bundle": "its saved file could not be found",
  "parse-failure": "its saved file could not be read",
  "disk-read-failure": "reading it from disk failed",
};

export function readOnlyAdvice(r: ReadOnlyReason): string {
  return r === "schema-newer" || r === "migration-stalled" ? "Update the app to edit it." : "Reopening the workspace tries the read again.";
}

export const CONTENT_TYPES = ["doc", "sheet", "slides"] as const;
export const GLOBAL_APP_TYPES = [
  "settings",
  "playground",
  "atlas",
  "projects",
  "notes",
  "email",
  "agent",
  "apps",
  "stacks",
  "calendar",
  "photos",
] as const;

export const isGlobalApp = (canvasType: string | undefined): boolean => (GLOBAL_APP_TYPES as readonly string[]).includes(canvasType ?? "");
export const isGlobalPackId = (id: string): boolean => id.startsWith("g-");

export const HOME_ID = "p-home";

export interface Page {
  id: string;
  title: string;
  canvasType?: string;
  content: unknown;
  docChrome?: unknown;
  pageSetup?: unknown;
  media?: Record<string, string>;
  mediaRefs?: Record<string, { mime: string; bytes: number }>;
  comments?: unknown[];
  publishedLinks?: unknown[];
  contextFiles?: unknown[];
  trail?: unknown;
  [k: string]: unknown;
}

export interface StoredWorkspace {
  schemaVersion: number;
  bookTitle: string;
  items: string[];
  packs: Record<string, Page>;
  currentPackId: string;
  files: unknown[];
  contextFiles: unknown[];
  trail?: unknown;
  saveSeq: number;
  savedAt: number;
  packSaveSeqs?: Record<string, number>;
  packShapes?: Record<string, "pack" | "body" | "unreadable">;
  [k: string]: unknown;
}

export const emptyDoc = (): unknown => ({ type: "doc", content: [{ type: "paragraph" }] });

/** Default content of a new page: an empty document unless the page's canvas kind registered its own. */
const defaultContents = new Map<string, () => unknown>();
export function registerDefaultContent(canvasType: string, make: () => unknown): void {
  defaultContents.set(canvasType, make);
}
export function defaultContentOf(canvasType: string | undefined): unknown {
  return (defaultContents.get(canvasType ?? "doc") ?? emptyDoc)();
}

const PLACEHOLDERS = new Set(["", "Untitled page", "Untitled Document", "Untitled", "Document"]);
export function isPlaceholderTitle(t: string | null | undefined): boolean {
  return t === null || t === undefined || PLACEHOLDERS.has(t.trim());
}

/** Strips Markdown markup and cuts long titles at a word boundary. */
export function sanitizePackTitle(raw: string): string {
  let t = raw
    .replace(/^\s*(```|~~~)[^\n]*$/gm, "")
    .replace(/!\[[^\]]*\]\([^)]*\)/g, "")
    .replace(/\[([^\]]*)\]\([^)]*\)/g, "$1")
    .replace(/^\s{0,3}#{1,6}\s+/gm, "")
    .replace(/^\s*>\s?/gm, "")
    .replace(/^\s*[-*+]\s+/gm, "")
    .replace(/(\*\*|__)(.*?)\1/g, "$2")
    .replace(/(\*|_)(.*?)\1/g, "$2")
    .replace(/~~(.*?)~~/g, "$1")
    .replace(/`([^`]*)`/g, "$1")
    .replace(/\s+/g, " ")
    .trim();
  if (t.length > 80) {
    const cut = t.lastIndexOf(" ", 80);
    t = (cut > 40 ? t.slice(0, cut) : t.slice(0, 80)).trimEnd() + "…";
  }
  return t;
}

/**
 * A cleaned title made unique among the taken ones: " (2)", " (3)", … (an
 * existing " (<n>)" replaced), the base cut so the whole stays within 80.
 */
export function uniquePackTitle(title: string, taken: Iterable<string>): string {
  const used = new Set([...taken].map((t) => t.trim().toLowerCase()));
  if (!used.has(title.trim().toLowerCase())) return title;
  const base = title.replace(/ \(\d+\)$/, "");
  for (let n = 2; ; n++) {
    const suffix = ` (${n})`;
    const room = 80 - suffix.length;
    const cut = base.length > room ? base.slice(0, room).trimEnd() : base;
    const next = cut + suffix;
    if (!used.has(next.toLowerCase())) return next;
  }
}

/**
 * The title a new page gets, whoever makes it (a document create, an artifact
 * kept, an import): Markdown removed, cut at 80, then made unique among the
 * workspace's titles; an empty result takes the fallback.
 */
export function newPageTitle(raw: string, taken: Iterable<string>, fallback = "Untitled"): string {
  return uniquePackTitle(sanitizePackTitle(raw) || fallback, taken);
}

export type Upgrade = { ok: true; value: StoredWorkspace } | { ok: false; reason: "schema-newer" | "migration-stalled"; value: StoredWorkspace };

type Step = (v: Record<string, unknown>) => Record<string, unknown>;
const raise = (n: number): Step => (v) => ({ ...v, schemaVersion: n });

// 2 → 3 renames chapters (with pageIds) to groups (with packIds), pages to packs
// and currentPageId to currentPackId.
const rename23: Step = (v) => {
  const out: Record<string, unknown> = { ...v, schemaVersion: 3 };
  if (Array.isArray(v.chapters)) {
    out.groups = (v.chapters as Array<Record<string, unknown>>).map((c) => {
      const { pageIds, ...rest } = c;
      return { ...rest, packIds: Array.isArray(pageIds) ? pageIds : [] };
    });
    delete out.chapters;
  }
  if (v.pages && !v.packs) {
    out.packs = v.pages;
    delete out.pages;
  }
  if (v.currentPageId !== undefined && v.currentPackId === undefined) {
    out.currentPackId = v.currentPageId;
    delete out.currentPageId;
  }
  return out;
};

export const UPGRADE_STEPS: Record<number, Step> = { 0: raise(1), 1: raise(2), 2: rename23, 3: raise(4), 4: raise(5), 5: raise(6) };

/** Upgrades a stored workspace value to the current schema. */
export function upgradeStoredWorkspace(stored: unknown, steps: Record<number, Step> = UPGRADE_STEPS): Upgrade {
  let v: Record<string, unknown> = stored && typeof stored === "object" ? { ...(stored as Record<string, unknown>) } : {};
  const sv = v.schemaVersion;
  let version = typeof sv === "number" && Number.isInteger(sv) && sv >= 0 ? sv : 0;
  v.schemaVersion = version;
  if (version > CURRENT_SCHEMA) return { ok: false, reason: "schema-newer", value: v as StoredWorkspace };
  while (version < CURRENT_SCHEMA) {
    const step = steps[version];
    const next = step ? step(v) : v;
    const nv = next.schemaVersion as number;
    if (!step || typeof nv !== "number" || nv <= version) return { ok: false, reason: "migration-stalled", value: v as StoredWorkspace };
    v = next;
    version = nv;
  }
  return { ok: true, value: v as StoredWorkspace };
}
