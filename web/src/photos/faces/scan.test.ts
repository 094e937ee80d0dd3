/// <reference types="node" />
// The face scan over the real runtime and two tiny models made by the test
// (shaped like the detector and the recogniser): the same faces through the
// worker's messages and through the page fallback, the fallback source, an
// unreadable photo counted as scanned, and one scan at a time.
import { execFileSync } from "node:child_process";
import { mkdtempSync, readFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { beforeAll, beforeEach, describe, expect, it } from "vitest";
import { createFaceModels, facesIn, type FaceModels } from "./pipeline";
import { runScan, scanFaces, sourcesFor, type FaceScanEnv, type FromWorker, type ToWorker } from "./scan";
import { useFaces } from "./store";
import { setFaceStorage } from "./store.test-support";
import type { Rgba } from "./detect";

const HERE = dirname(fileURLToPath(import.meta.url));
const WASM = `${resolve(HERE, "../../../node_modules/onnxruntime-web/dist")}/`;
let models: FaceModels;
let planted: { box: { x: number; y: number; width: number; height: number } };

beforeAll(async () => {
  const dir = mkdtempSync(join(tmpdir(), "halm-face-models-"));
  execFileSync("/usr/bin/python3", [resolve(HERE, "../../../../tests/photos/make_face_models.py"), dir]);
  models = await createFaceModels(readFileSync(join(dir, "face_detection_yunet_2023mar.onnx")), readFileSync(join(dir, "face_recognition_sface_2021dec.onnx")), WASM);
  planted = JSON.parse(readFileSync(join(dir, "planted.json"), "utf8"));
}, 60_000);

beforeEach(() => {
  setFaceStorage(null);
  useFaces.setState({ enabled: true, tier: "accurate" });
});

/** A 640 × 480 picture whose pixels depend on the photo, so that descriptors differ between photos. */
function picture(shade: number): Rgba {
  const data = new Uint8ClampedArray(640 * 480 * 4);
  for (let i = 0; i < 640 * 480; i++) {
    const x = i % 640;
    data.set([(x + shade) % 256, shade, (x * 3) % 256, 255], i * 4);
  }
  return { width: 640, height: 480, data };
}

const decodes: string[] = [];
const decode = async (url: string): Promise<Rgba | null> => {
  decodes.push(url);
  if (url.includes("broken")) return null;
  return picture(Number(/(\d+)/.exec(url)?.[1] ?? 0));
};

const PHOTOS = [
  { id: "1", name: "one.jpg", src: "orig-10.jpg", thumbSrc: "thumb-10.jpg" },
  { id: "2", name: "two.jpg", src: "broken-20.jpg", thumbSrc: "thumb-20.jpg" }, // the original fails: the thumbnail is read
  { id: "3", name: "three.raw", src: "broken-30.raw", thumbSrc: "broken-thumb.jpg" }, // neither: scanned, no faces
];

/** A worker stand-in speaking the real messages, running the same pipeline in-process. */
function fakeWorker(failBeforeReady = false): Worker {
  let cancelled = false;
  const w = {
    onmessage: null as ((e: MessageEvent<FromWorker>) => void) | null,
    onerror: null as (() => void) | null,
    postMessage(m: ToWorker) {
      if (m.type === "cancel") return void (cancelled = true);
      const post = (x: FromWorker) => queueMicrotask(() => w.onmessage?.({ data: x } as MessageEvent<FromWorker>));
      if (failBeforeReady) return post({ type: "error", message: "no runtime in this worker" });
      post({ type: "ready" });
      void runScan(m.photos, m.maxEdge, models, decode, post, () => cancelled, facesIn);
    },
    terminate() {},
  };
  return w as unknown as Worker;
}

const env = (startWorker: () => Worker | null): FaceScanEnv => ({ candidates: async () => PHOTOS, models: async () => models, decode, facesIn, startWorker });

function snapshot() {
  const s = useFaces.getState();
  return { scanned: Object.keys(s.scanned).sort(), faces: Object.values(s.faces).map((f) => [f.id, f.box, f.descriptor.length]) };
}

describe("scanFaces", () => {
  it("picks the sources by tier", () => {
    expect(sourcesFor(PHOTOS[0]!, "accurate")).toEqual({ id: "1", primary: "orig-10.jpg", fallback: "thumb-10.jpg" });
    expect(sourcesFor(PHOTOS[0]!, "fast")).toEqual({ id: "1", primary: "thumb-10.jpg", fallback: "orig-10.jpg" });
    expect(sourcesFor(PHOTOS[2]!, "accurate")).toEqual({ id: "3", primary: "broken-thumb.jpg", fallback: null });
  });

  it("finds the same faces in the worker and in the page fallback", async () => {
    decodes.length = 0;
    await scanFaces(env(() => fakeWorker()));
    const viaWorker = snapshot();
    expect(decodes).toEqual(["orig-10.jpg", "broken-20.jpg", "thumb-20.jpg", "broken-thumb.jpg"]);
    expect(viaWorker.scanned).toEqual(["1", "2", "3"]);
    expect(viaWorker.faces.map((f) => f[0])).toEqual(["1:0", "2:0"]);
    const box = viaWorker.faces[0]![1] as typeof planted.box;
    // The planted face, in the pixels of the 640 × 480 image (not shrunk: its longer side is 640).
    expect(Object.values(box).map((v) => Math.round(v))).toEqual(Object.values(planted.box));
    const d = Object.values(useFaces.getState().faces)[0]!.descriptor;
    expect(Math.hypot(...d)).toBeCloseTo(1, 5);

    setFaceStorage(null);
    useFaces.setState({ enabled: true, tier: "accurate" });
    await scanFaces(env(() => fakeWorker(true))); // the worker fails before "ready": the page runs it
    expect(snapshot()).toEqual(viaWorker);
    await scanFaces(env(() => null));
    expect(snapshot()).toEqual(viaWorker); // nothing new: only re-clustered
  }, 60_000);

  it("runs one scan at a time", async () => {
    const a = scanFaces(env(() => null));
    const b = scanFaces(env(() => null));
    expect(b).toBe(a);
    await a;
  }, 60_000);
});
