// The write-behind between the notes store and its repository, the flush, the
// start-up load and the one-time move of the old notes file. A write that
// fails keeps the item in memory and in a failure set; a 30-second timer and
// every later write retry it, so nothing is lost while the store is away.

import { deleteSecretFile, readSecretFile, writeSecretFile } from "../commands/files";
import { projectFileDelete } from "../commands/projects";
import { areaLogger } from "../core/diagnostics/areaLogger";
import { errorText, isShell } from "../core/shell";
import { localGet, localRemove } from "../core/storage/local";
import { toast } from "../core/toast";
import { byId, hydrate, INBOX, purgeExpired, saveContent, setNotesSink, type NoteAttachment, type NoteItem } from "./model";
import { closeTyping, unstoredTyping, type TypedBack } from "./typingJournal";
import { defaultRepo, type NotesRepo } from "./repo";
import { testSeams } from "../core/testSeams";

const log = areaLogger("notes");

export const NOTES_DOC_ID = "__notes__";
export const SAVE_FAILED = "Notes couldn’t be saved just now — kept in memory and retried automatically.";
export const SAVING_AGAIN = "Notes are saving again.";
export const LOAD_FAILED = "Notes couldn't load from disk — retrying in a few seconds.";
export const MIGRATION_FAILED = "Couldn’t import your old notes just now — they’re safe in the backup and Halm retries on the next launch.";
export const LEGACY_FILE = "halm-notes.json";
export const LEGACY_KEY = "halm.notes.v1";
export const RETRY_MS = 30_000;
export const LOAD_RETRY_MS = 5_000;

let repo: NotesRepo | null = null;
const repoOf = () => (repo ??= defaultRepo());

/** Points the write-behind at another repository (tests). */
function setNotesRepo(r: NotesRepo | null): void {
  repo = r;
}

// ---- the per-id queues

type Op = "write" | "delete";
const queues = new Map<string, Promise<void>>();
const writeFailed = new Set<string>();
const deleteFailed = new Set<string>();
let failing = false;
let retryTimer: ReturnType<typeof setInterval> | null = null;

async function runOp(id: string, op: Op): Promise<void> {
  try {
    if (op === "write") {
      const item = byId(id);
      if (!item) {
        writeFailed.delete(id);
        return;
      }
      await repoOf().upsert(item);
      writeFailed.delete(id);
    } else {
      await repoOf().remove(id);
      deleteFailed.delete(id);
      writeFailed.delete(id);
    }
  } catch (e) {
    (op === "write" ? writeFailed : deleteFailed).add(id);
    log.warn(`notes: ${op} of ${id} failed: ${errorText(e)}`);
    onFailure();
    return;
  }
  onSuccess();
}

function onFailure(): void {
  if (failing) return;
  failing = true;
  toast(SAVE_FAILED, 6000);
  retryTimer = setInterval(() => void flushNotesWrites(), RETRY_MS);
}

function onSuccess(): void {
  if (!failing || writeFailed.size || deleteFailed.size) return;
  failing = false;
  if (retryTimer) clearInterval(retryTimer);
  retryTimer = null;
  toast(SAVING_AGAIN, 4000);
}

function enqueue(id: string, op: Op): Promise<void> {
  const next = (queues.get(id) ?? Promise.resolve()).then(() => runOp(id, op));
  queues.set(id, next);
  void next.finally(() => {
    if (queues.get(id) === next) queues.delete(id);
  });
  return next;
}

function retryFailed(except?: string): void {
  for (const id of [...writeFailed]) if (id !== except) void enqueue(id, "write");
  for (const id of [...deleteFailed]) if (id !== except) void enqueue(id, "delete");
}

function schedule(id: string, op: Op): void {
  void enqueue(id, op);
  retryFailed(id);
}

/** Waits for the queued writes, then retries the failed ones. */
export async function flushNotesWrites(): Promise<void> {
  const t0 = Date.now();
  const inflight = queues.size;
  const parked = writeFailed.size + deleteFailed.size;
  log.info(`flush FIRED inflight=${inflight} parked=${parked}`);
  try {
    await Promise.all([...queues.values()]);
    retryFailed();
    await Promise.all([...queues.values()]);
    log.info(`flush COMPLETED inflight=${inflight} parked=${parked} remaining=${writeFailed.size + deleteFailed.size} dur_ms=${Date.now() - t0}`);
  } catch (e) {
    log.warn(`flush FAILED err=${errorText(e)} dur_ms=${Date.now() - t0}`);
  }
}

export const notesWriteState = () => ({ failing, writeFailed: [...writeFailed], deleteFailed: [...deleteFailed], inflight: queues.size });

function dropFiles(files: NoteAttachment[]): void {
  if (!isShell()) return;
  for (const f of files) void projectFileDelete(NOTES_DOC_ID, f.fileId, f.ext).catch((e) => log.warn(`notes: image ${f.fileId}.${f.ext} not deleted: ${errorText(e)}`));
}

/** Hands the store's changes to the write-behind; `files` deletes purged images. */
export function installWriteBehind(files: (f: NoteAttachment[]) => void = dropFiles): void {
  setNotesSink({
    write: (id) => schedule(id, "write"),
    remove: (id) => schedule(id, "delete"),
    dropFiles: files,
    activeList: (name) => void repoOf().metaSet("activeList", name).catch((e) => log.warn(`notes: active list not stored: ${errorText(e)}`)),
  });
}

// ---- the one-time migration of the old notes file

