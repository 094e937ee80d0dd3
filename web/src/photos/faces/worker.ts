// The face worker: loads both models once, then runs the scan it is given and
// answers one result per photo. A load failure before "ready" tells the page
// to run the same pipeline itself.

import { decodeImage } from "./image";
import { fetchModel, MODEL_BASE, modelUrls } from "./models";
import { createFaceModels, facesIn, type FaceModels } from "./pipeline";
import { runScan, type FromWorker, type ToWorker } from "./scan";

let models: Promise<FaceModels> | null = null;
let cancelled = false;
const post = (m: FromWorker) => (self as unknown as Worker).postMessage(m);

async function load(from: string): Promise<FaceModels> {
  const [d, r] = modelUrls(from);
  const [det, rec] = await Promise.all([fetchModel(d), fetchModel(r)]);
  if (!det || !rec) throw new Error("the face models are not bundled with this build");
  return createFaceModels(det, rec);
}

self.onmessage = async (e: MessageEvent<ToWorker>) => {
  const m = e.data;
  if (m.type === "cancel") {
    cancelled = true;
    return;
  }
  cancelled = false;
  try {
    models ??= load(m.modelBase ?? MODEL_BASE);
    const ready = await models;
    post({ type: "ready" });
    await runScan(m.photos, m.maxEdge, ready, decodeImage, post, () => cancelled, facesIn);
  } catch (err) {
    models = null;
    post({ type: "error", message: err instanceof Error ? err.message : String(err) });
  }
};
