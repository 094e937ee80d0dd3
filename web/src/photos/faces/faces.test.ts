// Faces on hand-made tensors: the detector's decoding, suppression and size
// filter, alignment to the reference points, and the grouping with the
// user's corrections over it.
import { beforeEach, describe, expect, it } from "vitest";
import { chineseWhispers, distanceMatrix, recluster, type Face } from "./cluster";
import { alignFace, decodeYunet, nms, REFERENCE, similarity, sizeFilter, type Detection } from "./detect";
import { BIG_WRITE_MS, clearFaces, deletePerson, ensureVersion, exilePhotoFromPerson, FACES_DB, FACES_KEY, flushFaces, ingestFaces, listPeople, mergePeople, reclusterIndex, removeFacePhotos, renamePerson, setEps, useFaces } from "./store";
import { setFaceStorage } from "./store.test-support";
import { idbKeyValue, type AsyncKeyValue } from "../kvdb";
import { memoryKeyValue } from "../kvdb.test-support";
import { avatarCrop } from "./avatar";
import { specOf } from "./models";

const YUNET_SFACE = specOf("yunet-sface");

/** A seeded generator (mulberry32), so that a re-cluster can be repeated in tests. */
function seeded(seed: number): () => number {
  let a = seed >>> 0;
  return () => {
    a = (a + 0x6d2b79f5) >>> 0;
    let t = a;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
}

/**
 * Labels by Chinese whispers. `dist` is the full distance matrix; edges join
 * mutual neighbours (each among the other's nearest 12 below ε) with weight
 * ε − distance.
 */

function outputsWith(stride: number, anchors: { i: number; cls: number; obj: number; bbox?: number[]; kps?: number[] }[]) {
  const n = (640 / stride) ** 2;
  const cls = new Float32Array(n);
  const obj = new Float32Array(n);
  const bbox = new Float32Array(4 * n);
  const kps = new Float32Array(10 * n);
  for (const a of anchors) {
    cls[a.i] = a.cls;
    obj[a.i] = a.obj;
    bbox.set(a.bbox ?? [0, 0, 0, 0], 4 * a.i);
    kps.set(a.kps ?? new Array(10).fill(0), 10 * a.i);
  }
  return { [`cls_${stride}`]: cls, [`obj_${stride}`]: obj, [`bbox_${stride}`]: bbox, [`kps_${stride}`]: kps };
}

describe("detector decoding", () => {
  it("scores by the square root of cls × obj, drops those under 0.6, and scales back", () => {
    // Row 2, column 3 of the 80-column grid of stride 8.
    const out = outputsWith(8, [
      { i: 2 * 80 + 3, cls: 0.64, obj: 0.64, bbox: [0.5, 0.5, Math.log(4), Math.log(2)], kps: [0, 0, 1, 0, 0.5, 0.5, 0, 1, 1, 1] },
      { i: 10, cls: 0.5, obj: 0.6 }, // √0.3 ≈ 0.55: dropped
      { i: 11, cls: 2, obj: 0.36 }, // clamped to 1 × 0.36: √ = 0.6, kept
    ]);
    const dets = decodeYunet(out, 0.5);
    expect(dets).toHaveLength(2);
    const d = dets.find((x) => Math.abs(x.score - 0.64) < 1e-6)!;
    // Centre (3.5, 2.5) × 8 = (28, 20); size 32 × 16; all divided by the scale 0.5.
    const round = (v: number) => Math.round(v * 1e4) / 1e4;
    expect([d.box.x, d.box.y, d.box.width, d.box.height].map(round)).toEqual([(28 - 16) / 0.5, (20 - 8) / 0.5, 64, 32]);
    expect(d.landmarks[1]).toEqual([(4 * 8) / 0.5, (2 * 8) / 0.5]);
    expect(dets.some((x) => Math.abs(x.score - 0.6) < 1e-6)).toBe(true);
  });

  it("skips a stride with a missing output and reads names by prefix and suffix", () => {
    const s16 = outputsWith(16, [{ i: 0, cls: 1, obj: 1 }]);
    const renamed = Object.fromEntries(Object.entries(s16).map(([k, v]) => [k.replace("_16", "_out_16"), v]));
    const s32 = outputsWith(32, [{ i: 0, cls: 1, obj: 1 }]);
    delete (s32 as Record<string, unknown>)["kps_32"];
    expect(decodeYunet({ ...renamed, ...s32 }, 1)).toHaveLength(1);
  });

  const det = (x: number, score: number, size = 100): Detection => ({ score, box: { x, y: 0, width: size, height: size }, landmarks: [] });
  it("suppresses boxes overlapping a better one by more than 0.3", () => {
    // 100-wide boxes: 40 apart overlap 60/140 ≈ 0.43, 60 apart 40/160 = 0.25.
    const kept = nms([det(40, 0.7), det(0, 0.9), det(60, 0.8)]);
    expect(kept.map((d) => d.score)).toEqual([0.9, 0.8]);
  });

  it("drops faces under max(20, 4 % of the shorter side)", () => {
    expect(sizeFilter([det(0, 1, 19), det(0, 1, 20)], 300, 300).map((d) => d.box.width)).toEqual([20]);
    expect(sizeFilter([det(0, 1, 39), det(0, 1, 40)], 2000, 1000).map((d) => d.box.width)).toEqual([40]);
  });
});

describe("alignment", () => {
  it("identity landmarks give the identity transform", () => {
    const [a, b, tx, ty] = similarity(REFERENCE, REFERENCE);
    expect([a, b, tx, ty].map((v) => +v.toFixed(9))).toEqual([1, 0, 0, 0]);
  });

  it("recovers a 30° rotation with scale and shift", () => {
    const t = (30 * Math.PI) / 180;
    const moved = REFERENCE.map(([x, y]) => [2 * (Math.cos(t) * x - Math.sin(t) * y) + 10, 2 * (Math.sin(t) * x + Math.cos(t) * y) - 5] as [number, number]);
    const [a, b] = similarity(moved, REFERENCE);
    expect(Math.hypot(a, b)).toBeCloseTo(0.5, 9);
    expect((Math.atan2(b, a) * 180) / Math.PI).toBeCloseTo(-30, 9);
  });

  it("resamples the face onto 112 × 112 and leaves outside pixels black", () => {
    const img = { width: 112, height: 112, data: new Uint8ClampedArray(112 * 112 * 4).fill(200) };
    const out = alignFace(img, REFERENCE.map(([x, y]) => [x, y] as [number, number]));
    expect(out.data[(56 * 112 + 56) * 4]).toBe(200);
    const shifted = alignFace(img, REFERENCE.map(([x, y]) => [x + 100, y] as [number, number]));
    expect(shifted.data[(56 * 112 + 100) * 4]).toBe(0);
  });
});

// ---- grouping

/** A unit vector along axis k, bent toward axis k+1 so that two faces sit at a chosen distance. */
function vec(k: number, bend = 0): number[] {
  const v = new Array(128).fill(0);
  v[k] = Math.cos(bend);
  v[k + 1] = Math.sin(bend);
  return v;
}
/** The bend whose chord from vec(k) is d: 2·sin(θ/2) = d. */
const bendFor = (d: number) => 2 * Math.asin(d / 2);

function face(id: string, photoId: string, descriptor: number[]): Face {
  return { id, photoId, descriptor, box: { x: 0, y: 0, width: 50, height: 50 }, imgW: 200, imgH: 200, personId: null };
}

function memoryKv(): AsyncKeyValue & { data: Map<string, string>; writes: string[] } {
  const kv = memoryKeyValue();
  const writes: string[] = [];
  return {
    ...kv,
    writes,
    set: (k, v) => {
      writes.push(k);
      return kv.set(k, v);
    },
  };
}

function seedFaces(faces: Face[]): void {
  for (const f of faces) ingestFaces({ id: f.photoId, name: `${f.photoId}.jpg`, src: "" }, [{ descriptor: f.descriptor, box: f.box, imgW: f.imgW, imgH: f.imgH }]);
  useFaces.setState({ enabled: true });
  reclusterIndex(seeded(1));
}

beforeEach(async () => {
  await setFaceStorage(memoryKv());
});

describe("clustering", () => {
  it("Chinese whispers gives the same labels for the same seed and splits far groups", () => {
    const fs = [vec(0), vec(0, 0.1), vec(0, 0.2), vec(10), vec(10, 0.1)].map((d, i) => face(`f${i}`, `p${i}`, d));
    const m = distanceMatrix(fs);
    const a = chineseWhispers(m, 1, seeded(7));
    expect(chineseWhispers(m, 1, seeded(7))).toEqual(a);
    expect(new Set(a.slice(0, 3)).size).toBe(1);
    expect(new Set(a.slice(3)).size).toBe(1);
    expect(a[0]).not.toBe(a[3]);
  });

  it.each([
    // Two faces at 0.97: an edge under Balanced and Loose; under Strict only the linkage (0.97 < 0.99) joins them.
    [0.94, 1],
    [1, 1],
    [1.1, 1],
  ])("two faces 0.97 apart under ε %s make %i person(s)", (eps, people) => {
    const fs = { a: face("a", "p1", vec(0)), b: face("b", "p2", vec(0, bendFor(0.97))) };
    const r = recluster({ faces: fs, identities: {}, exiled: {}, eps, random: seeded(3) });
    expect(Object.keys(r.people)).toHaveLength(people);
  });

  it("under Strict faces 0.97 apart share no edge, and 1.0 apart the linkage (below 0.99) does not join them", () => {
    const fs = [face("a", "p1", vec(0)), face("b", "p2", vec(0, bendFor(0.97)))];
    const labels = chineseWhispers(distanceMatrix(fs), 0.94, seeded(3));
    expect(labels[0]).not.toBe(labels[1]);
    const apart = [face("a", "p1", vec(0)), face("b", "p2", vec(0, bendFor(1.0)))];
    expect(Object.keys(recluster({ faces: Object.fromEntries(apart.map((f) => [f.id, f])), identities: {}, exiled: {}, eps: 0.94 }).people)).toHaveLength(2);
  });

  it("a rename survives the dial, a merge holds, Not this person stands alone, delete removes", async () => {
    seedFaces([face("p1:0", "p1", vec(0)), face("p2:0", "p2", vec(0, 0.2)), face("p3:0", "p3", vec(20)), face("p4:0", "p4", vec(40))]);
    const first = Object.values(useFaces.getState().people).find((p) => p.faceIds.includes("p1:0"))!;
    const id = renamePerson(first.id, "  Sam ")!;
    for (const eps of [0.94, 1.1, 1]) {
      setEps(eps, seeded(5));
      const sam = Object.values(useFaces.getState().people).find((p) => p.faceIds.includes("p1:0"))!;
      expect(sam.name).toBe("Sam");
    }
    const other = Object.values(useFaces.getState().people).find((p) => p.faceIds.includes("p3:0"))!;
    expect(mergePeople(id, other.id)).toBe(id);
    setEps(0.94, seeded(9));
    expect(useFaces.getState().people[id]!.faceIds.sort()).toEqual(["p1:0", "p2:0", "p3:0"]);

    exilePhotoFromPerson(id, "p2");
    const alone = Object.values(useFaces.getState().people).find((p) => p.faceIds.includes("p2:0"))!;
    expect(alone.id).toBe("x-p2:0");
    expect(listPeople().find((p) => p.id === alone.id)).toBeUndefined(); // only an exiled face, no name

    const p4 = Object.values(useFaces.getState().people).find((p) => p.faceIds.includes("p4:0"))!;
    deletePerson(p4.id);
    expect(useFaces.getState().faces["p4:0"]).toBeUndefined();

    await removeFacePhotos(["p1"]);
    const s = useFaces.getState();
    expect(s.faces["p1:0"]).toBeUndefined();
    expect(s.scanned["p1"]).toBeUndefined();
    expect(s.identities[id]!.faceIds).toEqual(["p3:0"]);
  });

  it("converts old merges and names into identities once, as the stored index is read", async () => {
    const f = (id: string, photo: string, person: string, d: number[]) => ({ ...face(id, photo, d), personId: person });
    const legacy = {
      faces: { a: f("a", "p1", "c-1", vec(0)), b: f("b", "p2", "c-2", vec(30)), c: f("c", "p3", "c-3", vec(60)) },
      people: {
        "c-1": { id: "c-1", name: "Mom", centroid: [], faceIds: ["a"], coverFaceId: "a" },
        "c-2": { id: "c-2", name: null, centroid: [], faceIds: ["b"], coverFaceId: "b" },
        "c-3": { id: "c-3", name: "Sam", centroid: [], faceIds: ["c"], coverFaceId: "c" },
      },
      mergeParent: { "c-2": "c-1" },
      identities: {},
    };
    const kv = memoryKv();
    kv.data.set(FACES_KEY, JSON.stringify(legacy));
    await setFaceStorage(kv);
    const ids = Object.values(useFaces.getState().identities).map((i) => [i.name, i.faceIds.sort()]);
    expect(ids).toEqual(expect.arrayContaining([["Mom", ["a", "b"]], ["Sam", ["c"]]]));
    // Read again, the converted index is kept as it is.
    const before = useFaces.getState().identities;
    await setFaceStorage(kv);
    expect(Object.keys(useFaces.getState().identities).sort()).toEqual(Object.keys(before).sort());
  });
});

describe("avatars", () => {
  it.each([
    // A 100 px face at (200, 100) in an 800 × 600 picture: the crop is 180 px wide and 180 px high around its centre.
    [{ x: 200, y: 100, width: 100, height: 100 }, { left: -(160 / 180) * 100, top: -(60 / 180) * 100, width: (800 / 180) * 100 }],
    // A taller box: its widened height (h + 0.8 w = 200) sets the square.
    [{ x: 0, y: 0, width: 100, height: 120 }, { left: -(-50 / 200) * 100, top: -(-40 / 200) * 100, width: (800 / 200) * 100 }],
  ])("crops %j widened by 40 %% of its width", (box, want) => {
    const c = avatarCrop({ box, imgW: 800, imgH: 600 });
    for (const k of ["left", "top", "width"] as const) expect(c[k]).toBeCloseTo(want[k], 6);
  });
});

describe("the stored index", () => {
  it("writes the small half at once and the big half 400 ms after the last change", async () => {
    const kv = memoryKv();
    kv.data.set(FACES_KEY, JSON.stringify({ enabled: true, tier: "fast", faces: {}, indexVersion: 4 }));
    expect((await setFaceStorage(kv)).tier).toBe("fast"); // the old single entry is read
    ingestFaces({ id: "p1", name: "a.jpg", src: "" }, []);
    expect(kv.writes).toContain(`${FACES_KEY}:small`);
    expect(kv.writes).not.toContain(`${FACES_KEY}:big`);
    await new Promise((r) => setTimeout(r, BIG_WRITE_MS + 50));
    expect(JSON.parse(kv.data.get(`${FACES_KEY}:big`)!).scanned).toEqual({ p1: true });
    expect(kv.data.has(FACES_KEY)).toBe(false); // deleted after the first split write
    expect((await setFaceStorage(kv)).scanned).toEqual({ p1: true });
  });

  it("moves an index kept in local storage into its database, losing nothing when the database refuses", async () => {
    const small = JSON.stringify({ enabled: true, tier: "fast", indexVersion: 4, identities: { "id-1": { id: "id-1", name: "Sam", faceIds: ["p1:0"] } } });
    const big = JSON.stringify({ faces: { "p1:0": face("p1:0", "p1", vec(0)) }, scanned: { p1: true }, photos: {} });
    const seed = () => {
      localStorage.setItem(`${FACES_KEY}:small`, small);
      localStorage.setItem(`${FACES_KEY}:big`, big);
    };
    const refusing: AsyncKeyValue = { get: async () => null, set: async () => Promise.reject(new Error("quota")), remove: async () => undefined };
    seed();
    await setFaceStorage(refusing);
    expect([localStorage.getItem(`${FACES_KEY}:small`), localStorage.getItem(`${FACES_KEY}:big`)]).toEqual([small, big]);

    const db = idbKeyValue(FACES_DB);
    const idx = await setFaceStorage(db);
    expect([idx.enabled, idx.tier, Object.keys(idx.faces), idx.identities["id-1"]!.name]).toEqual([true, "fast", ["p1:0"], "Sam"]);
    expect(localStorage.getItem(`${FACES_KEY}:small`)).toBeNull();
    expect(localStorage.getItem(`${FACES_KEY}:big`)).toBeNull();
    expect(JSON.parse((await db.get(`${FACES_KEY}:big`))!).scanned).toEqual({ p1: true });
    // A later start reads the database, not an empty local storage.
    expect(Object.keys((await setFaceStorage(idbKeyValue(FACES_DB))).faces)).toEqual(["p1:0"]);
  });

  it("a version change empties the index but keeps enabled and tier", () => {
    seedFaces([face("p1:0", "p1", vec(0))]);
    useFaces.setState({ indexVersion: 3, tier: "fast", clusterEps: 1.1 });
    expect(ensureVersion(YUNET_SFACE)).toBe(true);
    const s = useFaces.getState();
    expect([s.enabled, s.tier, s.clusterEps, Object.keys(s.faces).length, Object.keys(s.scanned).length]).toEqual([true, "fast", 1, 0, 0]);
    flushFaces();
    clearFaces();
  });
});