export interface LegacySource {
  read(): Promise<string | null>;
  clear(): Promise<void>;
}

const legacySource: LegacySource = {
  read: async () => {
    const file = isShell() ? await readSecretFile(LEGACY_FILE).catch(() => null) : null;
    return file && file.trim() ? file : localGet(LEGACY_KEY);
  },
  clear: async () => {
    if (isShell()) await writeSecretFile(LEGACY_FILE, "").catch(() => deleteSecretFile(LEGACY_FILE));
    localRemove(LEGACY_KEY);
  },
};

function migrationFailed(reason: string): false {
  log.warn(`notes: JSON→repo migration did not land (${reason}); keeping the legacy backup, retrying next boot`);
  toast(MIGRATION_FAILED, 8000);
  return false;
}

/** Moves the old notes file into the repository once; answers whether it finished. */
export async function migrateLegacyNotes(r: NotesRepo = repoOf(), src: LegacySource = legacySource): Promise<boolean> {
  if ((await r.metaGet("jsonMigrated")) === "1") return true;
  const text = await src.read();
  let items: NoteItem[] = [];
  let activeList: string | null = null;
  if (text && text.trim()) {
    let parsed: unknown;
    try {
      parsed = JSON.parse(text);
    } catch (e) {
      return migrationFailed(`not JSON: ${errorText(e)}`);
    }
    const obj = (parsed && typeof parsed === "object" ? parsed : {}) as { state?: { items?: unknown; activeList?: unknown }; items?: unknown; activeList?: unknown };
    const shape = obj.state && typeof obj.state === "object" ? obj.state : obj;
    if (!Array.isArray(shape.items)) return migrationFailed("no items list");
    items = (shape.items as NoteItem[]).filter((n) => n && typeof n.id === "string").map((n) => (typeof n.updatedAt === "number" ? n : { ...n, updatedAt: n.createdAt }));
    activeList = typeof shape.activeList === "string" ? shape.activeList : null;
    if (items.length) {
      let written: number;
      try {
        written = await r.bulkUpsert(items);
      } catch (e) {
        return migrationFailed(errorText(e));
      }
      if (written !== items.length) return migrationFailed(`wrote ${written} of ${items.length}`);
    }
  }
  if (activeList && activeList.trim().toLowerCase() !== INBOX) await r.metaSet("activeList", activeList.trim().toLowerCase());
  await r.metaSet("jsonMigrated", "1");
  if (text && text.trim()) await src.clear();
  return true;
}

// ---- start-up

let started: Promise<void> | null = null;

const sleep = (ms: number) => new Promise<void>((res) => setTimeout(res, ms));

async function load(r: NotesRepo): Promise<void> {
  for (;;) {
    try {
      const items = await r.list();
      const activeList = await r.metaGet("activeList").catch(() => null);
      const typed = await unstoredTyping().catch((e) => (log.warn(`notes: typing journal not read: ${errorText(e)}`), []));
      // In the same task as the load, so no editor opens on the note without its typing.
      hydrate(items, activeList);
      void putBackTyping(typed);
      return;
    } catch (e) {
      log.warn(`notes: load failed: ${errorText(e)}`);
      toast(LOAD_FAILED, 5000);
      await sleep(LOAD_RETRY_MS);
    }
  }
}

/** Loads the notes once for every caller: migration, load (retried), then the trash purge. */
export function initNotesStore(src: LegacySource = legacySource): Promise<void> {
  return (started ??= (async () => {
    const r = repoOf();
    await migrateLegacyNotes(r, src).catch((e) => log.warn(`notes: migration skipped: ${errorText(e)}`));
    await load(r);
    const purged = purgeExpired();
    if (purged) log.info(`notes: purged ${purged} item(s) from Recently Deleted`);
  })());
}

/** Puts back what was typed into notes but never stored (the program was killed first), then stores it. */
async function putBackTyping(found: TypedBack[]): Promise<void> {
  const back: TypedBack[] = [];
  for (const t of found) {
    const n = byId(t.noteId);
    if (!n || (n.updatedAt ?? 0) >= t.ts) {
      void closeTyping(t, "superseded");
      continue;
    }
    saveContent(t.noteId, t.content);
    back.push(t);
  }
  if (!back.length) return;
  await flushNotesWrites();
  if (!notesWriteState().writeFailed.length) for (const e of back) void closeTyping(e, "replayed");
  log.info(`notes: put back the unsaved typing of ${back.length} note(s)`);
}

let flushHooks = false;
/** Flushes when the page hides or closes. */
export function installFlushHooks(): void {
  if (flushHooks || typeof document === "undefined") return;
  flushHooks = true;
  document.addEventListener("visibilitychange", () => {
    if (document.visibilityState === "hidden") void flushNotesWrites();
  });
  window.addEventListener("pagehide", () => void flushNotesWrites());
}

function _resetNotesSyncForTests(): void {
  queues.clear();
  writeFailed.clear();
  deleteFailed.clear();
  failing = false;
  if (retryTimer) clearInterval(retryTimer);
  retryTimer = null;
  started = null;
  repo = null;
}

// What tests may reset or replace here; they take it from ./sync.test-support.
declare global {
  interface HalmTestSeams {
    "notes/sync": { _resetNotesSyncForTests: typeof _resetNotesSyncForTests; setNotesRepo: typeof setNotesRepo };
  }
}
testSeams("notes/sync", { _resetNotesSyncForTests, setNotesRepo });
