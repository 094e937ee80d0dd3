// Non-destructive photo edits: per photo, kept in the page's storage and shown
// as display filters and a transform. The file on disk never changes.

import { create } from "zustand";
import { localGetJson, localSet } from "../core/storage/local";

export interface PhotoEdit {
  brightness: number;
  contrast: number;
  saturate: number;
  grayscale: number;
  sepia: number;
  hueRotate: number;
  blur: number;
  rotate: number;
  flipH: boolean;
}

export const DEFAULT_EDIT: Readonly<PhotoEdit> = Object.freeze({
  brightness: 1,
  contrast: 1,
  saturate: 1,
  grayscale: 0,
  sepia: 0,
  hueRotate: 0,
  blur: 0,
  rotate: 0,
  flipH: false,
});

export const EDITS_KEY = "halm.photo-edits.v1";

/** Where an edit lives, said beside it: in halm, over the untouched file. */
export const EDITED_NOTE = "Edited in halm — the file on disk is unchanged.";

type Numeric = Exclude<keyof PhotoEdit, "flipH">;
const RANGE: Record<Exclude<Numeric, "hueRotate" | "rotate">, [number, number]> = {
  brightness: [0, 2],
  contrast: [0, 2],
  saturate: [0, 3],
  grayscale: [0, 1],
  sepia: [0, 1],
  blur: [0, 20],
};

const wrap = (v: number, m: number) => ((v % m) + m) % m;

/** One value as it is stored: within its range, hue wrapped to 0–359, rotation a quarter turn 0–270. */
export function clampValue(key: Numeric, v: number): number {
  if (!Number.isFinite(v)) return DEFAULT_EDIT[key];
  if (key === "hueRotate") return wrap(v, 360);
  if (key === "rotate") return wrap(Math.round(v / 90) * 90, 360);
  const [lo, hi] = RANGE[key];
  return Math.min(hi, Math.max(lo, v));
}

export const PRESETS: Readonly<Record<string, Partial<PhotoEdit>>> = {
  bw: { grayscale: 1, sepia: 0, saturate: 1 },
  warm: { sepia: 0.35, saturate: 1.15, hueRotate: 350, brightness: 1.03 },
  cool: { hueRotate: 200, saturate: 1.1, brightness: 1.02 },
  vivid: { saturate: 1.6, contrast: 1.12, brightness: 1.03 },
  vintage: { sepia: 0.5, contrast: 0.92, saturate: 0.85, brightness: 1.05 },
  fade: { contrast: 0.85, brightness: 1.1, saturate: 0.8 },
};
const ALIASES: Record<string, string> = { blackandwhite: "bw", greyscale: "bw", grayscale: "bw", monochrome: "bw", mono: "bw", retro: "vintage" };

/** The preset a name means (blanks, "_" and "-" ignored, any case), or null. */
export function presetName(name: string): string | null {
  const k = name.replace(/[\s_-]+/g, "").toLowerCase();
  const n = ALIASES[k] ?? k;
  return n in PRESETS ? n : null;
}

/** A preset replaces every value. */
export const presetEdit = (name: string): PhotoEdit => ({ ...DEFAULT_EDIT, ...PRESETS[name] });

export function withValue(e: PhotoEdit, key: keyof PhotoEdit, v: number | boolean): PhotoEdit {
  if (key === "flipH") return { ...e, flipH: v === true };
  return { ...e, [key]: clampValue(key, Number(v)) };
}

export const isDefault = (e: PhotoEdit) => (Object.keys(DEFAULT_EDIT) as (keyof PhotoEdit)[]).every((k) => e[k] === DEFAULT_EDIT[k]);

/** The display filter of an edit ("none" for the untouched photo). */
export function cssFilter(e: PhotoEdit): string {
  const parts: string[] = [];
  if (e.brightness !== 1) parts.push(`brightness(${e.brightness})`);
  if (e.contrast !== 1) parts.push(`contrast(${e.contrast})`);
  if (e.saturate !== 1) parts.push(`saturate(${e.saturate})`);
  if (e.grayscale !== 0) parts.push(`grayscale(${e.grayscale})`);
  if (e.sepia !== 0) parts.push(`sepia(${e.sepia})`);
  if (e.hueRotate !== 0) parts.push(`hue-rotate(${e.hueRotate}deg)`);
  if (e.blur !== 0) parts.push(`blur(${e.blur}px)`);
  return parts.length ? parts.join(" ") : "none";
}

/** Rotation first, then the mirror. */
export function cssTransform(e: PhotoEdit): string {
  const parts: string[] = [];
  if (e.rotate) parts.push(`rotate(${e.rotate}deg)`);
  if (e.flipH) parts.push("scaleX(-1)");
  return parts.length ? parts.join(" ") : "none";
}

function read(): Record<string, PhotoEdit> {
  const v = localGetJson<unknown>(EDITS_KEY, null);
  if (!v || typeof v !== "object") return {};
  const out: Record<string, PhotoEdit> = {};
  for (const [id, e] of Object.entries(v as Record<string, Partial<PhotoEdit> | null>)) {
    let edit: PhotoEdit = { ...DEFAULT_EDIT };
    for (const k of Object.keys(DEFAULT_EDIT) as (keyof PhotoEdit)[]) if (e && e[k] !== undefined) edit = withValue(edit, k, e[k] as number | boolean);
    out[id] = edit;
  }
  return out;
}

interface EditStore {
  edits: Record<string, PhotoEdit>;
}
export const useEdits = create<EditStore>()(() => ({ edits: read() }));

export const editOf = (id: string): PhotoEdit => useEdits.getState().edits[id] ?? { ...DEFAULT_EDIT };

/** Stores a photo's edit; the default edit removes the entry. */
export function setEdit(id: string, e: PhotoEdit): void {
  const edits = { ...useEdits.getState().edits };
  if (isDefault(e)) delete edits[id];
  else edits[id] = e;
  useEdits.setState({ edits });
  // A refused write (storage full) keeps the edit for this session.
  localSet(EDITS_KEY, JSON.stringify(edits));
}
