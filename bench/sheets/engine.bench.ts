// evaluateSheet on generated sheets beside HyperFormula building and reading
// the same sheet, per formula family and size. Bundled and run by engine.sh.
import { HyperFormula } from "hyperformula";
import { evaluateSheet } from "../../web/src/workbook/formula/engine";

type Family = { name: string; peer: boolean; formula: (row: number) => { ours: string; theirs: string } };

const TABLE_ROWS = 200;

const FAMILIES: Family[] = [
  { name: "chain", peer: true, formula: (r) => (r === 1 ? { ours: "=A1", theirs: "=A1" } : { ours: `=C${r - 1}+A${r}`, theirs: `=C${r - 1}+A${r}` }) },
  { name: "sum", peer: true, formula: (r) => ({ ours: `=SUM(A${r}:B${r + 9})`, theirs: `=SUM(A${r}:B${r + 9})` }) },
  { name: "sumif", peer: true, formula: (r) => ({ ours: `=SUMIF(A${r}:A${r + 9}, ">50", B${r}:B${r + 9})`, theirs: `=SUMIF(A${r}:A${r + 9}, ">50", B${r}:B${r + 9})` }) },
  { name: "vlookup", peer: true, formula: (r) => ({ ours: `=VLOOKUP(${r % TABLE_ROWS}, D1:E${TABLE_ROWS}, 2)`, theirs: `=VLOOKUP(${r % TABLE_ROWS}, D1:E${TABLE_ROWS}, 2, 0)` }) },
  { name: "let-lambda", peer: false, formula: (r) => ({ ours: `=LET(x, A${r}, f, LAMBDA(y, y*2+1), f(x)+B${r})`, theirs: "" }) },
];

function build(family: Family, n: number): { cells: Record<string, string>; grid: (string | number)[][] } {
  const cells: Record<string, string> = {};
  const grid: (string | number)[][] = [];
  for (let r = 1; r <= n + 10; r++) {
    const a = (r * 37) % 101;
    const b = (r * 13) % 17;
    cells[`A${r}`] = String(a);
    cells[`B${r}`] = String(b);
    const row: (string | number)[] = [a, b, "", "", ""];
    if (r <= TABLE_ROWS) {
      cells[`D${r}`] = String(r - 1);
      cells[`E${r}`] = `v${r - 1}`;
      row[3] = r - 1;
      row[4] = `v${r - 1}`;
    }
    if (r <= n) {
      const f = family.formula(r);
      cells[`C${r}`] = f.ours;
      row[2] = f.theirs;
    }
    grid.push(row);
  }
  return { cells, grid };
}

function time(fn: () => void, rounds: number): number {
  const ms: number[] = [];
  for (let i = 0; i < rounds; i++) {
    const t0 = performance.now();
    fn();
    ms.push(performance.now() - t0);
  }
  ms.sort((a, b) => a - b);
  return ms[Math.floor(ms.length / 2)]!;
}

const sizes = (process.env.SIZES ?? "2000,20000,100000").split(",").map(Number);
const rounds = Number(process.env.ROUNDS ?? 5);
console.log(`family       cells    ours ms   HyperFormula ms   ratio`);
for (const n of sizes) {
  for (const family of FAMILIES) {
    const { cells, grid } = build(family, n);
    let shown: Record<string, string> = {};
    const ours = time(() => {
      shown = evaluateSheet(cells);
    }, rounds);
    let theirs = NaN;
    if (family.peer) {
      let check: unknown;
      theirs = time(() => {
        const hf = HyperFormula.buildFromArray(grid, { licenseKey: "gpl-v3", maxRows: 200_000 });
        check = hf.getSheetValues(0);
        hf.destroy();
      }, rounds);
      // Same results where the languages agree.
      const values = check as unknown[][];
      const row = Math.min(n, 7) - 1;
      const theirsValue = String(values[row]![2]);
      const oursValue = shown[`C${row + 1}`];
      if (theirsValue !== oursValue) console.log(`  note: ${family.name} C${row + 1}: ours ${oursValue}, HyperFormula ${theirsValue}`);
    }
    const ratio = family.peer ? (ours / theirs).toFixed(2) : "—";
    console.log(`${family.name.padEnd(12)} ${String(n).padStart(6)}  ${ours.toFixed(1).padStart(8)}  ${family.peer ? theirs.toFixed(1).padStart(16) : "—".padStart(16)}  ${ratio.padStart(6)}`);
  }
}
