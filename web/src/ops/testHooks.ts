// What the workspace model offers the test bridge: its snapshot fields, the
// "test:nav:canvas" and "test:doc:*" events, and functions for the driver.

import { registerSnapshotPart, registerTestHandler, registerTestHooks, snapshotSoon } from "../services/testBridge";
import { createPage, openSurface } from "./navigate";
import { advanceAtlasClock, atlasImportFolder, moveToTrash, refreshDigests, restoreFromTrash } from "./atlas";
import { listTrashedWorkspaces } from "../store/workspaceTrash";
import { newWorkspace, switchWorkspace } from "./workspaceOps";
import { crashJournal } from "../store/crashJournal";
import { saveDoc } from "../store/saving";
import { HOME_ID } from "../store/schema";
import { buildWorkspaceFile, exportWorkspaceArchive, importWorkspaceArchive, openHalmFile, saveExportTo } from "../store/workspaceFiles";
import { activeWorkspaceId } from "../store/workspaceIndex";
import { addPack, commitPack, navigateTo, useWorkspaceStore } from "../store/workspaceStore";

function fromBase64(b64: string): Uint8Array {
  const bin = atob(b64);
  const bytes = new Uint8Array(bin.length);
  for (let i = 0; i < bin.length; i++) bytes[i] = bin.charCodeAt(i);
  return bytes;
}

export function installWorkspaceTestHooks(): void {
  registerSnapshotPart("workspace", () => {
    const s = useWorkspaceStore.getState();
    const page = s.packs[s.currentPackId];
    return {
      currentPageId: s.currentPackId,
      canvasType: page?.canvasType ?? "doc",
      title: page?.title ?? "",
      pageContent: page?.content ?? null,
      book: {
        title: s.bookTitle,
        pageCount: Object.keys(s.packs).length,
        itemCount: s.items.length,
        pages: s.items.filter((id) => s.packs[id]).map((id) => ({ id, canvasType: s.packs[id].canvasType ?? "doc", title: s.packs[id].title })),
      },
    };
  });
  useWorkspaceStore.subscribe(() => snapshotSoon([0, 250]));
  registerTestHandler("test:nav:canvas", (p) => {
    if (typeof p.pageId === "string") navigateTo(p.pageId);
    else if (typeof p.canvasType === "string") openSurface(p.canvasType);
  });
  registerTestHandler("test:doc:open", () => {
    openSurface("doc");
  });
  registerTestHandler("test:doc:new", async (p) => {
    await newWorkspace(typeof p.title === "string" ? p.title : "Test Book");
  });
  registerTestHooks({
    workspaceState: () => {
      const s = useWorkspaceStore.getState();
      return { ws: activeWorkspaceId(), loadedDocId: s.loadedDocId, items: s.items, currentPackId: s.currentPackId, packs: s.packs, dirty: s.dirty, bookTitle: s.bookTitle };
    },
    commitPack: (id: string, content: unknown, reason = "user-edit") => commitPack(id, content, reason),
    navigateTo: (id: string) => navigateTo(id),
    newWorkspace: (title: string) => newWorkspace(title),
    switchWorkspace: (id: string) => switchWorkspace(id),
    /** The new-page action of a kind: the page is current. */
    createPage: (kind: string) => createPage(kind),
    /** Moves the clock the clean-up reads forward (pages look older). */
    advanceAtlasClock: (ms: number) => advanceAtlasClock(ms),
    /** The Atlas's folder import without the dialog: the folder the user would have chosen. */
    atlasImportFolder: (path: string) => atlasImportFolder(path),
    atlasMoveToTrash: (id: string) => moveToTrash(id),
    atlasRestore: (id: string) => restoreFromTrash(id),
    atlasTrash: () => listTrashedWorkspaces(),
    atlasDigests: () => refreshDigests(),
    /** Adds document pages, each with one paragraph of text; answers their ids. */
    addPages: (n: number, text: string) => {
      const ids: string[] = [];
      for (let i = 0; i < n; i++) {
        const id = addPack("doc");
        commitPack(id, { type: "doc", content: [{ type: "paragraph", content: [{ type: "text", text: `${text} ${i}` }] }] }, "user-edit");
        ids.push(id);
      }
      return ids;
    },
    flushCrashJournal: () => crashJournal.flushCrashJournal(activeWorkspaceId() ?? ""),
    saveDoc: () => saveDoc(activeWorkspaceId() ?? ""),
    exportArchiveTo: (path: string) => exportWorkspaceArchive(activeWorkspaceId() ?? "", path),
    exportWorkspaceFileTo: (path: string) => saveExportTo(path, buildWorkspaceFile()),
    importArchiveBase64: (b64: string) => importWorkspaceArchive(fromBase64(b64)),
    openHalmFileBase64: (b64: string, name: string) => openHalmFile(fromBase64(b64), name),
    homeId: () => HOME_ID,
  });
}
