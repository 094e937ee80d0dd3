// The activity log: a bounded local record of command calls, navigation,
// errors and other notable actions, kept in IndexedDB ("halm:audit").

import { openDB, type IDBPDatabase } from "idb";
import { redactSecrets, scrub, shortenPaths } from "./redact";
import { testSeams } from "./testSeams";

export const ACTIVITY_CATEGORIES = [
  ["error", "Errors"],
  ["navigation", "Navigation"],
  ["canvas", "Canvas"],
  ["file", "Files"],
  ["agent", "Agents"],
  ["network", "Network"],
  ["system", "System"],
  ["function", "Other"],
] as const;

export type ActivityCategory = (typeof ACTIVITY_CATEGORIES)[number][0];
export type ActivityLevel = "info" | "warn" | "error";
export type ActivityStatus = "ok" | "error" | "refused";

export interface ActivityEntry {
  id?: number;
  functionId: string;
  triggeredBy: string;
  startedAt: number;
  finishedAt: number;
  latencyMs: number;
  status: ActivityStatus;
  category?: ActivityCategory;
  level: ActivityLevel;
  errorMessage?: string;
  outputSummary?: string;
  unsynced?: boolean;
}

export const AUDIT_DB = "halm:audit";
export const AUDIT_STORE = "entries";
export const AUDIT_HARD_CAP = 5000;

// ---- command categories and argument summaries

function words(name: string): string[] {
  return name.split(/[^a-z0-9]+/).filter(Boolean);
}

const NETWORK_PARTS = ["imap", "smtp", "email", "oauth", "http", "fetch", "sync", "zanu", "embed", "download", "upload", "relay"];
const FILE_PARTS = ["file", "trash", "move", "rename", "folder", "storage", "dedup", "read_file", "write", "open_path", "reveal"];
const CANVAS_PARTS = ["sheet", "slide", "canvas", "book", "deck", "photo", "image"];

/** The activity category of a command, from its lower-cased name. */
export function commandCategory(command: string): ActivityCategory {
  const name = command.toLowerCase();
  const w = words(name);
  if (name.includes("agent")) return "agent";
  if (NETWORK_PARTS.some((p) => name.includes(p)) || w.includes("net")) return "network";
  if (w.includes("fs") || w.includes("dir") || FILE_PARTS.some((p) => name.includes(p))) return "file";
  if (w.includes("doc") || CANVAS_PARTS.some((p) => name.includes(p))) return "canvas";
  return "system";
}

const MASKED_KEY = /token|secret|password|passwd|key|auth|content|bytes|base64|data|buffer|blob/i;

/** A short, secret-free summary of a command's arguments (at most 160 characters). */
export function summarizeArgs(args: unknown): string {
  if (args === null || typeof args !== "object" || Array.isArray(args)) return "";
  const parts: string[] = [];
  for (const key of Object.keys(args)) {
    // Content-like keys are masked before their value is looked at.
    if (MASKED_KEY.test(key)) {
      parts.push(`${key}=…`);
      continue;
    }
    const v = (args as Record<string, unknown>)[key];
    if (v === null || v === undefined) continue;
    if (typeof v === "string") {
      const t = shortenPaths(redactSecrets(v));
      parts.push(`${key}=${t.length > 40 ? t.slice(0, 40) + "…" : t}`);
    } else if (typeof v === "number" || typeof v === "boolean") {
      parts.push(`${key}=${String(v)}`);
    } else if (Array.isArray(v)) {
      parts.push(`${key}=[${v.length}]`);
    } else if (typeof v === "object") {
      parts.push(`${key}={…}`);
    }
  }
  return parts.join(" ").slice(0, 160);
}

// ---- the store

let dbPromise: Promise<IDBPDatabase | null> | null = null;

function db(): Promise<IDBPDatabase | null> {
  if (!dbPromise) {
    dbPromise = (async () => {
      try {
        if (typeof indexedDB === "undefined") return null;
        return await openDB(AUDIT_DB, 1, {
          upgrade(d) {
            const s = d.createObjectStore(AUDIT_STORE, { keyPath: "id", autoIncrement: true });
            s.createIndex("byStartedAt", "startedAt");
            s.createIndex("byFunctionId", "functionId");
          },
        });
      } catch {
        // Unavailable for the rest of the page's life.
        return null;
      }
    })();
  }
  return dbPromise;
}

