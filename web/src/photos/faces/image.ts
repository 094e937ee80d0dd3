// Reading a photo's pixels at most `maxEdge` on its longer side, in the page
// or in a worker: fetched (the asset answers allow the app's origin), decoded
// to a bitmap and drawn on an offscreen canvas.

import type { Rgba } from "./detect";

export async function decodeImage(url: string, maxEdge: number): Promise<Rgba | null> {
  const r = await fetch(url);
  if (!r.ok) return null;
  const bitmap = await createImageBitmap(await r.blob());
  try {
    const scale = Math.min(1, maxEdge / Math.max(bitmap.width, bitmap.height));
    const w = Math.max(1, Math.round(bitmap.width * scale));
    const h = Math.max(1, Math.round(bitmap.height * scale));
    const canvas = new OffscreenCanvas(w, h);
    const ctx = canvas.getContext("2d");
    if (!ctx) return null;
    ctx.drawImage(bitmap, 0, 0, w, h);
    const data = ctx.getImageData(0, 0, w, h);
    return { width: w, height: h, data: data.data };
  } finally {
    bitmap.close();
  }
}
