// Pictures painted on a PDF page, taken from PDF.js's drawing operations and
// written as PNG data URLs. The engine runs without a canvas, so the pixels
// PDF.js decoded are encoded here; any picture in a form we cannot read as
// plain pixels is counted, never guessed at.

export const MAX_IMAGE_PIXELS = 4_000_000;
export const MAX_PNG_BYTES_PER_FILE = 25_165_824;

/** A picture's data URL and its box in PDF space (`y` is the top edge; up is larger). */
export interface PdfImage {
  src: string;
  x: number;
  y: number;
  w: number;
  h: number;
}

// PDF.js's decoded image kinds.
const GRAY_1BPP = 1;
const RGB_24BPP = 2;
const RGBA_32BPP = 3;

const CRC_TABLE = (() => {
  const t = new Uint32Array(256);
  for (let n = 0; n < 256; n++) {
    let c = n;
    for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
    t[n] = c >>> 0;
  }
  return t;
})();

function crc32(bytes: Uint8Array, from = 0, to = bytes.length): number {
  let c = 0xffffffff;
  for (let i = from; i < to; i++) c = CRC_TABLE[(c ^ bytes[i]) & 0xff] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
}

function adler32(bytes: Uint8Array): number {
  let a = 1;
  let b = 0;
  // 5552 is the longest run whose sums cannot overflow before the modulo.
  for (let i = 0; i < bytes.length; ) {
    const end = Math.min(bytes.length, i + 5552);
    for (; i < end; i++) {
      a += bytes[i];
      b += a;
    }
    a %= 65521;
    b %= 65521;
  }
  return ((b << 16) | a) >>> 0;
}

/** The exact size `encodePng` gives for a picture, so the budget is checked before any work. */
export function pngSize(width: number, height: number, channels: 3 | 4): number {
  const raw = height * (1 + width * channels);
  const blocks = Math.max(1, Math.ceil(raw / 65535));
  return 8 + (12 + 13) + (12 + 2 + raw + blocks * 5 + 4) + 12;
}

/** 8-bit RGB or RGBA pixels as a PNG: no filtering, stored deflate blocks, real checksums. */
export function encodePng(pixels: Uint8Array, width: number, height: number, channels: 3 | 4): Uint8Array {
  const raw = filteredRows(pixels, width, height, channels);
  const blocks = Math.max(1, Math.ceil(raw.length / 65535));
  const zlib = new Uint8Array(2 + raw.length + blocks * 5 + 4);
  zlib[0] = 0x78;
  zlib[1] = 0x01;
  let at = 2;
  for (let i = 0; i < blocks; i++) {
    const len = Math.min(65535, raw.length - i * 65535);
    zlib[at] = i === blocks - 1 ? 1 : 0;
    zlib[at + 1] = len & 0xff;
    zlib[at + 2] = len >>> 8;
    zlib[at + 3] = ~len & 0xff;
    zlib[at + 4] = (~len >>> 8) & 0xff;
    zlib.set(raw.subarray(i * 65535, i * 65535 + len), at + 5);
    at += 5 + len;
  }
  new DataView(zlib.buffer).setUint32(at, adler32(raw));
  return pngOf(width, height, channels, zlib);
}

/** The rows with their filter byte (0: none) in front, as the zlib stream of a PNG takes them. */
function filteredRows(pixels: Uint8Array, width: number, height: number, channels: 3 | 4): Uint8Array {
  const stride = width * channels;
  const raw = new Uint8Array(height * (1 + stride));
  for (let y = 0; y < height; y++) raw.set(pixels.subarray(y * stride, (y + 1) * stride), y * (1 + stride) + 1);
  return raw;
}

/**
 * The same picture with its rows deflated by the runtime's CompressionStream,
 * for pictures handed on (a page drawn for a model) rather than kept; stored
 * blocks where the runtime has none.
 */
export async function encodePngDeflated(pixels: Uint8Array, width: number, height: number, channels: 3 | 4): Promise<Uint8Array> {
  if (typeof CompressionStream !== "function") return encodePng(pixels, width, height, channels);
  const cs = new CompressionStream("deflate");
  const writer = cs.writable.getWriter();
  // The write settles only as the other side is read, so it is awaited after.
  const writing = writer.write(filteredRows(pixels, width, height, channels)).then(() => writer.close());
  const reader = cs.readable.getReader();
  const parts: Uint8Array[] = [];
  let size = 0;
  for (;;) {
    const { done, value } = await reader.read();
    if (done) break;
    parts.push(value);
    size += value.length;
  }
  await writing;
  const zlib = new Uint8Array(size);
  let at = 0;
  for (const part of parts) {
    zlib.set(part, at);
    at += part.length;
  }
  return pngOf(width, height, channels, zlib);
}

function pngOf(width: number, height: number, channels: 3 | 4, zlib: Uint8Array): Uint8Array {
  const header = new Uint8Array(13);
  const hv = new DataView(header.buffer);
  hv.setUint32(0, width);
  hv.setUint32(4, height);
  header.set([8, channels === 4 ? 6 : 2, 0, 0, 0], 8);
  const out = new Uint8Array(8 + (12 + 13) + (12 + zlib.length) + 12);
  const ov = new DataView(out.buffer);
  out.set([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]);
  let p = 8;
  const chunk = (type: string, data: Uint8Array) => {
    ov.setUint32(p, data.length);
    for (let i = 0; i < 4; i++) out[p + 4 + i] = type.charCodeAt(i);
    out.set(data, p + 8);
    ov.setUint32(p + 8 + data.length, crc32(out, p + 4, p + 8 + data.length));
    p += 12 + data.length;
  };
  chunk("IHDR", header);
  chunk("IDAT", zlib);
  chunk("IEND", new Uint8Array(0));
  return out;
}

