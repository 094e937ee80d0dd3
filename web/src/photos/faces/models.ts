// The two face models as the web application ships them. The build embeds
// them only when their files are in the source tree; an unknown path is
// answered with the page document, so a model counts only when its answer is
// not a document and starts like an ONNX file.

export const DETECTOR_URL = "/models/face/face_detection_yunet_2023mar.onnx";
export const RECOGNISER_URL = "/models/face/face_recognition_sface_2021dec.onnx";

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

let availability: Promise<boolean> | null = null;

/** Whether both models can be loaded; asked once, again after a failure. */
export function faceModelsAvailable(fetcher?: typeof fetch): Promise<boolean> {
  if (!availability) {
    availability = Promise.all([fetchModel(DETECTOR_URL, fetcher), fetchModel(RECOGNISER_URL, fetcher)]).then(([a, b]) => a !== null && b !== null);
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
