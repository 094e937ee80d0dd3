// The photos' start-up: the tool table, the viewer as the morphview gallery's
// renderer, the face models' check and the test bridge's grid statistics.

import { dispatchTool, registerToolTableLoader } from "../agent/tools";
import { registerCanvasAdapter } from "../canvas/tools";
import { registerCustomRenderer } from "../morphview";
import { registerAction } from "../router";
import { registerSnapshotPart, registerTestHooks } from "../services/testBridge";
import { refreshFaceModels, setModelBase } from "./faces/models";
import { setFaceWorkerOff } from "./faces/pageScan";
import { useFaceScan } from "./faces/scan";
import { facesReady, useFaces } from "./faces/store";
import { tesseractReader } from "./ocr/reader";
import { setTextReaderFactory } from "./ocr/scan";
import { ocrReady } from "./ocr/search";
import { photosCanvasAdapter } from "./canvasAdapter";
import { photosPromptActions } from "./promptActions";
import { PhotoViewer } from "./Viewer";

/** What the grid looks like now, for tests that scroll it. */
export function gridStats(): Record<string, unknown> | null {
  const grid = typeof document === "undefined" ? null : (document.querySelector("[data-photo-grid]") as HTMLElement | null);
  if (!grid) return null;
  const imgs = [...grid.querySelectorAll("img")];
  return {
    kind: "photos",
    tiles: grid.querySelectorAll("[data-photo-tile]").length,
    loaded: imgs.filter((i) => i.complete && i.naturalWidth > 0).length,
    placeholders: grid.querySelectorAll("[data-photo-placeholder]").length,
    imgsSettled: imgs.every((i) => i.complete),
    scrollTop: grid.scrollTop,
    scrollHeight: grid.scrollHeight,
    clientHeight: grid.clientHeight,
  };
}

export function registerPhotos(): void {
  registerToolTableLoader("photos", () => import("./tools").then((m) => m.photoToolTable));
  registerCanvasAdapter("photos", (h) => photosCanvasAdapter(h));
  registerCustomRenderer("gallery", PhotoViewer);
  for (const a of photosPromptActions()) registerAction(a);
  registerSnapshotPart("domStats", () => ({ domStats: gridStats() }));
  void refreshFaceModels();
  void facesReady();
  void ocrReady();
  setTextReaderFactory(tesseractReader);
  registerTestHooks({
    /** Runs a photo tool as a chat turn would (consent card included). */
    /** Reads the face models from another folder (a test's, over the asset scheme). */
    faceModelBase: async (base: string | null) => {
      setModelBase(base);
      return refreshFaceModels();
    },
    faceWorkerOff: (off: boolean) => setFaceWorkerOff(off),
    faceIndex: () => {
      const s = useFaces.getState();
      // Each person's faces by the file name of their photo, for checking groups against what the photos show.
      const groups = Object.values(s.people).map((p) => p.faceIds.map((f) => s.photos[s.faces[f]?.photoId ?? ""]?.name ?? "?").sort());
      return { via: useFaceScan.getState().via ?? null, runtime: useFaceScan.getState().runtime ?? null, phase: useFaceScan.getState().phase, enabled: s.enabled, model: s.model ?? null, scanned: Object.keys(s.scanned).length, faces: Object.values(s.faces).map((f) => ({ id: f.id, box: f.box, d: f.descriptor, photo: s.photos[f.photoId]?.name ?? null })), people: Object.keys(s.people).length, groups };
    },
    photosTool: async (name: string, input: Record<string, unknown>) => {
      const r = await dispatchTool(name, input ?? {}, "interactive", { context: "interactive" });
      return typeof r === "string" ? r : JSON.stringify(r);
    },
  });
}
