// Zip packages read under a budget of inflated bytes. Sizes written in the
// central directory are only claims a crafted file can fake, so the budget is
// charged with the bytes inflation actually produces, chunk by chunk, and the
// entry is abandoned the moment either cap is passed.

import JSZip from "jszip";
import { Inflate } from "pako";
import { concatBytes } from "../core/bytes";

export class InflateCapError extends Error {
  override name = "InflateCapError";
}

export interface InflateBudget {
  left: number;
}

interface StreamHelper {
  on(ev: "data", f: (chunk: Uint8Array) => void): StreamHelper;
  on(ev: "error", f: (e: Error) => void): StreamHelper;
  on(ev: "end", f: () => void): StreamHelper;
  pause(): void;
  resume(): void;
}

// What JSZip keeps of an entry once the archive is read (untyped internals):
// the stored bytes, the method's two-byte magic and the declared size.
interface StoredEntry {
  compressedContent?: unknown;
  compression?: { magic?: string };
  uncompressedSize?: number;
}

const STORE = "\x00\x00";
const DEFLATE = "\x08\x00";
// JSZip feeds its inflater in slices of this size and pako answers in output
// chunks of this size, so the caps below fall on the same chunk either way.
const SLICE = 16 * 1024;
// Past this much output since the last pause the inflater lets the event loop
// run, so a page reading a large part keeps answering.
const YIELD_EVERY = 4 * 1024 * 1024;
const pause = () => new Promise<void>((r) => setTimeout(r, 0));

/** Charges one output chunk; throws the refusal when a cap is passed. */
function charge(chunk: Uint8Array, state: { own: number }, budget: InflateBudget, cap: number, what: string, overBudget: string): void {
  state.own += chunk.length;
  budget.left -= chunk.length;
  if (budget.left < 0) throw new InflateCapError(overBudget);
  if (state.own > cap) throw new InflateCapError(what);
}

/** The chunks as one array of its own (never a view into the archive or a larger buffer). */
function join(chunks: Uint8Array[], length: number): Uint8Array {
  const only = chunks.length === 1 ? chunks[0]! : undefined;
  if (only && only.byteOffset === 0 && only.byteLength === only.buffer.byteLength) return only;
  return concatBytes(chunks, length);
}

/**
 * Inflates a stored or deflated entry in this thread, without the chain of
 * scheduled workers JSZip runs per entry (which costs more than inflating a
 * small part). Answers null, with nothing charged, for anything else and for
 * an entry whose output does not match its declared size: those take
 * JSZip's own path, which reports them as it always has.
 */
async function inflateDirect(file: JSZip.JSZipObject, budget: InflateBudget, cap: number, what: string, overBudget: string): Promise<Uint8Array | null> {
  const d = (file as unknown as { _data?: StoredEntry })._data;
  const input = d?.compressedContent;
  const magic = d?.compression?.magic;
  if (!(input instanceof Uint8Array) || typeof d?.uncompressedSize !== "number" || (magic !== STORE && magic !== DEFLATE)) return null;
  const state = { own: 0 };
  const chunks: Uint8Array[] = [];
  const leftBefore = budget.left;
  let sincePause = 0;
  let failure: Error | null = null;
  const take = (chunk: Uint8Array) => {
    if (failure) return;
    try {
      charge(chunk, state, budget, cap, what, overBudget);
    } catch (e) {
      failure = e as Error;
      return;
    }
    chunks.push(chunk);
    sincePause += chunk.length;
  };
  const inflater = magic === DEFLATE ? new Inflate({ raw: true }) : null;
  if (inflater) inflater.onData = take;
  for (let at = 0; at < input.length && !failure; at += SLICE) {
    const slice = input.subarray(at, at + SLICE);
    if (inflater) inflater.push(slice, false);
    else take(slice);
    if (sincePause > YIELD_EVERY) {
      sincePause = 0;
      await pause();
    }
  }
  if (inflater && !failure) inflater.push(new Uint8Array(0), true);
  if (failure) throw failure;
  if (state.own !== d.uncompressedSize) {
    budget.left = leftBefore;
    return null;
  }
  return join(chunks, state.own);
}

/**
 * Inflates one entry, charging the shared budget; refuses with `overBudget`
 * once the budget runs out and with `what` once the entry passes `cap`.
 */
export async function inflateCapped(file: JSZip.JSZipObject, budget: InflateBudget, cap: number, what: string, overBudget: string): Promise<Uint8Array> {
  return (await inflateDirect(file, budget, cap, what, overBudget)) ?? inflateStreamed(file, budget, cap, what, overBudget);
}

