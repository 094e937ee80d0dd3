// Scanning the library for faces: the 1,000 most recent photos, each read at
// the tier's size from its first source (else the other), described in a
// background worker, or in the page one photo at a time when no worker
// starts. Every photo counts as scanned, also one that could not be read.

import { create } from "zustand";
import { errorText } from "../../core/shell";
import { toast } from "../../core/toast";
import type { Rgba } from "./detect";
import type { FaceModelId, FaceModelSpec, FaceRecogniser } from "./models";
import type { FaceDet } from "./pipeline";
import { ensureVersion, facesReady, ingestFaces, reclusterIndex, useFaces, type FacePhoto, type Tier } from "./store";

export const FACE_CANDIDATES = 1000;
export const CANDIDATE_PAGE = 200;
export const ACCURATE_EDGE = 1024;
export const FAST_EDGE = 416;
const ORIGINAL_KINDS = /\.(jpe?g|png|webp|gif|bmp|avif|heic|heif)$/i;

export interface ScanPhoto {
  id: string;
  name: string;
  src: string;
  thumbSrc?: string;
}

export interface ScanItem {
  id: string;
  primary: string;
  fallback: string | null;
}

/** Where a photo is read from at a tier: the first source, and the other when that cannot be decoded. */
export function sourcesFor(p: ScanPhoto, tier: Tier): ScanItem {
  const original = ORIGINAL_KINDS.test(p.name) ? p.src : null;
  const thumb = p.thumbSrc ?? null;
  const [primary, fallback] = tier === "accurate" ? [original ?? thumb ?? p.src, original ? thumb : null] : [thumb ?? p.src, thumb ? original : null];
  return { id: p.id, primary, fallback: fallback && fallback !== primary ? fallback : null };
}

export const edgeFor = (tier: Tier) => (tier === "accurate" ? ACCURATE_EDGE : FAST_EDGE);

// ---- the messages between the page and the worker

/**
 * `model` is the model the page chose and `modelBase` where the worker reads
 * its files (the page's own choice, so both read the same); `pace` passes on
 * how hard background indexing may work.
 */
export type ToWorker =
  | { type: "scan"; photos: ScanItem[]; maxEdge: number; model: FaceModelId; modelBase?: string }
  | { type: "cancel" }
  | { type: "pace"; mode: PaceMode };
export type FromWorker =
  | { type: "ready"; runtime?: string }
  | { type: "result"; photoId: string; dets: FaceDet[] }
  | { type: "done" }
  | { type: "error"; message: string };

export type Decoder = (url: string, maxEdge: number) => Promise<Rgba | null>;

// ---- pace: the background indexer's mode, as its supervisor decides it

export type PaceMode = "Full" | "Throttled" | "Paused";
/** How often a paused scan looks again, and how often the page passes the mode on to the worker. */
export const PAUSED_POLL_MS = 1000;

/**
 * Waits before the next photo as the mode asks: Full not at all; Throttled as
 * long as the last photo took, so the scan works at most half the time;
 * Paused until the mode changes.
 */
export async function paceGate(mode: () => PaceMode, lastMs: number, cancelled: () => boolean, sleep = (ms: number) => new Promise<void>((r) => setTimeout(r, ms))): Promise<void> {
  if (mode() === "Throttled") await sleep(lastMs);
  while (mode() === "Paused" && !cancelled()) await sleep(PAUSED_POLL_MS);
}

/**
 * The pipeline over a list, as the worker runs it and as the page runs it
 * without one: one photo decoded and described at a time.
 */
export async function runScan(
  items: readonly ScanItem[],
  maxEdge: number,
  recogniser: FaceRecogniser,
  decode: Decoder,
  post: (m: FromWorker) => void,
  cancelled: () => boolean,
  between: (lastMs: number) => Promise<void> = async () => undefined,
): Promise<void> {
  for (const it of items) {
    if (cancelled()) return;
    const started = Date.now();
    let dets: FaceDet[] = [];
    try {
      let img = await decode(it.primary, maxEdge).catch(() => null);
      if (!img && it.fallback) img = await decode(it.fallback, maxEdge).catch(() => null);
      if (img) dets = await recogniser.facesIn(img);
    } catch {
      dets = []; // a failing pipeline counts the photo as scanned with no faces
    }
    post({ type: "result", photoId: it.id, dets });
    await between(Date.now() - started);
  }
  post({ type: "done" });
}

// ---- progress

export interface FaceProgress {
  phase: "idle" | "loading" | "scanning";
  done: number;
  total: number;
  faces: number;
  /** Where the last scan's pipeline ran, and on what. */
  via?: "worker" | "page";
  runtime?: string;
}
export const useFaceScan = create<FaceProgress>()(() => ({ phase: "idle", done: 0, total: 0, faces: 0 }));

export const progressText = (p: FaceProgress) => (p.phase === "loading" ? "Loading model…" : p.phase === "scanning" ? `Scanning ${p.done}/${p.total}…` : "");

// ---- the scan

export interface FaceScanEnv {
  /** The candidates, newest first (at most 1,000). */
  candidates(): Promise<ScanPhoto[]>;
  /** The model in use (null: none can be loaded). */
  model(): Promise<FaceModelSpec | null>;
  recogniser(spec: FaceModelSpec): Promise<FaceRecogniser>;
  decode: Decoder;
  /** A worker running the same pipeline, or null when none can start. */
  startWorker?(): Worker | null;
  modelBase?: string;
  /** The background indexer's mode now (Full when not given). */
  pace?(): PaceMode;
}

