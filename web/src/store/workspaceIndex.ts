// The workspace index: the list of workspaces, the active one and the ids
// deleted recently, persisted in local storage ("halm-workspaces").

import { areaLogger } from "../core/diagnostics/areaLogger";
import { clipForLog } from "../core/redact";
import { createPersistedStore } from "../core/storage/persisted";
import { KEYS } from "../core/storage/registry";
import { record, tombstoneWorkspace } from "./eventJournal";
import { newId } from "./json";
import { openPageStore } from "./sharedPageStore";
import { testSeams } from "../core/testSeams";

export interface WorkspaceEntry {
  id: string;
  title: string;
  createdAt: number;
  updatedAt: number;
  canvasType: string;
  description?: string;
  currentPackId?: string;
}

interface IndexState {
  workspaces: WorkspaceEntry[];
  activeWorkspaceId: string | null;
  deletedIds: string[];
}

export const useWorkspaceIndexStore = createPersistedStore<IndexState>({
  name: KEYS.workspaces,
  version: 0,
  defaults: { workspaces: [], activeWorkspaceId: null, deletedIds: [] },
});

const createdThisSession = new Set<string>();
export const wasCreatedThisSession = (id: string): boolean => createdThisSession.has(id);

const log = areaLogger("workspace-index");
const index = () => useWorkspaceIndexStore.getState();
const patch = (id: string, p: Partial<WorkspaceEntry>) =>
  useWorkspaceIndexStore.setState((s) => ({ workspaces: s.workspaces.map((w) => (w.id === id ? { ...w, ...p } : w)) }));

export function createWorkspace(title = "Untitled Document", canvasType = "doc", id: string = newId(), opts: { journal?: boolean } = {}): string {
  const now = Date.now();
  createdThisSession.add(id);
  useWorkspaceIndexStore.setState((s) => ({
    workspaces: [{ id, title, createdAt: now, updatedAt: now, canvasType }, ...s.workspaces],
    activeWorkspaceId: id,
  }));
  // An import or a restore records its own event in place of this one.
  if (opts.journal !== false) record({ kind: "ws.create", wsId: id, label: `created workspace “${clipForLog(title)}”`, actor: "user" });
  return id;
}

export function ensureWorkspace(): { id: string; created: boolean } {
  const s = index();
  if (!s.workspaces.length) return { id: createWorkspace(), created: true };
  if (!s.activeWorkspaceId || !s.workspaces.some((w) => w.id === s.activeWorkspaceId)) {
    useWorkspaceIndexStore.setState({ activeWorkspaceId: s.workspaces[0].id });
    return { id: s.workspaces[0].id, created: false };
  }
  return { id: s.activeWorkspaceId, created: false };
}

export const setActiveWorkspaceId = (id: string | null) => useWorkspaceIndexStore.setState({ activeWorkspaceId: id });
export const activeWorkspaceId = (): string | null => index().activeWorkspaceId;
export const workspaceEntry = (id: string): WorkspaceEntry | undefined => index().workspaces.find((w) => w.id === id);

export function updateWorkspaceTitle(id: string, title: string): void {
  const before = workspaceEntry(id)?.title;
  if (before === title) return;
  patch(id, { title, updatedAt: Date.now() });
  record({ kind: "ws.rename", wsId: id, label: `renamed workspace to “${clipForLog(title)}”`, actor: "user" });
}
export const setWorkspaceDescription = (id: string, description: string) => patch(id, { description });
export const noteCurrentPack = (id: string, currentPackId: string) => patch(id, { currentPackId });
export const touchWorkspace = (id: string) => patch(id, { updatedAt: Date.now() });

