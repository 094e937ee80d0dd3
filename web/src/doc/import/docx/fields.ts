// Fields as a paragraph carries them: where they begin and end, and a table of
// contents entry read back to its text, level and target.

import { attr, descendants, elements, textContent, type XmlElement } from "../../../ooxml";
import { W, wval } from "./wml";

/** Field begins and ends in a paragraph, and whether a TOC field begins in it. */
export function fieldMarks(p: XmlElement): { delta: number; tocBegins: boolean } {
  let delta = 0;
  let tocBegins = false;
  for (const c of descendants(p, "w:fldChar")) {
    const t = attr(c, "w:fldCharType");
    if (t === "begin") delta++;
    else if (t === "end") delta--;
  }
  for (const i of descendants(p, "w:instrText")) if (/^\s*TOC\b/i.test(textContent(i))) tocBegins = true;
  for (const f of descendants(p, "w:fldSimple")) if (/^\s*TOC\b/i.test(attr(f, "w:instr") ?? "")) tocBegins = true;
  return { delta, tocBegins };
}

/** A TOC entry: the shown text without its page number, its level from the "toc<n>" style, its first hyperlink's anchor. */
export function tocEntry(p: XmlElement): { text: string; level: number; anchor?: string } | null {
  let text = "";
  let inInstr = false;
  const walk = (el: XmlElement) => {
    for (const c of elements(el)) {
      if (c.name === "w:fldChar") {
        const t = attr(c, "w:fldCharType");
        inInstr = t === "begin";
      } else if (c.name === "w:instrText") continue;
      else if (c.name === "w:t" && !inInstr) text += textContent(c);
      else if (c.name === "w:tab" && !inInstr) text += "\t";
      else walk(c);
    }
  };
  walk(p);
  const parts = text.split("\t");
  if (parts.length > 1 && /^[\divxlcdmIVXLCDM.\s]+$/.test(parts[parts.length - 1].trim())) parts.pop();
  const clean = parts.join(" ").replace(/\s+/g, " ").trim();
  if (!clean) return null;
  const style = wval(W(W(p, "pPr"), "pStyle")) ?? "";
  const m = /^toc\s*(\d+)$/i.exec(style);
  const level = Math.max(1, Math.min(3, m ? Number(m[1]) : 1));
  const link = descendants(p, "w:hyperlink").find((h) => attr(h, "w:anchor"));
  return { text: clean, level, ...(link ? { anchor: attr(link, "w:anchor") } : {}) };
}
