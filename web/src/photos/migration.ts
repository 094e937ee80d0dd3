// The one-time move of an old page-side photo library into the core: each
// image kept as a data URL becomes a file of the core's migrated folder and a
// photo row. The done mark is set only when nothing failed, so a failed entry
// is tried again next time.

import { photosAdd, photosMigrationWriteBlob } from "../commands/photos";
import { storageMetaGet, storageMetaSet } from "../commands/storage";
import { clearLocalLibrary, localLibraryReady, type LocalPhoto } from "./localLibrary";

export const MIGRATED_DIR = "__halm_migrated_photos__";
export const MIGRATED_META = "localStorage_migrated_v1";

const DATA_URL = /^data:image\/([a-z0-9.+-]+);base64,(.*)$/is;
const EXT: Record<string, string> = { jpeg: "jpg", "svg+xml": "svg" };

export interface MigrationResult {
  migrated: number;
  skipped: number;
  failed: number;
  done: boolean;
}

/** Moves the given entries, else the stored local library. */
export async function migrateLocalLibrary(given?: readonly Pick<LocalPhoto, "id" | "src" | "addedAt" | "takenAt">[]): Promise<MigrationResult> {
  if ((await storageMetaGet("photos", MIGRATED_META)) === "done") return { migrated: 0, skipped: 0, failed: 0, done: true };
  const entries = given ?? (await localLibraryReady());
  let migrated = 0;
  let skipped = 0;
  let failed = 0;
  for (const e of Array.isArray(entries) ? entries : []) {
    const m = typeof e?.src === "string" ? DATA_URL.exec(e.src) : null;
    if (!m || typeof e.id !== "string") {
      skipped++;
      continue;
    }
    const kind = m[1]!.toLowerCase();
    const b64 = m[2]!;
    const filename = `${e.id}.${EXT[kind] ?? kind}`;
    try {
      const path = await photosMigrationWriteBlob(filename, b64);
      await photosAdd({
        watched_dir: MIGRATED_DIR,
        relpath: filename,
        abspath: path,
        mtime: e.addedAt,
        size_bytes: Math.floor((b64.length * 3) / 4),
        exif_date: typeof e.takenAt === "number" ? e.takenAt : null,
      });
      migrated++;
    } catch {
      failed++;
    }
  }
  if (failed === 0) {
    await storageMetaSet("photos", MIGRATED_META, "done");
    await clearLocalLibrary();
  }
  return { migrated, skipped, failed, done: failed === 0 };
}
