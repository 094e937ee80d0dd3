// On-screen pagination: the page height follows the paper's proportions, a
// layout is the page breaks for a measured content height, and a new layout
// is committed only when it holds across two measurements (or after 30
// frames), so the page lines do not flicker while content settles.

import { DEFAULT_PAPER, normalizePageSetup } from "../format";

export interface Layout { offsets: number[]; pageHeight: number; count: number }

export function pageHeightPx(pageWidthPx: number, pageSetup: unknown): number {
  const s = normalizePageSetup(pageSetup);
  let { w, h } = s?.sizeTw ?? DEFAULT_PAPER;
  if (s?.landscape && w < h) [w, h] = [h, w];
  return Math.max(1, Math.round((pageWidthPx * h) / w));
}

export function layoutFor(contentHeight: number, pageHeight: number): Layout {
  if (pageHeight <= 0) return { offsets: [], pageHeight, count: 1 };
  const offsets: number[] = [];
  if (contentHeight > pageHeight) for (let y = pageHeight; y < contentHeight; y += pageHeight) offsets.push(y);
  return { offsets, pageHeight, count: Math.max(1, Math.ceil(contentHeight / pageHeight)) };
}

export type CommitReason = "unlaid" | "first" | "unchanged" | "stable" | "pending" | "bound";
const same = (a: Layout, b: Layout) => a.count === b.count && a.pageHeight === b.pageHeight;

export class PageLayoutCommitter {
  candidate: Layout | null = null;
  pendingFrames = 0;
  committed: Layout | null = null;

  /** One measurement; "pending" asks for another on the next animation frame. */
  offer(l: Layout): CommitReason {
    if (l.pageHeight < 200) return "unlaid";
    if (!this.committed) return this.commit(l, "first");
    if (same(l, this.committed)) {
      this.candidate = null;
      this.pendingFrames = 0;
      return "unchanged";
    }
    if (this.candidate && same(l, this.candidate)) return this.commit(l, "stable");
    this.candidate = l;
    this.pendingFrames++;
    return this.pendingFrames >= 30 ? this.commit(l, "bound") : "pending";
  }

  private commit(l: Layout, why: CommitReason): CommitReason {
    this.committed = l;
    this.candidate = null;
    this.pendingFrames = 0;
    return why;
  }
}

/** The band text for one page: {page}, {pages}, {title} and {date} in any case. */
export function fillTokens(text: string, v: { page: number; pages: number; title: string; date: string }): string {
  return text.replace(/\{(page|pages|title|date)\}/gi, (_m, k: string) => {
    switch (k.toLowerCase()) {
      case "page":
        return String(v.page);
      case "pages":
        return String(v.pages);
      case "title":
        return v.title;
      default:
        return v.date;
    }
  });
}

export interface Band { kind: "header" | "footer"; top: number; text: string; page: number }

/** A header band at the top of every page and a footer band at its bottom. */
export function bandsFor(count: number, pageHeight: number, chrome: { header?: string; footer?: string; headerPicture?: unknown; footerPicture?: unknown } | null, title: string, date: string): Band[] {
  if (!chrome) return [];
  const out: Band[] = [];
  for (let c = 0; c < count; c++) {
    const v = { page: c + 1, pages: count, title, date };
    if (chrome.header || chrome.headerPicture) out.push({ kind: "header", top: c * pageHeight, text: fillTokens(chrome.header ?? "", v), page: c + 1 });
    if (chrome.footer || chrome.footerPicture) out.push({ kind: "footer", top: (c + 1) * pageHeight, text: fillTokens(chrome.footer ?? "", v), page: c + 1 });
  }
  return out;
}
