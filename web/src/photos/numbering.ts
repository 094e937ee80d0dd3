// On-screen numbers: the tiles in view numbered 1…K so that "show 5" can name
// one. A number is read against the current numbering, else as a position in
// the view.

export const BADGE_COLORS = ["#e53935", "#1e88e5", "#43a047", "#fb8c00", "#8e24aa", "#00897b", "#6d4c41", "#3949ab"] as const;

/** A badge colour other than the last one. */
export function nextBadge(last: number, random: () => number = Math.random): number {
  const k = Math.floor(random() * (BADGE_COLORS.length - 1));
  return k >= last ? k + 1 : k;
}

export interface Numbering {
  /** Tile ids in number order: number n is ids[n - 1]. */
  ids: string[];
}

export const numberTiles = (visibleIds: readonly string[]): Numbering => ({ ids: [...visibleIds] });

export type Resolved = { id: string; index: number } | { error: string };

/**
 * The photo a number names. `frame: "ordinal"` counts in the view order; so
 * does a number when nothing is numbered.
 */
export function resolveNumber(n: unknown, viewIds: readonly string[], numbering: Numbering | null, frame?: string): Resolved {
  if (n === undefined || n === null || n === "") return { error: "photos-show-index dispatched with no number" };
  const k = Number(n);
  if (!Number.isInteger(k) || k < 1) return { error: "photo number out of range" };
  if (numbering && frame !== "ordinal") {
    const id = numbering.ids[k - 1];
    if (id === undefined) return { error: "photo number out of range" };
    const index = viewIds.indexOf(id);
    return index < 0 ? { error: "photo number out of range" } : { id, index };
  }
  if (k > viewIds.length) return { error: `no photo ${k} — only ${viewIds.length} photo(s) in the current view` };
  return { id: viewIds[k - 1]!, index: k - 1 };
}
