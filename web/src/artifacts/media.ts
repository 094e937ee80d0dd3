// Pictures handed to artifacts before they are stored: kept in memory by
// the SHA-256 of their bytes ("held"), within a budget, until a write that
// places them stores them in the media blobs.

import { sha256 } from "@noble/hashes/sha2";
import { bytesToHex } from "@noble/hashes/utils";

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

const MIME: Record<string, string> = {
  png: "image/png",
  jpg: "image/jpeg",
  jpeg: "image/jpeg",
  gif: "image/gif",
  webp: "image/webp",
  avif: "image/avif",
  svg: "image/svg+xml",
  ico: "image/x-icon",
  bmp: "image/bmp",
  mp4: "video/mp4",
  webm: "video/webm",
  mp3: "audio/mpeg",
  wav: "audio/wav",
  pdf: "application/pdf",
};

export function mimeOfPath(path: string): string {
  const ext = /\.([a-z0-9]+)$/i.exec(path)?.[1]?.toLowerCase() ?? "";
  return MIME[ext] ?? "application/octet-stream";
}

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

export function mediaHash(bytes: Uint8Array): string {
  return bytesToHex(sha256(bytes));
}
