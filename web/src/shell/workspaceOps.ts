// Workspace operations of the shell: new, switch, rename, delete.

import { toast } from "../core/toast";
import { clipForLog } from "../core/redact";
import { crashJournal } from "../store/crashJournal";
import { saveDoc } from "../store/saving";
import {
  activeWorkspaceId,
  createWorkspace,
  deleteWorkspace,
  ensureWorkspace,
  setActiveWorkspaceId,
  updateWorkspaceTitle,
  workspaceEntry,
} from "../store/workspaceIndex";
import { loadDoc, markDirty, resetToNew, useWorkspaceStore } from "../store/workspaceStore";
import { isPlaceholderTitle } from "../store/schema";

type Hook = () => void;
const clearUndoHooks = new Set<Hook>();
/** Undo histories register here so switching workspaces clears them. */
export function onWorkspaceSwitch(h: Hook): () => void {
  clearUndoHooks.add(h);
  return () => clearUndoHooks.delete(h);
}

async function saveCurrent(): Promise<void> {
  const ws = activeWorkspaceId();
  if (!ws) return;
  await crashJournal.flushCrashJournal(ws);
  if (useWorkspaceStore.getState().dirty) await saveDoc(ws);
}

export async function newWorkspace(title = "Untitled Workspace"): Promise<string> {
  await saveCurrent();
  const id = createWorkspace(title);
  resetToNew(title);
  await saveDoc(id, { adoptMountedPacks: true });
  clearUndoHooks.forEach((h) => h());
  return id;
}

export async function switchWorkspace(id: string): Promise<void> {
  if (id === activeWorkspaceId()) return;
  await saveCurrent();
  setActiveWorkspaceId(id);
  await loadDoc(id);
  clearUndoHooks.forEach((h) => h());
  const s = useWorkspaceStore.getState();
  const entry = workspaceEntry(id);
  if (entry && isPlaceholderTitle(entry.title)) {
    const better = s.bookTitle !== "Untitled" ? s.bookTitle : s.items.map((i) => s.packs[i]?.title).find((t) => t && !isPlaceholderTitle(t) && t !== "Home");
    if (better) updateWorkspaceTitle(id, better);
  }
}

export function renameWorkspace(title: string): void {
  const ws = activeWorkspaceId();
  if (!ws) return;
  updateWorkspaceTitle(ws, title);
  useWorkspaceStore.setState({ bookTitle: title });
  markDirty();
}

export async function removeWorkspace(id: string, archive = false): Promise<void> {
  const title = workspaceEntry(id)?.title ?? "";
  const r = await deleteWorkspace(id, archive ? { journalAs: "archive" } : {});
  if (!r.ok) {
    toast(`Couldn't move to Trash: ${r.reason}`, 5000);
    return;
  }
  if (archive) toast(`Moved “${clipForLog(title)}” to Trash`, 3500);
  const { id: next, created } = ensureWorkspace();
  if (created) {
    resetToNew();
    await saveDoc(next, { adoptMountedPacks: true });
  } else await loadDoc(next);
}
