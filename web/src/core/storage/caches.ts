// Rebuildable caches: each registers how to rebuild itself and how to tell
// whether its inputs changed; the version and fingerprint are remembered.

import { localSet } from "./local";

export interface RebuildableCache {
  name: string;
  cacheVersion: number;
  rebuild(): Promise<void> | void;
  inputFingerprint(): Promise<string> | string;
}

const caches = new Map<string, RebuildableCache>();

export function registerCache(c: RebuildableCache): void {
  caches.set(c.name, c);
}

/** Rebuilds every registered cache; answers the names rebuilt. */
export async function rebuildAllCaches(): Promise<string[]> {
  const done: string[] = [];
  for (const c of caches.values()) {
    try {
      await c.rebuild();
      const fingerprint = await c.inputFingerprint();
      localSet(`halm.cache.meta.${c.name}`, JSON.stringify({ cacheVersion: c.cacheVersion, fingerprint }));
      done.push(c.name);
    } catch (e) {
      console.error(`[cache] rebuild failed for "${c.name}":`, e);
    }
  }
  return done;
}
