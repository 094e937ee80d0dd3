// The project's Markdown source: one anchor comment per section, pieces
// embedded by their own comment lines.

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
export function pieceFallbackTitle(file: string, sectionId: string | null = null): string {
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
