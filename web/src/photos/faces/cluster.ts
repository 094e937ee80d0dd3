// Grouping face descriptors into people: Chinese whispers over mutual nearest
// neighbours, then one average-linkage pass, then the user's identities
// (names and merges) laid over the groups.

export interface FaceBox {
  x: number;
  y: number;
  width: number;
  height: number;
}

export interface Face {
  id: string;
  photoId: string;
  descriptor: number[];
  box: FaceBox;
  imgW: number;
  imgH: number;
  personId: string | null;
  cluster?: string;
}

export interface Person {
  id: string;
  name: string | null;
  centroid: number[];
  faceIds: string[];
  coverFaceId: string;
}

export interface Identity {
  id: string;
  name: string | null;
  faceIds: string[];
}

export const NEIGHBOURS = 12;
export const MAX_ROUNDS = 20;
export const MIN_ROUNDS = 3;
export const LINKAGE_MARGIN = 0.05;

export function distance(a: readonly number[], b: readonly number[]): number {
  let s = 0;
  for (let i = 0; i < a.length; i++) {
    const d = a[i]! - (b[i] ?? 0);
    s += d * d;
  }
  return Math.sqrt(s);
}

export function mean(vectors: readonly (readonly number[])[]): number[] {
  const n = vectors.length;
  const out = new Array<number>(vectors[0]?.length ?? 0).fill(0);
  for (const v of vectors) for (let i = 0; i < out.length; i++) out[i]! += v[i]! / n;
  return out;
}

export function chineseWhispers(dist: readonly Float64Array[], eps: number, random: () => number = Math.random): number[] {
  const n = dist.length;
  const near: Set<number>[] = [];
  for (let i = 0; i < n; i++) {
    const c: number[] = [];
    for (let j = 0; j < n; j++) if (j !== i && dist[i]![j]! < eps) c.push(j);
    c.sort((a, b) => dist[i]![a]! - dist[i]![b]!);
    near.push(new Set(c.slice(0, NEIGHBOURS)));
  }
  const edges: [number, number][][] = near.map((s, i) => [...s].filter((j) => near[j]!.has(i)).map((j) => [j, eps - dist[i]![j]!] as [number, number]));
  const label = Array.from({ length: n }, (_, i) => i);
  const order = Array.from({ length: n }, (_, i) => i);
  for (let round = 0; round < MAX_ROUNDS; round++) {
    for (let i = n - 1; i > 0; i--) {
      const j = Math.floor(random() * (i + 1));
      [order[i], order[j]] = [order[j]!, order[i]!];
    }
    let changed = false;
    for (const i of order) {
      const es = edges[i]!;
      if (!es.length) continue;
      const weight = new Map<number, number>();
      for (const [j, w] of es) weight.set(label[j]!, (weight.get(label[j]!) ?? 0) + w);
      let best = label[i]!;
      let bestW = -Infinity;
      for (const [l, w] of weight)
        if (w > bestW) {
          best = l;
          bestW = w;
        }
      if (best !== label[i]) {
        label[i] = best;
        changed = true;
      }
    }
    if (!changed && round + 1 >= MIN_ROUNDS) break;
  }
  return label;
}

export function distanceMatrix(faces: readonly { descriptor: readonly number[] }[]): Float64Array[] {
  const n = faces.length;
  const m = Array.from({ length: n }, () => new Float64Array(n));
  for (let i = 0; i < n; i++)
    for (let j = i + 1; j < n; j++) {
      const d = distance(faces[i]!.descriptor, faces[j]!.descriptor);
      m[i]![j] = d;
      m[j]![i] = d;
    }
  return m;
}

/**
 * Groups of face indexes: the whispers' labels joined, then every pair of
 * groups whose mean pairwise distance is below ε + 0.05 joined in one pass.
 */