function base64(bytes: Uint8Array): string {
  let s = "";
  for (let i = 0; i < bytes.length; i += 0x8000) s += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
  return btoa(s);
}

/** Decoded image data as PDF.js hands it over. */
export interface DecodedImage {
  width?: number;
  height?: number;
  kind?: number;
  data?: Uint8Array | Uint8ClampedArray;
}

/** Pixels ready for the encoder, or null when the form is not plain 1-bit grey, RGB or RGBA of the right length. */
export function pixelsOf(img: DecodedImage): { pixels: Uint8Array; channels: 3 | 4 } | null {
  const { width: w, height: h, kind, data } = img;
  if (!data || !w || !h || w < 1 || h < 1) return null;
  if (kind === RGB_24BPP && data.length === w * h * 3) return { pixels: new Uint8Array(data.buffer, data.byteOffset, data.length), channels: 3 };
  if (kind === RGBA_32BPP && data.length === w * h * 4) return { pixels: new Uint8Array(data.buffer, data.byteOffset, data.length), channels: 4 };
  if (kind === GRAY_1BPP) {
    // Rows are padded to whole bytes; a set bit is white.
    const row = (w + 7) >> 3;
    if (data.length < row * h) return null;
    const out = new Uint8Array(w * h * 3);
    for (let y = 0; y < h; y++)
      for (let x = 0; x < w; x++) {
        const v = data[y * row + (x >> 3)] & (0x80 >> (x & 7)) ? 255 : 0;
        out.fill(v, (y * w + x) * 3, (y * w + x) * 3 + 3);
      }
    return { pixels: out, channels: 3 };
  }
  return null;
}

/** The operator codes the walk needs, from PDF.js's `OPS`. */
export interface ImageOps {
  save: number;
  restore: number;
  transform: number;
  paintImageXObject: number;
  paintInlineImageXObject: number;
  /** Every other image-painting operation: counted as skipped. */
  otherImageOps: number[];
}

type Matrix = [number, number, number, number, number, number];
const multiply = (m: Matrix, n: number[]): Matrix => [
  m[0] * n[0] + m[2] * n[1],
  m[1] * n[0] + m[3] * n[1],
  m[0] * n[2] + m[2] * n[3],
  m[1] * n[2] + m[3] * n[3],
  m[0] * n[4] + m[2] * n[5] + m[4],
  m[1] * n[4] + m[3] * n[5] + m[5],
];

/** The budget of encoded PNG bytes still free for this file; the walk spends it. */
export interface ImageBudget {
  left: number;
}

/**
 * Walks one page's drawing operations: each painted picture of a readable form within the pixel
 * cap and the file's byte budget becomes a PdfImage; every other image operation is counted.
 */
export async function pageImages(
  ops: { fnArray: number[]; argsArray: unknown[][] },
  codes: ImageOps,
  lookup: (objId: string) => Promise<DecodedImage | null>,
  budget: ImageBudget,
): Promise<{ images: PdfImage[]; skipped: number }> {
  const images: PdfImage[] = [];
  let skipped = 0;
  let ctm: Matrix = [1, 0, 0, 1, 0, 0];
  const stack: Matrix[] = [];
  for (let i = 0; i < ops.fnArray.length; i++) {
    const fn = ops.fnArray[i];
    const args = ops.argsArray[i] ?? [];
    if (fn === codes.save) stack.push(ctm);
    else if (fn === codes.restore) ctm = stack.pop() ?? ctm;
    else if (fn === codes.transform) ctm = multiply(ctm, args as number[]);
    else if (fn === codes.paintImageXObject || fn === codes.paintInlineImageXObject) {
      let img: DecodedImage | null = null;
      try {
        img = fn === codes.paintImageXObject ? await lookup(String(args[0])) : (args[0] as DecodedImage);
      } catch {
        img = null;
      }
      const taken = img && (img.width ?? 0) * (img.height ?? 0) <= MAX_IMAGE_PIXELS ? pixelsOf(img) : null;
      const size = taken ? pngSize(img!.width!, img!.height!, taken.channels) : Infinity;
      if (!taken || size > budget.left) {
        skipped++;
        continue;
      }
      budget.left -= size;
      // The unit square through the current matrix: the box that holds the picture.
      const xs = [ctm[4], ctm[4] + ctm[0], ctm[4] + ctm[2], ctm[4] + ctm[0] + ctm[2]];
      const ys = [ctm[5], ctm[5] + ctm[1], ctm[5] + ctm[3], ctm[5] + ctm[1] + ctm[3]];
      const x = Math.min(...xs);
      const top = Math.max(...ys);
      images.push({
        src: `data:image/png;base64,${base64(encodePng(taken.pixels, img!.width!, img!.height!, taken.channels))}`,
        x,
        y: top,
        w: Math.max(...xs) - x,
        h: top - Math.min(...ys),
      });
    } else if (codes.otherImageOps.includes(fn)) skipped++;
  }
  return { images, skipped };
}

/** The loss detail for pictures not carried. */
export function imageLossDetail(n: number): string {
  return `${n} ${n === 1 ? "image" : "images"} could not be carried (an unsupported form, or over the size budget) — there is no OCR`;
}
