// Persisted named stores: a Zustand store whose chosen fields live in local
// storage as {state, version}, with a migration for older versions. Each store
// is a process singleton registered on the window under "__halmStore_<name>".

import { create, type StoreApi, type UseBoundStore } from "zustand";

export interface KeyValueStorage {
  getItem(key: string): string | null;
  setItem(key: string, value: string): void;
  removeItem(key: string): void;
}

export interface PersistedStoreOptions<S extends object> {
  name: string;
  version: number;
  defaults: S;
  /** Upgrades a stored value of an older (or other) version; absent: stored values of another version are ignored. */
  migrate?: (state: unknown, fromVersion: number) => Partial<S>;
  /** The fields written; all of them when absent. */
  partialize?: (state: S) => Partial<S>;
  /** Another storage with the same get/set/remove shape; local storage when absent. */
  storage?: KeyValueStorage;
}

function defaultStorage(): KeyValueStorage | null {
  try {
    return typeof localStorage === "undefined" ? null : localStorage;
  } catch {
    return null;
  }
}

function load<S extends object>(o: PersistedStoreOptions<S>): Partial<S> {
  const storage = o.storage ?? defaultStorage();
  if (!storage) return {};
  let raw: string | null = null;
  try {
    raw = storage.getItem(o.name);
  } catch {
    return {};
  }
  if (raw === null) return {};
  try {
    const parsed = JSON.parse(raw) as { state?: unknown; version?: unknown };
    const state = parsed && typeof parsed === "object" ? parsed.state : undefined;
    const version = typeof parsed?.version === "number" ? parsed.version : 0;
    if (version === o.version) return (state && typeof state === "object" ? state : {}) as Partial<S>;
    if (!o.migrate) {
      console.warn(`[persist] ${o.name}: stored version ${version} differs from ${o.version} and there is no migration; using defaults`);
      return {};
    }
    return o.migrate(state, version) ?? {};
  } catch (e) {
    console.error(`[persist] ${o.name}: stored value unreadable; using defaults:`, e);
    return {};
  }
}

type Registry = Record<string, unknown>;

function registry(): Registry {
  return (typeof window !== "undefined" ? window : globalThis) as unknown as Registry;
}

/** Creates (or reuses) the persisted store of that name. */
export function createPersistedStore<S extends object>(o: PersistedStoreOptions<S>): UseBoundStore<StoreApi<S>> {
  const globalName = `__halmStore_${o.name}`;
  const reg = registry();
  if (reg[globalName]) {
    console.warn(`[storeSingleton] duplicate module eval for "${o.name}" — reusing the global instance`);
    return reg[globalName] as UseBoundStore<StoreApi<S>>;
  }
  const store = create<S>()(() => ({ ...o.defaults, ...load(o) }));
  store.subscribe((state) => {
    const storage = o.storage ?? defaultStorage();
    if (!storage) return;
    try {
      const part = o.partialize ? o.partialize(state) : state;
      storage.setItem(o.name, JSON.stringify({ state: part, version: o.version }));
    } catch {
      // a failing write is ignored (the quota trace reports it)
    }
  });
  reg[globalName] = store;
  return store;
}
