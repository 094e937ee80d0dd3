// Moving a page to another workspace. The page's stored row goes across whole
// (its comments, tags, attached and context files, trail and media
// references live inside it) in one core transaction that also writes both
// workspaces' page orders, so a crash leaves the page in exactly one of them.

import { clipForLog } from "../core/redact";
import { errorText } from "../core/shell";
import { crashJournal } from "../store/crashJournal";
import { record } from "../store/eventJournal";
import { newId } from "../store/json";
import type { WorkspaceRecord, WorkspaceValue } from "../store/pageRecords";
import { openPageStore } from "../store/sharedPageStore";
import { enqueueWrite, quiesce, saveDoc } from "../store/saving";
import { HOME_ID } from "../store/schema";
import { touchWorkspace, workspaceEntry } from "../store/workspaceIndex";
import { releaseMovedPack, useWorkspaceStore } from "../store/workspaceStore";
import { loadDoc } from "../store/workspaceMount";

export type PageMoveResult = { ok: true; title: string; wsTitle: string; pageId: string } | { ok: false; reason: string };

const valueOf = ({ wsId: _w, revision: _r, ...v }: WorkspaceRecord): WorkspaceValue => v;

/** Makes the open workspace's rows match the screen before they are moved under it. */
async function settleMounted(ws: string): Promise<string | null> {
  if (useWorkspaceStore.getState().loadedDocId !== ws) return null;
  await crashJournal.flushCrashJournal(ws);
  const r = await saveDoc(ws);
  return r.status === "saved" ? null : `its workspace could not be saved first (${r.why})`;
}

/**
 * Moves page `pageId` of workspace `from` to the end of workspace `to`. The
 * page keeps its id unless the target already has (or had) a page of that id.
 */
export async function movePageToWorkspace(from: string, pageId: string, to: string, actor = "user"): Promise<PageMoveResult> {
  if (from === to) return { ok: false, reason: "it is already in that workspace" };
  if (pageId === HOME_ID) return { ok: false, reason: "the home page stays with its workspace" };
  try {
    for (const ws of [from, to]) {
      const why = await settleMounted(ws);
      if (why) return { ok: false, reason: why };
    }
    await quiesce(from);
    await quiesce(to);
    const store = await openPageStore();
    const row = store.get(from, pageId);
    const fromRec = store.workspace(from);
    const toRec = store.workspace(to);
    if (!row || !fromRec) return { ok: false, reason: "the page is not stored in its workspace" };
    if (!toRec) return { ok: false, reason: "the target workspace has not been saved yet" };
    const title = row.title || "Untitled";
    const wsTitle = workspaceEntry(to)?.title || toRec.title || "Untitled";
    const taken = store.get(to, pageId) !== undefined || store.tombstoneRevisionOf(to, pageId) !== undefined;
    const toPackId = taken ? newId() : pageId;
    const now = Date.now();
    const rest = fromRec.itemOrder.filter((id) => id !== pageId);
    const fromMeta: WorkspaceValue = {
      ...valueOf(fromRec),
      itemOrder: rest,
      currentPackId: fromRec.currentPackId === pageId ? (rest.find((id) => id !== HOME_ID) ?? HOME_ID) : fromRec.currentPackId,
      updatedAt: now,
    };
    const toMeta: WorkspaceValue = { ...valueOf(toRec), itemOrder: [...toRec.itemOrder.filter((id) => id !== toPackId), toPackId], updatedAt: now };
    const body =
      toPackId === pageId
        ? undefined
        : { title: row.title, canvasType: row.canvasType, updatedAt: now, content: { ...(row.content as object), id: toPackId } };
    const saveSeq = crashJournal.nextSaveSeq(to, [toPackId]);
    const out = await enqueueWrite(from, { scope: "move", key: `${pageId}>${to}` }, () =>
      store.movePack({ fromWsId: from, fromPackId: pageId, toWsId: to, toPackId, saveSeq, body, fromMeta, toMeta }),
    );
    if (out.status !== "moved") return { ok: false, reason: "detail" in out && out.detail ? out.detail : out.status };
    if (useWorkspaceStore.getState().loadedDocId === from) {
      releaseMovedPack(pageId);
      void crashJournal.clearJournal(from, { packs: new Set([pageId]), throughSeq: Number.MAX_SAFE_INTEGER });
    }
    // The open target shows the page it gained.
    if (useWorkspaceStore.getState().loadedDocId === to) await loadDoc(to);
    const fromTitle = workspaceEntry(from)?.title || fromRec.title || "Untitled";
    record({ kind: "pack.move-out", wsId: from, packId: pageId, label: `moved “${clipForLog(title)}” to “${clipForLog(wsTitle)}”`, actor });
    record({ kind: "pack.move-in", wsId: to, packId: toPackId, label: `moved in “${clipForLog(title)}” from “${clipForLog(fromTitle)}”`, actor });
    touchWorkspace(from);
    touchWorkspace(to);
    return { ok: true, title, wsTitle, pageId: toPackId };
  } catch (e) {
    return { ok: false, reason: errorText(e) };
  }
}
