// The editor's document as JSON, the same as ProseMirror's own `toJSON`, but
// each node's JSON made once: a node that an edit left alone is the same
// object in the next document, so its JSON is too. A keystroke then builds
// the JSON of the block it changed and its ancestors, and the commit, the
// crash journal and the comparisons after it can pass over the rest by
// identity. The objects are shared between commits and never changed.

import type { Node as PMNode } from "@tiptap/pm/model";
import type { DocJson } from "../format";

const made = new WeakMap<PMNode, DocJson>();

export function docJson(node: PMNode): DocJson {
  const had = made.get(node);
  if (had) return had;
  const j: Record<string, unknown> & { type: string } = { type: node.type.name };
  for (const _ in node.attrs) {
    j.attrs = node.attrs;
    break;
  }
  if (node.content.size) {
    const content: DocJson[] = [];
    node.content.forEach((child) => void content.push(docJson(child)));
    j.content = content;
  }
  if (node.marks.length) j.marks = node.marks.map((m) => m.toJSON());
  if (node.isText) j.text = node.text;
  made.set(node, j as DocJson);
  return j as DocJson;
}
