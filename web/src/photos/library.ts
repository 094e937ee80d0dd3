// The library the canvas shows: the core's photos, loaded whole in one
// listing after a filtered count, re-checked every few seconds, with the
// canvas's sort, search, selection and numbering.

import { create } from "zustand";
import { errorText, isShell } from "../core/shell";
import { photosCountFiltered, photosList, photosListDirs, photosSoftDelete, type ListFilter, type PhotoDirCount } from "../commands/photos";
import { localLibraryReady, localTile, removeLocalPhotos, useLocalLibrary, type LocalPhoto } from "./localLibrary";
import { fromRow, LIST_SORT, tileOf, type PhotoRecord, type PhotoTile, type SortKey } from "./model";
import { nextBadge, numberTiles, type Numbering } from "./numbering";

export const LIST_LIMIT = 5_000_000;
export const RECOUNT_MS = 3000;
export const SEARCH_PAUSE_MS = 200;

export interface LibraryState {
  photos: PhotoRecord[];
  tiles: PhotoTile[];
  sort: SortKey;
  search: string;
  loading: boolean;
  loaded: boolean;
  error: string | null;
  dirs: PhotoDirCount[];
  selected: ReadonlySet<string>;
  lastClicked: string | null;
  numbering: Numbering | null;
  live: boolean;
  badge: number;
  /** Tile ids on screen, in view order (reported by the grid). */
  visible: string[];
  /** Which library entry is shown: "__all__", "__fav__" or an album. */
  target: string;
}

export const useLibrary = create<LibraryState>()(() => ({
  photos: [],
  tiles: [],
  sort: "newest",
  search: "",
  loading: false,
  loaded: false,
  error: null,
  dirs: [],
  selected: new Set(),
  lastClicked: null,
  numbering: null,
  live: false,
  badge: 0,
  visible: [],
  target: "__all__",
}));

export const filterOf = (s: Pick<LibraryState, "sort" | "search">): ListFilter => ({
  date_from: null,
  date_to: null,
  by_exif_date: null,
  sort: LIST_SORT[s.sort],
  search: s.search.trim() || null,
  limit: LIST_LIMIT,
  offset: 0,
});

const counts = new Map<string, number>();
let generation = 0;

/** Loads the count for the filter (cached) and then every photo in one listing. */
export async function loadLibrary(opts: { fresh?: boolean } = {}): Promise<void> {
  if (!isShell()) {
    await localLibraryReady();
    showLocal();
    return;
  }
  const gen = ++generation;
  const s = useLibrary.getState();
  const filter = filterOf(s);
  const key = JSON.stringify({ ...filter, limit: null, offset: null });
  if (opts.fresh) counts.clear();
  useLibrary.setState({ loading: true, error: null });
  try {
    // The count (kept for the recount's comparison) and the list are asked together: one round trip less to the first tiles.
    const count = counts.has(key) ? Promise.resolve(counts.get(key)!) : photosCountFiltered({ ...filter, limit: null, offset: null });
    const [n, rows, dirs] = await Promise.all([count, photosList(filter), photosListDirs()]);
    counts.set(key, n);
    if (gen !== generation) return;
    const photos = rows.map(fromRow);
    // Numbers on screen name tiles of the list they were given for: a new list drops them (live numbering renumbers).
    const same = photos.length === s.photos.length && photos.every((p, i) => p.id === s.photos[i]!.id);
    useLibrary.setState({ photos, tiles: photos.map(tileOf), dirs, loading: false, loaded: true, ...(same ? {} : { numbering: null }) });
  } catch (e) {
    if (gen === generation) useLibrary.setState({ loading: false, loaded: true, error: errorText(e) });
  }
}

/** The local library outside the shell, in the canvas's sort and search. */
export function localView(photos: readonly LocalPhoto[], sort: SortKey, search: string): PhotoTile[] {
  const q = search.trim().toLowerCase();
  const tiles = photos.map(localTile).filter((t) => !q || t.name.toLowerCase().includes(q));
  if (sort === "name") return tiles.sort((a, b) => a.name.localeCompare(b.name));
  return tiles.sort((a, b) => (sort === "oldest" ? a.takenAt - b.takenAt : b.takenAt - a.takenAt));
}

function showLocal(): void {
  const s = useLibrary.getState();
  const tiles = localView(useLocalLibrary.getState().photos, s.sort, s.search);
  const same = tiles.length === s.tiles.length && tiles.every((t, i) => t.id === s.tiles[i]!.id);
  useLibrary.setState({ tiles, loading: false, loaded: true, error: null, ...(same ? {} : { numbering: null }) });
}

