// The lossless projection: a document shown as Markdown in which every block
// Markdown cannot carry is a placeholder line, and an edited text read back so
// that untouched blocks come back exactly as they were (ids included).

import type { DocJson } from "../format";
import { blockMarkdown } from "./writer";
import { markdownToTiptap } from "./reader";

const LISTS = new Set(["bulletList", "orderedList", "taskList"]);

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
    // Only a list can continue the list before it across a blank line; other pairs need no check.
    const prev = blocks[blocks.length - 1];
    if (md !== null && prev && LISTS.has(node.type) && LISTS.has(prev.node.type) && !isPlaceholderMd(prev.md) && mergesWithPrevious(prev.md, md)) md = null;
    blocks.push({ md: md ?? placeholderOf(node, i), node });
  }
  return { markdown: blocks.map((b) => b.md).join("\n\n"), blocks };
}

export function parseDoc(markdown: string, blocks: ProjectedBlock[]): DocJson {
  const read = markdownToTiptap(markdown).content ?? [];
  // Original blocks by their Markdown, in order (the first unused one is taken).
  const byMd = new Map<string, ProjectedBlock[]>();
  for (const b of blocks) {
    const list = byMd.get(b.md);
    if (list) list.push(b);
    else byMd.set(b.md, [b]);
  }
  const used = new Set<ProjectedBlock>();
  const takeByMd = (md: string): ProjectedBlock | undefined => {
    const list = byMd.get(md);
    while (list && list.length) {
      const b = list.shift()!;
      if (!used.has(b)) return b;
    }
    return undefined;
  };
  const out: DocJson[] = [];
  for (const b of read) {
    const plain = b.type === "paragraph" && b.content?.length === 1 && b.content[0].type === "text" && !b.content[0].marks ? b.content[0].text! : null;
    if (plain !== null && isPlaceholderMd(plain)) {
      // A placeholder line names its block by id, or by index when it had none.
      const target = takeByMd(plain);
      if (target) {
        used.add(target);
        out.push(target.node);
      }
      continue;
    }
    const md = blockMarkdown(b);
    if (md !== null) {
      const original = takeByMd(md);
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
