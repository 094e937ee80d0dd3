// The face scan as the Photos canvas starts it: the candidates from the core
// (pages of 200, each with its thumbnail or a preview the core makes), the
// model in use loaded once, the worker, the page fallback, and the background
// indexer's mode as its supervisor last decided it.

import { assetUrl, isShell } from "../../core/shell";
import { photosEnsurePreview, photosList } from "../../commands/photos";
import { indexerStatus } from "../../commands/storage";
import { fromRow, nameOf } from "../model";
import { decodeImage } from "./image";
import { faceModelInUse, loadRecogniser, modelBase, type FaceModelSpec, type FaceRecogniser } from "./models";
import { CANDIDATE_PAGE, FACE_CANDIDATES, PAUSED_POLL_MS, scanFaces, type PaceMode, type ScanPhoto } from "./scan";

let recogniser: Promise<FaceRecogniser> | null = null;
let loadedFor = "";
let workerOff = false;
/** Tests: the worker "cannot start", so the page runs the pipeline itself. */
export const setFaceWorkerOff = (off: boolean) => void (workerOff = off);

function loadModels(spec: FaceModelSpec): Promise<FaceRecogniser> {
  const key = `${spec.id}@${modelBase()}`;
  if (loadedFor !== key) recogniser = null;
  if (!recogniser) {
    loadedFor = key;
    recogniser = loadRecogniser(spec);
    // A failed load is tried again on the next scan.
    recogniser.catch(() => (recogniser = null));
  }
  return recogniser;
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

/** The supervisor's mode, read again every second while a scan runs; Full until it has decided. */
function paceReader(): { mode: () => PaceMode; stop: () => void } {
  let mode: PaceMode = "Full";
  const read = () =>
    void indexerStatus().then(
      (d) => {
        const m = (d as { mode?: unknown } | null)?.mode;
        if (m === "Full" || m === "Throttled" || m === "Paused") mode = m;
      },
      () => undefined,
    );
  if (!isShell()) return { mode: () => mode, stop: () => undefined };
  read();
  const timer = setInterval(read, PAUSED_POLL_MS);
  return { mode: () => mode, stop: () => clearInterval(timer) };
}

export async function scanLibraryFaces(): Promise<void> {
  const pace = paceReader();
  try {
    await scanFaces({ candidates, model: () => faceModelInUse(), recogniser: loadModels, decode: decodeImage, startWorker, modelBase: modelBase(), pace: pace.mode });
  } finally {
    pace.stop();
  }
}
