// The attachment reader against the tools people already trust for the same
// pages: the tenth window of a 300-page text PDF against `pdftotext -f … -l …`
// of the same pages (goal: at most 3x), and a 200-row window from row 9,000
// of a 10,000-row xlsx against openpyxl's read-only mode reading those rows
// (goal: at most 1.5x). The PDF engine runs as the Airlock's worker runs it
// (a bare global scope, no code from strings); the workbook through the
// sheets' window reader. Paired rounds after one warm-up.
// usage: vite-node bench.ts -- [rounds]
import { execFileSync } from "node:child_process";
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { createContext, runInContext } from "node:vm";
import { PDFDocument, StandardFonts } from "pdf-lib";
import { defaultImporterDeps, extractPdfTextWindow } from "../../web/src/doc/import";
import { _forgetParsedForTests as forgetParsed, readAttachment, type ReaderDeps } from "../../web/src/mail/tools/reader";
import { renderWorkbook } from "../../web/src/sheets/io/window";

const rounds = Number(process.argv[process.argv.length - 1]) || 5;
const dir = mkdtempSync(join(tmpdir(), "mail-attach-bench-"));

async function pdfEngine(): Promise<(bytes: Uint8Array, opts: unknown) => Promise<{ model: unknown; loss: never[]; warnings: string[] }>> {
  const text = (await import("virtual:airlock-engine/pdf-import")).default as string;
  // What a worker scope offers (no DOM, no canvas).
  const g: Record<string, unknown> = {
    TextDecoder, TextEncoder, Uint8Array, ArrayBuffer, Promise, setTimeout, clearTimeout, setInterval, clearInterval, queueMicrotask, btoa, atob, console, structuredClone, URL, Blob,
    ReadableStream, AbortController, performance, Response, Request, Headers, DOMException, Event, EventTarget, MessageChannel, AbortSignal,
    fetch: () => Promise.reject(new Error("no fetch in the Airlock")), navigator: { userAgent: "worker" },
  };
  g.self = g;
  g.globalThis = g;
  const scope = createContext(g, { codeGeneration: { strings: false, wasm: false } });
  // Node looks every free name of a script in a vm context up through that
  // context's interceptor, which a worker's global scope does not have; it
  // made the engine's reads here close to twice as slow as the same engine
  // run with ordinary globals.
  // So the scope's globals (the language's own and the ones given above) are
  // handed in as parameters of the same name: the engine sees the same objects.
  const own = runInContext("Object.getOwnPropertyNames(globalThis)", scope) as string[];
  const names = [...new Set([...own, ...Object.keys(g)])].filter((n) => /^[A-Za-z_$][\w$]*$/.test(n) && !["globalThis", "undefined", "NaN", "Infinity", "eval"].includes(n));
  runInContext(`(function (${names.join(", ")}) {\n${text}\n}).call(globalThis, ${names.join(", ")});`, scope);
  return g.__airlockImport as never;
}

const b64 = (b: Uint8Array) => Buffer.from(b).toString("base64");
const median = (xs: number[]) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)]!;
const ms = (f: () => unknown) => async () => {
  const t = performance.now();
  await f();
  return performance.now() - t;
};

