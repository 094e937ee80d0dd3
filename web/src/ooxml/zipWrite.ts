// A zip package written entry by entry: each part is handed over in chunks
// and deflated by the runtime's own compressor as it arrives, so a large
// worksheet is never held as one string or one byte array before packing.
// Where the runtime has no raw-deflate stream, the parts are packed by JSZip.
// A package just written elsewhere can also have a few parts' texts replaced
// without being unpacked and packed again.

import JSZip from "jszip";
import { concatBytes } from "../core/bytes";

const CRC_TABLE = (() => {
  const t = new Int32Array(256 * 4);
  for (let n = 0; n < 256; n++) {
    let c = n;
    for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
    t[n] = c;
  }
  // Slicing by four: each byte of a word through its own table.
  for (let n = 0; n < 256; n++) {
    t[256 + n] = (t[n]! >>> 8) ^ t[t[n]! & 0xff]!;
    t[512 + n] = (t[256 + n]! >>> 8) ^ t[t[256 + n]! & 0xff]!;
    t[768 + n] = (t[512 + n]! >>> 8) ^ t[t[512 + n]! & 0xff]!;
  }
  return t;
})();

/** The running CRC-32 of the bytes, continuing from `crc` (0 to start). */
export function crc32(bytes: Uint8Array, crc = 0): number {
  let c = ~crc;
  const t = CRC_TABLE;
  const n = bytes.length;
  let i = 0;
  for (; i + 4 <= n; i += 4) {
    c ^= bytes[i]! | (bytes[i + 1]! << 8) | (bytes[i + 2]! << 16) | (bytes[i + 3]! << 24);
    c = t[768 + (c & 0xff)]! ^ t[512 + ((c >>> 8) & 0xff)]! ^ t[256 + ((c >>> 16) & 0xff)]! ^ t[c >>> 24]!;
  }
  for (; i < n; i++) c = t[(c ^ bytes[i]!) & 0xff]! ^ (c >>> 8);
  return ~c >>> 0;
}

/** A part's content: a whole text, or its text in pieces. */
export type PartText = string | Iterable<string>;

const CHUNK = 1 << 16;

function* utf8Chunks(text: PartText): Generator<Uint8Array> {
  const enc = new TextEncoder();
  if (typeof text === "string") {
    yield enc.encode(text);
    return;
  }
  for (const piece of text) if (piece.length) yield enc.encode(piece);
}

function rawDeflateAvailable(): boolean {
  if (typeof CompressionStream !== "function") return false;
  try {
    new CompressionStream("deflate-raw" as CompressionFormat);
    return true;
  } catch {
    return false;
  }
}

interface Entry {
  name: Uint8Array;
  crc: number;
  size: number;
  data: Uint8Array[];
  packed: number;
  offset: number;
}

/** DOS time and date of the moment the package is written. */
function dosStamp(d: Date): { time: number; date: number } {
  return {
    time: (d.getHours() << 11) | (d.getMinutes() << 5) | (d.getSeconds() >> 1),
    date: (Math.max(0, d.getFullYear() - 1980) << 9) | ((d.getMonth() + 1) << 5) | d.getDate(),
  };
}

/** Writes a DEFLATE zip; parts keep the order they were added in. */
export class ZipWriter {
  private readonly entries: Entry[] = [];
  private readonly fallback: JSZip | null = rawDeflateAvailable() ? null : new JSZip();
  private offset = 0;
  private readonly stamp = dosStamp(new Date());

  /** Adds a part, deflating its text as it is produced. */
  async add(path: string, text: PartText): Promise<void> {
    if (this.fallback) {
      const pieces = [...utf8Chunks(text)];
      this.fallback.file(path, concatBytes(pieces));
      return;
    }
    const cs = new CompressionStream("deflate-raw" as CompressionFormat);
    const writer = cs.writable.getWriter();
    const reader = cs.readable.getReader();
    const data: Uint8Array[] = [];
    let packed = 0;
    const drained = (async () => {
      for (;;) {
        const { done, value } = await reader.read();
        if (done) return;
        data.push(value);
        packed += value.length;
      }
    })();
    let crc = 0;
    let size = 0;
    let pending: Uint8Array[] = [];
    let pendingBytes = 0;
    const flush = async () => {
      if (!pendingBytes) return;
      const chunk = pending.length === 1 ? pending[0]! : concatBytes(pending, pendingBytes);
      pending = [];
      pendingBytes = 0;
      crc = crc32(chunk, crc);
      size += chunk.length;
      await writer.ready;
      void writer.write(chunk);
    };
    for (const bytes of utf8Chunks(text)) {
      pending.push(bytes);
      pendingBytes += bytes.length;
      if (pendingBytes >= CHUNK) await flush();
    }
    await flush();
    await writer.close();
    await drained;
    const name = new TextEncoder().encode(path);
    this.entries.push({ name, crc, size, data, packed, offset: this.offset });
    this.offset += 30 + name.length + packed;
  }

