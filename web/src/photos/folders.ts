// The watched photo folders: adding one through the folder picker and
// removing one, which never touches the files on disk.

import { toast } from "../core/toast";
import { errorText } from "../core/shell";
import { dialogOpen } from "../commands/plugins";
import { photosSoftDeleteDir, watchedDirsAdd, watchedDirsRemove } from "../commands/photos";
import { removeFacePhotos } from "./faces/store";
import { loadLibrary } from "./library";
import { removeOcrPhotos } from "./ocr/search";

export const ADD_FOLDER = "Add photo folder";

export async function addFolder(): Promise<string | null> {
  try {
    const picked = await dialogOpen({ directory: true, multiple: false, title: ADD_FOLDER });
    const path = Array.isArray(picked) ? picked[0] : picked;
    if (!path) return null;
    await watchedDirsAdd("photos", path, null);
    toast("Folder added — photos indexing in background…");
    void loadLibrary({ fresh: true });
    return path;
  } catch (e) {
    toast(`Couldn't add folder: ${errorText(e)}`);
    return null;
  }
}

export const folderName = (abspath: string) => abspath.replace(/\/+$/, "").split("/").pop() || abspath;

/** Soft-deletes the folder's photos, unwatches it and drops its photos from both indexes. */
export async function removeFolder(abspath: string): Promise<number | null> {
  try {
    const ids = (await photosSoftDeleteDir(abspath)).map(String);
    await watchedDirsRemove("photos", abspath);
    await Promise.all([removeFacePhotos(ids), removeOcrPhotos(ids)]);
    toast(`Removed “${folderName(abspath)}” (${ids.length} photo(s)). Your files on disk are untouched.`);
    await loadLibrary({ fresh: true });
    return ids.length;
  } catch (e) {
    toast(`Couldn't remove folder: ${errorText(e)}`);
    return null;
  }
}
