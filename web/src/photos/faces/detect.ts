// Face detection and alignment around the two face models: the detector's
// input and its decoding, suppression of overlapping boxes, the size filter,
// and the similarity transform that lays a face onto the recogniser's five
// reference points.

import type { FaceBox } from "./cluster";

export const INPUT_SIZE = 640;
export const STRIDES = [8, 16, 32] as const;
export const SCORE_THRESHOLD = 0.6;
export const NMS_IOU = 0.3;
export const ALIGNED_SIZE = 112;
export const REFERENCE: readonly [number, number][] = [
  [38.2946, 51.6963],
  [73.5318, 51.5014],
  [56.0252, 71.7366],
  [41.5493, 92.3655],
  [70.7299, 92.2041],
];

export interface Detection {
  score: number;
  box: FaceBox;
  landmarks: [number, number][];
}

export interface Rgba {
  width: number;
  height: number;
  data: Uint8ClampedArray;
}

/** The factor that brings the longer side to at most 640 (never enlarging). */
export const scaleFor = (w: number, h: number) => Math.min(1, INPUT_SIZE / Math.max(w, h));

function sample(img: Rgba, x: number, y: number, c: number): number {
  if (x < 0 || y < 0 || x > img.width - 1 || y > img.height - 1) return 0;
  const x0 = Math.floor(x);
  const y0 = Math.floor(y);
  const x1 = Math.min(img.width - 1, x0 + 1);
  const y1 = Math.min(img.height - 1, y0 + 1);
  const fx = x - x0;
  const fy = y - y0;
  const at = (xx: number, yy: number) => img.data[(yy * img.width + xx) * 4 + c]!;
  return (at(x0, y0) * (1 - fx) + at(x1, y0) * fx) * (1 - fy) + (at(x0, y1) * (1 - fx) + at(x1, y1) * fx) * fy;
}

/** The detector's input: scaled into the top-left of 640 × 640, planes blue, green, red, 0–255. */
export function detectorInput(img: Rgba): { tensor: Float32Array; scale: number } {
  const scale = scaleFor(img.width, img.height);
  const w = Math.round(img.width * scale);
  const h = Math.round(img.height * scale);
  const plane = INPUT_SIZE * INPUT_SIZE;
  const out = new Float32Array(3 * plane);
  for (let y = 0; y < h; y++)
    for (let x = 0; x < w; x++) {
      const sx = scale === 1 ? x : (x + 0.5) / scale - 0.5;
      const sy = scale === 1 ? y : (y + 0.5) / scale - 0.5;
      const i = y * INPUT_SIZE + x;
      out[i] = sample(img, sx, sy, 2);
      out[plane + i] = sample(img, sx, sy, 1);
      out[2 * plane + i] = sample(img, sx, sy, 0);
    }
  return { tensor: out, scale };
}

/** The output of one kind for a stride, by its name: starts with the kind, ends with "_<stride>". */
export function outputName(names: readonly string[], kind: "cls" | "obj" | "bbox" | "kps", stride: number): string | undefined {
  return names.find((n) => n.startsWith(kind) && n.endsWith(`_${stride}`));
}

const clamp01 = (v: number) => Math.min(1, Math.max(0, v));

/** Decodes the detector's outputs (by name) into detections in the original image's pixels. */
export function decodeYunet(outputs: Readonly<Record<string, ArrayLike<number>>>, scale: number, threshold = SCORE_THRESHOLD): Detection[] {
  const names = Object.keys(outputs);
  const out: Detection[] = [];
  for (const stride of STRIDES) {
    const get = (k: "cls" | "obj" | "bbox" | "kps") => {
      const n = outputName(names, k, stride);
      return n ? outputs[n] : undefined;
    };
    const cls = get("cls");
    const obj = get("obj");
    const bbox = get("bbox");
    const kps = get("kps");
    if (!cls || !obj || !bbox || !kps) continue;
    const cols = INPUT_SIZE / stride;
    const count = Math.min(cols * cols, cls.length, obj.length);
    for (let i = 0; i < count; i++) {
      const score = Math.sqrt(clamp01(cls[i]!) * clamp01(obj[i]!));
      if (score < threshold) continue;
      const row = Math.floor(i / cols);
      const col = i % cols;
      const cx = (col + bbox[4 * i]!) * stride;
      const cy = (row + bbox[4 * i + 1]!) * stride;
      const w = Math.exp(bbox[4 * i + 2]!) * stride;
      const h = Math.exp(bbox[4 * i + 3]!) * stride;
      const landmarks: [number, number][] = [];
      for (let p = 0; p < 5; p++) landmarks.push([((col + kps[10 * i + 2 * p]!) * stride) / scale, ((row + kps[10 * i + 2 * p + 1]!) * stride) / scale]);
      out.push({ score, box: { x: (cx - w / 2) / scale, y: (cy - h / 2) / scale, width: w / scale, height: h / scale }, landmarks });
    }
  }
  return out;
}