export async function deleteWorkspace(id: string, opts: { journalAs?: "archive" } = {}): Promise<{ ok: boolean; reason?: string }> {
  const entry = workspaceEntry(id);
  const store = await openPageStore().catch(() => null);
  if (store && (store.workspace(id) || store.list(id).length)) {
    const r = await store.deleteWorkspace(id);
    if (r.status !== "deleted" && r.status !== "absent") {
      return { ok: false, reason: "detail" in r ? r.detail : r.status };
    }
  }
  const { crashJournal } = await import("./crashJournal");
  await crashJournal.clearJournal(id, "workspace");
  crashJournal.forget(id);
  useWorkspaceIndexStore.setState((s) => {
    const workspaces = s.workspaces.filter((w) => w.id !== id);
    return {
      workspaces,
      activeWorkspaceId: s.activeWorkspaceId === id ? (workspaces[0]?.id ?? null) : s.activeWorkspaceId,
      deletedIds: [...s.deletedIds.filter((d) => d !== id), id].slice(-200),
    };
  });
  const title = clipForLog(entry?.title ?? "Untitled Document");
  if (opts.journalAs === "archive") record({ kind: "ws.archive", wsId: id, label: `archived “${title}” — restorable for 30 days`, actor: "user" });
  else record({ kind: "ws.delete", wsId: id, label: `deleted workspace “${title}”`, actor: "user" });
  tombstoneWorkspace(id);
  return { ok: true };
}

/** Rebuilds the list from the store on disk; answers whether it listed and which workspaces failed to read. */
export async function reconcileFromDisk(): Promise<{ listed: boolean; readFailedIds: string[] }> {
  let store;
  try {
    store = await openPageStore();
  } catch {
    return { listed: false, readFailedIds: [] };
  }
  const s = index();
  const deleted = new Set(s.deletedIds);
  const local = new Map(s.workspaces.map((w) => [w.id, w]));
  const readFailedIds: string[] = [];
  const next: WorkspaceEntry[] = [];
  let recovered = 0;
  for (const id of store.workspaceIds()) {
    if (deleted.has(id)) continue;
    let pages;
    try {
      pages = store.list(id);
    } catch {
      readFailedIds.push(id);
      continue;
    }
    if (!pages.length) {
      readFailedIds.push(id);
      continue;
    }
    const rec = store.workspace(id);
    const mine = local.get(id);
    const storedTitle = rec?.title.trim() || "Untitled Document";
    if (!mine) recovered++;
    next.push({
      id,
      title: mine && storedTitle === "Untitled Document" ? mine.title : storedTitle,
      createdAt: mine?.createdAt ?? rec?.savedAt ?? Date.now(),
      updatedAt: rec?.updatedAt ?? mine?.updatedAt ?? Date.now(),
      canvasType: rec?.canvasType || "doc",
      ...(mine?.description ? { description: mine.description } : {}),
      currentPackId: mine?.currentPackId ?? rec?.currentPackId,
    });
  }
  const onDisk = new Set(next.map((w) => w.id));
  for (const w of s.workspaces) if (!onDisk.has(w.id) && createdThisSession.has(w.id) && !deleted.has(w.id)) next.push(w);
  next.sort((a, b) => b.updatedAt - a.updatedAt);
  const stale = s.workspaces.filter((w) => !next.some((n) => n.id === w.id)).length;
  const active = next.some((w) => w.id === s.activeWorkspaceId) ? s.activeWorkspaceId : (next[0]?.id ?? null);
  useWorkspaceIndexStore.setState({ workspaces: next, activeWorkspaceId: active });
  if (recovered || stale) log.info(`reconcile: ${next.length} durable (+${recovered}, -${stale})`);
  return { listed: true, readFailedIds };
}

function _resetIndexForTests(): void {
  createdThisSession.clear();
  useWorkspaceIndexStore.setState({ workspaces: [], activeWorkspaceId: null, deletedIds: [] });
}

// What tests may reset or replace here; they take it from ./workspaceIndex.test-support.
declare global {
  interface HalmTestSeams {
    "store/workspaceIndex": { _resetIndexForTests: typeof _resetIndexForTests };
  }
}
testSeams("store/workspaceIndex", { _resetIndexForTests });
