// Landing an imported document as a new page: nothing is kept unless the
// page is created and its content committed, and the user hears the outcome
// in one notice that names what could not be carried.

import { toast } from "../../core/toast";
import { activeWorkspaceId } from "../../store/workspaceIndex";
import { addPack, commitPack, deletePack, generationOf, navigateTo, renamePack, setDocChrome, setPageSetup, useWorkspaceStore, workspaceReadOnlyReason, type Verdict } from "../../store/workspaceStore";
import { recordPageTrail, type Door } from "../../store/workspaceFiles";
import { HOME_ID, newPageTitle } from "../../store/schema";
import { isBlankUntitledDoc, type DocJson } from "../format";
import type { LossEntry } from "../export/book";
import { baseNameOf, extensionOf, type ImportResult } from "./importer";
import { lossDigest, proseBeyondReport, TOAST_LOSS_BUDGET, TOAST_PROSE_BUDGET, TRAIL_NOTE_BUDGET } from "./loss";

export interface Landing {
  landed: boolean;
  verdict: Verdict;
  pageId?: string;
  /** The title the page was given (cleaned, made unique). */
  title?: string;
  message?: string;
}

export interface OutcomeNotice {
  message: string;
  durationMs: number;
  partial: boolean;
  landed: boolean;
}

export function importOutcomeMessage(fileName: string, warnings: string[], loss: LossEntry[], landing: Landing): OutcomeNotice {
  if (!landing.landed) return { message: landing.message ?? "", durationMs: 6000, partial: false, landed: false };
  if (loss.length) {
    const prose = proseBeyondReport(warnings, loss, TOAST_PROSE_BUDGET);
    const digest = lossDigest(loss, TOAST_LOSS_BUDGET);
    return { message: prose ? `Imported "${fileName}" — ${prose} ${digest}` : `Imported "${fileName}" — ${digest}`, durationMs: 8000, partial: true, landed: true };
  }
  if (warnings.length)
    return { message: `Imported "${fileName}", but some content could not be brought over: ${warnings.join(" ")}`, durationMs: 8000, partial: true, landed: true };
  return { message: `Imported "${fileName}" as a new page.`, durationMs: 2500, partial: false, landed: true };
}

export interface Channels {
  chrome?: unknown;
  pageSetup?: unknown;
  origin?: { door: Door; path?: string; format: string; bytes?: number; note?: string };
  loss?: LossEntry[];
}

/** Sets the page's header, footer and page setup, and records where it came from. */
export function landDocumentChannels(pageId: string, ch: Channels, runId?: string): void {
  if (ch.chrome) setDocChrome(pageId, ch.chrome, runId);
  if (ch.pageSetup) setPageSetup(pageId, ch.pageSetup, runId);
  if (ch.origin) {
    const note = ch.origin.note ?? (ch.loss?.length ? lossDigest(ch.loss, TRAIL_NOTE_BUDGET) : undefined);
    recordPageTrail(pageId, {
      dir: "in",
      door: ch.origin.door,
      path: ch.origin.path,
      format: ch.origin.format,
      bytes: ch.origin.bytes ?? 0,
      ...(note ? { note } : {}),
      ...(runId ? { runId } : {}),
      at: Date.now(),
    });
  }
}

/**
 * Adds a page (a document unless another kind is named) with the content; a
 * page that could not be filled is taken back. The title is cleaned like every
 * new page's; `reuseBlank` fills a blank untitled document instead of adding one.
 */
export function landImportedPage(name: string, title: string, content: DocJson, channels: Channels, runId?: string, navigate = true, canvasType = "doc", reuseBlank = false): Landing {
  const s = useWorkspaceStore.getState();
  const blank = reuseBlank && canvasType === "doc" ? s.items.find((id) => s.packs[id] && isBlankUntitledDoc(s.packs[id], HOME_ID)) : undefined;
  const blankTitle = blank ? s.packs[blank].title : "";
  const cleaned = newPageTitle(title, s.items.filter((id) => id !== blank).map((id) => s.packs[id]?.title ?? ""), baseNameOf(name) || "Untitled");
  const pageId = blank ?? addPack(canvasType, runId, undefined, cleaned);
  if (blank) renamePack(blank, cleaned, runId);
  const exists = () => !!useWorkspaceStore.getState().packs[pageId];
  let verdict: Verdict;
  if (!exists()) {
    const ws = activeWorkspaceId();
    verdict = ws && workspaceReadOnlyReason(ws) ? "blocked" : "missing";
  } else {
    verdict = commitPack(pageId, content, "import", blank ? { parent: generationOf(pageId), runId } : { parent: "none", created: true, runId });
    if ((verdict === "landed" || verdict === "noop") && !exists()) verdict = "missing";
  }
  if ((verdict === "landed" || verdict === "noop") && exists()) {
    landDocumentChannels(pageId, channels, runId);
    if (navigate) navigateTo(pageId);
    return { landed: true, verdict, pageId, title: useWorkspaceStore.getState().packs[pageId]?.title ?? cleaned };
  }
  if (exists() && !blank) deletePack(pageId, runId);
  if (exists() && blank) renamePack(blank, blankTitle, runId);
  const ws = activeWorkspaceId();
  const reason = ws ? workspaceReadOnlyReason(ws) : undefined;
  const message =
    verdict === "blocked" || reason
      ? `Can't import "${name}" — this workspace is read-only (${reason ?? "read-only"}). Nothing was imported and nothing was saved.`
      : `Can't import "${name}" — the page could not be created. Nothing was imported.`;
  toast(message, 6000, { important: true });
  return { landed: false, verdict, message };
}

/** Lands a file picked in the Open/Import dialog and shows the outcome notice. */
export function landPickedImport(result: ImportResult, file: { name: string; bytes: number }): Landing {
  const landing = landImportedPage(file.name, result.title, result.content, {
    chrome: result.chrome,
    pageSetup: result.pageSetup,
    loss: result.loss,
    origin: { door: "file-picker", format: extensionOf(file.name) || "file", bytes: file.bytes },
  });
  if (!landing.landed) return landing;
  const notice = importOutcomeMessage(file.name, result.warnings, result.loss ?? [], landing);
  toast(notice.message, notice.durationMs);
  return { ...landing, message: notice.message };
}
