// The packaged face models on the TensorFlow.js bundled with them: SSD
// MobileNet v1 finds the boxes, the 68-point landmarks align each face, the
// recognition net describes it by 128 numbers. The nets' weights and the
// WebAssembly back end's binaries are the app's own files; when the
// WebAssembly back end cannot start, the plain script one runs the same nets.

// The browser bundle (TensorFlow.js inside) in the page, the worker and the tests alike.
import * as faceapi from "@vladmandic/face-api/dist/face-api.esm.js";
import { sizeFilter, type Detection, type Rgba } from "./detect";
import { PACKAGED, type FaceRecogniser } from "./models";
import type { FaceDet } from "./pipeline";

const TFJS_WASM_BASE = "/tfjs/";
/** Detections under this score are not faces (the package's default for SSD MobileNet v1). */
const MIN_CONFIDENCE = 0.5;

/** The few calls of the bundled TensorFlow.js used here (its own typings leave them out). */
interface Tf {
  setWasmPaths?(prefix: string): void;
  setBackend(name: string): Promise<boolean>;
  ready(): Promise<void>;
  getBackend(): string;
  tidy<T>(fn: () => T): T;
  tensor3d(values: Int32Array, shape: [number, number, number], dtype: "int32"): { slice(begin: number[], size: number[]): { dispose(): void } };
}
const tf = faceapi.tf as unknown as Tf;

/** What the package needs of its surroundings inside a worker, where it finds no document (only tensors are handed to it). */
function workerEnvironment(): void {
  if (faceapi.env.isBrowser() || faceapi.env.isNodejs()) return;
  const absent = (what: string) => () => {
    throw new Error(`no ${what} in a worker`);
  };
  class Absent {}
  faceapi.env.setEnv({
    Canvas: OffscreenCanvas,
    CanvasRenderingContext2D: OffscreenCanvasRenderingContext2D,
    Image: Absent,
    ImageData,
    Video: Absent,
    createCanvasElement: () => new OffscreenCanvas(1, 1),
    createImageElement: absent("image element"),
    createVideoElement: absent("video element"),
    fetch: (url: string, init?: RequestInit) => fetch(url, init),
    readFile: absent("file system"),
  } as unknown as Parameters<typeof faceapi.env.setEnv>[0]);
}

let backend: Promise<string> | null = null;
function startBackend(): Promise<string> {
  backend ??= (async () => {
    workerEnvironment();
    tf.setWasmPaths?.(TFJS_WASM_BASE);
    const ok = await tf.setBackend("wasm").catch(() => false);
    if (!ok) await tf.setBackend("cpu");
    await tf.ready();
    return tf.getBackend();
  })();
  backend.catch(() => (backend = null));
  return backend;
}

export async function loadPackaged(from: string): Promise<FaceRecogniser> {
  const runtime = await startBackend();
  await Promise.all([faceapi.nets.ssdMobilenetv1.loadFromUri(from), faceapi.nets.faceLandmark68Net.loadFromUri(from), faceapi.nets.faceRecognitionNet.loadFromUri(from)]);
  const options = new faceapi.SsdMobilenetv1Options({ minConfidence: MIN_CONFIDENCE });
  return {
    spec: PACKAGED,
    runtime,
    async facesIn(img: Rgba): Promise<FaceDet[]> {
      // RGB interleaved, 0–255: the alpha channel goes before the nets see it.
      const input = tf.tidy(() => tf.tensor3d(new Int32Array(img.data), [img.height, img.width, 4], "int32").slice([0, 0, 0], [-1, -1, 3]));
      try {
        const found = await faceapi.detectAllFaces(input as never, options).withFaceLandmarks().withFaceDescriptors();
        const dets: (Detection & { descriptor: number[] })[] = found.map((f) => {
          const b = f.detection.box;
          return { score: f.detection.score, box: { x: b.x, y: b.y, width: b.width, height: b.height }, landmarks: [], descriptor: Array.from(f.descriptor) };
        });
        return (sizeFilter(dets, img.width, img.height) as typeof dets).map((d) => ({ descriptor: d.descriptor, box: d.box, imgW: img.width, imgH: img.height }));
      } finally {
        input.dispose();
      }
    },
  };
}
