// Re-clustering 3,000 face descriptors against the bare pairwise-distance
// loop over the same descriptors, in the same engine (Node), in paired
// rounds; goal: at most 1.5x.
// usage: vite-node recluster.ts -- [rounds]
import { distance, recluster, seeded, type Face } from "../../web/src/photos/faces/cluster";

const N = 3000;
const PEOPLE = 300;
const rounds = Number(process.argv[process.argv.length - 1]) || 7;

function unit(v: number[]): number[] {
  const n = Math.hypot(...v);
  return v.map((x) => x / n);
}

const rnd = seeded(42);
const gauss = () => Math.sqrt(-2 * Math.log(rnd() + 1e-12)) * Math.cos(2 * Math.PI * rnd());
const centres = Array.from({ length: PEOPLE }, () => unit(Array.from({ length: 128 }, gauss)));
const faces: Record<string, Face> = {};
for (let i = 0; i < N; i++) {
  const c = centres[i % PEOPLE]!;
  const d = unit(c.map((x) => x + 0.04 * gauss()));
  faces[`p${i}:0`] = { id: `p${i}:0`, photoId: `p${i}`, descriptor: d, box: { x: 0, y: 0, width: 40, height: 40 }, imgW: 400, imgH: 400, personId: null };
}
const list = Object.values(faces);

function bare(): number {
  let s = 0;
  for (let i = 0; i < list.length; i++) for (let j = i + 1; j < list.length; j++) s += distance(list[i]!.descriptor, list[j]!.descriptor);
  return s;
}

const time = (f: () => unknown) => {
  const t = performance.now();
  f();
  return performance.now() - t;
};

const ratios: number[] = [];
const tb: number[] = [];
const tr: number[] = [];
let people = 0;
for (let r = 0; r <= rounds; r++) {
  const a = time(bare);
  const b = time(() => (people = Object.keys(recluster({ faces, identities: {}, exiled: {}, eps: 1, random: seeded(r) }).people).length));
  if (r === 0) continue; // warm-up
  tb.push(a);
  tr.push(b);
  ratios.push(b / a);
}
const med = (v: number[]) => [...v].sort((x, y) => x - y)[Math.floor(v.length / 2)]!;
console.log(
  `re-cluster of ${N} descriptors (${people} people found, ${PEOPLE} planted): ${med(tr).toFixed(1)} ms; bare pairwise loop ${med(tb).toFixed(1)} ms; ` +
    `ratio ${med(ratios).toFixed(2)}x the median of ${ratios.length} paired rounds; goal at most 1.5x`,
);
