// The mail caches: a memory map of messages under a byte cap, and an
// IndexedDB database of thread lists and messages under a disk cap, evicted
// least recently used first. Every cached message carries the folder's
// UIDVALIDITY: a UID names the same message only while that stays the same.

import type { MailMessage, ThreadSummary } from "../commands/email";
import { withPlainSnippets } from "./text";
import { testSeams } from "../core/testSeams";

// ---- settings

export interface MailCacheConfig {
  memoryMb: number;
  diskMb: number;
  maxThreads: number;
}

export const CACHE_CONFIG_KEY = "halm.email.cache.config";
const DEFAULTS: MailCacheConfig = { memoryMb: 20, diskMb: 100, maxThreads: 500 };
const MINIMUM: MailCacheConfig = { memoryMb: 1, diskMb: 10, maxThreads: 50 };

let config: MailCacheConfig = loadConfig();

function loadConfig(): MailCacheConfig {
  try {
    const raw = typeof localStorage === "undefined" ? null : localStorage.getItem(CACHE_CONFIG_KEY);
    const o = raw ? (JSON.parse(raw) as Partial<MailCacheConfig>) : {};
    const out = { ...DEFAULTS };
    for (const k of Object.keys(DEFAULTS) as (keyof MailCacheConfig)[]) {
      const v = o[k];
      if (typeof v === "number" && Number.isFinite(v)) out[k] = Math.max(MINIMUM[k], Math.floor(v));
    }
    return out;
  } catch {
    return { ...DEFAULTS };
  }
}

export const cacheConfig = (): MailCacheConfig => ({ ...config });

/** Sets one cap (floored, never below its minimum) and keeps it for later sessions. */
export function setCacheConfig(key: keyof MailCacheConfig, value: number): void {
  config = { ...config, [key]: Math.max(MINIMUM[key], Math.floor(Number.isFinite(value) ? value : DEFAULTS[key])) };
  try {
    localStorage.setItem(CACHE_CONFIG_KEY, JSON.stringify(config));
  } catch {
    // The caps still hold for this session.
  }
}

// ---- keys

export const listKey = (accountId: string, folder: string) => `${accountId}::${folder}`;
export const messageKey = (accountId: string, folder: string, uid: string) => `${accountId}::${folder}::${uid}`;

/** A message as the cache keeps it: with the UIDVALIDITY it was read under. */
export type CachedMessage = MailMessage & { uidValidity?: number };

// ---- memory

interface MemoryEntry {
  size: number;
  message: CachedMessage;
}
const memory = new Map<string, MemoryEntry>();
let memoryBytes = 0;

/** Twice the length of the message's JSON text (a safe estimate of its UTF-16 size). */
export function memorySize(m: CachedMessage): number {
  try {
    return JSON.stringify(m).length * 2;
  } catch {
    return ((m.bodyText?.length ?? 0) + (m.bodyHtml?.length ?? 0)) * 2 + 512;
  }
}

export function memoryGet(key: string): CachedMessage | undefined {
  const e = memory.get(key);
  if (!e) return undefined;
  memory.delete(key);
  memory.set(key, e);
  return e.message;
}

export function memoryPut(key: string, message: CachedMessage): void {
  const old = memory.get(key);
  if (old) {
    memory.delete(key);
    memoryBytes -= old.size;
  }
  const size = memorySize(message);
  memory.set(key, { size, message });
  memoryBytes += size;
  const cap = config.memoryMb * 1_048_576;
  while (memoryBytes > cap && memory.size) {
    const [oldest, e] = memory.entries().next().value as [string, MemoryEntry];
    memory.delete(oldest);
    memoryBytes -= e.size;
  }
}

/** The messages held in memory, for the address suggestions. */
export const memoryMessages = (): CachedMessage[] => [...memory.values()].map((e) => e.message);

export function memoryStats(): { bytes: number; entries: number; capBytes: number } {
  return { bytes: memoryBytes, entries: memory.size, capBytes: config.memoryMb * 1_048_576 };
}

export function clearMemoryCache(): void {
  memory.clear();
  memoryBytes = 0;
}

function dropMemoryWhere(pred: (key: string) => boolean): void {
  for (const [k, e] of [...memory]) {
    if (!pred(k)) continue;
    memory.delete(k);
    memoryBytes -= e.size;
  }
}

// ---- disk

