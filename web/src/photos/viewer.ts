// The viewer's model: which photo is open, the preview cache, the moves
// (wrapping arrows, shuffle) and the query that opens the morphview gallery.

import { create } from "zustand";
import { callHost } from "../actions/hostBridge";
import { assetUrl } from "../core/shell";
import { photosEnsurePreview } from "../commands/photos";
import type { PhotoTile } from "./model";

export const SLIDESHOW_MS = 3500;
export const SHUFFLE_TRIES = 8;
export const PRELOAD_EACH_SIDE = 2;

export interface ViewerRow {
  id: string;
  name: string;
  src: string;
  thumbSrc?: string;
  backend: string;
}

export interface GalleryQuery {
  tool: "gallery.show";
  uri: "morphserver://gallery";
  render: "gallery";
  customRendererServerId: "gallery";
  label: string;
  inlineRows: ViewerRow[];
  toolArgs: { startIndex: number; mode: "sequential" | "random" };
}

export function galleryQuery(tiles: readonly PhotoTile[], startIndex: number, opts: { label?: string; mode?: "sequential" | "random" } = {}): GalleryQuery {
  const rows = tiles.map((t) => ({ id: t.id, name: t.name, src: t.src, ...(t.thumbSrc ? { thumbSrc: t.thumbSrc } : {}), backend: t.backend }));
  return {
    tool: "gallery.show",
    uri: "morphserver://gallery",
    render: "gallery",
    customRendererServerId: "gallery",
    label: opts.label ?? (tiles.length === 1 ? tiles[0]!.name : `${tiles.length} photos`),
    inlineRows: rows,
    toolArgs: { startIndex, mode: opts.mode ?? "sequential" },
  };
}

/** Opens the viewer on the overlay stack. */
export function openViewer(tiles: readonly PhotoTile[], startIndex: number, opts: { label?: string; mode?: "sequential" | "random" } = {}): boolean {
  return callHost("openMorphview", galleryQuery(tiles, startIndex, opts)) !== false;
}

interface ViewerState {
  /** The photo shown in the viewer on screen, or null. */
  openId: string | null;
}
export const useViewer = create<ViewerState>()(() => ({ openId: null }));
export const openPhotoId = () => useViewer.getState().openId;

export const wrapIndex = (i: number, n: number) => (n ? ((i % n) + n) % n : 0);

/** A random other index (the same one only when every try landed on it). */
export function shuffleIndex(current: number, n: number, random: () => number = Math.random): number {
  if (n < 2) return current;
  for (let t = 0; t < SHUFFLE_TRIES; t++) {
    const k = Math.floor(random() * n);
    if (k !== current) return k;
  }
  return current;
}

/** The neighbours to preload: two on each side, wrapping, without the current one. */
export function neighbours(i: number, n: number): number[] {
  const out = new Set<number>();
  for (let d = 1; d <= PRELOAD_EACH_SIDE; d++) {
    out.add(wrapIndex(i + d, n));
    out.add(wrapIndex(i - d, n));
  }
  out.delete(i);
  return [...out];
}

const previews = new Map<string, Promise<string>>();

/** The preview's URL for a core photo (asked once per photo); the original when the core cannot make one. */
export function previewUrl(row: ViewerRow): Promise<string> {
  if (row.backend !== "sqlite") return Promise.resolve(row.src);
  let p = previews.get(row.id);
  if (!p) {
    p = photosEnsurePreview(Number(row.id)).then(
      (path) => assetUrl(path),
      () => row.src,
    );
    previews.set(row.id, p);
  }
  return p;
}