async function main() {
  // 300 pages of about 2,400 characters each.
  const doc = await PDFDocument.create();
  const font = await doc.embedFont(StandardFonts.Helvetica);
  for (let p = 1; p <= 300; p++) {
    const page = doc.addPage([612, 792]);
    for (let l = 0; l < 40; l++) page.drawText(`Page ${p} line ${l + 1}: the quarterly figures are steady and well within the plan.`, { x: 30, y: 760 - l * 18, size: 10, font });
  }
  const pdfBytes = await doc.save();
  const pdfPath = join(dir, "long.pdf");
  writeFileSync(pdfPath, pdfBytes);
  const engine = await pdfEngine();
  const deps: ReaderDeps = {
    modelSeesImages: false,
    workbookWindow: (bytes, opts) => renderWorkbook(bytes, opts),
    readDeck: async () => [],
    pdfText: (bytes, window) => extractPdfTextWindow(bytes, window, { ...defaultImporterDeps, importThrough: (_m, b, o) => engine(b, o) }),
  };
  const pdfAtt = { filename: "long.pdf", mimeType: "application/pdf", size: pdfBytes.length, contentB64: b64(pdfBytes) };
  // Where the tenth window starts and ends (read once, untimed).
  let from = 1;
  let last = 0;
  const earlier: number[] = [];
  for (let w = 1; w <= 10; w++) {
    const r = await readAttachment(pdfAtt, { from_page: from }, deps);
    if ("refused" in r) throw new Error(r.text);
    const m = /pages (\d+)–(\d+)/.exec(r.receipt)!;
    last = +m[2]!;
    if (w < 10) {
      earlier.push(from);
      from = last + 1;
    }
  }
  // Warm: windows 1–9 read just before (untimed), as a reader paging through does; each window
  // reads only its own pages, so the tenth is still a first read. Cold: nothing kept from any read.
  const warm = async () => {
    forgetParsed();
    for (const f of earlier) await readAttachment(pdfAtt, { from_page: f }, deps);
    return ms(() => readAttachment(pdfAtt, { from_page: from }, deps))();
  };
  const cold = ms(async () => {
    forgetParsed();
    await readAttachment(pdfAtt, { from_page: from }, deps);
  });
  const theirs = ms(() => execFileSync("pdftotext", ["-f", String(from), "-l", String(last), pdfPath, "-"]));
  const pw: number[] = [];
  const pc: number[] = [];
  const pt: number[] = [];
  for (let r = 0; r <= rounds; r++) {
    const a = await theirs();
    const c = await cold();
    const w = await warm();
    if (r === 0) continue;
    pt.push(a);
    pc.push(c);
    pw.push(w);
  }
  console.log(
    `pdf tenth window (pages ${from}–${last} of 300): pdftotext median ${median(pt).toFixed(1)} ms; reader after windows 1–9 median ${median(pw).toFixed(1)} ms (${(median(pw) / median(pt)).toFixed(2)}x, goal ≤ 3x); reader cold (nothing kept) median ${median(pc).toFixed(1)} ms (${(median(pc) / median(pt)).toFixed(2)}x)`,
  );

  // 10,000 rows × 6 columns, one formula column, from openpyxl.
  const xlsxPath = join(dir, "big.xlsx");
  execFileSync("/usr/bin/python3", [
    "-c",
    "import sys, openpyxl\nwb = openpyxl.Workbook()\nws = wb.active\nws.title = 'Data'\nfor i in range(1, 10001):\n  ws.append([i, f'item {i}', i * 1.5, f'note {i % 97}', i % 7, f'=A{i}*C{i}'])\nwb.save(sys.argv[1])",
    xlsxPath,
  ]);
  const xlsxBytes = new Uint8Array(readFileSync(xlsxPath));
  const xAtt = { filename: "big.xlsx", mimeType: "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet", size: xlsxBytes.length, contentB64: b64(xlsxBytes) };
  const check = await readAttachment(xAtt, { from_row: 9000 }, deps);
  if ("refused" in check) throw new Error(check.text);
  const shown = check.body.split("\n").filter((l) => /^\| \d+ \|/.test(l)).length;
  // Each call reads the workbook afresh: the window reader keeps no parse between calls.
  const oursX = ms(() => readAttachment(xAtt, { from_row: 9000 }, deps));
  const py = "import sys, time, openpyxl\nt = time.perf_counter()\nwb = openpyxl.load_workbook(sys.argv[1], read_only=True)\nn = sum(1 for _ in wb['Data'].iter_rows(min_row=9000, max_row=9199, values_only=True))\nprint((time.perf_counter() - t) * 1000, n)";
  const xr: number[] = [];
  const xo: number[] = [];
  const xt: number[] = [];
  for (let r = 0; r <= rounds; r++) {
    const a = Number(execFileSync("/usr/bin/python3", ["-c", py, xlsxPath]).toString().split(" ")[0]);
    const b = await oursX();
    if (r === 0) continue;
    xt.push(a);
    xo.push(b);
    xr.push(b / a);
  }
  console.log(`xlsx window from row 9,000 (${shown} rows) of 10,000: reader median ${median(xo).toFixed(1)} ms, openpyxl read-only median ${median(xt).toFixed(1)} ms, ratio median ${median(xr).toFixed(2)}x (goal ≤ 1.5x)`);
  rmSync(dir, { recursive: true, force: true });
}

await main();
