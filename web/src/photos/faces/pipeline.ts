// One photo through the two face models: detect, suppress, filter by size,
// align each face to the reference points and describe it by 128 numbers of
// unit length. The runtime is ONNX Runtime's WebAssembly build on one thread,
// loaded from the app's own "/ort/" folder.

import type { FaceBox } from "./cluster";
import { alignFace, decodeYunet, detectorInput, INPUT_SIZE, nms, recogniserInput, sizeFilter, unit, ALIGNED_SIZE, type Rgba } from "./detect";

export interface FaceDet {
  descriptor: number[];
  box: FaceBox;
  imgW: number;
  imgH: number;
}

/** The two model sessions, as the pipeline uses them. */
export interface FaceModels {
  detect(input: Float32Array): Promise<Record<string, ArrayLike<number>>>;
  describe(input: Float32Array): Promise<ArrayLike<number>>;
}

type Ort = typeof import("onnxruntime-web/wasm");

let ortModule: Promise<Ort> | null = null;
/** The runtime, loaded once; `wasmPaths` is where its loader and binary are fetched from. */
export function loadOrt(wasmPaths = "/ort/"): Promise<Ort> {
  if (!ortModule) {
    ortModule = import("onnxruntime-web/wasm").then((ort) => {
      ort.env.wasm.wasmPaths = wasmPaths;
      ort.env.wasm.numThreads = 1;
      ort.env.wasm.proxy = false;
      return ort;
    });
    ortModule.catch(() => (ortModule = null));
  }
  return ortModule;
}

/** Sessions over the two models' bytes. */
export async function createFaceModels(detector: Uint8Array, recogniser: Uint8Array, wasmPaths?: string): Promise<FaceModels> {
  const ort = await loadOrt(wasmPaths);
  const opts = { executionProviders: ["wasm"], graphOptimizationLevel: "all" as const };
  const det = await ort.InferenceSession.create(detector, opts);
  const rec = await ort.InferenceSession.create(recogniser, opts);
  return {
    async detect(input) {
      const out = await det.run({ [det.inputNames[0]!]: new ort.Tensor("float32", input, [1, 3, INPUT_SIZE, INPUT_SIZE]) });
      const named: Record<string, ArrayLike<number>> = {};
      for (const name of det.outputNames) named[name] = out[name]!.data as Float32Array;
      return named;
    },
    async describe(input) {
      const out = await rec.run({ [rec.inputNames[0]!]: new ort.Tensor("float32", input, [1, 3, ALIGNED_SIZE, ALIGNED_SIZE]) });
      return out[rec.outputNames[0]!]!.data as Float32Array;
    },
  };
}

/** The faces of one image. */
export async function facesIn(img: Rgba, models: FaceModels): Promise<FaceDet[]> {
  const { tensor, scale } = detectorInput(img);
  const dets = sizeFilter(nms(decodeYunet(await models.detect(tensor), scale)), img.width, img.height);
  const out: FaceDet[] = [];
  for (const d of dets) {
    const face = alignFace(img, d.landmarks);
    out.push({ descriptor: unit(await models.describe(recogniserInput(face))), box: d.box, imgW: img.width, imgH: img.height });
  }
  return out;
}
