// A small database of its own (version 1, one store "kv") for each of the
// photo library outside the shell and the face and text indexes: they
// outgrow local storage. Values are JSON texts under their keys.

import { openDB, type IDBPDatabase } from "idb";
import { localGet, localRemove } from "../core/storage/local";
import { testSeams } from "../core/testSeams";

export const KV_STORE = "kv";

export interface AsyncKeyValue {
  get(key: string): Promise<string | null>;
  set(key: string, value: string): Promise<void>;
  remove(key: string): Promise<void>;
}

/** The "kv" store of the named database; without IndexedDB reads find nothing and writes fail. */
export function idbKeyValue(dbName: string): AsyncKeyValue {
  let db: Promise<IDBPDatabase> | null = null;
  const open = () => {
    if (typeof indexedDB === "undefined") return Promise.reject(new Error("no IndexedDB"));
    db ??= openDB(dbName, 1, {
      upgrade(d) {
        if (!d.objectStoreNames.contains(KV_STORE)) d.createObjectStore(KV_STORE);
      },
    }).catch((e: unknown) => {
      db = null;
      throw e;
    });
    return db;
  };
  return {
    get: async (key) => {
      const v: unknown = await (await open()).get(KV_STORE, key);
      return typeof v === "string" ? v : null;
    },
    set: async (key, value) => void (await (await open()).put(KV_STORE, value, key)),
    remove: async (key) => void (await (await open()).delete(KV_STORE, key)),
  };
}

/** A store in memory (no IndexedDB, and tests). */
function memoryKeyValue(data = new Map<string, string>()): AsyncKeyValue & { data: Map<string, string> } {
  return {
    data,
    get: async (k) => data.get(k) ?? null,
    set: async (k, v) => void data.set(k, v),
    remove: async (k) => void data.delete(k),
  };
}

/**
 * Moves what an older build kept in local storage under these keys into the
 * database: a key already in the database keeps its value; a local value is
 * removed only once it is stored, so a failed write loses nothing.
 */
export async function moveFromLocalStorage(kv: AsyncKeyValue, keys: readonly string[]): Promise<void> {
  for (const key of keys) {
    const old = localGet(key);
    if (old === null) continue;
    try {
      if ((await kv.get(key)) === null) await kv.set(key, old);
      localRemove(key);
    } catch {
      // Left where it was; tried again at the next start.
    }
  }
}

export interface StoredPlace<T> {
  /** The value as stored, read once (what older builds kept in local storage moved in first). */
  ready(): Promise<T>;
  /** Reads from another place (tests; null: memory only), forgetting what was shown. */
  use(next: AsyncKeyValue | null): Promise<T>;
  /** Where writes go now. */
  kv(): AsyncKeyValue | null;
}

/**
 * One feature's value in its database: read once, with a later switch of
 * place winning over a read still under way, so that a slow first read never
 * replaces what a test or a newer read has shown.
 */
export function storedPlace<T>(dbName: string, localKeys: readonly string[], read: (kv: AsyncKeyValue | null) => Promise<T>, show: (value: T) => void, clear: () => void): StoredPlace<T> {
  let kv: AsyncKeyValue | null = idbKeyValue(dbName);
  let generation = 0;
  let loading: Promise<T> | null = null;
  const load = () => {
    const gen = generation;
    const store = kv;
    return (async () => {
      if (store) await moveFromLocalStorage(store, localKeys);
      const value = await read(store);
      if (gen === generation) show(value);
      return value;
    })();
  };
  return {
    ready: () => (loading ??= load()),
    use: (next) => {
      generation++;
      kv = next;
      clear();
      loading = load();
      return loading;
    },
    kv: () => kv,
  };
}

/** The text under the key, or null when there is none or it cannot be read. */
export const readText = (kv: AsyncKeyValue | null, key: string) => (kv ? kv.get(key).catch(() => null) : Promise.resolve(null));

// What tests take from here; they import it from ./kvdb.test-support.
declare global {
  interface HalmTestSeams {
    "photos/kvdb": { memoryKeyValue: typeof memoryKeyValue };
  }
}
testSeams("photos/kvdb", { memoryKeyValue });
