// Pictures on slides. A picture from the network never loads on its own: a
// model-written URL would otherwise carry data out the moment a slide renders
// and would ignore the Offline posture. It shows as a card until the user
// loads it; loopback, private and link-local hosts are refused outright.

import { isImageDataUrl } from "../../deck";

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

function ipv4(host: string): number[] | null {
  const m = /^(\d{1,3})\.(\d{1,3})\.(\d{1,3})\.(\d{1,3})$/.exec(host);
  if (!m) return null;
  const parts = m.slice(1).map(Number);
  return parts.every((n) => n <= 255) ? parts : null;
}

function privateV4([a, b]: number[]): boolean {
  return a === 0 || a === 10 || a === 127 || (a === 100 && b! >= 64 && b! <= 127) || (a === 169 && b === 254) || (a === 172 && b! >= 16 && b! <= 31) || (a === 192 && b === 168) || a! >= 224;
}

/** A host on the public network: not loopback, private, link-local or a local name. */
export function isValidPublicHost(hostname: string): boolean {
  let h = hostname.trim().toLowerCase().replace(/\.$/, "");
  if (!h) return false;
  if (h.startsWith("[") && h.endsWith("]")) h = h.slice(1, -1);
  if (h.includes(":")) {
    // IPv6: loopback, unspecified, unique-local, link-local, and IPv4-mapped private addresses.
    if (h === "::1" || h === "::") return false;
    if (/^f[cd][0-9a-f]{2}:/.test(h) || /^fe[89ab][0-9a-f]:/.test(h)) return false;
    const mapped = /^::ffff:(\d+\.\d+\.\d+\.\d+)$/.exec(h);
    if (mapped) return !privateV4(ipv4(mapped[1]!) ?? [0]);
    const hexMapped = /^::ffff:([0-9a-f]{1,4}):([0-9a-f]{1,4})$/.exec(h);
    if (hexMapped) {
      const hi = parseInt(hexMapped[1]!, 16);
      const lo = parseInt(hexMapped[2]!, 16);
      return !privateV4([hi >> 8, hi & 255, lo >> 8, lo & 255]);
    }
    return true;
  }
  const v4 = ipv4(h);
  if (v4) return !privateV4(v4);
  // Numeric forms the URL parser would turn into an address are not names.
  if (/^[0-9.x]+$/.test(h)) return false;
  if (h === "localhost" || h.endsWith(".localhost") || h.endsWith(".local") || h.endsWith(".internal") || h.endsWith(".lan") || h.endsWith(".home.arpa")) return false;
  return h.includes(".");
}

export type RemoteState = { show: true } | { show: false; host: string; refused?: string };

export const PRIVATE_HOST = "This picture is on a local or private network address, so it is not loaded.";
export const OFFLINE = "Offline — pictures from the network are not loaded.";

const loadedByPage = new Map<string, Set<string>>();

/** Pictures the user chose to load (or typed), remembered per page until the app closes. */
export function markLoaded(pageId: string, url: string): void {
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
