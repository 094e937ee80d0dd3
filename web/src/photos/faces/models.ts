// The face models as the web application ships them, and the choice between
// them. The pipeline talks to one `FaceRecogniser`: YuNet + SFace (two ONNX
// files, embedded only when they are in the source tree) when both answer,
// else the packaged SSD MobileNet v1 + 68-point landmarks + recognition net
// (always embedded). An unknown path is answered with the page document, so a
// model counts only when its answer is not a document and has the shape of
// its kind of file.

import type { Rgba } from "./detect";
import type { FaceDet } from "./pipeline";

export const DETECTOR_FILE = "face_detection_yunet_2023mar.onnx";
export const RECOGNISER_FILE = "face_recognition_sface_2021dec.onnx";
export const MODEL_BASE = "/models/face/";
/** The packaged nets' manifests, read from the app's own folder. */
const PACKAGED_MANIFESTS = ["ssd_mobilenetv1_model", "face_landmark_68_model", "face_recognition_model"].map((n) => `${n}-weights_manifest.json`);

export type FaceModelId = "yunet-sface" | "packaged";

/**
 * What the grouping needs to know of a recogniser: the Grouping dial's three
 * distances (Strict, Balanced, Loose) and the average-linkage margin, both on
 * the scale of its descriptors.
 */
export interface FaceModelSpec {
  id: FaceModelId;
  dial: readonly [number, number, number];
  margin: number;
}

/** SFace's descriptors are of unit length; Euclidean distance between them follows their cosine. */
const YUNET_SFACE: FaceModelSpec = { id: "yunet-sface", dial: [0.94, 1, 1.1], margin: 0.05 };

/**
 * The packaged recogniser's raw 128 numbers (length about 1.4), compared by
 * Euclidean distance. Its documented match threshold is 0.6; measured in the
 * app's window on the package's six sample photographs (22 people) and a
 * flipped, cropped or scaled copy of each (accurate tier), a copy's face lies
 * 0.06–0.41 from its original while two different people come as close as
 * 0.44, and at 0.6 the grouping makes 7 groups of them.
 * Balanced 0.42 gives the 22 people, each with their copy; Strict and Loose
 * keep SFace's proportions (0.94×, 1.1×), and so does the margin (5 %).
 */
export const PACKAGED: FaceModelSpec = { id: "packaged", dial: [0.39, 0.42, 0.46], margin: 0.021 };

export const specOf = (id: FaceModelId): FaceModelSpec => (id === "yunet-sface" ? YUNET_SFACE : PACKAGED);

/** A detector and recogniser pair behind one call: the faces of one image. */
export interface FaceRecogniser {
  spec: FaceModelSpec;
  /** What runs the nets (the packaged ones: TensorFlow.js's back end), for the scan's progress. */
  runtime?: string;
  facesIn(img: Rgba): Promise<FaceDet[]>;
}

let base = MODEL_BASE;
let choice: Promise<FaceModelSpec | null> | null = null;
/** Where the YuNet and SFace files are read from: the app's own folder, or (tests) a folder read over the asset scheme. */
export const modelBase = () => base;
export function setModelBase(next: string | null): void {
  base = next ?? MODEL_BASE;
  choice = null;
}
export const modelUrls = (from = base) => [from + DETECTOR_FILE, from + RECOGNISER_FILE] as const;

export const MODELS_MISSING_PANEL = "Face models are not bundled with this build — face search is unavailable.";
export const MODELS_MISSING_TOOL = "(face search is unavailable — the face models are not bundled with this build)";

/**
 * Whether bytes look like a serialised ONNX model: a protobuf whose first
 * field is `ir_version` (field 1, varint: the byte 0x08) followed by a small
 * version number.
 */
export function looksLikeOnnx(bytes: Uint8Array): boolean {
  return bytes.length > 16 && bytes[0] === 0x08 && bytes[1]! > 0 && bytes[1]! < 32;
}

async function answer(url: string, fetcher: typeof fetch): Promise<Response | null> {
  try {
    const r = await fetcher(url);
    if (!r.ok || /text\/html/i.test(r.headers.get("content-type") ?? "")) return null;
    return r;
  } catch {
    return null;
  }
}

async function fetchModel(url: string, fetcher: typeof fetch = fetch): Promise<Uint8Array | null> {
  const r = await answer(url, fetcher);
  if (!r) return null;
  try {
    const bytes = new Uint8Array(await r.arrayBuffer());
    return looksLikeOnnx(bytes) ? bytes : null;
  } catch {
    return null;
  }
}

/** Whether a packaged net's manifest is there: JSON naming its weight files. */
async function manifestThere(url: string, fetcher: typeof fetch): Promise<boolean> {
  const r = await answer(url, fetcher);
  try {
    const m = r ? ((await r.json()) as unknown) : null;
    return Array.isArray(m) && m.length > 0 && Array.isArray((m[0] as { paths?: unknown }).paths);
  } catch {
    return false;
  }
}

/** The model in use: YuNet + SFace when both files answer, else the packaged nets when theirs do, else none. */
async function chooseFaceModel(fetcher: typeof fetch = fetch, from = base): Promise<FaceModelSpec | null> {
  const [d, r] = modelUrls(from);
  const onnx = await Promise.all([fetchModel(d, fetcher), fetchModel(r, fetcher)]);
  if (onnx.every((b) => b !== null)) return YUNET_SFACE;
  const packaged = await Promise.all(PACKAGED_MANIFESTS.map((m) => manifestThere(MODEL_BASE + m, fetcher)));
  return packaged.every(Boolean) ? PACKAGED : null;
}

/** The model in use, asked once (again after a failure or a change of folder). */
export function faceModelInUse(fetcher?: typeof fetch): Promise<FaceModelSpec | null> {
  if (!choice) {
    choice = chooseFaceModel(fetcher);
    const asked = choice;
    void asked.then((m) => {
      if (!m && choice === asked) choice = null;
    });
  }
  return choice;
}

/** The last answer, for synchronous callers (the tools); false until asked. */
let known = false;
export const faceModelsKnownAvailable = () => known;
export async function refreshFaceModels(fetcher?: typeof fetch): Promise<FaceModelSpec | null> {
  choice = null;
  const m = await faceModelInUse(fetcher);
  known = m !== null;
  return m;
}

/** The recogniser of a model, its files read from `from` (YuNet + SFace) or the app's own folder (packaged). */
export async function loadRecogniser(spec: FaceModelSpec, from = base, fetcher: typeof fetch = fetch): Promise<FaceRecogniser> {
  if (spec.id === "packaged") return (await import("./packaged")).loadPackaged(MODEL_BASE);
  const [d, r] = modelUrls(from);
  const [det, rec] = await Promise.all([fetchModel(d, fetcher), fetchModel(r, fetcher)]);
  if (!det || !rec) throw new Error("the face models are not bundled with this build");
  const { createFaceModels, facesIn } = await import("./pipeline");
  const models = await createFaceModels(det, rec);
  return { spec, facesIn: (img) => facesIn(img, models) };
}
