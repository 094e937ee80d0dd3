// The page-setup and header/footer dialogs' form logic: what a form shows for
// a stored value and the normalised value "Apply" stores.

import { marginFromInches, normalizeChrome, normalizePageSetup, paperName, PAPERS, TWIPS_PER_INCH, type DocChrome, type PageSetup } from "../format";

export type MarginSide = "top" | "right" | "bottom" | "left";
export const MARGIN_SIDES: MarginSide[] = ["top", "right", "bottom", "left"];
export const PAPER_NAMES = ["Letter", "Legal", "A4", "A3"] as const;

export interface PageSetupForm { size: { w: number; h: number }; landscape: boolean; margins: Record<MarginSide, string> }

/** A margin in inches as the field shows it: 2 decimals, 1 inch when unset. */
export const marginField = (tw: number | undefined) => String(Math.round(((tw ?? TWIPS_PER_INCH) / TWIPS_PER_INCH) * 100) / 100);

export function pageSetupForm(stored: unknown): PageSetupForm {
  const s = normalizePageSetup(stored);
  const size = s?.sizeTw ?? { ...PAPERS.Letter };
  const landscape = s?.landscape === true || size.w > size.h;
  const margins = Object.fromEntries(MARGIN_SIDES.map((k) => [k, marginField(s?.marginsTw?.[k])])) as Record<MarginSide, string>;
  return { size, landscape, margins };
}

export const markedPaper = (f: PageSetupForm) => paperName(f.size);

/** Choosing a paper keeps the orientation. */
export function choosePaper(f: PageSetupForm, name: keyof typeof PAPERS): PageSetupForm {
  const p = PAPERS[name];
  return { ...f, size: f.landscape ? { w: p.h, h: p.w } : { w: p.w, h: p.h } };
}

/** Switching orientation swaps the sides when they do not match it already. */
export function chooseOrientation(f: PageSetupForm, landscape: boolean): PageSetupForm {
  const { w, h } = f.size;
  const size = landscape === w > h ? f.size : { w: h, h: w };
  return { ...f, size, landscape };
}

/** What "Apply" stores: the form over the stored value, normalised. */
export function applyPageSetup(stored: unknown, f: PageSetupForm): PageSetup | null {
  const base = normalizePageSetup(stored) ?? {};
  const marginsTw: NonNullable<PageSetup["marginsTw"]> = { ...(base.marginsTw ?? {}) };
  for (const k of MARGIN_SIDES) {
    const v = marginFromInches(f.margins[k]);
    if (v === undefined) delete marginsTw[k];
    else marginsTw[k] = v;
  }
  const next: PageSetup = { ...base, sizeTw: f.size, marginsTw };
  if (f.landscape) next.landscape = true;
  else delete next.landscape;
  return normalizePageSetup(next);
}

export interface ChromeForm { header: string; footer: string; headerPicture?: DocChrome["headerPicture"]; footerPicture?: DocChrome["footerPicture"] }

export function chromeForm(stored: unknown): ChromeForm {
  const c = normalizeChrome(stored) ?? {};
  return { header: c.header ?? "", footer: c.footer ?? "", headerPicture: c.headerPicture, footerPicture: c.footerPicture };
}

/** What "Apply" stores: blank texts dropped, the pictures kept unless removed. */
export const applyChrome = (f: ChromeForm): DocChrome | null => normalizeChrome({ header: f.header, footer: f.footer, headerPicture: f.headerPicture, footerPicture: f.footerPicture });
