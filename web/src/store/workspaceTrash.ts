// The Trash. A workspace moved to it is kept whole (its rows, as a
// ".halm.json" in the data folder, owner-only) for 30 days, then removed at
// start-up; Restore brings back exactly what was trashed. Pages deleted from a
// workspace are kept in that workspace's page trash ("halm-trash-<id>") for
// as long, so they can be put back after a restart too.

import { projectFileDelete, projectFileRead } from "../commands/projects";
import { areaLogger } from "../core/diagnostics/areaLogger";
import { clipForLog } from "../core/redact";
import { errorText } from "../core/shell";
import { DURABLE } from "../core/storage/registry";
import { deleteDurableFile, listDurableFiles, readDurableFile, writeDurableFile } from "../services/durable";
import { rekeyWorkspaceEvents } from "./eventJournal";
import { openPageStore } from "./sharedPageStore";
import type { StoredWorkspace } from "./schema";
import { storedValueOf, writeWorkspaceValue } from "./workspaceFiles";
import { useWorkspaceIndexStore, workspaceEntry } from "./workspaceIndex";
import { onPageTrashed, type TrashEntry } from "./workspaceStore";
import { testSeams } from "../core/testSeams";

export const TRASH_KEEP_MS = 30 * 24 * 3600 * 1000;
/** Pages kept per workspace in its page trash (the newest). */
export const PAGE_TRASH_CAP = 50;

const log = areaLogger("trash");
const WS_PREFIX = "halm-ws-trash-";
const WS_SUFFIX = ".halm.json";

/** What the Trash lists of a workspace in it. */
export interface TrashedWorkspace {
  id: string;
  title: string;
  trashedAt: number;
  pageCount: number;
  kinds: string[];
}

interface TrashFile {
  formatVersion: "1";
  id: string;
  title: string;
  trashedAt: number;
  createdAt: number;
  trail?: unknown;
  value: StoredWorkspace;
}

type Result = { ok: true } | { ok: false; reason: string };

function summaryOf(f: TrashFile): TrashedWorkspace {
  const pages = Object.values(f.value.packs ?? {}).filter((p) => p && p.canvasType !== "home");
  return { id: f.id, title: f.title, trashedAt: f.trashedAt, pageCount: pages.length, kinds: [...new Set(pages.map((p) => p.canvasType ?? "doc"))] };
}

function parseTrashFile(text: string): TrashFile | null {
  try {
    const f = JSON.parse(text) as TrashFile;
    if (f?.formatVersion !== "1" || typeof f.id !== "string" || typeof f.trashedAt !== "number" || !f.value?.packs) return null;
    return f;
  } catch {
    return null;
  }
}

async function readTrashFile(id: string): Promise<TrashFile | null> {
  const r = await readDurableFile(DURABLE.workspaceTrash(id));
  if (!r.ok) throw new Error(r.detail);
  return r.contents ? parseTrashFile(r.contents) : null;
}

/**
 * Keeps a workspace's rows whole in the Trash. The caller removes the
 * workspace only after this answered ok, so a refused write loses nothing.
 */
export async function keepInTrash(id: string, now = Date.now()): Promise<Result> {
  let value: StoredWorkspace | null;
  try {
    value = await storedValueOf(id);
  } catch (e) {
    return { ok: false, reason: errorText(e) };
  }
  if (!value) return { ok: false, reason: "the workspace is unreadable (missing, or needs a newer Halm)" };
  const store = await openPageStore();
  const entry = workspaceEntry(id);
  const file: TrashFile = {
    formatVersion: "1",
    id,
    title: entry?.title ?? value.bookTitle,
    trashedAt: now,
    createdAt: entry?.createdAt ?? value.savedAt,
    trail: store.workspace(id)?.trail,
    value,
  };
  const w = await writeDurableFile(DURABLE.workspaceTrash(id), JSON.stringify(file, null, 2));
  return w.ok ? { ok: true } : { ok: false, reason: w.detail };
}

/** The workspaces in the Trash, most recently trashed first. */
export async function listTrashedWorkspaces(): Promise<TrashedWorkspace[]> {
  const listed = await listDurableFiles(WS_PREFIX, WS_SUFFIX, WS_PREFIX);
  if (!listed.ok) throw new Error(listed.detail);
  const out: TrashedWorkspace[] = [];
  for (const id of listed.parts) {
    try {
      const f = await readTrashFile(id);
      if (f) out.push(summaryOf(f));
      else log.warn(`trash entry ${id} is unreadable; left in place`);
    } catch (e) {
      log.warn(`trash entry ${id} could not be read: ${errorText(e)}`);
    }
  }
  return out.sort((a, b) => b.trashedAt - a.trashedAt);
}

/**
 * Puts a trashed workspace back with every page, title and attached file.
 * It comes back under a new id: the store keeps a deleted workspace's rows as
 * tombstones and refuses to bring that id back, as it would a stale writer.
 */
