// The photo-text index: text read from photos on this device, kept in its
// own database, searched by substring with a snippet around the match.

import { create } from "zustand";
import { readText, storedPlace, type AsyncKeyValue } from "../kvdb";
import { testSeams } from "../../core/testSeams";

export const OCR_KEY = "halm.ocr.v1";
export const OCR_DB = "halm-ocr";
export const SNIPPET_CHARS = 30;

export interface OcrText {
  text: string;
  name: string;
  at: number;
}

export interface OcrIndex {
  enabled: boolean;
  texts: Record<string, OcrText>;
  scanned: Record<string, true>;
}

export interface OcrProgress {
  running: boolean;
  done: number;
  total: number;
}

const EMPTY: OcrIndex = { enabled: false, texts: {}, scanned: {} };

function parse(raw: string | null): OcrIndex {
  let v: Partial<OcrIndex> | null = null;
  try {
    v = raw ? (JSON.parse(raw) as Partial<OcrIndex>) : null;
  } catch {
    v = null;
  }
  if (!v || typeof v !== "object") return { ...EMPTY };
  return { enabled: v.enabled === true, texts: v.texts && typeof v.texts === "object" ? v.texts : {}, scanned: v.scanned && typeof v.scanned === "object" ? v.scanned : {} };
}

export const useOcr = create<OcrIndex & { progress: OcrProgress }>()(() => ({ ...EMPTY, progress: { running: false, done: 0, total: 0 } }));

const place = storedPlace(OCR_DB, [OCR_KEY], async (kv) => parse(await readText(kv, OCR_KEY)), (idx) => useOcr.setState(idx), () => useOcr.setState({ ...EMPTY }));

/** The index as stored, read once; every change waits for it. */
export const ocrReady = (): Promise<OcrIndex> => place.ready();

/** Where the index is kept (tests give their own; null: memory only). */
const setOcrStorage = (next: AsyncKeyValue | null): Promise<OcrIndex> => place.use(next);

function save(): void {
  const { enabled, texts, scanned } = useOcr.getState();
  // A refused write keeps the index in memory for this session.
  void place.kv()?.set(OCR_KEY, JSON.stringify({ enabled, texts, scanned })).catch(() => undefined);
}

export const collapse = (t: string) => t.replace(/\s+/g, " ").trim();

export function setOcrEnabled(on: boolean): void {
  useOcr.setState({ enabled: on });
  save();
}

/** Stores what was read from one photo (nothing stored for a photo without text) and marks it scanned. */
export function ingestText(photoId: string, name: string, text: string, at = Date.now()): void {
  const s = useOcr.getState();
  const t = collapse(text);
  useOcr.setState({ texts: t ? { ...s.texts, [photoId]: { text: t, name, at } } : s.texts, scanned: { ...s.scanned, [photoId]: true } });
  save();
}

export async function removeOcrPhotos(ids: readonly string[]): Promise<void> {
  if (!ids.length) return;
  await ocrReady();
  const s = useOcr.getState();
  const texts = { ...s.texts };
  const scanned = { ...s.scanned };
  for (const id of ids) {
    delete texts[id];
    delete scanned[id];
  }
  useOcr.setState({ texts, scanned });
  save();
}

/** Reset: text search off and everything read forgotten. */
export function resetOcr(): void {
  useOcr.setState({ ...EMPTY });
  void place.kv()?.remove(OCR_KEY).catch(() => undefined);
}

export interface TextHit {
  photoId: string;
  name: string;
  snippet: string;
}

/** Case-insensitive substring search in insertion order, with 30 characters either side. */
export function searchPhotoText(query: string, limit = 40): TextHit[] {
  const q = query.trim().toLowerCase();
  if (!q) return [];
  const out: TextHit[] = [];
  for (const [photoId, t] of Object.entries(useOcr.getState().texts)) {
    const at = t.text.toLowerCase().indexOf(q);
    if (at < 0) continue;
    const from = Math.max(0, at - SNIPPET_CHARS);
    const to = Math.min(t.text.length, at + q.length + SNIPPET_CHARS);
    out.push({ photoId, name: t.name, snippet: `${from > 0 ? "…" : ""}${t.text.slice(from, to)}${to < t.text.length ? "…" : ""}` });
    if (out.length >= limit) break;
  }
  return out;
}

// What tests may reset or replace here; they take it from ./search.test-support.
declare global {
  interface HalmTestSeams {
    "photos/ocr/search": { setOcrStorage: typeof setOcrStorage };
  }
}
testSeams("photos/ocr/search", { setOcrStorage });
