// A picture of the page for the agent: the element rendered to PNG at pixel
// ratio 2, at most 4000 px tall, within 12 s; nothing on failure (the caller
// then reads the text instead).

import { toPng } from "html-to-image";

export const MAX_PICTURE_HEIGHT = 4000;
export const PICTURE_TIME_LIMIT_MS = 12000;
// A grey pixel stands in for pictures that cannot be drawn.
const PLACEHOLDER = "data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAQAAAC1HAwCAAAAC0lEQVR42mNk+A8AAQUBAScY42YAAAAASUVORK5CYII=";

/** Remote pictures that have not loaded are left out, so taking the picture never fetches them. */
export function keepNode(node: Node): boolean {
  if (!(node instanceof HTMLImageElement)) return true;
  const src = node.currentSrc || node.src || "";
  if (/^(data|blob):/i.test(src) || src.startsWith(location.origin)) return true;
  return node.complete && node.naturalWidth > 0;
}

export async function docPng(el: HTMLElement, limitMs = PICTURE_TIME_LIMIT_MS): Promise<{ pngBase64: string; truncated: boolean } | null> {
  const full = el.scrollHeight;
  const truncated = full > MAX_PICTURE_HEIGHT;
  const height = Math.min(full, MAX_PICTURE_HEIGHT);
  let timer: ReturnType<typeof setTimeout> | undefined;
  const late = new Promise<null>((r) => (timer = setTimeout(() => r(null), limitMs)));
  try {
    const work = toPng(el, { pixelRatio: 2, cacheBust: true, height, imagePlaceholder: PLACEHOLDER, filter: keepNode })
      .then((url) => {
        const i = url.indexOf("base64,");
        return i < 0 ? null : { pngBase64: url.slice(i + 7), truncated };
      })
      .catch(() => null);
    return await Promise.race([work, late]);
  } finally {
    clearTimeout(timer);
  }
}
