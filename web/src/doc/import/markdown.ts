// Markdown and text files as documents: YAML front matter gives the title
// (other keys are reported as dropped), the body goes through the document's
// own Markdown reader.

import { load } from "js-yaml";
import { markdownToTiptap } from "../markdown";
import type { DocJson } from "../format";

export interface FrontMatter {
  title?: string;
  dropped: string[];
  body: string;
}

/** Splits off a leading front-matter block; text that is not one is left whole. */
export function splitFrontMatter(text: string): FrontMatter | null {
  const src = text.replace(/^\uFEFF/, "");
  const lines = src.split(/\r?\n/);
  if (lines.length < 2 || lines[0].trimEnd() !== "---" || lines[1].trim() === "") return null;
  const end = lines.findIndex((l, i) => i > 0 && (l.trimEnd() === "---" || l.trimEnd() === "..."));
  if (end < 0) return null;
  let data: unknown;
  try {
    // The default schema builds plain values only: no functions, no custom tags.
    data = load(lines.slice(1, end).join("\n"));
  } catch {
    return null;
  }
  if (!data || typeof data !== "object" || Array.isArray(data)) return null;
  const obj = data as Record<string, unknown>;
  const title = typeof obj.title === "string" && obj.title.trim() ? obj.title.trim() : undefined;
  const dropped = Object.keys(obj).filter((k) => !(k === "title" && title !== undefined)).sort();
  return { title, dropped, body: lines.slice(end + 1).join("\n") };
}

export function frontMatterWarning(dropped: string[]): string {
  return `Front matter: kept the title, dropped ${dropped.length} other ${dropped.length === 1 ? "key" : "keys"} (${dropped.join(", ")}).`;
}

export function markdownToDoc(text: string): { content: DocJson; title?: string; warnings: string[] } {
  const fm = splitFrontMatter(text);
  const body = (fm ? fm.body : text.replace(/^\uFEFF/, "")).replace(/\r\n?/g, "\n");
  const warnings = fm && fm.dropped.length ? [frontMatterWarning(fm.dropped)] : [];
  const content = markdownToTiptap(body);
  return fm?.title ? { content, title: fm.title, warnings } : { content, warnings };
}