function inflateStreamed(file: JSZip.JSZipObject, budget: InflateBudget, cap: number, what: string, overBudget: string): Promise<Uint8Array> {
  return new Promise((resolve, reject) => {
    const chunks: Uint8Array[] = [];
    const state = { own: 0 };
    let done = false;
    // JSZip's internal stream helper (untyped): data, error and end events, pause and resume.
    const stream = (file as unknown as { internalStream(t: string): StreamHelper }).internalStream("uint8array");
    const fail = (e: Error) => {
      if (done) return;
      done = true;
      stream.pause();
      reject(e);
    };
    stream.on("data", (chunk: Uint8Array) => {
      if (done) return;
      try {
        charge(chunk, state, budget, cap, what, overBudget);
      } catch (e) {
        return fail(e as Error);
      }
      chunks.push(chunk);
    });
    stream.on("error", (e: Error) => fail(e));
    stream.on("end", () => {
      if (done) return;
      done = true;
      resolve(join(chunks, state.own));
    });
    stream.resume();
  });
}

/** The size the central directory claims for an entry (0 when unknown). */
export function declaredSize(file: JSZip.JSZipObject): number {
  const d = (file as unknown as { _data?: { uncompressedSize?: number } })._data;
  return typeof d?.uncompressedSize === "number" ? d.uncompressedSize : 0;
}

/** Starts "PK" followed by a local header, an empty archive's end record or a spanning marker. */
export function looksLikeZip(bytes: Uint8Array): boolean {
  if (bytes.length < 4 || bytes[0] !== 0x50 || bytes[1] !== 0x4b) return false;
  const [c, d] = [bytes[2], bytes[3]];
  return (c === 3 && d === 4) || (c === 5 && d === 6) || (c === 7 && d === 8);
}

/**
 * Some writers leave an end-of-central-directory record whose comment length
 * claims more bytes than follow it, which zip readers refuse. Answers a copy
 * with the length cut to what is really there, or null when nothing needs it.
 */
export function repairEocdComment(bytes: Uint8Array): Uint8Array | null {
  for (let i = bytes.length - 22; i >= 0; i--) {
    if (bytes[i] === 0x50 && bytes[i + 1] === 0x4b && bytes[i + 2] === 5 && bytes[i + 3] === 6) {
      const claimed = bytes[i + 20] | (bytes[i + 21] << 8);
      const remains = bytes.length - (i + 22);
      if (claimed <= remains) return null;
      const copy = bytes.slice();
      copy[i + 20] = remains & 0xff;
      copy[i + 21] = (remains >> 8) & 0xff;
      return copy;
    }
  }
  return null;
}

export interface PackageLimits {
  /** Inflated bytes one entry may produce. */
  entryCap: number;
  /** Inflated bytes all entries together may produce. */
  totalCap: number;
  /** The refusal of one entry; `declared` is the size its header claims. */
  entryText: (path: string, cap: number, declared: number) => string;
  totalText: string;
}

/** An opened zip package whose every read is charged to one budget. */
export class ZipPackage {
  private readonly budget: InflateBudget;
  private readonly cache = new Map<string, Uint8Array>();
  private constructor(
    private readonly zip: JSZip,
    private readonly limits: PackageLimits,
  ) {
    this.budget = { left: limits.totalCap };
  }

  /** Opens the package, retrying once with the end record's comment length repaired. */
  static async open(bytes: Uint8Array, limits: PackageLimits): Promise<ZipPackage> {
    try {
      return new ZipPackage(await JSZip.loadAsync(bytes), limits);
    } catch (first) {
      const fixed = repairEocdComment(bytes);
      if (!fixed) throw first;
      try {
        return new ZipPackage(await JSZip.loadAsync(fixed), limits);
      } catch {
        throw first;
      }
    }
  }

  get paths(): string[] {
    return Object.keys(this.zip.files).filter((p) => !this.zip.files[p].dir);
  }

  has(path: string): boolean {
    const f = this.zip.file(path);
    return !!f && !f.dir;
  }

  /** Inflated bytes taken so far. */
  get inflated(): number {
    return this.limits.totalCap - this.budget.left;
  }

  /** The entry's bytes (read once, then cached), or null when it is absent. */
  async bytes(path: string): Promise<Uint8Array | null> {
    const hit = this.cache.get(path);
    if (hit) return hit;
    const f = this.zip.file(path);
    if (!f || f.dir) return null;
    const out = await inflateCapped(f, this.budget, this.limits.entryCap, this.limits.entryText(path, this.limits.entryCap, declaredSize(f)), this.limits.totalText);
    this.cache.set(path, out);
    return out;
  }

  async text(path: string): Promise<string | null> {
    const b = await this.bytes(path);
    return b ? new TextDecoder("utf-8").decode(b).replace(/^\uFEFF/, "") : null;
  }

  /**
   * Inflates every entry once under the budget without keeping the bytes:
   * the check to run before a reader without caps touches the package.
   */
  async checkAll(): Promise<void> {
    const budget = { left: this.limits.totalCap };
    for (const p of this.paths) {
      const f = this.zip.file(p)!;
      await inflateCapped(f, budget, this.limits.entryCap, this.limits.entryText(p, this.limits.entryCap, declaredSize(f)), this.limits.totalText);
    }
  }
}
