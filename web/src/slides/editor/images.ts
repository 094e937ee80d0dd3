// Pictures on slides. A picture from the network never loads on its own: a
// model-written URL would otherwise carry data out the moment a slide renders
// and would ignore the Offline posture. It shows as a card until the user
// loads it; loopback, private and link-local hosts are refused outright.

import { isValidPublicHost } from "../../artifacts/hosts";
import { isImageDataUrl } from "../../deck";
import { egressAllowed, type NetworkMode } from "../../net/posture";

export const MAX_PICTURE_BYTES = 20 * 1024 * 1024;
export const PICTURE_TYPES = ["image/png", "image/jpeg", "image/gif", "image/webp", "image/bmp", "image/svg+xml"];

export const pictureTooLarge = (name: string) => `“${name}” is too large to insert (over 20 MB).`;
export const pictureNotAnImage = (name: string) => `“${name}” is not a picture — choose a PNG, JPEG, GIF, WebP, BMP or SVG file.`;

/** Whether a picked file may become a data URL on a slide; the refusal text otherwise. */
export function checkPictureFile(f: { name: string; size: number; type: string }): string | null {
  if (!PICTURE_TYPES.includes(f.type.toLowerCase())) return pictureNotAnImage(f.name);
  if (f.size > MAX_PICTURE_BYTES) return pictureTooLarge(f.name);
  return null;
}

export const isRemoteUrl = (v: string): boolean => /^https?:\/\//i.test(v.trim());

export type RemoteState = { show: true } | { show: false; host: string; refused?: string };

export const PRIVATE_HOST = "This picture is on a local or private network address, so it is not loaded.";
export const OFFLINE = "Offline — pictures from the network are not loaded.";

/** Whether the network posture keeps pictures from the web off the slides. */
export const picturesOffline = (mode: NetworkMode): boolean => !egressAllowed("web", mode);

const loadedByPage = new Map<string, Set<string>>();

/** Pictures the user chose to load (or typed), remembered per page until the app closes. */
let loadedCount = 0;
/** Grows with every picture the user lets load: views drawn before it are stale. */
export const picturesLoaded = (): number => loadedCount;

export function markLoaded(pageId: string, url: string): void {
  loadedCount += 1;
  let s = loadedByPage.get(pageId);
  if (!s) loadedByPage.set(pageId, (s = new Set()));
  s.add(url);
}
export const isLoaded = (pageId: string, url: string): boolean => loadedByPage.get(pageId)?.has(url) ?? false;

/** How an image block's content is drawn: data pictures directly, remote pictures by the rules above. */
export function pictureState(pageId: string, src: string, offline: boolean): { kind: "data" } | { kind: "none" } | { kind: "remote"; state: RemoteState } {
  if (isImageDataUrl(src as unknown)) return { kind: "data" };
  if (!isRemoteUrl(src)) return { kind: "none" };
  let host = "";
  try {
    host = new URL(src.trim()).hostname;
  } catch {
    return { kind: "none" };
  }
  if (!isValidPublicHost(host)) return { kind: "remote", state: { show: false, host, refused: PRIVATE_HOST } };
  if (offline) return { kind: "remote", state: { show: false, host, refused: OFFLINE } };
  if (isLoaded(pageId, src)) return { kind: "remote", state: { show: true } };
  return { kind: "remote", state: { show: false, host } };
}

export function readAsDataUrl(file: Blob): Promise<string> {
  return new Promise((resolve, reject) => {
    const r = new FileReader();
    r.onload = () => resolve(String(r.result));
    r.onerror = () => reject(r.error ?? new Error("read failed"));
    r.readAsDataURL(file);
  });
}
