// The library read for duplicates (pages of 500 by modification time, at most
// 20,000 photos) and the trash of the redundant copies.

import { errorText, isShell } from "../core/shell";
import { localFsTrash } from "../commands/files";
import { photosList, photosSoftDelete } from "../commands/photos";
import { findDuplicates, NEAR_DISTANCE, type DuplicateGroup } from "./duplicates";
import { removeFacePhotos } from "./faces/store";
import { useLibrary } from "./library";
import { fromRow, type PhotoRecord } from "./model";
import { removeOcrPhotos } from "./ocr/search";

export const SCAN_PAGE = 500;
export const SCAN_MAX = 20_000;

export async function libraryForDuplicates(): Promise<PhotoRecord[]> {
  if (!isShell()) return useLibrary.getState().photos;
  const out: PhotoRecord[] = [];
  for (let offset = 0; offset < SCAN_MAX; offset += SCAN_PAGE) {
    const rows = await photosList({ sort: "mtime", limit: Math.min(SCAN_PAGE, SCAN_MAX - offset), offset });
    out.push(...rows.map(fromRow));
    if (rows.length < SCAN_PAGE) break;
  }
  return out;
}

export async function scanDuplicates(exactOnly: boolean): Promise<DuplicateGroup[]> {
  return findDuplicates(await libraryForDuplicates(), exactOnly ? 0 : NEAR_DISTANCE);
}

/** A fingerprint of the copies a trash would remove, to tell whether the set changed. */
export const duplicateSetKey = (groups: readonly DuplicateGroup[]) =>
  groups
    .flatMap((g) => g.duplicates.map((p) => p.id))
    .sort((a, b) => a - b)
    .join(",");

export interface TrashOutcome {
  trashed: PhotoRecord[];
  errors: string[];
}

/** Each copy to the system trash (scope: its watched folder), then soft-deleted; the trashed leave both indexes. */
export async function trashCopies(copies: readonly PhotoRecord[]): Promise<TrashOutcome> {
  const trashed: PhotoRecord[] = [];
  const errors: string[] = [];
  for (const p of copies) {
    try {
      await localFsTrash({ scopeRoots: [p.watchedDir] }, `file://${p.abspath}`);
      await photosSoftDelete(p.id);
      trashed.push(p);
    } catch (e) {
      errors.push(`${p.relpath}: ${errorText(e)}`);
    }
  }
  const ids = trashed.map((p) => String(p.id));
  await Promise.all([removeFacePhotos(ids), removeOcrPhotos(ids)]);
  return { trashed, errors };
}
