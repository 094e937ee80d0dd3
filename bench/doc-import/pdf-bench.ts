// PDF import of a generated 500-page text PDF by the pdf-import engine (text
// and structure, in a worker-like scope) beside `pdftotext -layout` of the same
// file. Prints medians and the ratios (goals: 8x with structure, 4x text only).
import { execFileSync } from "node:child_process";
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { performance } from "node:perf_hooks";
import { createContext, runInContext } from "node:vm";
import { createRequire } from "node:module";
import { median } from "../doc-export/gen";

const rounds = Number(process.argv[process.argv.length - 1]) || 3;
const dir = mkdtempSync(join(tmpdir(), "bench-pdf-import-"));
const WORDS = "the quick brown fox jumps over a lazy dog while seven field notes describe river levels".split(" ");
let md = "";
for (let p = 1; p <= 500; p++) {
  md += `# Chapter ${p}\n\n`;
  for (let k = 0; k < 6; k++) md += `${Array.from({ length: 60 }, (_, i) => WORDS[(p * 7 + k * 3 + i) % WORDS.length]).join(" ")}.\n\n`;
  md += "\\newpage\n\n";
}
writeFileSync(join(dir, "in.md"), md);
execFileSync("pandoc", [join(dir, "in.md"), "-o", join(dir, "in.pdf")], { timeout: 600000 });
const bytes = new Uint8Array(readFileSync(join(dir, "in.pdf")));

// esbuild is the page's own copy (vite's).
const { build } = createRequire(new URL("../../web/package.json", import.meta.url))("esbuild") as typeof import("esbuild");
// The engine bundle carries PDF.js's CMaps and fonts through the page build's own plug-in.
const { pdfjsDataModule } = await import("../../web/vite.config");
const out = await build({ entryPoints: [new URL("../../web/src/doc/import/engines/pdf.ts", import.meta.url).pathname], bundle: true, format: "iife", platform: "browser", write: false, minify: true, define: { global: "globalThis" }, plugins: [pdfjsDataModule()] });
const g: Record<string, unknown> = { TextDecoder, TextEncoder, Uint8Array, ArrayBuffer, Promise, setTimeout, clearTimeout, setInterval, clearInterval, queueMicrotask, btoa, atob, console, structuredClone, URL, Blob, ReadableStream, AbortController, AbortSignal, performance, Response, Request, Headers, DOMException, Event, EventTarget, MessageChannel, navigator: { userAgent: "worker" } };
g.self = g;
g.globalThis = g;
runInContext(out.outputFiles[0].text, createContext(g, { codeGeneration: { strings: false, wasm: false } }));
const run = g.__airlockImport as (b: Uint8Array, o: unknown) => Promise<{ model: { pageCount: number } }>;

const structure: number[] = [];
const textOnly: number[] = [];
const peer: number[] = [];
let pages = 0;
for (let r = 0; r < rounds; r++) {
  let t = performance.now();
  pages = (await run(bytes.slice(), { pdf: { structure: true } })).model.pageCount;
  structure.push(performance.now() - t);
  t = performance.now();
  await run(bytes.slice(), {});
  textOnly.push(performance.now() - t);
  t = performance.now();
  execFileSync("pdftotext", ["-layout", join(dir, "in.pdf"), join(dir, "out.txt")]);
  peer.push(performance.now() - t);
}
rmSync(dir, { recursive: true, force: true });
const [a, b, c] = [median(structure), median(textOnly), median(peer)];
console.log(`${pages} pages, ${bytes.length} bytes`);
console.log(`pdf import with structure  median ${a.toFixed(0)} ms  (${(a / c).toFixed(2)}x, goal at most 8x)`);
console.log(`pdf import text only       median ${b.toFixed(0)} ms  (${(b / c).toFixed(2)}x, goal at most 4x)`);
console.log(`pdftotext -layout          median ${c.toFixed(0)} ms`);
