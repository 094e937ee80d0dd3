// The text scan as the Photos canvas and the tools start it: every photo of
// the library, its original first and its thumbnail after.

import { useLibrary } from "../library";
import { scanPhotoText, type OcrPhoto } from "./scan";

export function ocrCandidates(): OcrPhoto[] {
  return useLibrary.getState().tiles.map((t) => ({ id: t.id, name: t.name, sources: [t.src, ...(t.thumbSrc && t.thumbSrc !== t.src ? [t.thumbSrc] : [])], takenAt: t.takenAt }));
}

/** Starts a scan in the background (a failure has shown its toast). */
export function startOcrScan(): void {
  scanPhotoText(ocrCandidates()).catch(() => undefined);
}
