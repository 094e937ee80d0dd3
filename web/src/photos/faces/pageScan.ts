// The face scan as the Photos canvas starts it: the candidates from the core
// (pages of 200, each with its thumbnail or a preview the core makes), the
// models fetched once, the worker, and the page fallback.

import { assetUrl, isShell } from "../../core/shell";
import { photosEnsurePreview, photosList } from "../../commands/photos";
import { fromRow, nameOf } from "../model";
import { decodeImage } from "./image";
import { fetchModel, modelBase, modelUrls } from "./models";
import { createFaceModels, facesIn, type FaceModels } from "./pipeline";
import { CANDIDATE_PAGE, FACE_CANDIDATES, scanFaces, type ScanPhoto } from "./scan";

let models: Promise<FaceModels> | null = null;
let modelsFrom = "";
let workerOff = false;
/** Tests: the worker "cannot start", so the page runs the pipeline itself. */
export const setFaceWorkerOff = (off: boolean) => void (workerOff = off);

function loadModels(): Promise<FaceModels> {
  if (modelsFrom !== modelBase()) models = null;
  if (!models) {
    modelsFrom = modelBase();
    models = Promise.all(modelUrls().map((u) => fetchModel(u))).then(([det, rec]) => {
      if (!det || !rec) throw new Error("the face models are not bundled with this build");
      return createFaceModels(det, rec);
    });
    // A failed load is tried again on the next scan.
    models.catch(() => (models = null));
  }
  return models;
}

async function candidates(): Promise<ScanPhoto[]> {
  if (!isShell()) return [];
  const out: ScanPhoto[] = [];
  for (let offset = 0; offset < FACE_CANDIDATES; offset += CANDIDATE_PAGE) {
    const rows = (await photosList({ sort: "exif", limit: CANDIDATE_PAGE, offset })).map(fromRow);
    for (const p of rows) {
      let thumb = p.thumbPath && p.thumbPath !== "__error__" ? p.thumbPath : null;
      if (!thumb) thumb = await photosEnsurePreview(p.id).catch(() => null);
      out.push({ id: String(p.id), name: nameOf(p.relpath), src: assetUrl(p.abspath), ...(thumb ? { thumbSrc: assetUrl(thumb) } : {}) });
    }
    if (rows.length < CANDIDATE_PAGE) break;
  }
  return out;
}

function startWorker(): Worker | null {
  if (workerOff) return null;
  try {
    return new Worker(new URL("./worker.ts", import.meta.url), { type: "module" });
  } catch {
    return null;
  }
}

export const scanLibraryFaces = () => scanFaces({ candidates, models: loadModels, decode: decodeImage, facesIn, startWorker, modelBase: modelBase() });
