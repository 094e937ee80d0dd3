// The document kind's export formats for the export dialog: the page on
// screen, or the whole workspace as one book. Losses are kept in the activity
// log and summed up in a notice.

import type { CanvasHandle } from "../../canvas/registry";
import { toast } from "../../core/toast";
import { recordActivity } from "../../core/activity";
import { useWorkspaceStore } from "../../store/workspaceStore";
import { toFileSlug, type LossEntry, type PageMap } from "./book";
import { exportMarkdown } from "./markdown";
import { exportHtml } from "./html";
import { exportLatex } from "./latex";
import { exportDocxWithLoss } from "./docx";
import { exportPdfBytes } from "./pdf";

export type ExportScope = "page" | "book";

interface Snapshot {
  ids: string[];
  pages: PageMap;
  bookTitle: string;
  pageId?: string;
  name: string;
}

function snapshot(scope: ExportScope, handle?: CanvasHandle): Snapshot {
  const s = useWorkspaceStore.getState();
  const pageId = scope === "page" ? s.currentPackId : undefined;
  const pages: PageMap = { ...s.packs };
  // The editor may hold words it has not committed yet; the page on screen is exported as shown.
  if (pageId && handle && pages[pageId]) pages[pageId] = { ...pages[pageId]!, content: handle.getJson() };
  const title = pageId ? (pages[pageId]?.title ?? "") : s.bookTitle;
  return { ids: s.items, pages, bookTitle: s.bookTitle, pageId, name: title.trim() ? toFileSlug(title) : "document" };
}

export function noteLoss(format: string, loss: LossEntry[]): void {
  if (!loss.length) return;
  // The PDF exporter writes its own losses, under the book's title.
  if (format !== "pdf") for (const l of loss) recordActivity({ category: "file", level: "warn", label: `export.${format}.loss`, detail: `${l.featureId} ${l.action} — ${l.detail}` });
  toast(`Exported with ${loss.length} ${loss.length === 1 ? "thing" : "things"} not carried in full: ${loss.map((l) => l.detail).slice(0, 2).join(" ")}`, 8000);
}

export async function exportDocument(format: "pdf" | "docx" | "md" | "html" | "latex", scope: ExportScope, handle?: CanvasHandle): Promise<{ blob: Blob; filename: string; loss: LossEntry[] }> {
  const s = snapshot(scope, handle);
  switch (format) {
    case "pdf": {
      const { bytes, loss } = await exportPdfBytes(s.ids, s.pages, s.bookTitle, s.pageId, {});
      return { blob: new Blob([bytes as BlobPart], { type: "application/pdf" }), filename: `${s.name}.pdf`, loss };
    }
    case "docx": {
      const { bytes, loss } = await exportDocxWithLoss(s.ids, s.pages, s.bookTitle, s.pageId);
      return { blob: new Blob([bytes as BlobPart], { type: "application/vnd.openxmlformats-officedocument.wordprocessingml.document" }), filename: `${s.name}.docx`, loss };
    }
    case "md":
      return { blob: new Blob([exportMarkdown(s.ids, s.pages, s.bookTitle, s.pageId)], { type: "text/markdown" }), filename: `${s.name}.md`, loss: [] };
    case "html":
      return { blob: new Blob([exportHtml(s.ids, s.pages, s.bookTitle, s.pageId)], { type: "text/html" }), filename: `${s.name}.html`, loss: [] };
    case "latex":
      return { blob: new Blob([exportLatex(s.ids, s.pages, s.bookTitle, s.pageId)], { type: "application/x-tex" }), filename: `${s.name}.tex`, loss: [] };
  }
}
