// How a set_slide call changes an existing slide without wiping what it does
// not mention: omitted fields stay, styles merge field by field, runs follow
// text edits, and pictures survive a call that rewrites the blocks around them.

import { applyCoverBackdrop, keepRunsThroughEdit, mergeStyles, type Block, type Deck, type Slide } from "../../deck";
import { imageMimeOf, slideImages } from "./adapter";
import { TEXT_LIKE, type Args, type Built } from "./args";

const CONTENT_FIELDS = ["body", "bullets", "blocks", "chart", "table", "imagePrompt"] as const;

export interface MergeStats {
  preserved: number;
  unresolved: number;
}

const isPicture = (b: Block) => b.type === "image" || b.type === "artifact" || imageMimeOf(b) !== null || /data:image\//.test(b.content);

function carryRuns(old: Block, next: Block): Block {
  const out = { ...next };
  if (!next.runs) {
    const runs = keepRunsThroughEdit(old.runs, old.content, next.content);
    if (runs.length) out.runs = runs;
    else delete out.runs;
  }
  return out;
}

/**
 * The slide after a set_slide: `built` is the call's slide, `a` its arguments
 * (to tell an omitted field from an empty one). Image handles resolve through
 * `deck` (the deck being written) with `at` the slide's 1-based number.
 */
export function mergeSlide(old: Slide, a: Args, built: Built, deck: Deck, at: number): { slide: Slide; stats: MergeStats } {
  const stats: MergeStats = { preserved: 0, unresolved: 0 };
  const s = built.slide;
  const out: Slide = { ...structuredClone(old) };
  if (a.layout !== undefined) out.layout = s.layout;
  for (const [key, runsKey] of [
    ["heading", "headingRuns"],
    ["subheading", "subheadingRuns"],
  ] as const) {
    if (a[key] === undefined) continue;
    const text = (key === "heading" ? s.heading : s.subheading) ?? "";
    if (key === "heading") out.heading = text;
    else if (text) out.subheading = text;
    else delete out.subheading;
    const runs = s[runsKey]?.length ? s[runsKey] : keepRunsThroughEdit(old[runsKey], (key === "heading" ? old.heading : old.subheading) ?? "", text);
    if (runs?.length) out[runsKey] = runs;
    else delete out[runsKey];
  }
  if (a.notes !== undefined) {
    if (s.notes) out.notes = s.notes;
    else delete out.notes;
  }
  const hs = mergeStyles(old.headingStyle, built.styles.heading as Record<string, unknown>);
  if (hs) out.headingStyle = hs;
  const ss = mergeStyles(old.subheadingStyle, built.styles.subheading as Record<string, unknown>);
  if (ss) out.subheadingStyle = ss;

  const sendsContent = CONTENT_FIELDS.some((k) => a[k] !== undefined);
  if (!sendsContent) {
    if (built.styles.body) out.blocks = out.blocks.map((b) => (TEXT_LIKE.includes(b.type) ? { ...b, style: mergeStyles(b.style, built.styles.body as Record<string, unknown>) } : b));
    return { slide: applyCoverBackdrop(out), stats };
  }

  const olds = old.blocks;
  const used = new Set<number>();
  const images = slideImages(old);
  const blocks: Block[] = [];
  s.blocks.forEach((inc, i) => {
    const info = built.incoming[i]!;
    let match = -1;
    let content = inc.content;
    if (info.handle) {
      const own = info.handle.slide === at ? images.find((im) => im.k === info.handle!.k) : undefined;
      if (own && !used.has(own.block)) match = own.block;
      else {
        const other = deck.slides[info.handle.slide - 1];
        const hit = other && info.handle.slide !== at ? slideImages(other).find((im) => im.k === info.handle!.k) : undefined;
        if (!hit) {
          stats.unresolved++;
          return;
        }
        content = other!.blocks[hit.block]!.content;
      }
    }
    if (match < 0 && !info.handle) match = olds.findIndex((o, j) => !used.has(j) && o.type === inc.type && o.content === inc.content);
    if (match < 0 && !info.handle && olds[i] && !used.has(i) && olds[i]!.type === inc.type) match = i;
    if (match < 0) {
      if (inc.type === "image" && !content) return;
      blocks.push({ ...inc, content });
      return;
    }
    used.add(match);
    const o = olds[match]!;
    const merged: Block = { ...o };
    for (const k of info.fields) if (k !== "content" && k in inc) (merged as unknown as Record<string, unknown>)[k] = (inc as unknown as Record<string, unknown>)[k];
    if (inc.style) merged.style = mergeStyles(o.style, inc.style as Record<string, unknown>);
    if (!info.handle && info.fields.has("content") && inc.content !== o.content) {
      Object.assign(merged, carryRuns(o, { ...merged, content: inc.content, ...(inc.runs ? { runs: inc.runs } : { runs: undefined }) }));
      if (!merged.runs) delete merged.runs;
      if (!info.fields.has("chartData")) delete merged.chartData;
      if (!info.fields.has("tableData")) delete merged.tableData;
    }
    if (!merged.frame) delete merged.z;
    if (match !== i || info.handle) stats.preserved++;
    blocks.push(merged);
  });
  // Pictures the call did not mention go back where they were.
  olds.forEach((o, j) => {
    if (used.has(j) || !isPicture(o)) return;
    blocks.splice(Math.min(j, blocks.length), 0, o);
    stats.preserved++;
  });
  out.blocks = blocks;
  return { slide: applyCoverBackdrop(out), stats };
}