function groupFaces(dist: readonly Float64Array[], eps: number, random?: () => number, margin = LINKAGE_MARGIN): number[][] {
  const labels = chineseWhispers(dist, eps, random);
  const byLabel = new Map<number, number[]>();
  labels.forEach((l, i) => (byLabel.get(l) ?? byLabel.set(l, []).get(l)!).push(i));
  const groups = [...byLabel.values()];
  const parent = groups.map((_, i) => i);
  const find = (i: number): number => (parent[i] === i ? i : (parent[i] = find(parent[i]!)));
  for (let a = 0; a < groups.length; a++)
    for (let b = a + 1; b < groups.length; b++) {
      let s = 0;
      for (const i of groups[a]!) for (const j of groups[b]!) s += dist[i]![j]!;
      if (s / (groups[a]!.length * groups[b]!.length) < eps + margin) parent[find(a)] = find(b);
    }
  const joined = new Map<number, number[]>();
  groups.forEach((g, i) => (joined.get(find(i)) ?? joined.set(find(i), []).get(find(i))!).push(...g));
  return [...joined.values()].map((g) => g.sort((x, y) => x - y));
}

function coverOf(faces: readonly Face[], centroid: readonly number[]): string {
  let best = faces[0]!;
  let bestScore = -Infinity;
  for (const f of faces) {
    const score = 0.6 * (f.box.width / (f.imgW || 1)) + 0.4 * (1 - Math.min(1, distance(f.descriptor, centroid)));
    if (score > bestScore) {
      best = f;
      bestScore = score;
    }
  }
  return best.id;
}

export interface ClusterInput {
  faces: Record<string, Face>;
  identities: Record<string, Identity>;
  exiled: Record<string, true>;
  eps: number;
  /** The average-linkage margin on the model's scale (SFace's 0.05 when not given). */
  margin?: number;
  random?: () => number;
}

/** People from the groups and the identities; sets every face's `personId` and `cluster`. */
export function recluster(input: ClusterInput): { faces: Record<string, Face>; people: Record<string, Person> } {
  const all = Object.values(input.faces);
  const live = all.filter((f) => !input.exiled[f.id]);
  const groups = groupFaces(distanceMatrix(live), input.eps, input.random, input.margin);
  const identityOf = new Map<string, string>();
  for (const idn of Object.values(input.identities)) for (const fid of idn.faceIds) if (input.faces[fid]) identityOf.set(fid, idn.id);
  const members = new Map<string, Face[]>();
  const names = new Map<string, string | null>();
  const put = (pid: string, f: Face, name: string | null) => {
    (members.get(pid) ?? members.set(pid, []).get(pid)!).push(f);
    if (!names.has(pid)) names.set(pid, name);
  };
  const faces: Record<string, Face> = {};
  const centroidOfIdentity = (id: string) => mean(input.identities[id]!.faceIds.filter((f) => input.faces[f]).map((f) => input.faces[f]!.descriptor));
  for (const g of groups) {
    const gf = g.map((i) => live[i]!);
    const label = gf[0]!.id;
    const touched = [...new Set(gf.map((f) => identityOf.get(f.id)).filter((x): x is string => !!x))];
    for (const f of gf) faces[f.id] = { ...f, cluster: label };
    if (touched.length === 0) for (const f of gf) put(`c-${label}`, f, null);
    else if (touched.length === 1) for (const f of gf) put(touched[0]!, f, input.identities[touched[0]!]!.name);
    else {
      const cents = touched.map((id) => [id, centroidOfIdentity(id)] as const);
      for (const f of gf) {
        const own = identityOf.get(f.id);
        const to = own ?? cents.reduce((b, c) => (distance(f.descriptor, c[1]) < distance(f.descriptor, b[1]) ? c : b))[0];
        put(to, f, input.identities[to]!.name);
      }
    }
  }
  for (const f of all) {
    if (!input.exiled[f.id]) continue;
    faces[f.id] = { ...f };
    const idn = identityOf.get(f.id);
    if (idn) put(idn, f, input.identities[idn]!.name);
    else put(`x-${f.id}`, f, null);
  }
  const people: Record<string, Person> = {};
  for (const [pid, fs] of members) {
    const centroid = mean(fs.map((f) => f.descriptor));
    people[pid] = { id: pid, name: names.get(pid) ?? null, centroid, faceIds: fs.map((f) => f.id), coverFaceId: coverOf(fs, centroid) };
    for (const f of fs) faces[f.id] = { ...faces[f.id]!, personId: pid };
  }
  return { faces, people };
}
