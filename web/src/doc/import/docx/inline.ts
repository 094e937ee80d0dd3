// Inline content once read: runs of the same marks joined, empty attributes
// dropped, and the plain text a heading or a title is taken from.

import type { XmlElement } from "../../../ooxml";
import type { DocJson } from "../../format";

export const HIGHLIGHT: Record<string, string> = {
  black: "#000000", blue: "#0000ff", cyan: "#00ffff", green: "#00ff00", magenta: "#ff00ff", red: "#ff0000", yellow: "#ffff00", white: "#ffffff",
  darkBlue: "#000080", darkCyan: "#008080", darkGreen: "#008000", darkMagenta: "#800080", darkRed: "#800000", darkYellow: "#808000", darkGray: "#808080", lightGray: "#c0c0c0",
};

export function mergeAttrs(els: (XmlElement | undefined)[], keys: string[]): Record<string, string> | null {
  const out: Record<string, string> = {};
  for (const el of els) for (const k of keys) if (el?.attrs[`w:${k}`] !== undefined) out[k] = el.attrs[`w:${k}`];
  return Object.keys(out).length ? out : null;
}

export function sameMarks(a: DocJson["marks"], b: DocJson["marks"]): boolean {
  return JSON.stringify(a ?? []) === JSON.stringify(b ?? []);
}

export function mergeText(nodes: DocJson[]): DocJson[] {
  const out: DocJson[] = [];
  for (const n of nodes) {
    if (n.type === "text" && !n.text) continue;
    const last = out[out.length - 1];
    if (n.type === "text" && last?.type === "text" && sameMarks(last.marks, n.marks)) last.text = (last.text ?? "") + n.text;
    else out.push({ ...n });
  }
  return out;
}

export function stripEmptyAttrs(n: DocJson): DocJson {
  if (n.attrs && !Object.keys(n.attrs).length) delete n.attrs;
  n.content?.forEach(stripEmptyAttrs);
  return n;
}

export const inlineText = (n: DocJson): string => (n.text ?? "") + (n.content ?? []).map(inlineText).join("");

export function fallbackHeading(content: DocJson[]): string {
  for (const b of content) if (b.type === "heading" && inlineText(b).trim()) return Array.from(inlineText(b).trim()).slice(0, 120).join("");
  return "";
}
