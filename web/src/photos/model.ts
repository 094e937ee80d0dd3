// The photo library as the page sees it: the core's rows mapped to records,
// the tiles the grid draws, the sort keys and the month groups.

import { assetUrl } from "../core/shell";
import type { ListFilter, PhotoRow } from "../commands/photos";

export interface PhotoRecord {
  id: number;
  watchedDir: string;
  relpath: string;
  abspath: string;
  mtime: number;
  sizeBytes: number;
  width?: number;
  height?: number;
  exifDate?: number;
  thumbPath?: string;
  /** Eight bytes. */
  phash?: number[];
  addedAt?: number;
}

/** What the core writes as the thumbnail of a file it could not read. */
export const THUMB_ERROR = "__error__";

export function fromRow(r: PhotoRow): PhotoRecord {
  const p: PhotoRecord = { id: r.id, watchedDir: r.watched_dir, relpath: r.relpath, abspath: r.abspath, mtime: r.mtime, sizeBytes: r.size_bytes };
  if (r.width != null) p.width = r.width;
  if (r.height != null) p.height = r.height;
  if (r.exif_date != null) p.exifDate = r.exif_date;
  if (r.thumb_path != null) p.thumbPath = r.thumb_path;
  if (r.phash != null && r.phash.length === 8) p.phash = r.phash;
  if (r.added_at != null) p.addedAt = r.added_at;
  return p;
}

export interface PhotoTile {
  id: string;
  name: string;
  src: string;
  thumbSrc?: string;
  thumbBroken: boolean;
  /** Epoch ms. */
  takenAt: number;
  favorite: boolean;
  album?: string;
  backend: "sqlite" | "local";
}

export const nameOf = (relpath: string) => relpath.slice(relpath.lastIndexOf("/") + 1);
export const takenAtOf = (p: PhotoRecord) => p.exifDate ?? p.mtime;

export function tileOf(p: PhotoRecord): PhotoTile {
  const src = assetUrl(p.abspath);
  const broken = p.thumbPath === THUMB_ERROR;
  return {
    id: String(p.id),
    name: nameOf(p.relpath),
    src,
    ...(broken ? {} : { thumbSrc: p.thumbPath ? assetUrl(p.thumbPath) : src }),
    thumbBroken: broken,
    takenAt: takenAtOf(p),
    favorite: false,
    backend: "sqlite",
  };
}

export type SortKey = "newest" | "oldest" | "name";

/** The core's order for a sort of the canvas. */
export const LIST_SORT: Record<SortKey, NonNullable<ListFilter["sort"]>> = { newest: "exif", oldest: "oldest", name: "name" };

/** What a spoken or typed sort key means: year, month and date are newest first, name alphabetical. */
export function sortKeyOf(key: string): SortKey | null {
  switch (key.trim().toLowerCase()) {
    case "year":
    case "month":
    case "date":
    case "newest":
      return "newest";
    case "oldest":
      return "oldest";
    case "name":
      return "name";
    default:
      return null;
  }
}

export const GROUP_LABEL: Record<string, string> = {
  year: "newest first (by year)",
  month: "newest first (by month)",
  date: "newest first (by date)",
  name: "alphabetical",
};

export interface TileGroup {
  label: string;
  tiles: PhotoTile[];
}

const MONTH = new Intl.DateTimeFormat("en-US", { month: "long", year: "numeric" });

/** Consecutive tiles of one month and year under one label; the Name sort is one group. */
export function groupTiles(tiles: readonly PhotoTile[], sort: SortKey): TileGroup[] {
  if (sort === "name") return tiles.length ? [{ label: "All photos", tiles: [...tiles] }] : [];
  const out: TileGroup[] = [];
  for (const t of tiles) {
    const label = MONTH.format(new Date(t.takenAt));
    const last = out[out.length - 1];
    if (last && last.label === label) last.tiles.push(t);
    else out.push({ label, tiles: [t] });
  }
  return out;
}
