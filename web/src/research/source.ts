// The project's Markdown source: one anchor comment per section, pieces
// embedded by their own comment lines.

import { testSeams } from "../core/testSeams";

const ANCHOR_LINE = /^<!--\s*halm:section\s*=\s*([a-z0-9-]+)\s*-->\s*$/;
const PIECE_LINE = /^<!--\s*halm:artifact\s*=\s*(artifacts\/[A-Za-z0-9._-]+\.html)\s*-->\s*$/;
const PIECE_IMAGE = /^!\[[^\]\n]*\]\(artifacts\/[A-Za-z0-9._-]+\.png\)\s*$/;

export const anchorLine = (id: string) => `<!-- halm:section=${id} -->`;

export interface SourcePart {
  /** null for the text before the first anchor. */
  id: string | null;
  /** The anchor's own line (empty for the head). */
  anchor: string;
  /** The lines after the anchor up to the next anchor. */
  content: string;
}

/** Splits the source at its anchors; joining the parts back gives the text unchanged. */
export function splitSource(source: string): SourcePart[] {
  const lines = source.split("\n");
  const parts: SourcePart[] = [{ id: null, anchor: "", content: "" }];
  const body: string[][] = [[]];
  for (const line of lines) {
    const m = ANCHOR_LINE.exec(line);
    if (m) {
      parts.push({ id: m[1], anchor: line, content: "" });
      body.push([]);
    } else body[body.length - 1].push(line);
  }
  parts.forEach((p, i) => (p.content = body[i].join("\n")));
  return parts;
}

export function joinSource(parts: SourcePart[]): string {
  return parts.map((p) => (p.id === null ? p.content : `${p.anchor}\n${p.content}`)).join("\n");
}

/** A section's content (the first one when an id repeats), or null without its anchor. */
export function sectionContent(source: string, id: string): string | null {
  return splitSource(source).find((p) => p.id === id)?.content ?? null;
}

/** Replaces the content under a section's anchor, keeping a blank line before the next anchor. */
export function patchSection(source: string, id: string, content: string): string {
  const parts = splitSource(source);
  const part = parts.find((p) => p.id === id);
  if (part === undefined) throw new Error(`patchSection: section "${id}" anchor not found in source.md`);
  const last = parts[parts.length - 1] === part;
  let text = content.replace(/\s+$/, "");
  text = last ? `${text}\n` : `${text}\n`;
  part.content = text;
  return joinSource(parts);
}

/**
 * The source with each named section's heading (its first "## " line, else a
 * new one on top) set to the given title; the rest of the text is kept as it is.
 * Answers the text and the ids whose heading changed.
 */
export function retitleSections(source: string, titles: Readonly<Record<string, string>>): { text: string; changed: string[] } {
  const parts = splitSource(source);
  const changed: string[] = [];
  for (const part of parts) {
    if (part.id === null || !(part.id in titles)) continue;
    const heading = `## ${titles[part.id].replace(/[\r\n]+/g, " ").trim()}`;
    const lines = part.content.split("\n");
    const at = lines.findIndex((l) => l.trim() !== "");
    if (at >= 0 && /^## /.test(lines[at])) {
      if (lines[at] === heading) continue;
      lines[at] = heading;
    } else lines.unshift(heading, "");
    part.content = lines.join("\n");
    changed.push(part.id);
  }
  return { text: joinSource(parts), changed };
}

const headingText = (t: string) => t.replace(/[*_`]/g, "").replace(/[\s:.]+$/, "").trim().toLowerCase();

/**
 * Imported text with an anchor put before each heading that names a section
 * (the first such heading per section, in any order); answers the text and the
 * ids that got an anchor. Sections the text does not name get none.
 */
export function anchorHeadings(markdown: string, sections: ReadonlyArray<{ id: string; title: string }>): { text: string; anchored: string[] } {
  const anchored: string[] = [];
  const out: string[] = [];
  let fence = false;
  for (const line of markdown.split("\n")) {
    if (/^\s*(```|~~~)/.test(line)) fence = !fence;
    const m = fence ? null : /^#{1,6}\s+(.+?)\s*#*\s*$/.exec(line);
    const sec = m ? sections.find((s) => !anchored.includes(s.id) && headingText(s.title) === headingText(m[1])) : undefined;
    if (sec) {
      anchored.push(sec.id);
      out.push(anchorLine(sec.id));
    }
    out.push(line);
  }
  return { text: out.join("\n"), anchored };
}

/**
 * The source with an anchor and heading for a section it lacks, placed before
 * the next section (in `order`) that has one, else at the end.
 */
export function placeAnchor(source: string, id: string, title: string, order: readonly string[]): string {
  if (sectionContent(source, id) !== null) return source;
  const parts = splitSource(source);
  const later = order.slice(order.indexOf(id) + 1);
  const at = parts.findIndex((p) => p.id !== null && later.includes(p.id));
  const block = `${anchorLine(id)}\n## ${title}\n`;
  if (at < 0) return `${source.replace(/\s+$/, "")}\n\n${block}`;
  const before = joinSource(parts.slice(0, at)).replace(/\s+$/, "");
  return `${before}\n\n${block}\n${joinSource(parts.slice(at))}`;
}

