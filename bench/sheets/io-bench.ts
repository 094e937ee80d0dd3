// Import and export of a generated 10,000 × 100 worksheet: our reader and
// writer beside SheetJS 0.18.5 on the same workbook. Prints medians and ratios.
import { performance } from "node:perf_hooks";
import { createRequire } from "node:module";
import { importXlsx } from "../../web/src/sheets/io/xlsxImport";
import { sheetToXlsxWithLoss } from "../../web/src/sheets/io/xlsxExport";
import { formatRef, type Cell, type Workbook } from "../../web/src/workbook";

// SheetJS is the page's own pinned copy (it reads legacy .xls inside the importer engine).
const XLSX = createRequire(new URL("../../web/package.json", import.meta.url))("xlsx") as {
  read(data: Uint8Array, opts: Record<string, unknown>): { SheetNames: string[] };
  write(wb: unknown, opts: Record<string, unknown>): Uint8Array;
};

const rounds = Number(process.argv[process.argv.length - 1]) || 3;
const ROWS = 10_000;
const COLS = 100;
const cells: Record<string, Cell> = {};
for (let r = 0; r < ROWS; r++)
  for (let c = 0; c < COLS; c++) {
    const ref = formatRef(c, r);
    if (r === 0) cells[ref] = { value: `Column ${c + 1}`, style: { bold: true } };
    else if (c % 10 === 0) cells[ref] = { value: `item ${r}-${c % 37}` };
    else if (c % 10 === 1) cells[ref] = { value: String((r * 7919 + c) % 100_000 / 100), format: { kind: "number", decimals: 2 } };
    else cells[ref] = { value: String((r * 31 + c * 17) % 1000) };
  }
const wb: Workbook = { sheets: [{ name: "Data", rows: ROWS + 5, cols: COLS + 2, cells }], active: 0 };

const median = (xs: number[]) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)]!;
const time = async (f: () => unknown) => {
  const t = performance.now();
  await f();
  return performance.now() - t;
};

const bytes = (await sheetToXlsxWithLoss(wb)).bytes;
const theirs = XLSX.read(bytes, { type: "array", cellNF: true, cellStyles: true });
const imp: number[] = [];
const impPeer: number[] = [];
const exp: number[] = [];
const expPeer: number[] = [];
for (let i = 0; i < rounds; i++) {
  imp.push(await time(() => importXlsx(bytes)));
  impPeer.push(await time(() => XLSX.read(bytes, { type: "array", cellNF: true, cellStyles: true })));
  exp.push(await time(() => sheetToXlsxWithLoss(wb)));
  expPeer.push(await time(() => XLSX.write(theirs, { type: "array", bookType: "xlsx", compression: true })));
}
console.log(`.xlsx ${bytes.length} bytes, ${ROWS} × ${COLS} cells`);
console.log(`import  ours median ${median(imp).toFixed(0)} ms · SheetJS XLSX.read median ${median(impPeer).toFixed(0)} ms · ratio ${(median(imp) / median(impPeer)).toFixed(2)}x (goal: at most 1.5x)`);
console.log(`export  ours median ${median(exp).toFixed(0)} ms · SheetJS XLSX.write median ${median(expPeer).toFixed(0)} ms · ratio ${(median(exp) / median(expPeer)).toFixed(2)}x (goal: at most 1.5x)`);
