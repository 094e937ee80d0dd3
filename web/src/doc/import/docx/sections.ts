// A section's page and its running header and footer. The bands are separate
// parts with their own relationships, and one that breaks is left out whole
// so the body still imports.

import { InflateCapError, parseRelationships, relsPathFor, dirOf, elements, child, attr, descendants, textContent, type XmlElement, type Relationship, type ZipPackage } from "../../../ooxml";
import type { LossEntry } from "../../export/book";
import { W, int, wval } from "./wml";

/** What the section readers need of the document being read. */
export interface SectionReader {
  readonly pkg: ZipPackage;
  readonly rels: Map<string, Relationship>;
  xml(path: string): Promise<XmlElement | null>;
  addLoss(featureId: string, action: LossEntry["action"], detail: string): void;
  loadImage(rid: string, rels?: Map<string, Relationship>): Promise<string | null>;
}

export async function pageSetup(r: SectionReader, sect: XmlElement, main: string, dir: string): Promise<Record<string, unknown> | null> {
  const out: Record<string, unknown> = {};
  const clamp = (v: number | undefined, lo: number, hi: number) => (v === undefined ? undefined : Math.max(lo, Math.min(hi, v)));
  const pgSz = W(sect, "pgSz");
  const w = clamp(int(attr(pgSz, "w:w")), 1, 31680);
  const h = clamp(int(attr(pgSz, "w:h")), 1, 31680);
  if (w && h) out.sizeTw = { w, h };
  if (attr(pgSz, "w:orient") === "landscape") out.landscape = true;
  const mar = W(sect, "pgMar");
  if (mar) {
    const m: Record<string, number> = {};
    for (const k of ["top", "right", "bottom", "left", "header", "footer", "gutter"]) {
      const v = int(attr(mar, `w:${k}`));
      if (v === undefined) continue;
      m[k] = k === "top" || k === "bottom" ? clamp(v, -31680, 31680)! : clamp(v, 0, 31680)!;
    }
    if (Object.keys(m).length) out.marginsTw = m;
  }
  const cols = W(sect, "cols");
  const count = int(attr(cols, "w:num"));
  if (count && count >= 2) {
    const c: Record<string, unknown> = { count: Math.min(45, count) };
    const space = int(attr(cols, "w:space"));
    if (space !== undefined) c.spaceTw = clamp(space, 0, 31680);
    const eq = attr(cols, "w:equalWidth");
    if (eq !== undefined) c.equalWidth = ["1", "true", "on"].includes(eq);
    out.columns = c;
  }
  const settingsRel = [...r.rels.values()].find((r) => r.type.endsWith("/settings") && !r.external);
  const settings = await r.xml(settingsRel?.target ?? `${dir}settings.xml`).catch(() => null);
  const tab = int(wval(W(settings ?? undefined, "defaultTabStop")));
  if (tab && tab >= 1 && tab <= 31680) out.defaultTabStopTw = tab;
  void main;
  return Object.keys(out).length ? out : null;
}

