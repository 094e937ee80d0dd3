// The left panel's file actions: open a workspace file, import an archive,
// save as, export the workspace.

import { errorText } from "../core/shell";
import { toast } from "../core/toast";
import { openHalmFile, saveAs } from "../store/workspaceFiles";
import { activeWorkspaceId } from "../store/workspaceIndex";
import { atlasExport, atlasImportArchive } from "../ops/atlas";
import { pickFile } from "../ops/pickFile";

export async function openDocument(): Promise<void> {
  try {
    const f = await pickFile([{ name: "Halm files", extensions: ["halm", "json"] }]);
    if (!f) return;
    const r = openHalmFile(f.bytes, f.name);
    if (!r.ok) toast(r.reason, 6000);
  } catch (e) {
    toast(`Import failed: ${errorText(e)}`, 6000);
  }
}

export async function importArchive(): Promise<void> {
  await atlasImportArchive();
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
