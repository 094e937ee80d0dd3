// The photo library: stored photos, their listing and search, watched folders,
// previews and migrated files. Record keys are the stored column names.
import { shellInvoke as invoke } from "../core/shell";

/** A stored photo. `phash` is filled only by photosList. */
export interface PhotoRow {
  id: number;
  watched_dir: string;
  relpath: string;
  abspath: string;
  mtime: number;
  size_bytes: number;
  width: number | null;
  height: number | null;
  exif_date: number | null;
  thumb_path: string | null;
  added_at: number;
  phash: number[] | null;
}

/** A photo to store; optional fields left out or null keep what is stored. */
export interface NewPhoto {
  watched_dir: string;
  relpath: string;
  abspath: string;
  mtime: number;
  size_bytes: number;
  width?: number | null;
  height?: number | null;
  exif_date?: number | null;
  phash?: number[] | null;
  thumb_path?: string | null;
}

/** The filter, order and page of a listing; every field may be left out. */
export interface ListFilter {
  date_from?: number | null;
  date_to?: number | null;
  by_exif_date?: boolean | null;
  sort?: "name" | "exif" | "mtime" | "oldest" | null;
  search?: string | null;
  limit?: number | null;
  offset?: number | null;
}

export interface PhotoDirCount {
  abspath: string;
  count: number;
}

export function photosList(filter: ListFilter): Promise<PhotoRow[]> {
  return invoke<PhotoRow[]>("photos_list", { filter });
}
export function photosCountFiltered(filter: ListFilter): Promise<number> {
  return invoke<number>("photos_count_filtered", { filter });
}
export function photosAllLiveIds(): Promise<number[]> {
  return invoke<number[]>("photos_all_live_ids");
}
export function photosListDirs(): Promise<PhotoDirCount[]> {
  return invoke<PhotoDirCount[]>("photos_list_dirs");
}
/** Stores a photo (or updates the one at the same folder and path); answers its id. */
export function photosAdd(p: NewPhoto): Promise<number> {
  return invoke<number>("photos_add", { p });
}
export function photosSoftDelete(id: number): Promise<null> {
  return invoke<null>("photos_soft_delete", { id });
}
/** Answers the ids of the photos it removed. */
export function photosSoftDeleteDir(watchedDir: string): Promise<number[]> {
  return invoke<number[]>("photos_soft_delete_dir", { watchedDir });
}
/** Adds a folder (or revives a removed one) and, for "photos", starts watching it; answers its id. */
export function watchedDirsAdd(domain: string, abspath: string, label?: string | null): Promise<number> {
  return invoke<number>("watched_dirs_add", { domain, abspath, label: label ?? null });
}
export function watchedDirsRemove(domain: string, abspath: string): Promise<null> {
  return invoke<null>("watched_dirs_remove", { domain, abspath });
}
/** The preview file's path: a JPEG at most 2048 pixels a side, made on the first request. */
export function photosEnsurePreview(photoId: number): Promise<string> {
  return invoke<string>("photos_ensure_preview", { photoId });
}
/** Writes one migrated file from Base64 text; answers its path. */
export function photosMigrationWriteBlob(filename: string, bytesBase64: string): Promise<string> {
  return invoke<string>("photos_migration_write_blob", { filename, bytesBase64 });
}
