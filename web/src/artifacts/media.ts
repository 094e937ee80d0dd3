// Pictures handed to artifacts before they are stored: kept in memory by
// the SHA-256 of their bytes ("held"), within a budget, until a write that
// places them stores them in the media blobs.

import { readMediaBlob } from "../commands/files";
import { isShell } from "../core/shell";

export { mediaHash, mimeOfPath } from "./mediaKinds";

export const HELD_BUDGET = 96 * 1024 * 1024;
export const RESIDENT_BUDGET = 48 * 1024 * 1024;

export class MediaCache {
  private entries = new Map<string, { mime: string; base64: string }>();
  private size = 0;
  constructor(
    private readonly name: "held" | "resident",
    private readonly budget: number,
    private readonly log: (line: string) => void = (l) => console.info(l),
  ) {}

  put(hash: string, mime: string, base64: string): void {
    if (this.entries.has(hash)) return;
    for (const [k, v] of this.entries) {
      if (this.size + base64.length <= this.budget) break;
      this.entries.delete(k);
      this.size -= v.base64.length;
      this.log(`artifact media: evicted ${this.name} bytes for ${k} — the budget is full`);
    }
    this.entries.set(hash, { mime, base64 });
    this.size += base64.length;
  }

  get(hash: string): { mime: string; base64: string } | undefined {
    return this.entries.get(hash);
  }

  bytes(): number {
    return this.size;
  }
}

export const heldMedia = new MediaCache("held", HELD_BUDGET);




/** Decoded bytes of base64 text (a "data:…," prefix removed), or null when it is not base64. */
export function decodeBase64Strict(text: string): Uint8Array | null {
  const b64 = text.replace(/^data:[^,]*,/, "").replace(/\s+/g, "");
  if (!b64 || !/^[A-Za-z0-9+/]*={0,2}$/.test(b64) || b64.length % 4 === 1) return null;
  try {
    const bin = atob(b64);
    const out = new Uint8Array(bin.length);
    for (let i = 0; i < bin.length; i++) out[i] = bin.charCodeAt(i);
    return out;
  } catch {
    return null;
  }
}


/** Pictures read back from the media blobs for rendering. */
export const residentMedia = new MediaCache("resident", RESIDENT_BUDGET);

const MEDIA_IN = /halm-media:([0-9a-f]{64})/g;

/**
 * Data URLs for the media references of a document and its site files: from
 * the held and resident caches, else read from the media blobs.
 */
export async function mediaUrls(html: string, content: { files?: Record<string, { kind: string; ref?: string }>; mediaRefs?: Record<string, { mime: string }> }): Promise<Map<string, string>> {
  const out = new Map<string, string>();
  const hashes = new Set<string>();
  for (const m of html.matchAll(MEDIA_IN)) hashes.add(m[1]);
  for (const f of Object.values(content.files ?? {})) if (f.kind === "media" && f.ref) for (const m of f.ref.matchAll(MEDIA_IN)) hashes.add(m[1]);
  const missing: string[] = [];
  await Promise.all(
    [...hashes].map(async (h) => {
      const have = heldMedia.get(h) ?? residentMedia.get(h);
      if (have) {
        out.set(h, `data:${have.mime};base64,${have.base64}`);
        return;
      }
      if (!isShell()) {
        missing.push(h);
        return;
      }
      try {
        const mime = content.mediaRefs?.[h]?.mime ?? "image/png";
        const b64 = await readMediaBlob(h);
        residentMedia.put(h, mime, b64);
        out.set(h, `data:${mime};base64,${b64}`);
      } catch {
        missing.push(h);
      }
    }),
  );
  if (missing.length)
    console.warn(`artifact media: ${missing.length} ref(s) could not be resolved for render — ${missing.map((h) => h.slice(0, 8)).join(", ")}. Those pictures will show as broken.`);
  return out;
}
