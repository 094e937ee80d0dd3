// Images in notes: kept among the project files of "__notes__" under a fresh
// file id, shown from a blob URL. A note refers to its image by file id and
// extension only, so it never fetches an address from outside.

import { projectFileRead, projectFileWrite } from "../commands/projects";
import { errorText } from "../core/shell";
import { NOTES_DOC_ID } from "./sync";

export const MAX_IMAGE_BYTES = 20 * 1024 * 1024;
export const IMAGE_EXTS = ["png", "jpg", "gif", "webp", "svg"] as const;
export const CLOSED_BEFORE_SAVED = "Image couldn’t be added — the note was closed before it finished saving.";

const MIME_EXT: Record<string, string> = { "image/png": "png", "image/jpeg": "jpg", "image/gif": "gif", "image/webp": "webp", "image/svg+xml": "svg" };
const EXT_MIME: Record<string, string> = { png: "image/png", jpg: "image/jpeg", gif: "image/gif", webp: "image/webp", svg: "image/svg+xml" };

/** The stored extension of an image file, or null when notes do not take it. */
export function imageExt(file: { name: string; type: string }): string | null {
  const byType = MIME_EXT[file.type];
  if (byType) return byType;
  const ext = file.name.toLowerCase().split(".").pop() ?? "";
  if (ext === "jpeg") return "jpg";
  return (IMAGE_EXTS as readonly string[]).includes(ext) ? ext : null;
}

const newFileId = () => (typeof crypto !== "undefined" && crypto.randomUUID ? crypto.randomUUID() : `${Date.now().toString(36)}-${Math.random().toString(36).slice(2)}`);

/** Stores one image; answers its reference or the text to show. */
export async function storeImage(file: File): Promise<{ fileId: string; ext: string } | { error: string }> {
  const name = file.name || "image";
  const ext = imageExt(file);
  if (!ext) return { error: `Couldn’t add ${name} — it is not a png, jpg, gif, webp or svg image. Try again.` };
  if (file.size > MAX_IMAGE_BYTES) return { error: `${name} is too large for a note (max 20 MB).` };
  const fileId = newFileId();
  try {
    const bytes = new Uint8Array(await file.arrayBuffer());
    await projectFileWrite(NOTES_DOC_ID, fileId, ext, Array.from(bytes));
  } catch (e) {
    return { error: `Couldn’t add ${name} — ${errorText(e)}. Try again.` };
  }
  return { fileId, ext };
}

const urls = new Map<string, Promise<string>>();

/** A blob URL of a stored image (cached for the session). */
export function imageUrl(fileId: string, ext: string): Promise<string> {
  const key = `${fileId}.${ext}`;
  let u = urls.get(key);
  if (!u) {
    u = projectFileRead(NOTES_DOC_ID, fileId, ext).then((bytes) => URL.createObjectURL(new Blob([new Uint8Array(bytes)], { type: EXT_MIME[ext] ?? "application/octet-stream" })));
    u.catch(() => urls.delete(key));
    urls.set(key, u);
  }
  return u;
}
