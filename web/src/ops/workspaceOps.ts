// Workspace operations of the shell: new, switch, rename, delete.

import { toast } from "../core/toast";
import { clipForLog } from "../core/redact";
import { crashJournal } from "../store/crashJournal";
import { quiesce, saveDoc } from "../store/saving";
import {
  activeWorkspaceId,
  createWorkspace,
  deleteWorkspace,
  ensureWorkspace,
  setActiveWorkspaceId,
  updateWorkspaceTitle,
  useWorkspaceIndexStore,
  workspaceEntry,
} from "../store/workspaceIndex";
import { activeWorkspaceReadOnlyReason, isWorkspaceReadOnly, markDirty, resetToNew, useWorkspaceStore } from "../store/workspaceStore";
import { loadDoc } from "../store/workspaceMount";
import { isPlaceholderTitle, READ_ONLY_TEXT } from "../store/schema";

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

export const NEW_WORKSPACE_TITLE = "Untitled Workspace";

/** The base name, or the base name with the first free number from 2 on. */
export function distinctTitle(base: string, taken: readonly string[]): string {
  const used = new Set(taken.map((t) => t.trim().toLowerCase()));
  if (!used.has(base.toLowerCase())) return base;
  for (let n = 2; ; n++) if (!used.has(`${base} ${n}`.toLowerCase())) return `${base} ${n}`;
}

export async function newWorkspace(title?: string): Promise<string> {
  title ??= distinctTitle(NEW_WORKSPACE_TITLE, useWorkspaceIndexStore.getState().workspaces.map((w) => w.title));
  await saveCurrent();
  const id = createWorkspace(title);
  resetToNew(title);
  await saveDoc(id, { adoptMountedPacks: true });
  clearUndoHooks.forEach((h) => h());
  return id;
}

/**
 * The active workspace is read-only and its pages never mounted (its file is
 * missing or unreadable): what is on screen belongs to no workspace, so work
 * typed there would be lost. The user is moved to the first workspace that
 * can be saved, else a new one, and told where their work now goes.
 */
export async function leaveUnmountedReadOnly(): Promise<void> {
  const ws = activeWorkspaceId();
  const reason = activeWorkspaceReadOnlyReason();
  if (!ws || !reason || useWorkspaceStore.getState().loadedDocId === ws) return;
  const title = workspaceEntry(ws)?.title ?? "";
  let landed = false;
  for (const w of useWorkspaceIndexStore.getState().workspaces) {
    if (w.id === ws || isWorkspaceReadOnly(w.id)) continue;
    setActiveWorkspaceId(w.id);
    await loadDoc(w.id);
    if (useWorkspaceStore.getState().loadedDocId === w.id && !isWorkspaceReadOnly(w.id)) {
      landed = true;
      break;
    }
  }
  if (!landed) {
    const id = createWorkspace();
    resetToNew();
    await saveDoc(id, { adoptMountedPacks: true });
  }
  clearUndoHooks.forEach((h) => h());
  const t = clipForLog(title);
  toast(`Couldn't open “${t}” — ${READ_ONLY_TEXT[reason]}. You've been moved to a workspace that can be saved; work here will NOT go into “${t}”.`, 8000, { important: true });
}

export async function switchWorkspace(id: string): Promise<void> {
  if (id === activeWorkspaceId()) return;
  await saveCurrent();
  setActiveWorkspaceId(id);
  await loadDoc(id);
  clearUndoHooks.forEach((h) => h());
  const s = useWorkspaceStore.getState();
  if (s.loadedDocId !== id) return leaveUnmountedReadOnly();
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

export const ONLY_WORKSPACE = "Can’t delete the only workspace";

/** Why the workspace delete button is disabled, or null when it is not. */
export function workspaceDeleteBlocked(): string | null {
  return useWorkspaceIndexStore.getState().workspaces.length <= 1 ? ONLY_WORKSPACE : null;
}

/** Deletes a workspace (or records it as moved to the Trash); answers whether it went. */
export async function removeWorkspace(id: string, archive = false): Promise<boolean> {
  const blocked = workspaceDeleteBlocked();
  if (blocked) {
    toast(blocked, 3000);
    return false;
  }
  const title = workspaceEntry(id)?.title ?? "";
  // A save still on the wire would land after the delete and bring rows back.
  await quiesce(id);
  const r = await deleteWorkspace(id, archive ? { journalAs: "archive" } : {});
  if (!r.ok) {
    toast(archive ? `Couldn't move to Trash: ${r.reason}` : `Couldn't delete the workspace: ${r.reason}`, 5000);
    return false;
  }
  clearUndoHooks.forEach((h) => h());
  if (archive) toast(`Moved “${clipForLog(title)}” to Trash`, 3500);
  const { id: next, created } = ensureWorkspace();
  if (created) {
    resetToNew();
    await saveDoc(next, { adoptMountedPacks: true });
  } else if (next !== useWorkspaceStore.getState().loadedDocId) {
    await loadDoc(next);
    await leaveUnmountedReadOnly();
  }
  return true;
}
