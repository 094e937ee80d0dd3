/// <reference types="node" />
import { createDeflateRaw, createGzip } from "node:zlib";
import JSZip from "jszip";
import { describe, expect, it } from "vitest";
import { decodeText, firstZipEntry, gunzipCapped, PREVIEW_CAP, previewKind, previewText, safeFileName, sizeText } from "./attachments";

/** `total` zero bytes through a compressor, chunk by chunk (never held whole). */
function compressZeros(make: () => NodeJS.ReadWriteStream, total: number): Promise<Buffer> {
  return new Promise((resolve, reject) => {
    const z = make();
    const out: Buffer[] = [];
    z.on("data", (c: Buffer) => out.push(c));
    z.on("end", () => resolve(Buffer.concat(out)));
    z.on("error", reject);
    const chunk = Buffer.alloc(1 << 20);
    let left = total;
    const pump = () => {
      while (left > 0) {
        left -= chunk.length;
        if (!z.write(chunk)) return void z.once("drain", pump);
      }
      z.end();
    };
    pump();
  });
}

const GIB = 1024 * 1024 * 1024;
const BOMB = 10 * GIB;

describe("bombs preview in bounded memory", () => {
  it("a gzip whose trailer claims 10 bytes but inflates to 10 GiB stops at the cap", async () => {
    const gz = await compressZeros(() => createGzip({ level: 1 }), BOMB);
    gz.writeUInt32LE(10, gz.length - 4); // the size claim lies
    const before = process.memoryUsage().rss;
    const out = await gunzipCapped(new Uint8Array(gz));
    expect(out.length).toBe(PREVIEW_CAP);
    expect(process.memoryUsage().rss - before).toBeLessThan(256 * 1024 * 1024);
  }, 120_000);
  it("a zip whose headers claim a tiny entry that inflates to 10 GiB gives no preview", async () => {
    const raw = await compressZeros(() => createDeflateRaw({ level: 1 }), BOMB);
    // A real zip of a small entry, its deflated data swapped for the bomb; sizes stay the small claim.
    const small = await new JSZip().file("a.txt", "hello").generateAsync({ type: "nodebuffer", compression: "DEFLATE" });
    const nameLen = small.readUInt16LE(26);
    const extraLen = small.readUInt16LE(28);
    const compSize = small.readUInt32LE(18);
    const head = small.subarray(0, 30 + nameLen + extraLen);
    const tail = small.subarray(30 + nameLen + extraLen + compSize);
    const zip = Buffer.concat([head, raw, tail]);
    zip.writeUInt32LE(raw.length, 18);
    const cd = zip.indexOf(Buffer.from([0x50, 0x4b, 0x01, 0x02]));
    zip.writeUInt32LE(raw.length, cd + 20);
    const eocd = zip.lastIndexOf(Buffer.from([0x50, 0x4b, 0x05, 0x06]));
    zip.writeUInt32LE(cd, eocd + 16);
    expect(await firstZipEntry(new Uint8Array(zip))).toBeNull();
  }, 120_000);
});

describe("previews", () => {
  it.each<[string, string, string | null]>([
    ["notes.txt", "application/octet-stream", "text"],
    ["data", "application/json", "text"],
    ["x.csv", "", "text"],
    ["log.gz", "", "gzip"],
    ["bundle", "application/zip", "zip"],
    ["photo.jpg", "image/jpeg", null],
  ])("%s (%s) → %s", (filename, mimeType, kind) => expect(previewKind({ filename, mimeType })).toBe(kind));
  it("refuses binary and cuts long text", () => {
    expect(decodeText(new Uint8Array(1000).fill(1))).toBeNull();
    expect(decodeText(new TextEncoder().encode("a".repeat(200_010)))!.endsWith("…(truncated)")).toBe(true);
  });
  it("reads the first stored or deflated zip entry; another method gives nothing", async () => {
    const zip = await new JSZip().file("a.txt", "first entry").file("b.txt", "second").generateAsync({ type: "uint8array", compression: "DEFLATE" });
    const b64 = Buffer.from(zip).toString("base64");
    expect(await previewText({ filename: "x.zip", mimeType: "application/zip", size: zip.length, contentB64: b64 })).toBe("first entry");
    const other = Buffer.from(zip);
    other.writeUInt16LE(12, 8); // bzip2
    expect(await firstZipEntry(new Uint8Array(other))).toBeNull();
  });
  it.each<[string, string]>([
    ["../../etc/passwd", "passwd"],
    ["C:\\Users\\x\\evil.exe", "evil.exe"],
    ["re\u0000port\u0007.pdf", "report.pdf"],
    ["..", "attachment"],
    ["a..b.txt", "a.b.txt"],
  ])("download name of %j is %j", (n, want) => expect(safeFileName(n)).toBe(want));
  it("sizes", () => expect([sizeText(512), sizeText(2048), sizeText(3 * 1048576)]).toEqual(["512 B", "2.0 KB", "3.0 MB"]));
});
