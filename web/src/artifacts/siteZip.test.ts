import JSZip from "jszip";
import { describe, expect, it } from "vitest";

import { unpackSite } from "./siteZip";

async function zipOf(files: Record<string, string | Uint8Array>): Promise<Uint8Array> {
  const z = new JSZip();
  for (const [name, data] of Object.entries(files)) z.file(name, data);
  return z.generateAsync({ type: "uint8array", compression: "DEFLATE" });
}

const PAGE = "<!doctype html><html><head><title>Site</title></head><body><p>hi</p></body></html>";

/** Rewrites the declared uncompressed size of one entry (local and central headers) to `size`. */
function lieAboutSize(zip: Uint8Array, name: string, size: number): Uint8Array {
  const out = zip.slice();
  const dv = new DataView(out.buffer);
  const nameAt = (at: number, len: number) => new TextDecoder().decode(out.subarray(at, at + len));
  for (let i = 0; i + 46 <= out.length; i++) {
    const sig = dv.getUint32(i, true);
    if (sig === 0x04034b50 && nameAt(i + 30, dv.getUint16(i + 26, true)) === name) dv.setUint32(i + 22, size, true);
    if (sig === 0x02014b50 && nameAt(i + 46, dv.getUint16(i + 28, true)) === name) dv.setUint32(i + 24, size, true);
  }
  return out;
}

describe("site zip import", () => {
  it("removes one wrapping folder and ignores system litter", async () => {
    const r = await unpackSite(await zipOf({ "mysite/index.html": PAGE, "mysite/css/a.css": "p{}", "mysite/img/x.png": new Uint8Array([1, 2, 3]), "__MACOSX/mysite/._x": "x", "mysite/.DS_Store": "x" }));
    if ("error" in r) throw new Error(r.error);
    expect(r.entryName).toBe("index.html");
    expect(r.entryHtml).toBe(PAGE);
    expect(Object.keys(r.files).sort()).toEqual(["css/a.css", "img/x.png"]);
    expect(r.files["img/x.png"]).toEqual({ kind: "media", ref: `halm-media:${r.media[0].hash}` });
  });

  it.each([
    ["two top-level pages without an index", { "a.html": PAGE, "b.html": PAGE }, "no entry: 2 top-level .html files and none is index.html (a.html, b.html) — name one index.html"],
    ["no page at all", { "x/a.css": "p{}", "y/b.css": "p{}" }, "no entry: the archive has no top-level .html file (a site opens somewhere)"],
    ["a collision after normalisation", { "index.html": PAGE, "caf\u00e9.css": "a{}", "cafe\u0301.css": "b{}" }, /^"caf.*\.css" and "caf.*\.css" name the same file once normalised$/],
    ["a traversal", { "index.html": PAGE, "../evil.css": "a{}" }, /traversal segment/],
    ["text that is not UTF-8", { "index.html": PAGE, "a.css": new Uint8Array([0xff, 0xfe, 0x41]) }, '"a.css" is not valid UTF-8 text'],
    ["an empty archive", { "__MACOSX/x": "x" }, "the archive contains no files"],
  ])("refuses %s", async (_n, files, want) => {
    const r = await unpackSite(await zipOf(files as Record<string, string>));
    expect("error" in r).toBe(true);
    if ("error" in r) {
      if (typeof want === "string") expect(r.error).toBe(want);
      else expect(r.error).toMatch(want);
    }
  });

  it.each([
    ["honest sizes", (z: Uint8Array) => z],
    ["sizes that lie", (z: Uint8Array) => lieAboutSize(z, "data.txt", 10)],
  ])("refuses a bomb with %s before its cap is passed", async (_n, doctor) => {
    const big = "a".repeat(2 * 1024 * 1024);
    const r = await unpackSite(doctor(await zipOf({ "index.html": PAGE, "data.txt": big })));
    expect(r).toEqual({ error: expect.stringMatching(/^"data\.txt" (is over 1\.5 MiB of text|could not be inflated)/) });
  });

  it("refuses text past 6 MiB in all", async () => {
    const files: Record<string, string> = { "index.html": PAGE };
    for (let k = 0; k < 5; k++) files[`d${k}.txt`] = "b".repeat(1.4 * 1024 * 1024);
    expect(await unpackSite(await zipOf(files))).toEqual({ error: "the text files inflate past 6 MiB in all" });
  });
});
