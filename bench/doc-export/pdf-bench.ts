// PDF export of a document holding a 5 MB picture: the page's side (IR build,
// media as byte lists, the pdf_render call through the real core) beside the
// core alone rendering the same IR and media. Prints medians and the ratio.
import { performance } from "node:perf_hooks";
import { randomBytes } from "node:crypto";
import { deflateSync } from "node:zlib";
import { buildPdfIr } from "../../web/src/doc/export/pdf";
import { installConsoleShell } from "../../web/src/test/consoleInvoke";
import { invoke } from "../../web/src/core/shell";
import { median } from "./gen";

(globalThis as unknown as { window: unknown }).window = globalThis;
const rounds = Number(process.argv[process.argv.length - 1]) || 5;

/** A PNG of noise, about 5 MB (noise does not compress). */
function bigPng(): string {
  const w = 1300;
  const h = 1300;
  const raw = randomBytes((w * 3 + 1) * h);
  for (let y = 0; y < h; y++) raw[y * (w * 3 + 1)] = 0;
  const crcTable = Array.from({ length: 256 }, (_, n) => {
    let c = n;
    for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
    return c >>> 0;
  });
  const crc = (b: Buffer) => {
    let c = 0xffffffff;
    for (const x of b) c = crcTable[(c ^ x) & 0xff] ^ (c >>> 8);
    return (c ^ 0xffffffff) >>> 0;
  };
  const chunk = (type: string, data: Buffer) => {
    const len = Buffer.alloc(4);
    len.writeUInt32BE(data.length);
    const td = Buffer.concat([Buffer.from(type), data]);
    const c = Buffer.alloc(4);
    c.writeUInt32BE(crc(td));
    return Buffer.concat([len, td, c]);
  };
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(w, 0);
  ihdr.writeUInt32BE(h, 4);
  ihdr[8] = 8;
  ihdr[9] = 2;
  const png = Buffer.concat([Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]), chunk("IHDR", ihdr), chunk("IDAT", deflateSync(raw)), chunk("IEND", Buffer.alloc(0))]);
  return `data:image/png;base64,${png.toString("base64")}`;
}

const shell = await installConsoleShell();
try {
  const src = bigPng();
  const content = { type: "doc", content: [{ type: "heading", attrs: { level: 1 }, content: [{ type: "text", text: "Picture" }] }, { type: "image", attrs: { src, alt: "noise" } }] };
  const pages = { p: { id: "p", title: "Picture", canvasType: "doc", content } };
  const ours: number[] = [];
  const peer: number[] = [];
  let built = await buildPdfIr(["p"], pages, "Picture", "p");
  for (let r = 0; r < rounds; r++) {
    let t = performance.now();
    built = await buildPdfIr(["p"], pages, "Picture", "p");
    await invoke("pdf_render", { ir: built.ir, media: built.media });
    ours.push(performance.now() - t);
    t = performance.now();
    await invoke("pdf_render", { ir: built.ir, media: built.media });
    peer.push(performance.now() - t);
  }
  const a = median(ours);
  const b = median(peer);
  console.log(`picture ${Math.round((src.length * 3) / 4 / 1048576)} MB as ${built.media[0].bytes.length} byte values`);
  console.log(`page side + render   median ${a.toFixed(0)} ms`);
  console.log(`render alone         median ${b.toFixed(0)} ms`);
  console.log(`ratio ${(a / b).toFixed(2)}x (goal: at most 1.5x)`);
} finally {
  await shell.remove();
}
