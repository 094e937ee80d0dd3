// Attachments of a message: their size text, the text preview (gzip and the
// first zip entry inflated under a 1 MiB cap, so a lying header cannot
// exhaust memory), and a safe default name for the download.

import type { MailAttachment } from "../commands/email";
import { concatBytes } from "../core/bytes";

export const PREVIEW_CAP = 1_048_576;
const TEXT_LIMIT = 200_000;

export function sizeText(n: number): string {
  if (n < 1024) return `${n} B`;
  if (n < 1_048_576) return `${(n / 1024).toFixed(1)} KB`;
  return `${(n / 1_048_576).toFixed(1)} MB`;
}

const TEXT_TYPE = /xml|json|csv|html|plain|rfc822/i;
const TEXT_NAME = /\.(?:xml|json|csv|txt|html?|log|md)$/i;

export type PreviewKind = "text" | "gzip" | "zip" | null;

export function previewKind(a: Pick<MailAttachment, "filename" | "mimeType">): PreviewKind {
  const name = a.filename.toLowerCase();
  const type = a.mimeType.toLowerCase();
  if (name.endsWith(".gz") || type.includes("gzip")) return "gzip";
  if (name.endsWith(".zip") || type.includes("zip")) return "zip";
  if (type.startsWith("text/") || TEXT_TYPE.test(type) || TEXT_NAME.test(name)) return "text";
  return null;
}

export function base64Bytes(b64: string): Uint8Array {
  const bin = atob(b64.replace(/\s+/g, ""));
  const out = new Uint8Array(bin.length);
  for (let i = 0; i < bin.length; i++) out[i] = bin.charCodeAt(i);
  return out;
}

/** Gunzips at most `cap` bytes through the platform's stream; the rest is never inflated. */
export async function gunzipCapped(bytes: Uint8Array, cap = PREVIEW_CAP): Promise<Uint8Array> {
  const stream = new Blob([bytes as BlobPart]).stream().pipeThrough(new DecompressionStream("gzip"));
  const reader = stream.getReader();
  const parts: Uint8Array[] = [];
  let n = 0;
  try {
    while (n < cap) {
      const { done, value } = await reader.read();
      if (done) break;
      const take = value.subarray(0, cap - n);
      parts.push(take);
      n += take.length;
    }
  } finally {
    await reader.cancel().catch(() => {});
  }
  return concatBytes(parts, n);
}

/** The first entry of a zip, stored or deflated, when it inflates within `cap` bytes; other methods give nothing. */
export async function firstZipEntry(bytes: Uint8Array, cap = PREVIEW_CAP): Promise<Uint8Array | null> {
  const view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
  if (bytes.length < 30 || view.getUint32(0, true) !== 0x04034b50) return null;
  const method = view.getUint16(8, true);
  if (method !== 0 && method !== 8) return null;
  // The zip reader loads with the first archive previewed.
  const [{ default: JSZip }, { inflateCapped }] = await Promise.all([import("jszip"), import("../ooxml/zip")]);
  const zip = await JSZip.loadAsync(bytes).catch(() => null);
  const first = zip ? Object.values(zip.files).find((f) => !f.dir) : undefined;
  if (!first) return null;
  const budget = { left: cap };
  try {
    return await inflateCapped(first, budget, cap, "preview cap", "preview cap");
  } catch {
    // Past the cap (whatever its header claimed): no preview.
    return null;
  }
}

/** UTF-8 text, or null when more than 10 % of its first 4,096 characters are replacement or control characters. */
export function decodeText(bytes: Uint8Array): string | null {
  const text = new TextDecoder("utf-8").decode(bytes);
  const head = [...text.slice(0, 4096)];
  // eslint-disable-next-line no-control-regex
  const bad = head.filter((c) => c === "\ufffd" || /[\u0000-\u0008\u000b\u000c\u000e-\u001f\u007f]/.test(c)).length;
  if (head.length && bad / head.length > 0.1) return null;
  return text.length > TEXT_LIMIT ? `${text.slice(0, TEXT_LIMIT)}…(truncated)` : text;
}

/** The preview text of an attachment, or null (no bytes, not text-like, binary or an unsupported zip). */
export async function previewText(a: MailAttachment): Promise<string | null> {
  const kind = previewKind(a);
  if (!kind || !a.contentB64) return null;
  const raw = base64Bytes(a.contentB64);
  const bytes = kind === "gzip" ? await gunzipCapped(raw).catch(() => null) : kind === "zip" ? await firstZipEntry(raw) : raw.subarray(0, PREVIEW_CAP);
  return bytes ? decodeText(bytes) : null;
}

/** A download name without folders, "..", or control characters. */
export function safeFileName(name: string): string {
  // eslint-disable-next-line no-control-regex
  const last = name.replace(/[\u0000-\u001f\u007f]/g, "").split(/[\\/]/).pop() ?? "";
  const clean = last.replace(/\.\.+/g, ".").replace(/^[.\s]+|[.\s]+$/g, "").trim();
  return clean || "attachment";
}