// Outside the shell every change of the local library shows at once.
useLocalLibrary.subscribe(() => {
  if (!isShell() && useLibrary.getState().loaded) showLocal();
});

/** Asks the count again without the cache; a changed count reloads the list. */
export async function recount(): Promise<boolean> {
  if (!isShell()) return false;
  const filter = filterOf(useLibrary.getState());
  const key = JSON.stringify({ ...filter, limit: null, offset: null });
  try {
    const n = await photosCountFiltered({ ...filter, limit: null, offset: null });
    if (counts.get(key) === n) return false;
    counts.clear();
    counts.set(key, n);
    await loadLibrary();
    return true;
  } catch {
    return false;
  }
}

export function setSort(sort: SortKey): void {
  useLibrary.setState({ sort, numbering: null });
  void loadLibrary();
}

let searchTimer: ReturnType<typeof setTimeout> | null = null;
export function setSearch(text: string): void {
  useLibrary.setState({ search: text });
  if (searchTimer) clearTimeout(searchTimer);
  searchTimer = setTimeout(() => {
    searchTimer = null;
    useLibrary.setState({ numbering: null });
    void loadLibrary();
  }, SEARCH_PAUSE_MS);
}

/** The tiles of the current view (the library entry chosen on the left). */
export function viewTiles(s: Pick<LibraryState, "tiles" | "target"> = useLibrary.getState()): PhotoTile[] {
  if (s.target === "__all__") return s.tiles;
  if (s.target === "__fav__") return s.tiles.filter((t) => t.favorite);
  return s.tiles.filter((t) => t.album === s.target);
}

// ---- numbering

export function numberPage(): number {
  const ids = useLibrary.getState().visible;
  useLibrary.setState((s) => ({ numbering: numberTiles(ids), badge: nextBadge(s.badge) }));
  return ids.length;
}

export function setLive(on: boolean): void {
  useLibrary.setState({ live: on });
  if (on) numberPage();
  else useLibrary.setState({ numbering: null });
}

/** The grid reports what is on screen; live numbering renumbers, with a new colour when the first row moved. */
export function reportVisible(ids: string[]): void {
  const s = useLibrary.getState();
  if (ids.length === s.visible.length && ids.every((id, i) => id === s.visible[i])) return;
  const moved = ids[0] !== s.visible[0];
  useLibrary.setState({ visible: ids });
  if (s.live) useLibrary.setState({ numbering: numberTiles(ids), ...(moved ? { badge: nextBadge(s.badge) } : {}) });
}

// ---- selection

export function clickTile(id: string, mods: { ctrl?: boolean; shift?: boolean }): "open" | "selected" {
  const s = useLibrary.getState();
  const sel = new Set(s.selected);
  if (mods.shift && s.lastClicked) {
    const ids = viewTiles(s).map((t) => t.id);
    const a = ids.indexOf(s.lastClicked);
    const b = ids.indexOf(id);
    if (a >= 0 && b >= 0) for (let i = Math.min(a, b); i <= Math.max(a, b); i++) sel.add(ids[i]!);
    useLibrary.setState({ selected: sel, lastClicked: id });
    return "selected";
  }
  if (mods.ctrl || sel.size > 0) {
    if (sel.has(id)) sel.delete(id);
    else sel.add(id);
    useLibrary.setState({ selected: sel, lastClicked: id });
    return "selected";
  }
  useLibrary.setState({ lastClicked: id });
  return "open";
}

export function toggleSelected(id: string): boolean {
  const sel = new Set(useLibrary.getState().selected);
  const on = !sel.has(id);
  if (on) sel.add(id);
  else sel.delete(id);
  useLibrary.setState({ selected: sel, lastClicked: id });
  return on;
}

export const clearSelection = () => useLibrary.setState({ selected: new Set() });

/** Deletes the selected photos: soft-deleted in the core (then reloaded), or out of the local library (undoable). */
export async function deleteSelected(): Promise<number> {
  const ids = [...useLibrary.getState().selected];
  if (!isShell()) {
    clearSelection();
    await removeLocalPhotos(new Set(ids));
    return ids.length;
  }
  for (const id of ids) await photosSoftDelete(Number(id));
  clearSelection();
  await loadLibrary({ fresh: true });
  return ids.length;
}
