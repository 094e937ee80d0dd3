// Web pictures embedded at export time. The page cannot reach the web itself,
// so each picture comes through the core's page fetch, which checks every
// address it connects to and fetches nothing in Offline. Each picture has its
// own time limit and the whole export one more, so a deck of dead links
// cannot hold the export for long.

import { browserFetchBytes, type FetchedPage } from "../../commands/browser";
import { IMAGE_REASONS, type ImageFetcher } from "./pptx";

export const PICTURE_MS = 10_000;
export const ALL_PICTURES_MS = 30_000;
export const PICTURE_MAX_BYTES = 20 * 1024 * 1024;
const PICTURE_TYPES = new Set(["image/png", "image/jpeg", "image/gif", "image/webp", "image/bmp", "image/tiff"]);

export interface WebPictureOptions {
  fetch?: (url: string, maxBytes: number) => Promise<FetchedPage>;
  eachMs?: number;
  allMs?: number;
}

const seconds = (ms: number) => `${Math.round(ms / 1000)} s`;

/** One fetcher per export: its time budget starts when it is made. */
export function webPictureFetcher(o: WebPictureOptions = {}): ImageFetcher {
  const fetch = o.fetch ?? browserFetchBytes;
  const eachMs = o.eachMs ?? PICTURE_MS;
  const allMs = o.allMs ?? ALL_PICTURES_MS;
  const deadline = Date.now() + allMs;
  return async (url) => {
    const left = deadline - Date.now();
    if (left <= 0) return { reason: IMAGE_REASONS.timeout, detail: `${seconds(allMs)} in all` };
    const wait = Math.min(eachMs, left);
    let timer: ReturnType<typeof setTimeout> | undefined;
    const late = new Promise<"late">((resolve) => (timer = setTimeout(() => resolve("late"), wait)));
    const answer = await Promise.race([fetch(url, PICTURE_MAX_BYTES).then((page) => ({ page }), (e: unknown) => ({ error: e instanceof Error ? e.message : String(e) })), late]);
    clearTimeout(timer);
    if (answer === "late") return { reason: IMAGE_REASONS.timeout, detail: wait < eachMs ? `${seconds(allMs)} in all` : seconds(eachMs) };
    if ("error" in answer) return { reason: /timed? ?out|timeout/i.test(answer.error) ? IMAGE_REASONS.timeout : IMAGE_REASONS.unreachable, detail: answer.error.slice(0, 120) };
    const { page } = answer;
    if (page.status >= 400) return { reason: IMAGE_REASONS.refused, detail: `HTTP ${page.status}` };
    if (page.truncated) return { reason: IMAGE_REASONS.tooLarge, detail: `over ${PICTURE_MAX_BYTES / (1024 * 1024)} MB` };
    const type = page.contentType.split(";")[0]!.trim().toLowerCase();
    if (!PICTURE_TYPES.has(type) || !page.body) return { reason: IMAGE_REASONS.notPicture, detail: type || "no content type" };
    return { dataUrl: `data:${type};base64,${page.body}` };
  };
}
