// The lossless projection: a document shown as Markdown in which every block
// Markdown cannot carry is a placeholder line, and an edited text read back so
// that untouched blocks come back exactly as they were (ids included).

import type { DocJson } from "../format";
import { blockMarkdown } from "./writer";
import { markdownToTiptap } from "./reader";

export interface ProjectedBlock { md: string; node: DocJson }

const PLACEHOLDER = /^⟦halm:([^⟦⟧\s]+)⟧$/;

export const placeholderFor = (id: string) => `⟦halm:${id}⟧`;
export const isPlaceholderMd = (text: string) => PLACEHOLDER.test(text);

const placeholderOf = (b: DocJson, index: number) =>
  placeholderFor(typeof b.attrs?.dataNodeId === "string" && b.attrs.dataNodeId ? b.attrs.dataNodeId : `blk${index}`);

/** Would this Markdown, written after `prev` with one blank line between, read back as one block? */
function mergesWithPrevious(prev: string, md: string): boolean {
  return (markdownToTiptap(`${prev}\n\n${md}`).content ?? []).length < 2;
}

export function serializeDoc(content: unknown): { markdown: string; blocks: ProjectedBlock[] } {
  const list = Array.isArray((content as DocJson)?.content) ? (content as DocJson).content! : [];
  const blocks: ProjectedBlock[] = [];
  for (let i = 0; i < list.length; i++) {
    const node = list[i];
    let md = blockMarkdown(node);
    // Adjacent lists (and other joinable neighbours) would read back as one block.
    if (md !== null && blocks.length && !isPlaceholderMd(blocks[blocks.length - 1].md) && mergesWithPrevious(blocks[blocks.length - 1].md, md)) md = null;
    blocks.push({ md: md ?? placeholderOf(node, i), node });
  }
  return { markdown: blocks.map((b) => b.md).join("\n\n"), blocks };
}

function placeholderTarget(md: string, blocks: ProjectedBlock[]): ProjectedBlock | undefined {
  const m = PLACEHOLDER.exec(md);
  if (!m) return undefined;
  const key = m[1];
  const byIndex = /^blk(\d+)$/.exec(key);
  return blocks.find((b, i) => b.md === md && (b.node.attrs?.dataNodeId === key || (byIndex && Number(byIndex[1]) === i)));
}

export function parseDoc(markdown: string, blocks: ProjectedBlock[]): DocJson {
  const read = markdownToTiptap(markdown).content ?? [];
  const used = new Set<ProjectedBlock>();
  const out: DocJson[] = [];
  for (const b of read) {
    const plain = b.type === "paragraph" && b.content?.length === 1 && b.content[0].type === "text" && !b.content[0].marks ? b.content[0].text! : null;
    if (plain !== null && isPlaceholderMd(plain)) {
      const target = placeholderTarget(plain, blocks);
      if (target && !used.has(target)) {
        used.add(target);
        out.push(target.node);
      }
      continue;
    }
    const md = blockMarkdown(b);
    if (md !== null) {
      const original = blocks.find((o) => !used.has(o) && o.md === md);
      if (original) {
        used.add(original);
        out.push(original.node);
        continue;
      }
    }
    out.push(b);
  }
  return { type: "doc", content: out.length ? out : [{ type: "paragraph" }] };
}

const STRUCTURAL = new Set(["heading", "paragraph", "horizontalRule", "bulletList", "orderedList", "taskList", "blockquote", "codeBlock"]);
const ALWAYS_VISIT = new Set(["doc", "text", "hardBreak", "listItem", "taskItem", "tableRow", "tableCell", "tableHeader"]);

/** The blocks Markdown cannot carry; pictures and tables are listed too when they cannot be written. */
export function contentBeyondMarkdown(content: unknown): DocJson[] {
  const out: DocJson[] = [];
  const walk = (n: DocJson) => {
    if (!n || typeof n !== "object") return;
    if (!ALWAYS_VISIT.has(n.type) && !STRUCTURAL.has(n.type) && blockMarkdown(n) === null) {
      out.push(n);
      return;
    }
    for (const c of n.content ?? []) walk(c);
  };
  walk(content as DocJson);
  return out;
}

/** Markdown read for appending: empty paragraphs are left out. */
export function markdownBlocks(markdown: string): DocJson[] {
  return (markdownToTiptap(markdown).content ?? []).filter((b) => !(b.type === "paragraph" && !(b.content && b.content.length)));
}
