// The face worker: loads the model the page chose once, then runs the scan it
// is given and answers one result per photo, at the pace the page passes on.
// A load failure before "ready" tells the page to run the same pipeline itself.

import { decodeImage } from "./image";
import { loadRecogniser, MODEL_BASE, specOf, type FaceModelId, type FaceRecogniser } from "./models";
import { paceGate, runScan, type FromWorker, type PaceMode, type ToWorker } from "./scan";

let recogniser: Promise<FaceRecogniser> | null = null;
let loaded: FaceModelId | null = null;
let cancelled = false;
let mode: PaceMode = "Full";
const post = (m: FromWorker) => (self as unknown as Worker).postMessage(m);

self.onmessage = async (e: MessageEvent<ToWorker>) => {
  const m = e.data;
  if (m.type === "cancel") {
    cancelled = true;
    return;
  }
  if (m.type === "pace") {
    mode = m.mode;
    return;
  }
  cancelled = false;
  try {
    if (loaded !== m.model) recogniser = null;
    loaded = m.model;
    recogniser ??= loadRecogniser(specOf(m.model), m.modelBase ?? MODEL_BASE);
    const ready = await recogniser;
    post({ type: "ready", ...(ready.runtime ? { runtime: ready.runtime } : {}) });
    await runScan(m.photos, m.maxEdge, ready, decodeImage, post, () => cancelled, (lastMs) => paceGate(() => mode, lastMs, () => cancelled));
  } catch (err) {
    recogniser = null;
    post({ type: "error", message: err instanceof Error ? err.message : String(err) });
  }
};