  /** The finished package. */
  async bytes(): Promise<Uint8Array> {
    if (this.fallback) return this.fallback.generateAsync({ type: "uint8array", compression: "DEFLATE", compressionOptions: { level: 6 } });
    let central = 0;
    for (const e of this.entries) central += 46 + e.name.length;
    const out = new Uint8Array(this.offset + central + 22);
    const view = new DataView(out.buffer);
    const { time, date } = this.stamp;
    let at = 0;
    for (const e of this.entries) {
      view.setUint32(at, 0x04034b50, true);
      view.setUint16(at + 4, 20, true);
      view.setUint16(at + 6, 0, true);
      view.setUint16(at + 8, 8, true);
      view.setUint16(at + 10, time, true);
      view.setUint16(at + 12, date, true);
      view.setUint32(at + 14, e.crc, true);
      view.setUint32(at + 18, e.packed, true);
      view.setUint32(at + 22, e.size, true);
      view.setUint16(at + 26, e.name.length, true);
      view.setUint16(at + 28, 0, true);
      out.set(e.name, at + 30);
      at += 30 + e.name.length;
      for (const d of e.data) {
        out.set(d, at);
        at += d.length;
      }
    }
    const cdStart = at;
    for (const e of this.entries) {
      view.setUint32(at, 0x02014b50, true);
      view.setUint16(at + 4, 20, true);
      view.setUint16(at + 6, 20, true);
      view.setUint16(at + 8, 0, true);
      view.setUint16(at + 10, 8, true);
      view.setUint16(at + 12, time, true);
      view.setUint16(at + 14, date, true);
      view.setUint32(at + 16, e.crc, true);
      view.setUint32(at + 20, e.packed, true);
      view.setUint32(at + 24, e.size, true);
      view.setUint16(at + 28, e.name.length, true);
      // Extra field, comment, disk number, internal and external attributes: none.
      view.setUint32(at + 42, e.offset, true);
      out.set(e.name, at + 46);
      at += 46 + e.name.length;
    }
    view.setUint32(at, 0x06054b50, true);
    view.setUint16(at + 8, this.entries.length, true);
    view.setUint16(at + 10, this.entries.length, true);
    view.setUint32(at + 12, at - cdStart, true);
    view.setUint32(at + 16, cdStart, true);
    return out;
  }
}


interface Listed {
  name: string;
  /** Where the entry's local header starts, and its data. */
  local: number;
  data: number;
  packed: number;
  stored: boolean;
  /** Where the entry's central directory record starts, and its length. */
  central: number;
  centralLength: number;
}

/**
 * A zip this program has just written, with some parts' texts replaced and
 * every other entry copied as it is, byte for byte, instead of the whole
 * package being unpacked and packed anew. Only stored parts can be read or
 * replaced; a replaced part stays stored.
 */
export class ZipEdit {
  private readonly byName = new Map<string, Listed>();
  private readonly replaced = new Map<string, Uint8Array>();

  private constructor(
    private readonly src: Uint8Array,
    private readonly records: Listed[],
    private readonly eocd: number,
  ) {
    for (const r of records) this.byName.set(r.name, r);
  }

