// The anchored edit on its own: it works on text and the region map alone,
// so it can be checked without pages, runs or a model.

import { normalizeArtifact, resolveSelector, type RegionMap } from "../../artifacts/regions";
import { refused, T } from "./names";

const MAX_EDIT_BYTES = 8 * 1024;

interface Edit {
  selector?: string;
  old_str?: string;
  new_str?: string;
  expect_digest?: string;
}

export function readEdit(v: Record<string, unknown>): Edit {
  const s = (x: unknown) => (typeof x === "string" ? x : undefined);
  return { selector: s(v.selector), old_str: s(v.old_str) ?? s(v.oldStr), new_str: s(v.new_str) ?? s(v.newStr), expect_digest: s(v.expect_digest) ?? s(v.expectRegionDigest) };
}

export const stripIds = (h: string) => h.replace(/ data-artifact-region="[^"]*"/g, "");

/** One anchored edit on a normalised document; answers the new text and what it replaced. */
export function applyEdit(html: string, map: RegionMap, e: Edit): { ok: true; html: string; anchor: string; from: number; to: number } | { ok: false; text: string } {
  if (e.new_str === undefined) return { ok: false, text: refused("edit", "no-new-str", "This edit carries no new_str. Pass the replacement text (\"\" deletes).") };
  const hasSel = !!e.selector && e.selector.trim() !== "";
  const hasOld = e.old_str !== undefined && e.old_str !== "";
  if (hasSel === hasOld) return { ok: false, text: refused("edit", "anchor", 'Pass exactly one anchor: "selector" (a region anchor or CSS selector) or a non-empty "old_str".') };
  if (e.expect_digest !== undefined) {
    if (hasOld) return { ok: false, text: refused("edit", "digest-with-text", '"expect_digest" goes with a selector only, not with old_str.') };
    if (!/^[0-9a-f]{8,}$/.test(e.expect_digest)) return { ok: false, text: refused("edit", "digest-form", '"expect_digest" must be 8 or more lower-case hexadecimal characters from the region you read.') };
  }
  const bytes = new TextEncoder().encode(e.new_str).length;
  if (bytes > MAX_EDIT_BYTES)
    return { ok: false, text: refused("edit", "too-large", `That replacement is ${Math.ceil(bytes / 1024)} KB — too large for an anchored edit (the limit is 8 KB). Split it into several edits, or regenerate with ${T("rewrite")}.`) };
  if (hasSel) {
    const r = resolveSelector(html, map, e.selector!);
    if (!r.ok) return { ok: false, text: refused("edit", "selector", r.reason) };
    if (e.expect_digest && !r.record.digest.startsWith(e.expect_digest))
      return { ok: false, text: refused("edit", "stale-region", `Region #${r.record.id} has changed since you read it (you expected ${e.expect_digest}…, it is now ${r.record.digest.slice(0, 12)}…). Read it again before editing.`) };
    return { ok: true, html: html.slice(0, r.start) + e.new_str + html.slice(r.end), anchor: r.record.id, from: r.end - r.start, to: e.new_str.length };
  }
  // old_str is matched on the source without region attributes; where the
  // text also stands as written in the stored source, the edit lands there, so
  // the region ids around it stay as they are.
  const bare = stripIds(html);
  const old = e.old_str!;
  const find = (text: string) => {
    const out: number[] = [];
    for (let at = text.indexOf(old); at >= 0; at = text.indexOf(old, at + 1)) out.push(at);
    return out;
  };
  const hits = find(bare);
  if (hits.length === 0) return { ok: false, text: refused("edit", "no-match", `Nothing in this artifact matches "${old.slice(0, 60)}…". Read the region first and copy the text exactly.`) };
  const inHtml = find(html);
  const spans = inHtml.length === hits.length ? normalizeArtifact(html, { prior: map }).spans : [];
  const enclosing = (k: number) => {
    const at = inHtml[k];
    if (at === undefined) return "(no region)";
    const inside = spans.filter((sp) => sp.start <= at && sp.end >= at + old.length);
    return inside.length ? inside[inside.length - 1].id : "(no region)";
  };
  if (hits.length > 1)
    return {
      ok: false,
      text: refused("edit", "ambiguous", `"${old.slice(0, 60)}…" occurs ${hits.length} times in this artifact, so an edit anchored on it could land in ${hits.length} places. Add surrounding text to make it unique, or use a selector. Candidates: ${hits.map((_, k) => `#${enclosing(k)}`).join(", ")}.`),
    };
  const out = inHtml.length === 1 ? html.slice(0, inHtml[0]) + e.new_str + html.slice(inHtml[0] + old.length) : bare.slice(0, hits[0]) + e.new_str + bare.slice(hits[0] + old.length);
  return { ok: true, html: out, anchor: enclosing(0), from: old.length, to: e.new_str.length };
}