/** While photos are scanned the people are re-grouped at most this often, so the panel fills as the scan goes. */
const PROGRESS_RECLUSTER_MS = 2000;

let running: Promise<void> | null = null;
let stopNow: (() => void) | null = null;

/** Stop: the worker is cancelled and the scan ends. */
export function stopFaceScan(): void {
  stopNow?.();
}

function inWorker(worker: Worker, items: ScanItem[], maxEdge: number, model: FaceModelId, modelBase: string | undefined, onResult: (m: FromWorker & { type: "result" }) => void): { done: Promise<"done" | "failed-before-ready">; cancel: () => void; pace: (mode: PaceMode) => void } {
  let ready = false;
  const done = new Promise<"done" | "failed-before-ready">((resolve, reject) => {
    worker.onmessage = (e: MessageEvent<FromWorker>) => {
      const m = e.data;
      if (m.type === "ready") {
        ready = true;
        useFaceScan.setState({ runtime: m.runtime });
      }
      else if (m.type === "result") onResult(m);
      else if (m.type === "done") resolve("done");
      else if (m.type === "error") (ready ? reject(new Error(m.message)) : resolve("failed-before-ready"));
    };
    worker.onerror = () => (ready ? reject(new Error("the face worker stopped")) : resolve("failed-before-ready"));
  });
  worker.postMessage({ type: "scan", photos: items, maxEdge, model, ...(modelBase ? { modelBase } : {}) } satisfies ToWorker);
  return { done, cancel: () => worker.postMessage({ type: "cancel" } satisfies ToWorker), pace: (mode) => worker.postMessage({ type: "pace", mode } satisfies ToWorker) };
}

/** Scans the new photos (one scan at a time) and re-clusters. */
export function scanFaces(env: FaceScanEnv): Promise<void> {
  if (running) return running;
  running = (async () => {
    let stopped = false;
    let worker: Worker | null = null;
    let cancelWorker: (() => void) | null = null;
    stopNow = () => {
      stopped = true;
      cancelWorker?.();
      worker?.terminate();
    };
    let paceTimer: ReturnType<typeof setInterval> | null = null;
    try {
      await facesReady();
      const spec = await env.model();
      if (!spec) throw new Error("the face models are not bundled with this build");
      ensureVersion(spec);
      const tier = useFaces.getState().tier;
      const all = (await env.candidates()).slice(0, FACE_CANDIDATES);
      const scanned = useFaces.getState().scanned;
      const todo = all.filter((p) => !scanned[p.id]);
      const byId = new Map(todo.map((p) => [p.id, p] as const));
      if (todo.length) {
        useFaceScan.setState({ phase: "loading", done: 0, total: todo.length, faces: 0 });
        const items = todo.map((p) => sourcesFor(p, tier));
        const maxEdge = edgeFor(tier);
        let grouped = Date.now();
        const ingest = (photoId: string, dets: FaceDet[]) => {
          const p = byId.get(photoId);
          if (!p) return;
          ingestFaces({ id: p.id, name: p.name, src: p.src, ...(p.thumbSrc ? { thumbSrc: p.thumbSrc } : {}) } satisfies FacePhoto, dets);
          const s = useFaceScan.getState();
          useFaceScan.setState({ phase: "scanning", done: s.done + 1, faces: s.faces + dets.length });
          if (Date.now() - grouped >= PROGRESS_RECLUSTER_MS) {
            reclusterIndex();
            grouped = Date.now();
          }
        };
        const pace = env.pace ?? (() => "Full" as const);
        let inPage = true;
        worker = env.startWorker?.() ?? null;
        if (worker) {
          const w = inWorker(worker, items, maxEdge, spec.id, env.modelBase, (m) => ingest(m.photoId, m.dets));
          cancelWorker = w.cancel;
          let told: PaceMode = "Full";
          paceTimer = setInterval(() => {
            if (pace() !== told) w.pace((told = pace()));
          }, PAUSED_POLL_MS);
          if (pace() !== told) w.pace((told = pace()));
          inPage = (await w.done) === "failed-before-ready";
          if (!inPage) useFaceScan.setState({ via: "worker" });
          worker.terminate();
          worker = null;
        }
        if (inPage && !stopped) {
          const recogniser = await env.recogniser(spec);
          useFaceScan.setState({ phase: "scanning", via: "page", runtime: recogniser.runtime });
          const left = items.filter((it) => !useFaces.getState().scanned[it.id]);
          const between = async (lastMs: number) => {
            await new Promise((r) => setTimeout(r, 0));
            await paceGate(pace, lastMs, () => stopped);
          };
          await runScan(left, maxEdge, recogniser, env.decode, (m) => m.type === "result" && ingest(m.photoId, m.dets), () => stopped, between);
        }
      }
      reclusterIndex();
      const s = useFaces.getState();
      toast(`Face search updated — ${Object.keys(s.people).length} people from ${Object.keys(s.faces).length} faces. (Tip: the Grouping dial + “Same person as…” refine it.)`, 4500);
    } catch (e) {
      toast(`Face scan failed: ${errorText(e)}`);
    } finally {
      if (paceTimer) clearInterval(paceTimer);
      worker?.terminate();
      useFaceScan.setState({ phase: "idle" });
      running = null;
      stopNow = null;
    }
  })();
  return running;
}
