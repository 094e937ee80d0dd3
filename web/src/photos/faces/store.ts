// The face index: faces, the people derived from them, and the user's
// decisions (identities, exiles) that survive every re-cluster. It lives in
// its own database on this device; the large part (faces, photos, scan
// marks) is written at most every 400 ms, the rest at once.

import { create } from "zustand";
import { recluster, type Face, type Identity, type Person } from "./cluster";
import { readText, storedPlace, type AsyncKeyValue } from "../kvdb";
import { testSeams } from "../../core/testSeams";
import { specOf, type FaceModelId, type FaceModelSpec } from "./models";

export const FACES_KEY = "halm.faces.v1";
export const FACES_DB = "halm-faces";
export const INDEX_VERSION = 4;
export const BIG_WRITE_MS = 400;

export type Tier = "accurate" | "fast";

export interface FacePhoto {
  id: string;
  name: string;
  thumbSrc?: string;
  src: string;
}

export interface FaceIndex {
  enabled: boolean;
  tier: Tier;
  clusterEps: number;
  indexVersion: number;
  /** The model whose descriptors the index holds (none yet: SFace's, as older builds wrote). */
  model?: FaceModelId;
  faces: Record<string, Face>;
  people: Record<string, Person>;
  identities: Record<string, Identity>;
  exiled: Record<string, true>;
  scanned: Record<string, true>;
  photos: Record<string, FacePhoto>;
  /** Old merges (child person → parent person), converted once. */
  mergeParent?: Record<string, string>;
}

const DIAL_TEXTS = [
  { label: "Strict", note: "Purer groups; one person may split into a few — use “Same person as…” to merge" },
  { label: "Balanced", note: "Default balance" },
  { label: "Loose", note: "Fewer splits, but may mix similar-looking people together" },
] as const;

/** The Grouping dial on the scale of a model's descriptors. */
export const dialFor = (spec: FaceModelSpec) => DIAL_TEXTS.map((d, i) => ({ ...d, eps: spec.dial[i]! }));

export const emptyIndex = (): FaceIndex => ({
  enabled: false,
  tier: "accurate",
  clusterEps: 1,
  indexVersion: INDEX_VERSION,
  faces: {},
  people: {},
  identities: {},
  exiled: {},
  scanned: {},
  photos: {},
});

const BIG = ["faces", "photos", "scanned"] as const;
/** Where older builds kept the index: moved into the database once. */
const LOCAL_KEYS = [`${FACES_KEY}:small`, `${FACES_KEY}:big`, FACES_KEY];

/** Reads both halves, else the old single entry. */
export async function readIndex(kv: AsyncKeyValue | null): Promise<FaceIndex> {
  const parse = async (k: string) => {
    try {
      const raw = await readText(kv, k);
      return raw ? (JSON.parse(raw) as Partial<FaceIndex>) : null;
    } catch {
      return null;
    }
  };
  const small = await parse(`${FACES_KEY}:small`);
  const big = await parse(`${FACES_KEY}:big`);
  const merged = small || big ? { ...small, ...big } : await parse(FACES_KEY);
  return { ...emptyIndex(), ...(merged ?? {}) };
}

let bigTimer: ReturnType<typeof setTimeout> | null = null;

export const useFaces = create<FaceIndex>()(() => emptyIndex());

// An index an older build kept is brought to identities as it is read.
const place = storedPlace(
  FACES_DB,
  LOCAL_KEYS,
  readIndex,
  (idx) => {
    useFaces.setState(idx, true);
    convertLegacy();
  },
  () => useFaces.setState(emptyIndex(), true),
);

/** A write that fails (storage full, no database) keeps the index in memory for this session. */
const put = (k: string, v: string) => void place.kv()?.set(k, v).catch(() => undefined);

function writeSmall(): void {
  const small: Record<string, unknown> = { ...useFaces.getState() };
  for (const k of BIG) delete small[k];
  put(`${FACES_KEY}:small`, JSON.stringify(small));
}

