// The one schema every document reader and writer shares, and the repair and
// check a body from outside the editor passes before it is accepted.

import { getSchema as buildSchema } from "@tiptap/core";
import { Node as PMNode, type Schema } from "@tiptap/pm/model";
import { isSafeColor, isSafeFontFamily, isSafeFontSize, safeHref, type DocJson } from "../format";

export { docExtensions } from "./extensions";
import { docExtensions } from "./extensions";

let schema: Schema | null = null;

/** Built once and shared by the editor's store side and every writer. */
export function getSchema(): Schema {
  schema ??= buildSchema(docExtensions());
  return schema;
}

export interface MarkRepair { text: string; before: string[]; after: string[] }
export interface ValueRepair { node: string; attr: string; value: unknown }

type Mark = NonNullable<DocJson["marks"]>[number];

function repairMark(m: Mark): Mark | null {
  const attrs = { ...(m.attrs ?? {}) };
  switch (m.type) {
    case "link":
      attrs.href = safeHref(attrs.href);
      break;
    case "textStyle": {
      const keep: Record<string, unknown> = {};
      if (isSafeColor(attrs.color)) keep.color = attrs.color;
      if (isSafeFontFamily(attrs.fontFamily)) keep.fontFamily = attrs.fontFamily;
      if (isSafeFontSize(attrs.fontSize)) keep.fontSize = attrs.fontSize;
      if (!Object.keys(keep).length) return null;
      return { type: m.type, attrs: keep };
    }
    case "highlight":
      if (attrs.color !== null && attrs.color !== undefined && !isSafeColor(attrs.color)) attrs.color = null;
      break;
  }
  return m.attrs ? { type: m.type, attrs } : { type: m.type };
}

/**
 * Rebuilds every text node's marks through the schema (unknown types dropped,
 * the rest in the schema's order, unsafe values dropped) and drops unsafe cell
 * colours. Answers the repaired copy and what was changed.
 */
export function repairMarks(doc: DocJson, s: Schema = getSchema()): { doc: DocJson; repairs: MarkRepair[]; values: ValueRepair[] } {
  const order = Object.keys(s.marks);
  const repairs: MarkRepair[] = [];
  const values: ValueRepair[] = [];
  const walk = (n: DocJson): DocJson => {
    if (!n || typeof n !== "object") return n;
    const out: DocJson = { ...n };
    if (n.type === "text" && Array.isArray(n.marks)) {
      const before = n.marks.map((m) => m?.type);
      const kept = n.marks
        .filter((m) => m && typeof m.type === "string" && order.includes(m.type))
        .map(repairMark)
        .filter((m): m is Mark => m !== null)
        .sort((a, b) => order.indexOf(a.type) - order.indexOf(b.type));
      const after = kept.map((m) => m.type);
      if (JSON.stringify(kept) !== JSON.stringify(n.marks)) {
        repairs.push({ text: (n.text ?? "").slice(0, 40), before, after });
      }
      if (kept.length) out.marks = kept;
      else delete out.marks;
    }
    if ((n.type === "tableCell" || n.type === "tableHeader") && n.attrs && n.attrs.backgroundColor != null && !isSafeColor(n.attrs.backgroundColor)) {
      values.push({ node: n.type, attr: "backgroundColor", value: n.attrs.backgroundColor });
      out.attrs = { ...n.attrs, backgroundColor: null };
    }
    if (Array.isArray(n.content)) out.content = n.content.map(walk);
    return out;
  };
  return { doc: walk(doc), repairs, values };
}

/** The schema's message for a tree it cannot hold, or null when it holds it. */
export function schemaError(doc: unknown, s: Schema = getSchema()): string | null {
  try {
    const bad = textWithContent(doc);
    if (bad) return bad;
    PMNode.fromJSON(s, doc as never).check();
    return null;
  } catch (e) {
    return e instanceof Error ? e.message : String(e);
  }
}

// ProseMirror reads a text node's text and ignores any children, so a block
// placed inside a text node would vanish silently instead of being refused.
function textWithContent(v: unknown): string | null {
  if (!v || typeof v !== "object") return null;
  const n = v as DocJson;
  if (n.type === "text" && n.content !== undefined) return "Invalid text node: a text node cannot hold other nodes";
  for (const c of Array.isArray(n.content) ? n.content : []) {
    const r = textWithContent(c);
    if (r) return r;
  }
  return null;
}

/**
 * Mark repair, then the schema check. A tree the schema refuses is accepted
 * only when the document already held content failing the same check.
 */
export function repairAndCheck(next: DocJson, old: unknown): { ok: true; doc: DocJson; repairs: MarkRepair[] } | { ok: false; error: string } {
  const { doc, repairs } = repairMarks(next);
  const err = schemaError(doc);
  if (err === null) return { ok: true, doc, repairs };
  if (old !== undefined && old !== null && schemaError(repairMarks(old as DocJson).doc) === err) return { ok: true, doc, repairs };
  return { ok: false, error: err };
}
