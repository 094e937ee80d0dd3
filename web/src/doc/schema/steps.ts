// What a transaction can have brought into the document, read from its
// steps rather than by walking the document: a plugin that cares about one
// kind of node (code blocks, ids) can pass over a keystroke that brought
// none, however long the document.

import type { Node as PMNode } from "@tiptap/pm/model";
import type { Transaction } from "@tiptap/pm/state";
import { ReplaceAroundStep, ReplaceStep } from "@tiptap/pm/transform";

/** Whether a step of the transaction inserted a node that passes `test` (text typed or marked inserts none). */
function stepsBring(tr: Transaction, test: (node: PMNode) => boolean): boolean {
  return tr.steps.some((step) => {
    if (!(step instanceof ReplaceStep || step instanceof ReplaceAroundStep)) return false;
    let found = false;
    step.slice.content.descendants((node) => {
      if (test(node)) found = true;
      return !found && !node.isTextblock;
    });
    return found;
  });
}

const without = new WeakMap<PMNode, Set<string>>();

/**
 * Whether a document holds no node of the type; known for a document made
 * from one known to hold none by a transaction that brought none, so typing
 * asks without a walk.
 */
export function holdsNone(doc: PMNode, type: string, from?: { before: PMNode; tr: Transaction }): boolean {
  if (without.get(doc)?.has(type)) return true;
  let none: boolean;
  if (from && without.get(from.before)?.has(type)) none = !stepsBring(from.tr, (n) => n.type.name === type);
  else {
    none = true;
    doc.descendants((n) => {
      if (n.type.name === type) none = false;
      return none && !n.isTextblock;
    });
  }
  if (none) {
    const s = without.get(doc) ?? new Set<string>();
    s.add(type);
    without.set(doc, s);
  }
  return none;
}
