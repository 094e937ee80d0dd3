// Per-page snapshots for the canvas MCP server that outside hosts read: while
// the canvas switch is on, every changed page is written 1.5 s after its last
// change; removed pages are deleted; switching off deletes every snapshot.

import { canvasSnapshotDelete, canvasSnapshotList, canvasSnapshotWrite } from "../commands/mcp";
import { errorText, isShell } from "../core/shell";
import type { Page } from "../store/schema";
import { useWorkspaceStore } from "../store/workspaceStore";
import { useCanvasMcpSwitch } from "./bridge";

export const SNAPSHOT_DEBOUNCE_MS = 1500;
const SKIPPED_KINDS = new Set(["browser", "agent", "home", "settings", "playground"]);
const PAGE_ID = /^[A-Za-z0-9_-]{1,128}$/;

export function eligible(p: Page | undefined): p is Page {
  if (!p || p.transient === true || !PAGE_ID.test(p.id)) return false;
  return !SKIPPED_KINDS.has(p.canvasType ?? "doc");
}

export const snapshotJson = (p: Page, now = Date.now()) =>
  JSON.stringify({ pageId: p.id, title: p.title, canvasType: p.canvasType ?? "doc", content: p.content, savedAt: now });

const timers = new Map<string, ReturnType<typeof setTimeout>>();
const canvasOn = () => useCanvasMcpSwitch.getState().enabled;

function schedule(id: string): void {
  clearTimeout(timers.get(id));
  timers.set(
    id,
    setTimeout(() => {
      timers.delete(id);
      if (!canvasOn()) return;
      const p = useWorkspaceStore.getState().packs[id];
      if (!eligible(p)) return;
      canvasSnapshotWrite(id, snapshotJson(p)).catch((e) => console.warn("[canvasSnapshot] write failed for", id, errorText(e)));
    }, SNAPSHOT_DEBOUNCE_MS),
  );
}

function scheduleAll(): void {
  for (const p of Object.values(useWorkspaceStore.getState().packs)) if (eligible(p)) schedule(p.id);
}

/** Switching off: pending writes dropped, every snapshot on disk deleted so outside clients read nothing stale. */
export async function deleteAllSnapshots(): Promise<void> {
  for (const t of timers.values()) clearTimeout(t);
  timers.clear();
  const list = await canvasSnapshotList().catch(() => []);
  await Promise.all(list.map((s) => canvasSnapshotDelete(s.page_id).catch((e) => console.warn("[canvasSnapshot] delete failed for", s.page_id, errorText(e)))));
}

let installed = false;

/** Once at start-up, in the shell only. */
export function installSnapshotWriter(): () => void {
  if (installed || !isShell()) return () => {};
  installed = true;
  const offPages = useWorkspaceStore.subscribe((s, prev) => {
    if (s.packs === prev.packs || !canvasOn()) return;
    for (const [id, p] of Object.entries(s.packs)) if (prev.packs[id] !== p && eligible(p)) schedule(id);
    for (const id of Object.keys(prev.packs)) {
      if (id in s.packs) continue;
      clearTimeout(timers.get(id));
      timers.delete(id);
      if (PAGE_ID.test(id)) canvasSnapshotDelete(id).catch((e) => console.warn("[canvasSnapshot] delete failed for", id, errorText(e)));
    }
  });
  const offSwitch = useCanvasMcpSwitch.subscribe((s, prev) => {
    if (s.enabled === prev.enabled) return;
    if (s.enabled) scheduleAll();
    else void deleteAllSnapshots();
  });
  if (canvasOn()) scheduleAll();
  return () => {
    offPages();
    offSwitch();
    installed = false;
  };
}