export async function chrome(r: SectionReader, sect: XmlElement): Promise<Record<string, unknown> | null> {
  const out: Record<string, unknown> = {};
  for (const band of ["header", "footer"] as const) {
    const readBand = async (): Promise<void> => {
      const refs = elements(sect, `w:${band}Reference`);
      const def = refs.find((r) => (attr(r, "w:type") ?? "default") === "default");
      const variants = refs.filter((r) => ["first", "even"].includes(attr(r, "w:type") ?? "")).map((r) => attr(r, "w:type"));
      if (variants.length)
        r.addLoss(
          `docx.import.headers-footers`,
          "dropped",
          `The running ${band} was not carried in full: this document declares a separate ${variants.join("- and ")}-page ${band}, which is not read${def ? "" : ` — and it declares no ordinary one, so the ${band} is missing from every page`}.`,
        );
      if (!def) return;
      const rel = r.rels.get(attr(def, "r:id") ?? "");
      if (!rel || rel.external) {
        r.addLoss("docx.import.headers-footers", "dropped", `The running ${band} was not carried in full: the part it points at is not in the package.`);
        return;
      }
      let root: XmlElement | null;
      try {
        root = await r.xml(rel.target);
      } catch {
        r.addLoss("docx.import.headers-footers", "dropped", `The running ${band} was not carried in full: its XML could not be parsed.`);
        return;
      }
      if (!root) {
        r.addLoss("docx.import.headers-footers", "dropped", `The running ${band} was not carried in full: the part it points at is not in the package.`);
        return;
      }
      const lines = descendants(root, "w:p").map(bandText).filter((l) => l.trim() !== "");
      const partial = (reason: string) => r.addLoss("docx.import.headers-footers", "degraded", `The running ${band} was not carried in full: ${reason}.`);
      if (lines.length > 1) partial(`its ${lines.length} lines were run together with an em dash — this model holds one line per band`);
      if (descendants(root, "w:tbl").length) partial("a table inside it was flattened into that one line, rows and columns gone");
      if (descendants(root, "v:textpath").length) partial("it carries a text watermark drawn as WordArt, which this model has no shape to hold");
      const styled = descendants(root, "w:rPr").some((r) => ["w:b", "w:i", "w:u", "w:color", "w:sz"].some((n) => child(r, n)));
      if (styled) partial("its bold, italic, underline, colour and size were not kept — the words arrive unstyled");
      const text = lines.join(" — ").replace(/\s+/g, " ").trim();
      if (text) out[band] = text;
      // The first picture in the band becomes its picture, within the size a band holds.
      const drawings = descendants(root, "w:drawing");
      if (drawings.length) {
        const pictureLoss = (reason: string) => r.addLoss("docx.import.headers-footers.picture", "dropped", `The running ${band}'s picture was not carried in full: ${reason}.`);
        const relsText = await r.pkg.text(relsPathFor(rel.target));
        const bandRels = relsText ? parseRelationships(relsText, dirOf(rel.target)) : new Map<string, Relationship>();
        const first = drawings[0];
        const blip = descendants(first, "a:blip")[0];
        const rid = blip ? (attr(blip, "r:embed") ?? attr(blip, "r:link")) : undefined;
        const src = rid ? await r.loadImage(rid, bandRels) : null;
        const extent = descendants(first, "wp:extent")[0];
        const cx = int(attr(extent, "cx"));
        const cy = int(attr(extent, "cy"));
        const height = cy ? Math.round((cy / 914400) * 96) : undefined;
        if (src && src.length > 3145728) pictureLoss(`a picture of about ${((src.length * 3) / 4 / 1048576).toFixed(1)} MB was left out — a band picture is stored with the document and is capped at 2.3 MB`);
        else if (src && height !== undefined && height > 240)
          pictureLoss(`a picture ${(height / 96).toFixed(1)} in tall was left out — a band holds a picture up to 2.5 in, and a taller one is a watermark or a page background, which this model has no page behind the text to draw on`);
        else if (src) out[`${band}Picture`] = { src, ...(cx ? { width: Math.max(1, Math.round((cx / 914400) * 96)) } : {}), ...(height ? { height: Math.max(1, height) } : {}) };
        if (drawings.length > 1) {
          const n = drawings.length - 1;
          pictureLoss(`${n} more ${n === 1 ? "picture" : "pictures"} in it ${n === 1 ? "was" : "were"} left out — this model holds one picture per band, and the first was kept`);
        }
      }
    };
    try {
      await readBand();
    } catch (e) {
      if (e instanceof InflateCapError) throw e;
      // A band that breaks the reader is left out whole; the body still imports.
      delete out[band];
      delete out[`${band}Picture`];
      r.addLoss("docx.import.headers-footers", "dropped", `This document's running header or footer could not be read and was left out (${e instanceof Error ? e.message : String(e)}).`);
    }
  }
  return Object.keys(out).length ? out : null;
}

/** A header or footer paragraph's text: PAGE and NUMPAGES as fields, tabs as " — ". */
function bandText(p: XmlElement): string {
  let out = "";
  let instr = "";
  let inInstr = false;
  let replaced = false;
  const walk = (el: XmlElement) => {
    for (const c of elements(el)) {
      if (c.name === "w:fldSimple") {
        const kind = (attr(c, "w:instr") ?? "").trim().split(/\s+/)[0]?.toUpperCase();
        if (kind === "PAGE") out += "{page}";
        else if (kind === "NUMPAGES") out += "{pages}";
        else walk(c);
      } else if (c.name === "w:fldChar") {
        const t = attr(c, "w:fldCharType");
        if (t === "begin") {
          inInstr = true;
          instr = "";
          replaced = false;
        } else if (t === "separate" || t === "end") {
          if (inInstr) {
            const kind = instr.trim().split(/\s+/)[0]?.toUpperCase();
            if (kind === "PAGE" || kind === "NUMPAGES") {
              out += kind === "PAGE" ? "{page}" : "{pages}";
              replaced = true;
            }
          }
          inInstr = false;
          if (t === "end") replaced = false;
        }
      } else if (c.name === "w:instrText") instr += textContent(c);
      else if (c.name === "w:t") {
        if (!inInstr && !replaced) out += textContent(c);
      } else if (c.name === "w:tab") out += " — ";
      else walk(c);
    }
  };
  walk(p);
  return out.replace(/\s+/g, " ").trim();
}
