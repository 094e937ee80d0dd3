/// <reference types="node" />
// The packaged recogniser through the models' interface, on the package's own
// weights and WebAssembly back end (served from the installed packages as the
// app serves them from its assets) and two of its sample photographs: each
// face found again in a flipped copy, nearer its own original than anyone
// else and within the Balanced distance, while the people of one photograph
// stay apart; no tensor of a photo outlives its scan.
import { readFileSync } from "node:fs";
import { dirname, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { afterAll, beforeAll, describe, expect, it, vi } from "vitest";
import { distance } from "./cluster";
import type { Rgba } from "./detect";
import { MODEL_BASE, PACKAGED, type FaceRecogniser } from "./models";

const NM = resolve(dirname(fileURLToPath(import.meta.url)), "../../../node_modules");
const SERVED: Record<string, string> = { [MODEL_BASE]: `${NM}/@vladmandic/face-api/model/`, "/tfjs/": `${NM}/@tensorflow/tfjs-backend-wasm/dist/` };

function served(url: string): Response {
  const path = typeof url === "string" ? url : String(url);
  for (const [prefix, dir] of Object.entries(SERVED))
    if (path.startsWith(prefix)) {
      const bytes = readFileSync(dir + path.slice(prefix.length));
      return new Response(bytes, { headers: { "content-type": path.endsWith(".json") ? "application/json" : "application/octet-stream" } });
    }
  return new Response("not here", { status: 404 });
}

async function photo(name: string, flip = false): Promise<Rgba> {
  const image = (await import("@canvas/image")) as unknown as { imageFromBuffer(b: Buffer): Promise<unknown>; getImageData(c: unknown): { width: number; height: number; data: Uint8ClampedArray } };
  const d = image.getImageData(await image.imageFromBuffer(readFileSync(`${NM}/@vladmandic/face-api/demo/${name}`)));
  if (!flip) return { width: d.width, height: d.height, data: new Uint8ClampedArray(d.data) };
  const out = new Uint8ClampedArray(d.data.length);
  for (let y = 0; y < d.height; y++)
    for (let x = 0; x < d.width; x++) out.set(d.data.subarray((y * d.width + x) * 4, (y * d.width + x) * 4 + 4), (y * d.width + (d.width - 1 - x)) * 4);
  return { width: d.width, height: d.height, data: out };
}

let recogniser: FaceRecogniser;
beforeAll(async () => {
  vi.stubGlobal("fetch", async (url: string) => served(url));
  const { loadPackaged } = await import("./packaged");
  recogniser = await loadPackaged(MODEL_BASE);
}, 120_000);
afterAll(() => vi.unstubAllGlobals());

describe("the packaged recogniser", () => {
  it("runs on the WebAssembly back end and finds each face of a photograph again in its mirror image", async () => {
    expect([recogniser.spec, recogniser.runtime]).toEqual([PACKAGED, "wasm"]);
    const img = await photo("sample1.jpg");
    const { tf } = await import("@vladmandic/face-api/dist/face-api.esm.js");
    const held = (tf as unknown as { memory(): { numTensors: number } }).memory().numTensors;
    const faces = await recogniser.facesIn(img);
    const mirrored = await recogniser.facesIn(await photo("sample1.jpg", true));
    // Nothing of a photo stays behind but its answer: a long scan holds only the nets' weights.
    expect((tf as unknown as { memory(): { numTensors: number } }).memory().numTensors).toBe(held);
    expect([faces.length, mirrored.length]).toEqual([3, 3]);
    for (const f of faces) {
      expect(f.descriptor).toHaveLength(128);
      expect([f.imgW, f.imgH]).toEqual([img.width, img.height]);
      // Its mirror image: the box flipped about the vertical axis.
      const twin = mirrored.reduce((b, m) => (Math.abs(m.box.x + m.box.width - (img.width - f.box.x)) < Math.abs(b.box.x + b.box.width - (img.width - f.box.x)) ? m : b));
      const d = distance(f.descriptor, twin.descriptor);
      expect(d).toBeLessThan(PACKAGED.dial[1]);
      for (const other of faces) if (other !== f) expect(distance(f.descriptor, other.descriptor)).toBeGreaterThan(PACKAGED.dial[1]);
    }
  }, 120_000);
});