/** Writes the large half now (the page hides or closes, or the 400 ms passed). */
export function flushFaces(): void {
  if (bigTimer) clearTimeout(bigTimer);
  bigTimer = null;
  const store = place.kv();
  if (!store) return;
  const s = useFaces.getState();
  void store
    .set(`${FACES_KEY}:big`, JSON.stringify({ faces: s.faces, photos: s.photos, scanned: s.scanned }))
    .then(() => store.remove(FACES_KEY))
    .catch(() => undefined);
}

function commit(patch: Partial<FaceIndex>, big: boolean): void {
  useFaces.setState(patch);
  writeSmall();
  if (big && !bigTimer) bigTimer = setTimeout(flushFaces, BIG_WRITE_MS);
}

/** The index as stored, read once; every change waits for it so that nothing stored is overwritten. */
export const facesReady = (): Promise<FaceIndex> => place.ready();

/** Where the index is kept (tests give their own; null: memory only); answers the index read from it. */
function setFaceStorage(next: AsyncKeyValue | null): Promise<FaceIndex> {
  if (bigTimer) clearTimeout(bigTimer);
  bigTimer = null;
  return place.use(next);
}

if (typeof document !== "undefined") document.addEventListener("visibilitychange", () => document.visibilityState === "hidden" && flushFaces());
if (typeof window !== "undefined") window.addEventListener("pagehide", () => flushFaces());

/**
 * Empties the index on a version change, or when it holds another model's
 * descriptors (two models' distances never mix), keeping `enabled` and
 * `tier`; the dial starts at the model's Balanced.
 */
export function ensureVersion(spec: FaceModelSpec): boolean {
  const s = useFaces.getState();
  if (s.indexVersion === INDEX_VERSION && specOf(s.model ?? "yunet-sface").id === spec.id) {
    if (s.model !== spec.id) commit({ model: spec.id }, false);
    return false;
  }
  commit({ ...emptyIndex(), enabled: s.enabled, tier: s.tier, mergeParent: undefined, model: spec.id, clusterEps: spec.dial[1] }, true);
  return true;
}

let idCounter = 0;
export const newIdentityId = () => `id-${Date.now().toString(36)}-${(idCounter++).toString(36)}`;

export function reclusterIndex(random?: () => number): void {
  const s = useFaces.getState();
  const r = recluster({ faces: s.faces, identities: s.identities, exiled: s.exiled, eps: s.clusterEps, margin: specOf(s.model ?? "yunet-sface").margin, random });
  commit({ faces: r.faces, people: r.people }, true);
}

export function setEps(eps: number, random?: () => number): void {
  useFaces.setState({ clusterEps: eps });
  reclusterIndex(random);
}

/** One photo's scan: its faces (none when nothing could be read) and the scan mark. */
export function ingestFaces(photo: FacePhoto, dets: { descriptor: number[]; box: Face["box"]; imgW: number; imgH: number }[]): void {
  const s = useFaces.getState();
  const faces = { ...s.faces };
  dets.forEach((d, n) => {
    const id = `${photo.id}:${n}`;
    faces[id] = { id, photoId: photo.id, descriptor: d.descriptor, box: d.box, imgW: d.imgW, imgH: d.imgH, personId: null };
  });
  commit({ faces, scanned: { ...s.scanned, [photo.id]: true }, photos: { ...s.photos, [photo.id]: photo } }, true);
}

// ---- corrections

/** Names a person (empty: no name); a person not yet an identity becomes one. Answers the identity id. */
export function renamePerson(personId: string, name: string): string | null {
  const s = useFaces.getState();
  const p = s.people[personId];
  const clean = name.trim() || null;
  if (s.identities[personId]) {
    commit({ identities: { ...s.identities, [personId]: { ...s.identities[personId]!, name: clean } } }, false);
    reclusterIndex();
    return personId;
  }
  if (!p) return null;
  const id = newIdentityId();
  commit({ identities: { ...s.identities, [id]: { id, name: clean, faceIds: [...p.faceIds] } } }, false);
  reclusterIndex();
  return id;
}

function identityFor(personId: string): Identity | null {
  const s = useFaces.getState();
  if (s.identities[personId]) return s.identities[personId]!;
  const p = s.people[personId];
  return p ? { id: newIdentityId(), name: p.name, faceIds: [...p.faceIds] } : null;
}