  /** Reads the package's directory; throws when it is not a plain zip (no spanning, ZIP64 or trailing data descriptors). */
  static open(src: Uint8Array): ZipEdit {
    const view = new DataView(src.buffer, src.byteOffset, src.byteLength);
    let eocd = -1;
    for (let i = src.length - 22; i >= Math.max(0, src.length - 22 - 0xffff); i--) {
      if (view.getUint32(i, true) === 0x06054b50) {
        eocd = i;
        break;
      }
    }
    if (eocd < 0) throw new Error("not a zip package: no end of central directory");
    const count = view.getUint16(eocd + 10, true);
    const cdStart = view.getUint32(eocd + 16, true);
    if (view.getUint16(eocd + 4, true) || view.getUint16(eocd + 6, true) || count === 0xffff || cdStart === 0xffffffff) throw new Error("a spanned or ZIP64 package cannot be edited");
    const names = new TextDecoder();
    const records: Listed[] = [];
    let at = cdStart;
    for (let n = 0; n < count; n++) {
      if (at + 46 > eocd || view.getUint32(at, true) !== 0x02014b50) throw new Error("the central directory is damaged");
      const flags = view.getUint16(at + 8, true);
      const packed = view.getUint32(at + 20, true);
      const nameLength = view.getUint16(at + 28, true);
      const centralLength = 46 + nameLength + view.getUint16(at + 30, true) + view.getUint16(at + 32, true);
      const local = view.getUint32(at + 42, true);
      if (flags & 0x08) throw new Error("an entry with a trailing data descriptor cannot be edited");
      if (local + 30 > cdStart || view.getUint32(local, true) !== 0x04034b50) throw new Error("an entry's local header is missing");
      const data = local + 30 + view.getUint16(local + 26, true) + view.getUint16(local + 28, true);
      if (data + packed > cdStart) throw new Error("an entry runs past the central directory");
      const name = names.decode(src.subarray(at + 46, at + 46 + nameLength));
      records.push({ name, local, data, packed, stored: view.getUint16(at + 10, true) === 0, central: at, centralLength });
      at += centralLength;
    }
    return new ZipEdit(src, records, eocd);
  }

  /** A stored part's text as it now stands; null when there is no such part or it is compressed. */
  text(name: string): string | null {
    const now = this.replaced.get(name);
    if (now) return new TextDecoder().decode(now);
    const r = this.byName.get(name);
    return r?.stored ? new TextDecoder().decode(this.src.subarray(r.data, r.data + r.packed)) : null;
  }

  /** Replaces a stored part's text; false (and nothing changed) when there is no such part or it is compressed. */
  replace(name: string, text: string): boolean {
    if (!this.byName.get(name)?.stored) return false;
    this.replaced.set(name, new TextEncoder().encode(text));
    return true;
  }

  /** The package with the replacements, entries and directory in their first order. */
  bytes(): Uint8Array {
    if (!this.replaced.size) return this.src;
    const src = this.src;
    const sizeOf = (r: Listed) => r.data - r.local + (this.replaced.get(r.name)?.length ?? r.packed);
    let body = 0;
    let central = 0;
    for (const r of this.records) {
      body += sizeOf(r);
      central += r.centralLength;
    }
    const tail = src.length - this.eocd;
    const out = new Uint8Array(body + central + tail);
    const view = new DataView(out.buffer);
    const offsets: number[] = [];
    let at = 0;
    for (const r of this.records) {
      offsets.push(at);
      const now = this.replaced.get(r.name);
      if (!now) {
        out.set(src.subarray(r.local, r.data + r.packed), at);
        at += r.data + r.packed - r.local;
        continue;
      }
      out.set(src.subarray(r.local, r.data), at);
      const crc = crc32(now);
      view.setUint32(at + 14, crc, true);
      view.setUint32(at + 18, now.length, true);
      view.setUint32(at + 22, now.length, true);
      out.set(now, at + r.data - r.local);
      at += sizeOf(r);
    }
    const cdStart = at;
    this.records.forEach((r, i) => {
      out.set(src.subarray(r.central, r.central + r.centralLength), at);
      const now = this.replaced.get(r.name);
      if (now) {
        view.setUint32(at + 16, view.getUint32(offsets[i]! + 14, true), true);
        view.setUint32(at + 20, now.length, true);
        view.setUint32(at + 24, now.length, true);
      }
      view.setUint32(at + 42, offsets[i]!, true);
      at += r.centralLength;
    });
    out.set(src.subarray(this.eocd), at);
    view.setUint32(at + 12, at - cdStart, true);
    view.setUint32(at + 16, cdStart, true);
    return out;
  }
}
