// Media in a package are trusted by their bytes alone, never by a part's name
// or content type: only what the page can draw becomes a data URL.

/** The picture type of media bytes, by signature; null for formats the page cannot draw. */
export function pictureMime(b: Uint8Array): string | null {
  const s = (i: number, t: string) => t.split("").every((ch, k) => b[i + k] === ch.charCodeAt(0));
  if (b[0] === 0x89 && s(1, "PNG")) return "image/png";
  if (b[0] === 0xff && b[1] === 0xd8 && b[2] === 0xff) return "image/jpeg";
  if (s(0, "GIF8")) return "image/gif";
  if (s(0, "RIFF") && s(8, "WEBP")) return "image/webp";
  if (s(0, "BM")) return "image/bmp";
  const head = new TextDecoder().decode(b.slice(0, 512)).trimStart().toLowerCase();
  if (head.startsWith("<svg") || (head.startsWith("<?xml") && head.includes("<svg"))) return "image/svg+xml";
  return null;
}

export function dataUrl(mime: string, b: Uint8Array): string {
  let bin = "";
  for (let i = 0; i < b.length; i += 0x8000) bin += String.fromCharCode(...b.subarray(i, i + 0x8000));
  return `data:${mime};base64,${btoa(bin)}`;
}