/** Folds one person into another; the merge holds through every re-cluster. */
export function mergePeople(keepId: string, foldId: string): string | null {
  if (keepId === foldId) return null;
  const keep = identityFor(keepId);
  const fold = identityFor(foldId);
  if (!keep || !fold) return null;
  const s = useFaces.getState();
  const identities = { ...s.identities };
  delete identities[fold.id];
  delete identities[foldId];
  const faceIds = [...new Set([...keep.faceIds, ...fold.faceIds])];
  identities[keep.id] = { id: keep.id, name: keep.name ?? fold.name, faceIds };
  commit({ identities }, false);
  reclusterIndex();
  return keep.id;
}

function dropFaces(faceIds: ReadonlySet<string>, extra: Partial<FaceIndex> = {}): void {
  const s = useFaces.getState();
  const faces = { ...s.faces };
  const exiled = { ...s.exiled };
  for (const f of faceIds) {
    delete faces[f];
    delete exiled[f];
  }
  const identities: Record<string, Identity> = {};
  for (const [id, idn] of Object.entries(s.identities)) identities[id] = { ...idn, faceIds: idn.faceIds.filter((f) => !faceIds.has(f)) };
  commit({ faces, exiled, identities, ...extra }, true);
  reclusterIndex();
}

/** "Not a person": its faces leave the index. */
export function deletePerson(personId: string): void {
  const p = useFaces.getState().people[personId];
  if (p) dropFaces(new Set(p.faceIds));
}

/** "Not this person": that person's faces in the photo are exiled and leave its identity. */
export function exilePhotoFromPerson(personId: string, photoId: string): void {
  const s = useFaces.getState();
  const p = s.people[personId];
  if (!p) return;
  const out = p.faceIds.filter((f) => s.faces[f]?.photoId === photoId);
  const exiled = { ...s.exiled };
  for (const f of out) exiled[f] = true;
  const identities = { ...s.identities };
  for (const [id, idn] of Object.entries(identities)) identities[id] = { ...idn, faceIds: idn.faceIds.filter((f) => !out.includes(f)) };
  commit({ exiled, identities }, false);
  reclusterIndex();
}

/** Photos gone from the library: their faces, scan marks, exiles and identity members go too. */
export async function removeFacePhotos(photoIds: readonly string[]): Promise<void> {
  if (!photoIds.length) return;
  await facesReady();
  const gone = new Set(photoIds);
  const s = useFaces.getState();
  const faceIds = new Set(Object.values(s.faces).filter((f) => gone.has(f.photoId)).map((f) => f.id));
  const scanned = { ...s.scanned };
  const photos = { ...s.photos };
  for (const id of gone) {
    delete scanned[id];
    delete photos[id];
  }
  dropFaces(faceIds, { scanned, photos });
}

/** Reset: face search off and the index empty. */
export function resetFaces(): void {
  const { tier, model, clusterEps } = useFaces.getState();
  commit({ ...emptyIndex(), tier, model, clusterEps }, true);
  flushFaces();
}

/** Start over: the index empty, face search kept on. */
export function clearFaces(): void {
  const { tier, enabled, model, clusterEps } = useFaces.getState();
  commit({ ...emptyIndex(), tier, enabled, model, clusterEps }, true);
}

/**
 * Once, when there are no identities but old merges or named people exist:
 * faces without a label take their person id; each old merge tree becomes an
 * identity named by its faces' most common old name; remaining named people
 * become identities of their faces not yet taken.
 */
