// The left panel's file actions: open a workspace file, import an archive,
// save as, export the workspace.

import { dialogOpen } from "../commands/plugins";
import { localFsReadFile } from "../commands/files";
import { errorText, isShell } from "../core/shell";
import { toast } from "../core/toast";
import { decodeBase64 } from "../store/media";
import { exportWorkspaceArchive, importWorkspaceArchive, openHalmFile, saveAs } from "../store/workspaceFiles";
import { activeWorkspaceId } from "../store/workspaceIndex";
import { switchWorkspace } from "../ops/workspaceOps";

const dirname = (p: string) => p.slice(0, Math.max(1, p.lastIndexOf("/")));

/** Picks a file with the native dialog and reads it inside the folder the user chose. */
async function pickFile(filters: Array<{ name: string; extensions: string[] }>): Promise<{ name: string; bytes: Uint8Array } | null> {
  if (!isShell()) return null;
  const path = await dialogOpen({ filters });
  if (!path || Array.isArray(path)) return null;
  const b64 = await localFsReadFile({ scopeRoots: [dirname(path)] }, `file://${path}`, "base64");
  return { name: path.slice(path.lastIndexOf("/") + 1), bytes: decodeBase64(b64) };
}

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
  try {
    const f = await pickFile([{ name: "Workspace archives", extensions: ["zip"] }]);
    if (!f) return;
    toast(`Importing ${f.name}…`, 60000);
    const r = await importWorkspaceArchive(f.bytes);
    if (!r.ok) {
      toast(`Import failed: ${r.reason}`, 6000);
      return;
    }
    toast(`Imported “${r.title}”`, 3000);
    await switchWorkspace(r.id);
  } catch (e) {
    toast(`Import failed: ${errorText(e)}`, 6000);
  }
}

export async function exportWorkspace(): Promise<void> {
  const ws = activeWorkspaceId();
  if (!ws) {
    toast("Select a workspace to export", 3000);
    return;
  }
  toast("Exporting workspace…", 1200);
  const r = await exportWorkspaceArchive(ws);
  if (r.ok) {
    if (!r.path) toast(`Exported “${r.title}”`, 3000);
  } else if (!r.cancelled) toast(`Export failed: ${r.reason}`, 5000);
}

export async function saveWorkspaceFile(): Promise<void> {
  try {
    await saveAs();
  } catch (e) {
    toast(`Save failed: ${errorText(e)}`, 5000);
  }
}