export async function restoreTrashedWorkspace(id: string): Promise<{ ok: true; id: string; title: string } | { ok: false; reason: string }> {
  let f: TrashFile | null;
  try {
    f = await readTrashFile(id);
  } catch (e) {
    return { ok: false, reason: errorText(e) };
  }
  if (!f) return { ok: false, reason: "the Trash entry is missing or unreadable" };
  const files: Array<{ id: string; ext: string; bytes: Uint8Array }> = [];
  const skipped: string[] = [];
  for (const file of (f.value.files ?? []) as Array<{ id?: string; ext?: string }>) {
    if (!file?.id || !file.ext) continue;
    try {
      const bytes = await projectFileRead(id, file.id, file.ext);
      files.push({ id: file.id, ext: file.ext, bytes: bytes instanceof Uint8Array ? bytes : new Uint8Array(bytes) });
    } catch (e) {
      skipped.push(`files/${file.id}.${file.ext}: ${errorText(e)}`);
    }
  }
  const r = await writeWorkspaceValue(f.value, { title: f.title, files, skipped, trail: f.trail, journalLabel: `restored “${clipForLog(f.title)}” from Trash` });
  if (!r.ok) return r;
  if (skipped.length) log.warn(`restored ${id} as ${r.id} without ${skipped.length} attached file(s): ${skipped.join("; ")}`);
  useWorkspaceIndexStore.setState((s) => ({ workspaces: s.workspaces.map((w) => (w.id === r.id ? { ...w, createdAt: f!.createdAt } : w)) }));
  rekeyWorkspaceEvents(id, r.id);
  const d = await deleteTrashedForGood(id);
  if (!d.ok) log.warn(`restored ${id}, but its Trash entry could not be removed: ${d.reason}`);
  return { ok: true, id: r.id, title: f.title };
}

/** Removes a trashed workspace for good, with the files attached to it. */
export async function deleteTrashedForGood(id: string): Promise<Result> {
  let f: TrashFile | null = null;
  try {
    f = await readTrashFile(id);
  } catch (e) {
    log.warn(`trash entry ${id} could not be read before deleting it: ${errorText(e)}`);
  }
  // The attached files stay on disk while the workspace is in the Trash, so
  // Restore can carry them over; they go with it.
  if (f && !workspaceEntry(id)) {
    for (const file of (f.value.files ?? []) as Array<{ id?: string; ext?: string }>) {
      if (!file?.id || !file.ext) continue;
      await projectFileDelete(id, file.id, file.ext).catch((e) => log.warn(`attached file ${file.id}.${file.ext}: ${errorText(e)}`));
    }
  }
  const d = await deleteDurableFile(DURABLE.workspaceTrash(id));
  return d.ok ? { ok: true } : { ok: false, reason: d.detail };
}

/** Removes what has been in the Trash for 30 days or more (run at start-up). */
export async function sweepTrash(now = Date.now()): Promise<number> {
  let gone = 0;
  try {
    for (const t of await listTrashedWorkspaces()) {
      if (now - t.trashedAt < TRASH_KEEP_MS) continue;
      if ((await deleteTrashedForGood(t.id)).ok) gone++;
    }
  } catch (e) {
    log.warn(`trash sweep failed: ${errorText(e)}`);
  }
  if (gone) log.info(`trash sweep removed ${gone} workspace(s) older than 30 days`);
  return gone;
}

// ---- the page trash of each workspace

/** A page in a workspace's page trash. */
export type TrashedPage = TrashEntry;

function keptPages(entries: TrashedPage[], now: number): TrashedPage[] {
  return entries.filter((e) => now - e.at < TRASH_KEEP_MS).slice(-PAGE_TRASH_CAP);
}

/** The pages deleted from a workspace, newest first. */
export async function listTrashedPages(ws: string, now = Date.now()): Promise<TrashedPage[]> {
  const r = await readDurableFile(DURABLE.trash(ws));
  if (!r.ok) throw new Error(r.detail);
  if (!r.contents) return [];
  try {
    const parsed = JSON.parse(r.contents) as { entries?: TrashedPage[] };
    const entries = Array.isArray(parsed.entries) ? parsed.entries.filter((e) => e && typeof e.at === "number" && e.page?.id) : [];
    return keptPages(entries, now).reverse();
  } catch {
    log.warn(`page trash of ${ws} is unreadable; starting it afresh`);
    return [];
  }
}

// Writes of one workspace's page trash run one after another, so two deletes
// in a row both land.
const pageTrashLane = new Map<string, Promise<unknown>>();
function onLane<T>(ws: string, work: () => Promise<T>): Promise<T> {
  const next = (pageTrashLane.get(ws) ?? Promise.resolve()).then(work, work);
  pageTrashLane.set(ws, next.catch(() => undefined));
  return next;
}

async function rewritePageTrash(ws: string, change: (entries: TrashedPage[]) => TrashedPage[], now = Date.now()): Promise<Result> {
  return onLane(ws, async () => {
    let entries: TrashedPage[];
    try {
      entries = (await listTrashedPages(ws, now)).reverse();
    } catch (e) {
      return { ok: false, reason: errorText(e) };
    }
    const next = keptPages(change(entries), now);
    const w = next.length ? await writeDurableFile(DURABLE.trash(ws), JSON.stringify({ entries: next })) : await deleteDurableFile(DURABLE.trash(ws));
    if (!w.ok) log.warn(`page trash of ${ws} could not be written: ${w.detail}`);
    return w.ok ? { ok: true } : { ok: false, reason: w.detail };
  });
}

export const keepPageInTrash = (entry: TrashedPage): Promise<Result> =>
  rewritePageTrash(entry.wsId, (entries) => [...entries.filter((e) => e.page.id !== entry.page.id), entry]);

export const forgetTrashedPage = (ws: string, pageId: string): Promise<Result> =>
  rewritePageTrash(ws, (entries) => entries.filter((e) => e.page.id !== pageId));

let installed = false;
/** Keeps every page deleted from now on in its workspace's page trash. */
export function installPageTrash(): void {
  if (installed) return;
  installed = true;
  onPageTrashed((entry) => {
    if (entry.wsId) void keepPageInTrash(entry);
  });
}

function _resetTrashForTests(): void {
  pageTrashLane.clear();
}

// What tests may reset or replace here; they take it from ./workspaceTrash.test-support.
declare global {
  interface HalmTestSeams {
    "store/workspaceTrash": { _resetTrashForTests: typeof _resetTrashForTests };
  }
}
testSeams("store/workspaceTrash", { _resetTrashForTests });
