// The left panel's file actions: open a workspace file, import an archive,
// save as, export the workspace.

import { errorText, isShell } from "../core/shell";
import { dialogOpen } from "../commands/plugins";
import { localFsReadFile } from "../commands/files";
import { decodeBase64 } from "../store/media";
import { toast } from "../core/toast";
import { dispatchDomAction } from "../core/actionBus";
import { openHalmFile, saveAs } from "../store/workspaceFiles";
import { activeWorkspaceId } from "../store/workspaceIndex";
import { atlasExport, atlasImportArchive } from "../ops/atlas";

/** Opens a workspace file, or imports a document file (Word, PDF, Markdown, text, and pandoc's formats) as a new page. */
export async function openDocument(): Promise<void> {
  try {
    if (!isShell()) return;
    const { importableExtensions, importPickedPath } = await import("../doc/import");
    const { exts } = await importableExtensions();
    const path = await dialogOpen({
      filters: [
        { name: "Documents and Halm files", extensions: ["halm", "json", ...exts] },
        { name: "Documents", extensions: exts },
        { name: "Halm files", extensions: ["halm", "json"] },
      ],
    });
    if (!path || Array.isArray(path)) return;
    const ext = path.includes(".") ? path.slice(path.lastIndexOf(".") + 1).toLowerCase() : "";
    if (ext === "halm" || ext === "json") {
      const b64 = await localFsReadFile({ scopeRoots: [path.slice(0, Math.max(1, path.lastIndexOf("/")))] }, `file://${path}`, "base64");
      const r = openHalmFile(decodeBase64(b64), path.slice(path.lastIndexOf("/") + 1));
      if (!r.ok) toast(r.reason, 6000);
      return;
    }
    await importPickedPath(path);
  } catch (e) {
    toast(`Import failed: ${errorText(e)}`, 6000);
  }
}

export async function importArchive(): Promise<void> {
  await atlasImportArchive();
}

/**
 * The left panel's Import: a file of the kinds the canvas reads, through that
 * canvas's own importer: a sheet or a deck takes it in its open page, a
 * document file lands as a new document page.
 */
export async function importIntoCanvas(canvasType: string): Promise<void> {
  if (canvasType === "sheet") return void dispatchDomAction("halm:sheet-action", { kind: "import" });
  if (canvasType === "slides") return void dispatchDomAction("halm:slide-action", { kind: "import" });
  try {
    if (!isShell()) return;
    const { importableExtensions, importPickedPath } = await import("../doc/import");
    const { exts } = await importableExtensions();
    const path = await dialogOpen({ title: "Import", filters: [{ name: "Documents", extensions: exts }] });
    if (!path || Array.isArray(path)) return;
    await importPickedPath(path);
  } catch (e) {
    toast(`Import failed: ${errorText(e)}`, 6000);
  }
}

export async function exportWorkspace(): Promise<void> {
  await atlasExport(activeWorkspaceId());
}

export async function saveWorkspaceFile(): Promise<void> {
  try {
    await saveAs();
  } catch (e) {
    toast(`Save failed: ${errorText(e)}`, 5000);
  }
}