/** Test hook: forget the shared open so a fresh database is used. */
function _resetAuditForTests(): void {
  dbPromise = null;
}

/** Appends one entry and trims the store to its cap in the same transaction; never rejects. */
export async function appendAudit(entry: ActivityEntry): Promise<void> {
  try {
    const d = await db();
    if (!d) return;
    const tx = d.transaction(AUDIT_STORE, "readwrite");
    const store = tx.objectStore(AUDIT_STORE);
    const row: ActivityEntry = { ...entry, unsynced: true };
    delete row.id;
    void store.add(row);
    const count = await store.count();
    if (count > AUDIT_HARD_CAP) {
      let excess = count - AUDIT_HARD_CAP;
      let cursor = await store.index("byStartedAt").openCursor();
      while (cursor && excess > 0) {
        await cursor.delete();
        excess -= 1;
        cursor = await cursor.continue();
      }
    }
    await tx.done;
  } catch {
    // Logging is best effort.
  }
}

export interface ReadAuditOptions {
  limit?: number;
  desc?: boolean;
  functionIdPrefix?: string;
}

/** Newest first by default; an unavailable store reads as empty. */
export async function readAudit(opts: ReadAuditOptions = {}): Promise<ActivityEntry[]> {
  const { limit = 100, desc = true, functionIdPrefix } = opts;
  try {
    const d = await db();
    if (!d) return [];
    const out: ActivityEntry[] = [];
    const tx = d.transaction(AUDIT_STORE, "readonly");
    let cursor = await tx.store.index("byStartedAt").openCursor(null, desc ? "prev" : "next");
    while (cursor && out.length < limit) {
      const v = cursor.value as ActivityEntry;
      if (!functionIdPrefix || v.functionId.startsWith(functionIdPrefix)) out.push(v);
      cursor = await cursor.continue();
    }
    return out;
  } catch {
    return [];
  }
}

/** The number of stored entries (0 when the store is unavailable). */
export async function countAudit(): Promise<number> {
  try {
    const d = await db();
    return d ? await d.count(AUDIT_STORE) : 0;
  } catch {
    return 0;
  }
}

export async function clearAudit(): Promise<void> {
  try {
    const d = await db();
    if (d) await d.clear(AUDIT_STORE);
  } catch {
    // nothing to do
  }
}

// ---- writers

export interface ActivityEvent {
  category?: ActivityCategory;
  level?: ActivityLevel;
  label: string;
  source?: string;
  latencyMs?: number;
  detail?: string;
  status?: ActivityStatus;
}

/** Builds an entry and appends it without waiting; never throws. */
export function recordActivity(ev: ActivityEvent): void {
  try {
    const level = ev.level ?? "info";
    const now = Date.now();
    const detail = scrub(ev.detail ?? "");
    const entry: ActivityEntry = {
      functionId: ev.label,
      triggeredBy: ev.source ?? "system",
      startedAt: now,
      finishedAt: now,
      latencyMs: ev.latencyMs ?? 0,
      status: ev.status ?? (level === "error" ? "error" : "ok"),
      category: ev.category,
      level,
    };
    if (level === "error") entry.errorMessage = detail;
    else entry.outputSummary = detail;
    void appendAudit(entry);
  } catch {
    // never into the caller
  }
}

/** The entry of a logged command call, written when the call settles. */
export function recordCommandCall(command: string, summary: string, call: Promise<unknown>, started: number): void {
  const label = `invoke.${command}`;
  call.then(
    () =>
      recordActivity({
        category: commandCategory(command),
        label,
        source: "backend",
        latencyMs: Date.now() - started,
        detail: summary,
      }),
    (e: unknown) => {
      const text = e instanceof Error ? e.message : String(e);
      recordActivity({
        category: "error",
        level: "error",
        label,
        source: "backend",
        latencyMs: Date.now() - started,
        detail: summary ? `${text} · ${summary}` : text,
      });
    },
  );
}


// What tests may reset or replace here; they take it from ./activity.test-support.
declare global {
  interface HalmTestSeams {
    "core/activity": { _resetAuditForTests: typeof _resetAuditForTests };
  }
}
testSeams("core/activity", { _resetAuditForTests });
