import { describe, expect, it, vi } from "vitest";
import { execFileSync } from "node:child_process";
import { mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { crc32 as zlibCrc32 } from "node:zlib";
import JSZip from "jszip";
import { crc32, ZipWriter } from "./zipWrite";

const big = Array.from({ length: 30_000 }, (_, i) => `<row r="${i + 1}"><c r="A${i + 1}"><v>${(i * 7919) % 1000}</v></c></row>`);
const parts: [string, string | string[]][] = [
  ["xl/worksheets/sheet1.xml", ["<sheetData>", ...big, "</sheetData>"]],
  ["[Content_Types].xml", "<Types/>"],
  ["xl/sharedStrings.xml", "<sst><si><t>Grüße — 你好 🎉</t></si></sst>"],
  ["xl/empty.xml", ""],
];
const text = (p: string | string[]) => (typeof p === "string" ? p : p.join(""));

async function written(): Promise<Uint8Array> {
  const zip = new ZipWriter();
  for (const [path, body] of parts) await zip.add(path, body);
  return zip.bytes();
}

describe("the package writer", () => {
  it("computes the CRC-32 zlib does, in one go and continued across pieces", () => {
    const bytes = new TextEncoder().encode(text(parts[0]![1]) + "ü🎉");
    expect(crc32(bytes)).toBe(zlibCrc32(bytes));
    expect(crc32(bytes.subarray(7), crc32(bytes.subarray(0, 7)))).toBe(zlibCrc32(bytes));
    expect(crc32(new Uint8Array())).toBe(0);
  });

  it("writes a zip other readers open, parts in the order given", async () => {
    const bytes = await written();
    const zip = await JSZip.loadAsync(bytes);
    expect(Object.keys(zip.files)).toEqual(parts.map(([p]) => p));
    for (const [path, body] of parts) expect(await zip.file(path)!.async("string")).toBe(text(body));
    // Python's zipfile checks every CRC and size against the central directory.
    const dir = mkdtempSync(join(tmpdir(), "zipwrite-"));
    try {
      const file = join(dir, "out.zip");
      writeFileSync(file, bytes);
      const out = execFileSync("/usr/bin/python3", ["-c", "import sys, zipfile\nz = zipfile.ZipFile(sys.argv[1])\nprint(z.testzip(), [i.compress_type for i in z.infolist()])", file]).toString().trim();
      expect(out).toBe("None [8, 8, 8, 8]");
    } finally {
      rmSync(dir, { recursive: true, force: true });
    }
    expect(bytes.length).toBeLessThan(new TextEncoder().encode(text(parts[0]![1])).length / 4);
  });

  it("packs the same parts through JSZip where the runtime has no raw-deflate stream", async () => {
    vi.stubGlobal("CompressionStream", undefined);
    try {
      const zip = await JSZip.loadAsync(await written());
      for (const [path, body] of parts) expect(await zip.file(path)!.async("string")).toBe(text(body));
    } finally {
      vi.unstubAllGlobals();
    }
  });
});