export const DB_NAME = "halm-email";
export const DB_VERSION = 4;

let opening: Promise<IDBDatabase> | null = null;

function drop(): void {
  opening = null;
}

function openDb(): Promise<IDBDatabase> {
  if (opening) return opening;
  opening = new Promise<IDBDatabase>((resolve, reject) => {
    if (typeof indexedDB === "undefined") return reject(new Error("no IndexedDB"));
    const req = indexedDB.open(DB_NAME, DB_VERSION);
    req.onupgradeneeded = (ev) => {
      const db = req.result;
      const tx = req.transaction!;
      if (!db.objectStoreNames.contains("threadLists")) db.createObjectStore("threadLists", { keyPath: "key" });
      // Older versions kept messages in another shape: they go, the lists stay.
      for (const name of ["messages", "attachments"]) {
        if (db.objectStoreNames.contains(name)) {
          if (ev.oldVersion > 0 && ev.oldVersion < DB_VERSION) tx.objectStore(name).clear();
        } else {
          const st = db.createObjectStore(name, { keyPath: "key" });
          st.createIndex("byFolder", ["accountId", "folder"], { unique: false });
          st.createIndex("byLastUsed", "lastUsed", { unique: false });
        }
        const st = tx.objectStore(name);
        if (!st.indexNames.contains("byFolder")) st.createIndex("byFolder", ["accountId", "folder"], { unique: false });
        if (!st.indexNames.contains("byLastUsed")) st.createIndex("byLastUsed", "lastUsed", { unique: false });
      }
    };
    req.onblocked = () => {
      drop();
      reject(new Error("the mail cache is open in an older version elsewhere"));
    };
    req.onerror = () => {
      drop();
      reject(req.error ?? new Error("the mail cache did not open"));
    };
    req.onsuccess = () => {
      const db = req.result;
      db.onclose = drop;
      db.onversionchange = () => {
        db.close();
        drop();
      };
      resolve(db);
    };
  });
  opening.catch(() => {});
  return opening;
}

function done(tx: IDBTransaction): Promise<void> {
  return new Promise((resolve, reject) => {
    tx.oncomplete = () => resolve();
    tx.onerror = () => reject(tx.error);
    tx.onabort = () => reject(tx.error ?? new Error("aborted"));
  });
}

function request<T>(r: IDBRequest<T>): Promise<T> {
  return new Promise((resolve, reject) => {
    r.onsuccess = () => resolve(r.result);
    r.onerror = () => reject(r.error);
  });
}

/** Runs a disk-cache step; a failure is a miss (the cache never raises). */
async function quietly<T>(fallback: T, run: (db: IDBDatabase) => Promise<T>): Promise<T> {
  try {
    return await run(await openDb());
  } catch {
    return fallback;
  }
}

interface ListRow {
  key: string;
  accountId: string;
  folder: string;
  cachedAt: number;
  threads: ThreadSummary[];
  uidValidity?: number;
}

interface MessageRow {
  key: string;
  accountId: string;
  folder: string;
  uid: string;
  lastUsed: number;
  message: CachedMessage;
}

export function readThreadList(accountId: string, folder: string): Promise<{ threads: ThreadSummary[]; uidValidity?: number } | null> {
  return quietly(null, async (db) => {
    const row = (await request(db.transaction("threadLists").objectStore("threadLists").get(listKey(accountId, folder)))) as ListRow | undefined;
    if (!row || !Array.isArray(row.threads)) return null;
    // Lists cached before snippets were read as text may still hold markup.
    return { threads: withPlainSnippets(row.threads), ...(row.uidValidity !== undefined ? { uidValidity: row.uidValidity } : {}) };
  });
}

export function writeThreadList(accountId: string, folder: string, threads: readonly ThreadSummary[], uidValidity?: number): Promise<void> {
  return quietly(undefined, async (db) => {
    const tx = db.transaction("threadLists", "readwrite");
    const row: ListRow = { key: listKey(accountId, folder), accountId, folder, cachedAt: Date.now(), threads: threads.slice(0, config.maxThreads) };
    if (uidValidity !== undefined) row.uidValidity = uidValidity;
    tx.objectStore("threadLists").put(row);
    await done(tx);
  });
}

