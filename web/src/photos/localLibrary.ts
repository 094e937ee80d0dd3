// The photo library outside the shell: images pasted, dropped or picked,
// kept as data URLs in the page's own database, newest first, at most the
// 1,000 most recently added, with an undo history of 50 states.

import { create } from "zustand";
import { readText, storedPlace, type AsyncKeyValue } from "./kvdb";
import type { PhotoTile } from "./model";
import { testSeams } from "../core/testSeams";

export const LOCAL_LIBRARY_KEY = "halm.photos.v1";
export const LOCAL_LIBRARY_DB = "halm-photos";
export const LOCAL_CAP = 1000;
export const UNDO_DEPTH = 50;

export interface LocalPhoto {
  id: string;
  name: string;
  /** A data URL. */
  src: string;
  /** Epoch ms. */
  takenAt?: number;
  addedAt: number;
  bytes?: number;
  favorite?: boolean;
  album?: string;
  source: "local";
}

interface LocalLibraryState {
  photos: LocalPhoto[];
  undo: LocalPhoto[][];
}

export const useLocalLibrary = create<LocalLibraryState>()(() => ({ photos: [], undo: [] }));

/** What a stored value holds: entries with an id and a source text, whatever else an older build wrote. */
export function parseLocal(raw: string | null): LocalPhoto[] {
  let v: unknown;
  try {
    v = raw ? JSON.parse(raw) : [];
  } catch {
    return [];
  }
  if (!Array.isArray(v)) return [];
  return v
    .filter((e): e is Partial<LocalPhoto> & { id: string; src: string } => !!e && typeof e === "object" && typeof e.id === "string" && typeof e.src === "string")
    .map((e) => ({ ...e, name: typeof e.name === "string" ? e.name : e.id, addedAt: Number(e.addedAt) || 0, source: "local" as const }));
}

const place = storedPlace(
  LOCAL_LIBRARY_DB,
  [LOCAL_LIBRARY_KEY],
  async (kv) => parseLocal(await readText(kv, LOCAL_LIBRARY_KEY)),
  (photos) => useLocalLibrary.setState({ photos, undo: [] }),
  () => useLocalLibrary.setState({ photos: [], undo: [] }),
);

/** The library as stored, read once (an old local-storage value is moved into the database first). */
export const localLibraryReady = (): Promise<LocalPhoto[]> => place.ready();

/** Where the library is kept (tests give their own; null: memory only). */
const setLocalLibraryStorage = (next: AsyncKeyValue | null): Promise<LocalPhoto[]> => place.use(next);

/** Newest first by when they were added, the oldest beyond the cap dropped. */
export const capped = (photos: readonly LocalPhoto[]) => [...photos].sort((a, b) => b.addedAt - a.addedAt).slice(0, LOCAL_CAP);

let writing: Promise<void> = Promise.resolve();
/** Writes in order, each after the last; a refused write (storage full) keeps the library for this session. */
function save(photos: readonly LocalPhoto[]): Promise<void> {
  const store = place.kv();
  const text = JSON.stringify(photos);
  writing = writing.then(() => store?.set(LOCAL_LIBRARY_KEY, text)).catch(() => undefined);
  return writing;
}

/** One change: the state before it goes on the undo history. */
function change(next: LocalPhoto[]): Promise<void> {
  const s = useLocalLibrary.getState();
  const photos = capped(next);
  useLocalLibrary.setState({ photos, undo: [...s.undo, s.photos].slice(-UNDO_DEPTH) });
  return save(photos);
}

/** Forgets the library (the shell moved it into the core). */
export async function clearLocalLibrary(): Promise<void> {
  await localLibraryReady();
  useLocalLibrary.setState({ photos: [], undo: [] });
  const store = place.kv();
  writing = writing.then(() => store?.remove(LOCAL_LIBRARY_KEY)).catch(() => undefined);
  await writing;
}

export const newLocalId = (now = Date.now()) => `ph-${now.toString(36)}-${Math.random().toString(36).slice(2, 7).padEnd(5, "0")}`;

function dataUrlOf(file: Blob): Promise<string> {
  return new Promise((resolve, reject) => {
    const r = new FileReader();
    r.onload = () => resolve(String(r.result));
    r.onerror = () => reject(r.error ?? new Error("the image could not be read"));
    r.readAsDataURL(file);
  });
}

/** Adds the images among these files; answers how many were added. */
export async function addLocalImages(files: readonly (Blob & { name?: string; lastModified?: number })[]): Promise<number> {
  await localLibraryReady();
  const now = Date.now();
  const added: LocalPhoto[] = [];
  for (const [i, f] of files.entries()) {
    if (!f.type.startsWith("image/")) continue;
    const src = await dataUrlOf(f).catch(() => null);
    if (!src) continue;
    const ext = f.type.slice(6).replace("jpeg", "jpg").replace("svg+xml", "svg");
    added.push({
      id: newLocalId(now),
      name: f.name || `Pasted image ${new Date(now).toISOString().slice(0, 19).replace("T", " ")}.${ext}`,
      src,
      ...(f.lastModified ? { takenAt: f.lastModified } : {}),
      // Later files of one paste or drop are newer, so they keep their order at the top.
      addedAt: now + i,
      bytes: f.size,
      source: "local",
    });
  }
  if (added.length) await change([...added, ...useLocalLibrary.getState().photos]);
  return added.length;
}

export const removeLocalPhotos = (ids: ReadonlySet<string>) => change(useLocalLibrary.getState().photos.filter((p) => !ids.has(p.id)));

/** Favourites every one of these, or, when all already are, none of them. */
export function toggleLocalFavorites(ids: ReadonlySet<string>): Promise<void> {
  const photos = useLocalLibrary.getState().photos;
  const on = photos.some((p) => ids.has(p.id) && !p.favorite);
  return change(photos.map((p) => (ids.has(p.id) ? { ...p, favorite: on } : p)));
}

export function renameLocalPhoto(id: string, name: string): Promise<void> {
  const clean = name.trim();
  if (!clean) return Promise.resolve();
  return change(useLocalLibrary.getState().photos.map((p) => (p.id === id ? { ...p, name: clean } : p)));
}

/** Goes back one change; answers false when there is nothing to undo. */
export function undoLocal(): boolean {
  const s = useLocalLibrary.getState();
  const prev = s.undo[s.undo.length - 1];
  if (!prev) return false;
  useLocalLibrary.setState({ photos: prev, undo: s.undo.slice(0, -1) });
  void save(prev);
  return true;
}

export function localTile(p: LocalPhoto): PhotoTile {
  return {
    id: p.id,
    name: p.name,
    src: p.src,
    thumbSrc: p.src,
    thumbBroken: false,
    takenAt: p.takenAt ?? p.addedAt,
    favorite: p.favorite === true,
    ...(p.album ? { album: p.album } : {}),
    backend: "local",
  };
}

// What tests may reset or replace here; they take it from ./localLibrary.test-support.
declare global {
  interface HalmTestSeams {
    "photos/localLibrary": { setLocalLibraryStorage: typeof setLocalLibraryStorage };
  }
}
testSeams("photos/localLibrary", { setLocalLibraryStorage });
