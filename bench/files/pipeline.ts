// The Files page's visible-list pipeline over the listed tree, timed against a
// bare Intl.Collator sort of the same names. The pipeline is what the page
// runs on every change of the view: file entries with the skip rules (once per
// load), the group counts, then the group, colour, space and name filters and
// the sort.

import { readFileSync } from "node:fs";
import { performance } from "node:perf_hooks";
import type { LocalFsEntry } from "../../web/src/commands/files";
import { entriesOf, type FileEntry, type FileLabel } from "../../web/src/files";
import { groupRows, initialView, visibleList, type ViewState } from "../../web/src/stacks/model";

const [file, roundsText] = process.argv.slice(-2);
const rounds = Number(roundsText) || 7;
const { roots, lists } = JSON.parse(readFileSync(file!, "utf8")) as { roots: string[]; lists: LocalFsEntry[][] };

const now = Date.now();
const median = (xs: number[]) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)]!;
function time(fn: () => unknown): number {
  const t = performance.now();
  fn();
  return performance.now() - t;
}

const load = () => lists.flatMap((l, i) => entriesOf(l, roots[i]!).filter((e) => e.kind === "file"));
const files: FileEntry[] = load();
const labels: Record<string, FileLabel> = {};
files.forEach((e, i) => {
  if (i % 10 === 0) labels[e.path] = { color: "red", ...(i % 20 === 0 ? { space: "work" } : {}) };
});

// The views a user goes through: all files by name, a group by date, the colour
// filter, the space filter, a search, size descending.
const VIEWS: ViewState[] = [
  { ...initialView("all"), sortBy: "name", sortDir: "asc" },
  initialView("recent"),
  { ...initialView("documents"), sortBy: "name", sortDir: "desc" },
  { ...initialView("all"), color: "red" },
  { ...initialView("all"), space: "work", sortBy: "name", sortDir: "asc" },
  { ...initialView("all"), search: "part1", sortBy: "size", sortDir: "desc" },
];

const names = files.map((e) => e.name);
const collator = new Intl.Collator("en", { numeric: true, sensitivity: "base" });

// One view change: the group counts, then that view's filters and sort. Each
// view is set against one bare sort of all the names; the worst view is the figure.
const perView: number[][] = VIEWS.map(() => []);
const bare: number[] = [];
const shown = VIEWS.map(() => 0);
for (let r = 0; r < rounds + 1; r++) {
  const times = VIEWS.map((v, i) =>
    time(() => {
      groupRows(files, now);
      shown[i] = visibleList(files, v, labels, now).length;
    }),
  );
  const b = time(() => [...names].sort(collator.compare));
  // The first round warms the engine for both.
  if (r === 0) continue;
  times.forEach((t, i) => perView[i]!.push(t));
  bare.push(b);
}
const loadMs = median(Array.from({ length: rounds }, () => time(load)));
const b = median(bare);
const label = (v: ViewState) => `${v.group}${v.color ? ` colour ${v.color}` : ""}${v.space ? ` space ${v.space}` : ""}${v.search ? ` search "${v.search}"` : ""} by ${v.sortBy} ${v.sortDir}`;
console.log(`pipeline: ${files.length} files, ${rounds} rounds`);
console.log(`  file entries from the listing (once per load)   median ${loadMs.toFixed(1)} ms`);
let worst = 0;
VIEWS.forEach((v, i) => {
  const m = median(perView[i]!);
  worst = Math.max(worst, m);
  console.log(`  groups + view ${label(v).padEnd(36)} median ${m.toFixed(1)} ms (${shown[i]} shown)`);
});
console.log(`  bare Intl.Collator sort of the ${names.length} names   median ${b.toFixed(1)} ms`);
console.log(`  ratio (slowest view / bare sort) ${(worst / b).toFixed(2)}x (goal <= 3x)`);