/** A disk hit, with its `lastUsed` refreshed. */
export function diskGetMessage(accountId: string, folder: string, uid: string): Promise<CachedMessage | null> {
  return quietly(null, async (db) => {
    const tx = db.transaction("messages", "readwrite");
    const st = tx.objectStore("messages");
    const row = (await request(st.get(messageKey(accountId, folder, uid)))) as MessageRow | undefined;
    if (!row) return null;
    row.lastUsed = Date.now();
    st.put(row);
    await done(tx);
    return row.message;
  });
}

/** The disk size of a message row: its bodies twice, its inline attachments, and a little for the rest. */
export function diskSize(m: CachedMessage): number {
  const b64 = (m.attachments ?? []).reduce((n, a) => n + (a.contentB64?.length ?? 0), 0);
  return (m.bodyText?.length ?? 0) * 2 + (m.bodyHtml?.length ?? 0) * 2 + b64 + 1024;
}

export function diskPutMessage(accountId: string, folder: string, uid: string, message: CachedMessage): Promise<void> {
  return quietly(undefined, async (db) => {
    const tx = db.transaction("messages", "readwrite");
    const row: MessageRow = { key: messageKey(accountId, folder, uid), accountId, folder, uid, lastUsed: Date.now(), message };
    tx.objectStore("messages").put(row);
    await done(tx);
    await evict(db);
  });
}

async function evict(db: IDBDatabase): Promise<void> {
  const tx = db.transaction(["messages", "attachments"], "readwrite");
  const entries: Array<{ store: string; key: string; lastUsed: number; size: number }> = [];
  const msgs = (await request(tx.objectStore("messages").getAll())) as MessageRow[];
  for (const r of msgs) entries.push({ store: "messages", key: r.key, lastUsed: r.lastUsed, size: diskSize(r.message) });
  const atts = (await request(tx.objectStore("attachments").getAll())) as Array<{ key: string; lastUsed: number; size?: number }>;
  for (const r of atts) entries.push({ store: "attachments", key: r.key, lastUsed: r.lastUsed, size: (r.size ?? 0) + 256 });
  let total = entries.reduce((n, e) => n + e.size, 0);
  const cap = config.diskMb * 1_048_576;
  if (total > cap) {
    entries.sort((a, b) => a.lastUsed - b.lastUsed);
    for (const e of entries) {
      if (total <= cap) break;
      tx.objectStore(e.store).delete(e.key);
      total -= e.size;
    }
  }
  await done(tx);
}

/** Drops one folder's cached list and messages (its UIDs were renumbered). */
export async function dropFolder(accountId: string, folder: string): Promise<void> {
  const prefix = `${listKey(accountId, folder)}::`;
  dropMemoryWhere((k) => k.startsWith(prefix));
  await quietly(undefined, async (db) => {
    const tx = db.transaction(["threadLists", "messages", "attachments"], "readwrite");
    tx.objectStore("threadLists").delete(listKey(accountId, folder));
    for (const name of ["messages", "attachments"]) {
      const keys = await request(tx.objectStore(name).index("byFolder").getAllKeys([accountId, folder]));
      for (const k of keys) tx.objectStore(name).delete(k);
    }
    await done(tx);
  });
}

/** Drops everything cached for an account (it was removed). */
export async function dropAccount(accountId: string): Promise<void> {
  const prefix = `${accountId}::`;
  dropMemoryWhere((k) => k.startsWith(prefix));
  await quietly(undefined, async (db) => {
    const tx = db.transaction(["threadLists", "messages", "attachments"], "readwrite");
    for (const name of ["threadLists", "messages", "attachments"]) {
      const st = tx.objectStore(name);
      const keys = await request(st.getAllKeys());
      for (const k of keys) if (String(k).startsWith(prefix)) st.delete(k);
    }
    await done(tx);
  });
}

export function clearDiskCache(): Promise<void> {
  return quietly(undefined, async (db) => {
    const tx = db.transaction(["threadLists", "messages", "attachments"], "readwrite");
    for (const name of ["threadLists", "messages", "attachments"]) tx.objectStore(name).clear();
    await done(tx);
  });
}

function _closeCacheForTests(): void {
  void opening?.then((db) => db.close()).catch(() => {});
  opening = null;
  clearMemoryCache();
  config = loadConfig();
}

// What tests may reset or replace here; they take it from ./cache.test-support.
declare global {
  interface HalmTestSeams {
    "mail/cache": { _closeCacheForTests: typeof _closeCacheForTests };
  }
}
testSeams("mail/cache", { _closeCacheForTests });