export function iou(a: FaceBox, b: FaceBox): number {
  const x0 = Math.max(a.x, b.x);
  const y0 = Math.max(a.y, b.y);
  const x1 = Math.min(a.x + a.width, b.x + b.width);
  const y1 = Math.min(a.y + a.height, b.y + b.height);
  const inter = Math.max(0, x1 - x0) * Math.max(0, y1 - y0);
  const union = a.width * a.height + b.width * b.height - inter;
  return union > 0 ? inter / union : 0;
}

/** Highest score first; a box overlapping a kept one by more than 0.3 goes. */
export function nms(dets: readonly Detection[], threshold = NMS_IOU): Detection[] {
  const kept: Detection[] = [];
  for (const d of [...dets].sort((a, b) => b.score - a.score)) if (kept.every((k) => iou(k.box, d.box) <= threshold)) kept.push(d);
  return kept;
}

/** Faces under max(20, 4 % of the shorter side) in width or height are dropped. */
export function sizeFilter(dets: readonly Detection[], imgW: number, imgH: number): Detection[] {
  const min = Math.max(20, 0.04 * Math.min(imgW, imgH));
  return dets.filter((d) => d.box.width >= min && d.box.height >= min);
}

/** [a, b, tx, ty] of the least-squares similarity x' = a·x − b·y + tx, y' = b·x + a·y + ty. */
export function similarity(from: readonly [number, number][], to: readonly [number, number][]): [number, number, number, number] {
  const n = from.length;
  let mx = 0, my = 0, ux = 0, uy = 0;
  for (let i = 0; i < n; i++) {
    mx += from[i]![0] / n;
    my += from[i]![1] / n;
    ux += to[i]![0] / n;
    uy += to[i]![1] / n;
  }
  let num1 = 0, num2 = 0, den = 0;
  for (let i = 0; i < n; i++) {
    const x = from[i]![0] - mx;
    const y = from[i]![1] - my;
    const u = to[i]![0] - ux;
    const v = to[i]![1] - uy;
    num1 += x * u + y * v;
    num2 += x * v - y * u;
    den += x * x + y * y;
  }
  const a = den ? num1 / den : 1;
  const b = den ? num2 / den : 0;
  return [a, b, ux - (a * mx - b * my), uy - (b * mx + a * my)];
}

/** The face laid onto the reference points in 112 × 112 (inverse mapping, bilinear, black outside). */
export function alignFace(img: Rgba, landmarks: readonly [number, number][]): Rgba {
  const [a, b, tx, ty] = similarity(landmarks, REFERENCE);
  const det = a * a + b * b || 1;
  const out = new Uint8ClampedArray(ALIGNED_SIZE * ALIGNED_SIZE * 4);
  for (let y = 0; y < ALIGNED_SIZE; y++)
    for (let x = 0; x < ALIGNED_SIZE; x++) {
      const dx = x - tx;
      const dy = y - ty;
      const sx = (a * dx + b * dy) / det;
      const sy = (-b * dx + a * dy) / det;
      const o = (y * ALIGNED_SIZE + x) * 4;
      for (let c = 0; c < 3; c++) out[o + c] = sample(img, sx, sy, c);
      out[o + 3] = 255;
    }
  return { width: ALIGNED_SIZE, height: ALIGNED_SIZE, data: out };
}

/** The recogniser's input: [1, 3, 112, 112] in blue, green, red planes. */
export function recogniserInput(face: Rgba): Float32Array {
  const plane = face.width * face.height;
  const out = new Float32Array(3 * plane);
  for (let i = 0; i < plane; i++) {
    out[i] = face.data[i * 4 + 2]!;
    out[plane + i] = face.data[i * 4 + 1]!;
    out[2 * plane + i] = face.data[i * 4]!;
  }
  return out;
}

export function unit(v: ArrayLike<number>): number[] {
  let s = 0;
  for (let i = 0; i < v.length; i++) s += v[i]! * v[i]!;
  const n = Math.sqrt(s) || 1;
  return Array.from(v, (x) => x / n);
}
