// The style sheet and the numbering definitions, read once before the body:
// what a paragraph's style and list id mean is settled here, so the body
// walk only looks them up.

import { attr, elements, type XmlElement } from "../../../ooxml";
import { W, int, wval } from "./wml";

export interface StyleInfo {
  level?: number;
  title?: boolean;
  kind?: "quote" | "rule" | "code";
  basedOn?: string;
  rPr?: XmlElement;
  pPr?: XmlElement;
}

export interface NumLevel {
  kind: "bullet" | "ordered" | "task";
  checked?: boolean;
  start?: number;
}

/** The styles part into styles by lower-cased id, levels inherited along basedOn. */
export function readStyleSheet(root: XmlElement, styles: Map<string, StyleInfo>): void {
  for (const s of elements(root, "w:style")) {
    const id = (attr(s, "w:styleId") ?? "").toLowerCase();
    const name = (wval(W(s, "name")) ?? "").toLowerCase();
    const info: StyleInfo = { basedOn: wval(W(s, "basedOn"))?.toLowerCase(), rPr: W(s, "rPr"), pPr: W(s, "pPr") };
    const hm = /^heading\s*([1-6])$/.exec(id) ?? /^heading\s*([1-6])$/.exec(name);
    if (hm) info.level = Number(hm[1]);
    else if (id === "title" || name === "title") {
      info.level = 1;
      info.title = true;
    } else if (id === "subtitle" || name === "subtitle") info.level = 2;
    else {
      const ol = int(wval(W(info.pPr, "outlineLvl")));
      if (ol !== undefined && ol < 9) info.level = Math.min(6, ol + 1);
    }
    if (id === "quote") info.kind = "quote";
    else if (id === "horizontalrule") info.kind = "rule";
    else if (id === "sourcecode") info.kind = "code";
    styles.set(id, info);
  }
  // Levels are inherited along basedOn chains; cycles stop the walk.
  for (const info of styles.values()) {
    if (info.level !== undefined) continue;
    const seen = new Set<StyleInfo>();
    let at = info.basedOn ? styles.get(info.basedOn) : undefined;
    while (at && !seen.has(at)) {
      seen.add(at);
      if (at.level !== undefined) {
        info.level = at.level;
        break;
      }
      at = at.basedOn ? styles.get(at.basedOn) : undefined;
    }
  }
}

/** The numbering part into list levels by numId. */
export function readNumberingDefs(root: XmlElement, numbering: Map<string, NumLevel[]>): void {
  const abstract = new Map<string, NumLevel[]>();
  for (const a of elements(root, "w:abstractNum")) {
    const levels: NumLevel[] = [];
    for (const l of elements(a, "w:lvl")) {
      const i = int(attr(l, "w:ilvl")) ?? 0;
      const fmt = wval(W(l, "numFmt")) ?? "decimal";
      const text = wval(W(l, "lvlText")) ?? "";
      const lv: NumLevel = text === "☑" || text === "☒" ? { kind: "task", checked: true } : text === "☐" ? { kind: "task", checked: false } : { kind: fmt === "bullet" || fmt === "none" ? "bullet" : "ordered" };
      const start = int(wval(W(l, "start")));
      if (start !== undefined) lv.start = start;
      levels[i] = lv;
    }
    abstract.set(attr(a, "w:abstractNumId") ?? "", levels);
  }
  for (const n of elements(root, "w:num")) {
    const levels = abstract.get(wval(W(n, "abstractNumId")) ?? "");
    if (levels) numbering.set(attr(n, "w:numId") ?? "", levels);
  }
}
