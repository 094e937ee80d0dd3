// The one-time move of an old page-side photo library into the core: each
// image kept as a data URL becomes a file of the core's migrated folder and a
// photo row. The done mark is set only when nothing failed, so a failed entry
// is tried again next time.

import { localGetJson, localRemove } from "../core/storage/local";
import { photosAdd, photosMigrationWriteBlob } from "../commands/photos";
import { storageMetaGet, storageMetaSet } from "../commands/storage";

export const LOCAL_LIBRARY_KEY = "halm.photos.v1";
export const MIGRATED_DIR = "__halm_migrated_photos__";
export const MIGRATED_META = "localStorage_migrated_v1";

export interface LocalPhoto {
  id: string;
  name?: string;
  src: string;
  takenAt?: number;
  addedAt: number;
  source?: string;
}

const DATA_URL = /^data:image\/([a-z0-9.+-]+);base64,(.*)$/is;
const EXT: Record<string, string> = { jpeg: "jpg", "svg+xml": "svg" };

export interface MigrationResult {
  migrated: number;
  skipped: number;
  failed: number;
  done: boolean;
}

export async function migrateLocalLibrary(entries: readonly LocalPhoto[] = localGetJson<LocalPhoto[]>(LOCAL_LIBRARY_KEY, [])): Promise<MigrationResult> {
  if ((await storageMetaGet("photos", MIGRATED_META)) === "done") return { migrated: 0, skipped: 0, failed: 0, done: true };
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
    localRemove(LOCAL_LIBRARY_KEY);
  }
  return { migrated, skipped, failed, done: failed === 0 };
}