function convertLegacy(): boolean {
  const s = useFaces.getState();
  const merges = s.mergeParent ?? {};
  const named = Object.values(s.people).filter((p) => p.name);
  if (Object.keys(s.identities).length || (!Object.keys(merges).length && !named.length)) return false;
  const faces = { ...s.faces };
  for (const f of Object.values(faces)) if (!f.cluster && f.personId) faces[f.id] = { ...f, cluster: f.personId };
  const root = (p: string): string => {
    const seen = new Set<string>();
    while (merges[p] && !seen.has(p)) {
      seen.add(p);
      p = merges[p]!;
    }
    return p;
  };
  const oldName = new Map(Object.values(s.people).map((p) => [p.id, p.name] as const));
  const trees = new Map<string, Set<string>>();
  for (const [child, parent] of Object.entries(merges)) {
    const r = root(parent);
    const t = trees.get(r) ?? trees.set(r, new Set([r])).get(r)!;
    t.add(child);
  }
  const identities: Record<string, Identity> = {};
  const taken = new Set<string>();
  for (const members of trees.values()) {
    const fs = Object.values(faces).filter((f) => f.cluster && members.has(f.cluster));
    const count = new Map<string, number>();
    for (const f of fs) {
      const n = oldName.get(f.cluster!);
      if (n) count.set(n, (count.get(n) ?? 0) + 1);
    }
    const name = [...count].sort((a, b) => b[1] - a[1])[0]?.[0] ?? null;
    const id = newIdentityId();
    identities[id] = { id, name, faceIds: fs.map((f) => f.id) };
    fs.forEach((f) => taken.add(f.id));
  }
  for (const p of named) {
    const ids = p.faceIds.filter((f) => !taken.has(f) && faces[f]);
    if (!ids.length) continue;
    const id = newIdentityId();
    identities[id] = { id, name: p.name, faceIds: ids };
    ids.forEach((f) => taken.add(f));
  }
  commit({ faces, identities, mergeParent: undefined }, true);
  reclusterIndex();
  return true;
}

// ---- people queries

export interface PersonRow {
  id: string;
  name: string | null;
  photos: number;
}

const photosOf = (s: FaceIndex, p: Person) => new Set(p.faceIds.map((f) => s.faces[f]?.photoId).filter((x): x is string => !!x));

/** People with a name or a face not exiled, most photos first. */
export function listPeople(s: FaceIndex = useFaces.getState()): PersonRow[] {
  return Object.values(s.people)
    .filter((p) => p.name || p.faceIds.some((f) => !s.exiled[f]))
    .map((p) => ({ id: p.id, name: p.name, photos: photosOf(s, p).size }))
    .sort((a, b) => b.photos - a.photos);
}

/** An exact case-insensitive name, else the first name containing the text. */
export function findPerson(name: string, s: FaceIndex = useFaces.getState()): Person | null {
  const q = name.trim().toLowerCase();
  if (!q) return null;
  const named = Object.values(s.people).filter((p) => p.name);
  return named.find((p) => p.name!.toLowerCase() === q) ?? named.find((p) => p.name!.toLowerCase().includes(q)) ?? null;
}

/** The photos of everyone named exactly so, else of everyone whose name contains it. */
export function photosOfName(name: string, s: FaceIndex = useFaces.getState()): string[] {
  const q = name.trim().toLowerCase();
  const named = Object.values(s.people).filter((p) => p.name);
  let hit = named.filter((p) => p.name!.toLowerCase() === q);
  if (!hit.length) hit = named.filter((p) => p.name!.toLowerCase().includes(q));
  const out = new Set<string>();
  for (const p of hit) for (const id of photosOf(s, p)) out.add(id);
  return [...out];
}

/** The photos every one of these people is in (smallest set first). */
export function together(personIds: readonly string[], s: FaceIndex = useFaces.getState()): string[] {
  const sets = personIds.map((id) => s.people[id]).filter((p): p is Person => !!p).map((p) => photosOf(s, p));
  if (!sets.length) return [];
  sets.sort((a, b) => a.size - b.size);
  return [...sets[0]!].filter((id) => sets.every((x) => x.has(id)));
}

export function setFacesEnabled(on: boolean): void {
  commit({ enabled: on }, false);
}

export function setTier(tier: Tier): void {
  commit({ tier }, false);
}

// What tests may reset or replace here; they take it from ./store.test-support.
declare global {
  interface HalmTestSeams {
    "photos/faces/store": { setFaceStorage: typeof setFaceStorage };
  }
}
testSeams("photos/faces/store", { setFaceStorage });
