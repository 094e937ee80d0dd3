// Duplicate photos by perceptual hash. Pairs are compared only inside buckets
// of photos sharing one byte of their hash, and a group's duplicates are the
// members close to the photo it keeps: a chain of near pairs never lets a
// photo far from the keeper go.

import type { PhotoRecord } from "./model";

export const NEAR_DISTANCE = 6;
/** A bucket this large is a hash byte shared by chance; comparing it pairwise would be quadratic. */
export const MAX_BUCKET = 2500;

export interface DuplicateGroup {
  keep: PhotoRecord;
  duplicates: PhotoRecord[];
  reclaimBytes: number;
}

const POP = Array.from({ length: 256 }, (_, i) => {
  let n = 0;
  for (let v = i; v; v >>= 1) n += v & 1;
  return n;
});

export function hamming(a: readonly number[], b: readonly number[]): number {
  let d = 0;
  for (let i = 0; i < 8; i++) d += POP[((a[i] ?? 0) ^ (b[i] ?? 0)) & 255]!;
  return d;
}

/** Largest pixel area, then largest file, then earliest added. */
function better(a: PhotoRecord, b: PhotoRecord): boolean {
  const area = (p: PhotoRecord) => (p.width ?? 0) * (p.height ?? 0);
  if (area(a) !== area(b)) return area(a) > area(b);
  if (a.sizeBytes !== b.sizeBytes) return a.sizeBytes > b.sizeBytes;
  return (a.addedAt ?? Infinity) < (b.addedAt ?? Infinity);
}

export function findDuplicates(photos: readonly PhotoRecord[], maxDistance = NEAR_DISTANCE): DuplicateGroup[] {
  const hashed = photos.filter((p) => p.phash && p.phash.length === 8);
  const parent = hashed.map((_, i) => i);
  const find = (i: number): number => {
    while (parent[i] !== i) i = parent[i] = parent[parent[i]!]!;
    return i;
  };
  const buckets = new Map<number, number[]>();
  hashed.forEach((p, i) => {
    for (let pos = 0; pos < 8; pos++) {
      const key = pos * 256 + p.phash![pos]!;
      const b = buckets.get(key);
      if (b) b.push(i);
      else buckets.set(key, [i]);
    }
  });
  for (const b of buckets.values()) {
    if (b.length < 2 || b.length > MAX_BUCKET) continue;
    for (let x = 0; x < b.length; x++)
      for (let y = x + 1; y < b.length; y++) {
        const i = b[x]!;
        const j = b[y]!;
        if (find(i) === find(j)) continue;
        if (hamming(hashed[i]!.phash!, hashed[j]!.phash!) <= maxDistance) parent[find(i)] = find(j);
      }
  }
  const groups = new Map<number, number[]>();
  hashed.forEach((_, i) => {
    const r = find(i);
    const g = groups.get(r);
    if (g) g.push(i);
    else groups.set(r, [i]);
  });
  const out: DuplicateGroup[] = [];
  const place = (members: PhotoRecord[]) => {
    if (members.length < 2) return;
    const keep = members.reduce((k, p) => (better(p, k) ? p : k));
    const near = members.filter((p) => p !== keep && hamming(p.phash!, keep.phash!) <= maxDistance);
    if (near.length) out.push({ keep, duplicates: near, reclaimBytes: near.reduce((s, p) => s + p.sizeBytes, 0) });
    // The members too far from the keeper stay, and may be duplicates of one another.
    const rest = members.filter((p) => p !== keep && !near.includes(p));
    if (rest.length >= 2) place(rest);
  };
  for (const idx of groups.values()) place(idx.map((i) => hashed[i]!));
  return out.sort((a, b) => b.reclaimBytes - a.reclaimBytes);
}

export const reclaimMb = (bytes: number) => `${(bytes / (1024 * 1024)).toFixed(1)} MB`;
