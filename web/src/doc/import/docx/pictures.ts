// Pictures are taken by their bytes, not by a part's name or declared type:
// only what a page can show becomes a data URL.

export const MIME: Record<string, string> = {
  png: "image/png", jpg: "image/jpeg", jpeg: "image/jpeg", jpe: "image/jpeg", gif: "image/gif", svg: "image/svg+xml", bmp: "image/bmp",
  tif: "image/tiff", tiff: "image/tiff", webp: "image/webp", ico: "image/x-icon", heic: "image/heic", avif: "image/avif",
};

export function looksLikeImage(b: Uint8Array): boolean {
  const starts = (...sig: number[]) => sig.every((x, i) => b[i] === x);
  if (starts(0x89, 0x50, 0x4e, 0x47) || starts(0xff, 0xd8, 0xff) || starts(0x47, 0x49, 0x46) || starts(0x42, 0x4d)) return true;
  if (starts(0x49, 0x49, 0x2a, 0) || starts(0x4d, 0x4d, 0, 0x2a) || starts(0, 0, 1, 0) || starts(0, 0, 2, 0)) return true;
  if (starts(0x52, 0x49, 0x46, 0x46) && String.fromCharCode(...b.slice(8, 12)) === "WEBP") return true;
  if (String.fromCharCode(...b.slice(4, 8)) === "ftyp") return true;
  if (starts(0xd7, 0xcd, 0xc6, 0x9a) || starts(1, 0, 0, 0)) return true;
  const head = new TextDecoder().decode(b.slice(0, 256)).trimStart();
  return head.startsWith("<?xml") || head.startsWith("<svg");
}

export function toBase64(bytes: Uint8Array): string {
  let bin = "";
  for (let i = 0; i < bytes.length; i += 32768) bin += String.fromCharCode(...bytes.subarray(i, i + 32768));
  return btoa(bin);
}
