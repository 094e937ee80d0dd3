// Media references: large data URLs inside a page's content are kept once, by
// the SHA-256 of their bytes, as "halm-media:<hash>"; the media map holds the
// data URLs (and, inside the shell, blobs in the data folder hold the bytes).

export const MEDIA_PREFIX = "halm-media:";
export const MEDIA_REF = /^halm-media:[0-9a-f]{64}$/;
export const MIN_INLINE_DATA_URL = 1024;
const DATA_URL = /^data:([^;,]*)(?:;[^,]*)?;base64,/;
const HASH_CACHE_LIMIT = 32 * 1024 * 1024;

export const isMediaRef = (v: unknown): v is string => typeof v === "string" && MEDIA_REF.test(v);
export const isBase64DataUrl = (v: unknown): v is string => typeof v === "string" && DATA_URL.test(v);

export function dataUrlMime(url: string): string {
  return DATA_URL.exec(url)?.[1] || "application/octet-stream";
}

export function base64OfDataUrl(url: string): string {
  return url.slice(url.indexOf(",") + 1);
}

export function decodeBase64(b64: string): Uint8Array {
  const bin = atob(b64.replace(/\s+/g, ""));
  const out = new Uint8Array(bin.length);
  for (let i = 0; i < bin.length; i++) out[i] = bin.charCodeAt(i);
  return out;
}

export function encodeBase64(bytes: Uint8Array): string {
  let s = "";
  for (let i = 0; i < bytes.length; i += 0x8000) s += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
  return btoa(s);
}

async function sha256Hex(bytes: Uint8Array): Promise<string> {
  const d = new Uint8Array(await crypto.subtle.digest("SHA-256", bytes));
  return Array.from(d, (b) => b.toString(16).padStart(2, "0")).join("");
}

const cache = new Map<string, string>();
let cached = 0;

/** The hash of a data URL's decoded bytes (cached for URLs up to 32 MiB). */
export async function hashDataUrl(url: string): Promise<string> {
  const hit = cache.get(url);
  if (hit) return hit;
  const h = await sha256Hex(decodeBase64(base64OfDataUrl(url)));
  if (url.length <= HASH_CACHE_LIMIT) {
    if (cached + url.length > HASH_CACHE_LIMIT) {
      cache.clear();
      cached = 0;
    }
    cache.set(url, h);
    cached += url.length;
  }
  return h;
}

/** Replaces data URLs of at least 1024 characters by references; answers the new content and its media. */
export async function collectMedia(content: unknown, media: Record<string, string> = {}): Promise<{ content: unknown; media: Record<string, string> }> {
  const out = { ...media };
  const walk = async (v: unknown): Promise<unknown> => {
    if (typeof v === "string") {
      if (v.length >= MIN_INLINE_DATA_URL && isBase64DataUrl(v)) {
        const h = await hashDataUrl(v);
        // A different text already under this hash keeps its entry; this one stays inline.
        if (out[h] !== undefined && out[h] !== v) return v;
        out[h] = v;
        return MEDIA_PREFIX + h;
      }
      return v;
    }
    if (Array.isArray(v)) return Promise.all(v.map(walk));
    if (v && typeof v === "object") {
      const o: Record<string, unknown> = {};
      for (const [k, x] of Object.entries(v)) o[k] = await walk(x);
      return o;
    }
    return v;
  };
  return { content: await walk(content), media: out };
}

/** Puts data URLs back for every reference whose hash is in the media map. */
export function restoreMedia(content: unknown, media: Record<string, string>): unknown {
  const walk = (v: unknown): unknown => {
    if (isMediaRef(v)) return media[v.slice(MEDIA_PREFIX.length)] ?? v;
    if (Array.isArray(v)) return v.map(walk);
    if (v && typeof v === "object") {
      const o: Record<string, unknown> = {};
      for (const [k, x] of Object.entries(v)) o[k] = walk(x);
      return o;
    }
    return v;
  };
  return walk(content);
}

/** Every reference inside a content. */
export function mediaRefsIn(content: unknown, into = new Set<string>()): Set<string> {
  if (isMediaRef(content)) into.add(content.slice(MEDIA_PREFIX.length));
  else if (Array.isArray(content)) content.forEach((c) => mediaRefsIn(c, into));
  else if (content && typeof content === "object") Object.values(content).forEach((c) => mediaRefsIn(c, into));
  return into;
}
