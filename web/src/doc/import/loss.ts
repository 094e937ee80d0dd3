// What an import could not carry, said in a few words: labels from feature
// ids, dropped entries before degraded ones, and digests that never pass the
// budget their caller gives them.

import type { LossEntry } from "../export/book";

export const MIN_DIGEST_BUDGET = 64;
export const PREVIEW_LOSS_BUDGET = 200;
export const TOAST_PROSE_BUDGET = 200;
export const TOAST_LOSS_BUDGET = 220;
export const AGENT_LOSS_BUDGET = 240;
export const TRAIL_NOTE_BUDGET = 280;

/** The feature id without its first two parts ("docx.import.image.embedded" → "image.embedded"). */
export function lossLabel(featureId: string): string {
  const parts = featureId.split(".");
  return parts.length <= 2 ? featureId : parts.slice(2).join(".");
}

export const rankedLoss = (loss: LossEntry[]): LossEntry[] => [...loss.filter((l) => l.action === "dropped"), ...loss.filter((l) => l.action !== "dropped")];

export const lossLines = (loss: LossEntry[]): string[] => rankedLoss(loss).map((l) => `${lossLabel(l.featureId)} (${l.action}): ${l.detail}`);

export function lossDigest(loss: LossEntry[], budget: number): string {
  if (budget < MIN_DIGEST_BUDGET)
    throw new RangeError(
      `lossDigest: budget ${budget} is below MIN_DIGEST_BUDGET (${MIN_DIGEST_BUDGET}) — a bound this function cannot honour must be refused, not silently exceeded`,
    );
  const labels = [...new Set(rankedLoss(loss).map((l) => lossLabel(l.featureId)))];
  if (!labels.length) return "";
  const n = labels.length;
  const head = `${n} ${n === 1 ? "kind" : "kinds"} of content ${n === 1 ? "was" : "were"} not carried in full`;
  let best = `${head}.`;
  for (let k = 1; k <= n; k++) {
    const left = n - k;
    const text = `${head}: ${labels.slice(0, k).join(", ")}${left ? `, and ${left} more` : ""}.`;
    if (text.length > budget) break;
    best = text;
  }
  return best;
}

/** Warnings that say more than the loss entries, joined within the budget. */
export function proseBeyondReport(warnings: string[], loss: LossEntry[], budget: number): string {
  const details = new Set(loss.map((l) => l.detail));
  const extra = warnings.filter((w) => !details.has(w));
  if (!extra.length) return "";
  let best = "";
  for (let k = 1; k <= extra.length; k++) {
    const left = extra.length - k;
    const text = extra.slice(0, k).join(" ") + (left ? ` (+${left} more)` : "");
    if (text.length > budget) break;
    best = text;
  }
  return best || `${extra.length} further ${extra.length === 1 ? "note" : "notes"} did not fit here.`;
}
