import { describe, expect, it, vi } from "vitest";
import { execFileSync } from "node:child_process";
import { mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { crc32 as zlibCrc32 } from "node:zlib";
import JSZip from "jszip";
import { crc32, ZipEdit, ZipWriter } from "./zipWrite";

const big = Array.from({ length: 30_000 }, (_, i) => `<row r="${i + 1}"><c r="A${i + 1}"><v>${(i * 7919) % 1000}</v></c></row>`);
const parts: [string, string | string[]][] = [
  ["xl/worksheets/sheet1.xml", ["<sheetData>", ...big, "</sheetData>"]],
  ["[Content_Types].xml", "<Types/>"],
  ["xl/sharedStrings.xml", "<sst><si><t>Grüße — 你好 🎉</t></si></sst>"],
  ["xl/empty.xml", ""],
];
const text = (p: string | string[]) => (typeof p === "string" ? p : p.join(""));

/** What Python's zipfile makes of a package: the first bad entry (None when every CRC and size holds) and each entry's method. */
function pythonCheck(bytes: Uint8Array): string {
  const dir = mkdtempSync(join(tmpdir(), "zipwrite-"));
  try {
    const file = join(dir, "out.zip");
    writeFileSync(file, bytes);
    return execFileSync("/usr/bin/python3", ["-c", "import sys, zipfile\nz = zipfile.ZipFile(sys.argv[1])\nprint(z.testzip(), [i.compress_type for i in z.infolist()])", file]).toString().trim();
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
}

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
    expect(pythonCheck(bytes)).toBe("None [8, 8, 8, 8]");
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

describe("editing a written package", () => {
  const picture = Uint8Array.from({ length: 3000 }, (_, i) => (i * 31) % 256);
  async function stored(opts: { comment?: string; streamFiles?: boolean; deflate?: string } = {}): Promise<Uint8Array> {
    const z = new JSZip();
    z.file("[Content_Types].xml", "<Types/>");
    z.file("ppt/slides/slide1.xml", '<p:ph idx="100" type="body"/>');
    z.file("ppt/media/image1.png", picture);
    if (opts.deflate) z.file(opts.deflate, "<deflated/>", { compression: "DEFLATE" });
    z.file("ppt/slides/slide2.xml", "<two/>");
    return z.generateAsync({ type: "uint8array", compression: "STORE", comment: opts.comment, streamFiles: opts.streamFiles });
  }

  it("swaps the replaced parts and copies the rest byte for byte, in order, with the package's comment", async () => {
    const src = await stored({ comment: "made here" });
    const edit = ZipEdit.open(src);
    expect(edit.text("ppt/slides/slide1.xml")).toBe('<p:ph idx="100" type="body"/>');
    expect(edit.replace("ppt/slides/slide1.xml", '<p:ph idx="100" type="subTitle"/> — grüße 🎉')).toBe(true);
    expect(edit.replace("ppt/slides/slide2.xml", "<two again/>")).toBe(true);
    expect(edit.text("ppt/slides/slide2.xml")).toBe("<two again/>");
    expect(edit.replace("ppt/slides/none.xml", "<x/>")).toBe(false);
    const out = edit.bytes();
    expect(pythonCheck(out)).toBe("None [0, 0, 0, 0, 0, 0, 0]");
    const [before, after] = [await JSZip.loadAsync(src), await JSZip.loadAsync(out)];
    expect(Object.keys(after.files)).toEqual(Object.keys(before.files));
    expect((after as unknown as { comment: string }).comment).toBe("made here");
    expect(await after.file("ppt/slides/slide1.xml")!.async("string")).toBe('<p:ph idx="100" type="subTitle"/> — grüße 🎉');
    expect(await after.file("ppt/slides/slide2.xml")!.async("string")).toBe("<two again/>");
    expect(await after.file("ppt/media/image1.png")!.async("uint8array")).toEqual(picture);
    expect(await after.file("[Content_Types].xml")!.async("string")).toBe("<Types/>");
    // An edited package edits again.
    const again = ZipEdit.open(out);
    again.replace("[Content_Types].xml", "<Types></Types>");
    expect(pythonCheck(again.bytes())).toBe("None [0, 0, 0, 0, 0, 0, 0]");
  });

  it("answers the same bytes when nothing was replaced, and leaves compressed parts alone", async () => {
    const src = await stored({ deflate: "docProps/app.xml" });
    const edit = ZipEdit.open(src);
    expect(edit.text("docProps/app.xml")).toBeNull();
    expect(edit.replace("docProps/app.xml", "<x/>")).toBe(false);
    expect(edit.bytes()).toBe(src);
  });

  it.each<[string, () => Promise<Uint8Array>, RegExp]>([
    ["bytes that are no zip", async () => new TextEncoder().encode("not a zip at all, just some words"), /no end of central directory/],
    ["entries sized after their data", () => stored({ streamFiles: true }), /data descriptor/],
    [
      "a directory claiming more entries than it holds",
      async () => {
        const b = await stored();
        const v = new DataView(b.buffer, b.byteOffset);
        v.setUint16(b.length - 22 + 8, 9, true);
        v.setUint16(b.length - 22 + 10, 9, true);
        return b;
      },
      /central directory is damaged/,
    ],
  ])("refuses %s", async (_n, make, error) => {
    const bytes = await make();
    expect(() => ZipEdit.open(bytes)).toThrow(error);
  });
});