/** The ids of sections whose content differs between two texts (added and removed anchors included). */
export function changedSections(before: string, after: string): string[] {
  const a = new Map<string, string>();
  for (const p of splitSource(before)) if (p.id !== null && !a.has(p.id)) a.set(p.id, p.content);
  const changed: string[] = [];
  const seen = new Set<string>();
  for (const p of splitSource(after)) {
    if (p.id === null || seen.has(p.id)) continue;
    seen.add(p.id);
    if (a.get(p.id) !== p.content) changed.push(p.id);
  }
  for (const id of a.keys()) if (!seen.has(id)) changed.push(id);
  return changed;
}

export interface PieceEmbed {
  file: string;
  title: string;
}

/** The title shown for a piece without its own: the file name without folder, section, extension and hash. */
function pieceFallbackTitle(file: string, sectionId: string | null = null): string {
  const name = file.replace(/^artifacts\//, "");
  return (sectionId && name.startsWith(`${sectionId}-`) ? name.slice(sectionId.length + 1) : name)
    .replace(/\.html$/, "")
    .replace(/-[0-9a-f]{8}$/, "")
    .replace(/[-_]/g, " ");
}

/** A piece placed in the document: the block that shows it, with its snapshot and title when the source names them. */
export interface PiecePart {
  type: "projectArtifact";
  attrs: { file: string; png: string | null; title: string };
}

/** The source cut at its pieces: the text between them, and each piece where it stands. */
export function documentParts(source: string): Array<{ type: "text"; text: string } | PiecePart> {
  const lines = source.split("\n");
  const parts: Array<{ type: "text"; text: string } | PiecePart> = [];
  let text: string[] = [];
  // Pieces are named after the section they were written for.
  let section: string | null = null;
  for (let i = 0; i < lines.length; i++) {
    const m = PIECE_LINE.exec(lines[i]);
    if (!m) {
      section = ANCHOR_LINE.exec(lines[i])?.[1] ?? section;
      text.push(lines[i]);
      continue;
    }
    if (text.length) parts.push({ type: "text", text: text.join("\n") });
    text = [];
    let title = pieceFallbackTitle(m[1], section);
    let png: string | null = null;
    const next = lines[i + 1];
    if (next !== undefined && PIECE_IMAGE.test(next)) {
      const img = /^!\[([^\]]*)\]\(([^)]+)\)/.exec(next);
      if (img?.[1]) title = img[1];
      png = img?.[2] ?? null;
      i++;
    }
    parts.push({ type: "projectArtifact", attrs: { file: m[1], png, title } });
  }
  if (text.length) parts.push({ type: "text", text: text.join("\n") });
  return parts;
}

/** The pieces embedded in a text, and the text with their lines removed. */
export function extractPieces(content: string): { text: string; pieces: PieceEmbed[] } {
  const parts = documentParts(content);
  return {
    text: parts.flatMap((p) => (p.type === "text" ? [p.text] : [])).join("\n"),
    pieces: parts.flatMap((p) => (p.type === "projectArtifact" ? [{ file: p.attrs.file, title: p.attrs.title }] : [])),
  };
}

/** The text with each piece's lines (its comment and its image line) replaced by what `to` answers; null drops them. */
export function mapPieces(content: string, to: (p: PieceEmbed) => string | null): string {
  return documentParts(content)
    .flatMap((p) => {
      if (p.type === "text") return [p.text];
      const line = to({ file: p.attrs.file, title: p.attrs.title });
      return line === null ? [] : [line];
    })
    .join("\n");
}

/** The source with every anchor and piece comment line removed. */
export function stripAnchors(source: string): string {
  return source
    .split("\n")
    .filter((l) => !ANCHOR_LINE.test(l) && !PIECE_LINE.test(l))
    .join("\n");
}

/** Whitespace-separated words. */
export const wordsOf = (text: string) => text.split(/\s+/).filter((w) => w !== "").length;

/** Runs of word characters, as the judge counts them. */
export const judgeWords = (text: string) => (text.match(/[\p{L}\p{N}_]+/gu) ?? []).length;

/** The text with an embed block appended for each piece it does not place itself. */
export function withPieces(text: string, files: readonly string[]): string {
  const placed = new Set(extractPieces(text).pieces.map((p) => p.file));
  // no image line: a piece has no snapshot until one is taken
  const blocks = files.filter((f) => !placed.has(f)).map((f) => `<!-- halm:artifact=${f} -->`);
  return blocks.length ? `${text.replace(/\s+$/, "")}\n\n${blocks.join("\n\n")}` : text;
}

/** The pieces of `files` whose embed line is missing from the content. */
export function unanchoredPieces(content: string, files: readonly string[]): string[] {
  const placed = new Set(extractPieces(content).pieces.map((p) => p.file));
  return files.filter((f) => !placed.has(f));
}

// What tests take from here; they import it from ./source.test-support.
declare global {
  interface HalmTestSeams {
    "research/source": { pieceFallbackTitle: typeof pieceFallbackTitle };
  }
}
testSeams("research/source", { pieceFallbackTitle });
