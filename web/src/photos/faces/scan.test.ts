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
import { createFaceModels, facesIn } from "./pipeline";
import { PACKAGED, refreshFaceModels, specOf, type FaceModelSpec, type FaceRecogniser } from "./models";
import { paceGate, runScan, scanFaces, sourcesFor, type FaceScanEnv, type FromWorker, type PaceMode, type ToWorker } from "./scan";
import { useFaces } from "./store";
import { setFaceStorage } from "./store.test-support";
import type { Rgba } from "./detect";

const YUNET_SFACE = specOf("yunet-sface");
const HERE = dirname(fileURLToPath(import.meta.url));
const WASM = `${resolve(HERE, "../../../node_modules/onnxruntime-web/dist")}/`;
let models: FaceRecogniser;
let planted: { box: { x: number; y: number; width: number; height: number } };

beforeAll(async () => {
  const dir = mkdtempSync(join(tmpdir(), "halm-face-models-"));
  execFileSync("/usr/bin/python3", [resolve(HERE, "../../../../tests/photos/make_face_models.py"), dir]);
  const sessions = await createFaceModels(readFileSync(join(dir, "face_detection_yunet_2023mar.onnx")), readFileSync(join(dir, "face_recognition_sface_2021dec.onnx")), WASM);
  models = { spec: YUNET_SFACE, facesIn: (img) => facesIn(img, sessions) };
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
function fakeWorker(failBeforeReady = false, recogniser: () => FaceRecogniser = () => models): Worker {
  let cancelled = false;
  const w = {
    onmessage: null as ((e: MessageEvent<FromWorker>) => void) | null,
    onerror: null as (() => void) | null,
    postMessage(m: ToWorker) {
      if (m.type === "cancel") return void (cancelled = true);
      if (m.type === "pace") return;
      const post = (x: FromWorker) => queueMicrotask(() => w.onmessage?.({ data: x } as MessageEvent<FromWorker>));
      if (failBeforeReady) return post({ type: "error", message: "no runtime in this worker" });
      post({ type: "ready" });
      void runScan(m.photos, m.maxEdge, recogniser(), decode, post, () => cancelled);
    },
    terminate() {},
  };
  return w as unknown as Worker;
}

const env = (startWorker: () => Worker | null, spec: FaceModelSpec = YUNET_SFACE, recogniser: () => FaceRecogniser = () => models): FaceScanEnv => ({
  candidates: async () => PHOTOS,
  model: async () => spec,
  recogniser: async () => recogniser(),
  decode,
  startWorker,
});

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

describe("the model in use", () => {
  it("is YuNet + SFace when both files answer, else the packaged nets when their manifests do, else none", async () => {
    const onnx = new Uint8Array(32);
    onnx.set([0x08, 7]);
    const manifest = JSON.stringify([{ paths: ["net.bin"], weights: [] }]);
    const page = () => new Response("<!doctype html>", { headers: { "content-type": "text/html" } });
    const serving = (files: Record<string, () => Response>) => (async (url: string) => (Object.entries(files).find(([k]) => url.endsWith(k))?.[1] ?? page)()) as unknown as typeof fetch;
    const bin = () => new Response(onnx, { headers: { "content-type": "application/octet-stream" } });
    const json = () => new Response(manifest, { headers: { "content-type": "application/json" } });
    const cases: [string, Record<string, () => Response>, FaceModelSpec | null][] = [
      ["both ONNX files and the manifests", { ".onnx": bin, "manifest.json": json }, YUNET_SFACE],
      ["only the manifests (the usual build)", { "manifest.json": json }, PACKAGED],
      ["one ONNX file and the manifests", { "yunet_2023mar.onnx": bin, "manifest.json": json }, PACKAGED],
      ["a manifest that is not one", { "manifest.json": () => new Response("{}", { headers: { "content-type": "application/json" } }) }, null],
      ["nothing but the page", {}, null],
    ];
    for (const [what, files, want] of cases) expect([what, await refreshFaceModels(serving(files))]).toEqual([what, want]);
  });

  /** The packaged recogniser's interface with descriptors of its own length scale, one face per readable photo. */
  const packagedLike: FaceRecogniser = {
    spec: PACKAGED,
    async facesIn(img) {
      const shade = img.data[1]!;
      return [{ descriptor: Array.from({ length: 128 }, (_, i) => (i === 0 ? 1.4 : shade / 1000)), box: { x: 10, y: 10, width: 100, height: 100 }, imgW: img.width, imgH: img.height }];
    },
  };

  it("re-indexes a library indexed with one model when the other is in use, and back", async () => {
    await scanFaces(env(() => fakeWorker()));
    const first = useFaces.getState();
    expect([first.model, first.clusterEps, Object.keys(first.faces).sort()]).toEqual(["yunet-sface", 1, ["1:0", "2:0"]]);
    const someone = Object.keys(first.people)[0]!;
    const { renamePerson } = await import("./store");
    renamePerson(someone, "Sam");

    await scanFaces(env(() => fakeWorker(false, () => packagedLike), PACKAGED, () => packagedLike));
    const second = useFaces.getState();
    // Every photo scanned again with the packaged model: its descriptors only, its dial, no names left from the other's faces.
    expect([second.model, second.clusterEps, Object.keys(second.scanned).sort()]).toEqual(["packaged", PACKAGED.dial[1], ["1", "2", "3"]]);
    expect(Object.values(second.faces).every((f) => f.descriptor[0] === 1.4)).toBe(true);
    expect(Object.values(second.identities)).toEqual([]);
    // The two photos' descriptors are 0.01 apart: one person on the packaged scale.
    expect(Object.keys(second.people)).toHaveLength(1);

    await scanFaces(env(() => fakeWorker()));
    const third = useFaces.getState();
    expect([third.model, third.clusterEps]).toEqual(["yunet-sface", 1]);
    expect(snapshot().faces).toEqual(Object.values(first.faces).map((f) => [f.id, f.box, f.descriptor.length]));
  }, 60_000);

  it("says so when no model can be loaded", async () => {
    const { useToast } = await import("../../core/toast");
    await scanFaces({ ...env(() => null), model: async () => null });
    expect(Object.keys(useFaces.getState().scanned)).toEqual([]);
    expect(useToast.getState().message).toBe("Face scan failed: the face models are not bundled with this build");
  });

  it("paces the scan by the indexer's mode", async () => {
    const slept: number[] = [];
    let mode: PaceMode = "Throttled";
    const sleep = async (ms: number) => {
      slept.push(ms);
      if (slept.length === 3) mode = "Full";
    };
    await paceGate(() => mode, 250, () => false, sleep); // throttled: rests as long as the photo took
    mode = "Paused";
    await paceGate(() => mode, 250, () => false, sleep); // paused until the mode changes
    await paceGate(() => "Full", 250, () => false, sleep);
    expect(slept).toEqual([250, 1000, 1000]);
    let stop = false;
    const held = paceGate(() => "Paused", 0, () => stop, async () => void (stop = true));
    await expect(held).resolves.toBeUndefined(); // a cancelled scan is not held paused
  });
});
