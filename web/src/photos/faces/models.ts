// The two face models as the web application ships them. The build embeds
// them only when their files are in the source tree; an unknown path is
// answered with the page document, so a model counts only when its answer is
// not a document and starts like an ONNX file.

let availability: Promise<boolean> | null = null;

export const DETECTOR_FILE = "face_detection_yunet_2023mar.onnx";
export const RECOGNISER_FILE = "face_recognition_sface_2021dec.onnx";
export const MODEL_BASE = "/models/face/";

let base = MODEL_BASE;
/** Where the models are read from: the app's own folder, or (tests) a folder read over the asset scheme. */
export const modelBase = () => base;
export function setModelBase(next: string | null): void {
  base = next ?? MODEL_BASE;
  availability = null;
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

export async function fetchModel(url: string, fetcher: typeof fetch = fetch): Promise<Uint8Array | null> {
  try {
    const r = await fetcher(url);
    if (!r.ok) return null;
    const type = r.headers.get("content-type") ?? "";
    if (/text\/html/i.test(type)) return null;
    const bytes = new Uint8Array(await r.arrayBuffer());
    return looksLikeOnnx(bytes) ? bytes : null;
  } catch {
    return null;
  }
}


/** Whether both models can be loaded; asked once, again after a failure. */
export function faceModelsAvailable(fetcher?: typeof fetch): Promise<boolean> {
  if (!availability) {
    const [d, r] = modelUrls();
    availability = Promise.all([fetchModel(d, fetcher), fetchModel(r, fetcher)]).then(([a, b]) => a !== null && b !== null);
    void availability.then((ok) => {
      if (!ok) availability = null;
    });
  }
  return availability;
}

/** The last answer, for synchronous callers (the tools); false until asked. */
let known = false;
export const faceModelsKnownAvailable = () => known;
export async function refreshFaceModels(fetcher?: typeof fetch): Promise<boolean> {
  availability = null;
  known = await faceModelsAvailable(fetcher);
  return known;
}
