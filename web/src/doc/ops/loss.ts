// What a whole replacement would lose: pictures (as data URLs and as media
// references, by payload) and blocks beyond Markdown, by type.

import type { DocJson } from "../format";
import { contentBeyondMarkdown } from "../markdown/projection";
import { MEDIA_PREFIX } from "../../store/media";

interface Picture { key: string; alt: string }

/** Every picture of a document: data URLs by payload, media references by hash. */
export function picturesOf(content: unknown): Picture[] {
  const out: Picture[] = [];
  const walk = (n: DocJson) => {
    if (!n || typeof n !== "object") return;
    if (n.type === "image" && typeof n.attrs?.src === "string") {
      const src = n.attrs.src;
      const alt = String(n.attrs.alt ?? "");
      if (/^data:[^,]*;base64,/.test(src)) out.push({ key: `data:${src.slice(src.indexOf(",") + 1)}`, alt });
      else if (src.startsWith(MEDIA_PREFIX)) out.push({ key: `ref:${src.slice(MEDIA_PREFIX.length)}`, alt });
    }
    (n.content ?? []).forEach(walk);
  };
  walk(content as DocJson);
  return out;
}

const LABELS: Record<string, string> = {
  table: "table",
  image: "image",
  video: "video",
  columnLayout: "column layout",
  column: "column",
  artifactEmbed: "diagram embed",
  mathBlock: "math block",
};
const labelOf = (type: string) => LABELS[type] ?? `${type} block`;
const plural = (n: number, label: string) => `${n} ${label}${n === 1 || label.endsWith("s") ? "" : "s"}`;

export function joinList(items: string[]): string {
  if (items.length <= 1) return items.join("");
  return `${items.slice(0, -1).join(", ")} and ${items[items.length - 1]}`;
}

export interface Loss { text: string; verb: "is" | "are"; images: number; blocks: Record<string, number> }

/**
 * The media and blocks the old document has more of than the new one, or null.
 * A picture whose blob could not be loaded is still a reference, so it counts too.
 */
export function contentLoss(oldContent: unknown, newContent: unknown): Loss | null {
  const newKeys = new Set(picturesOf(newContent).map((p) => p.key));
  const lostPics = picturesOf(oldContent).filter((p) => !newKeys.has(p.key));
  const tally = (c: unknown) => {
    const m = new Map<string, number>();
    for (const b of contentBeyondMarkdown(c)) if (b.type !== "image") m.set(b.type, (m.get(b.type) ?? 0) + 1);
    return m;
  };
  const before = tally(oldContent);
  const after = tally(newContent);
  const blocks: Record<string, number> = {};
  for (const [type, n] of before) if (n > (after.get(type) ?? 0)) blocks[type] = n - (after.get(type) ?? 0);
  const parts: string[] = [];
  if (lostPics.length) {
    const alts = lostPics.map((p) => p.alt).filter(Boolean).slice(0, 3);
    const more = alts.length && alts.length < lostPics.length ? ", …" : "";
    parts.push(`${plural(lostPics.length, "image")}${alts.length ? ` (${alts.map((a) => `"${a}"`).join(", ")}${more})` : ""}`);
  }
  for (const [type, n] of Object.entries(blocks)) parts.push(plural(n, labelOf(type)));
  if (!parts.length) return null;
  const single = parts.length === 1 && (lostPics.length === 1 || Object.values(blocks)[0] === 1);
  return { text: joinList(parts), verb: single ? "is" : "are", images: lostPics.length, blocks };
}
