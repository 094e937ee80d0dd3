// The application view's start: make sure a workspace exists and mount it,
// then reconcile the list from disk and sweep stale crash journals.

import { errorText, isShell } from "../core/shell";
import { areaLogger } from "../core/diagnostics/areaLogger";
import { sweepIntentJournals } from "../store/crashJournal";
import { loadJournal } from "../store/eventJournal";
import { installAutosave, saveDoc } from "../store/saving";
import { ensureWorkspace, reconcileFromDisk, useWorkspaceIndexStore } from "../store/workspaceIndex";
import { resetToNew, startWorkspaceSession } from "../store/workspaceStore";
import { loadDoc } from "../store/workspaceMount";
import { leaveUnmountedReadOnly } from "../ops/workspaceOps";
import { pushSnapshot } from "./undo";

const log = areaLogger("intent-journal");
let booted = false;

export async function bootWorkspace(): Promise<void> {
  if (booted) return;
  booted = true;
  startWorkspaceSession({ preImage: pushSnapshot, saveAfterReplay: saveDoc });
  installAutosave();
  void loadJournal();
  const { id, created } = ensureWorkspace();
  if (created) {
    resetToNew();
    await saveDoc(id, { adoptMountedPacks: true });
  } else {
    await loadDoc(id, { landOnHome: true });
    await leaveUnmountedReadOnly();
  }
  setTimeout(() => void afterBoot(), 800);
}

async function afterBoot(): Promise<void> {
  const r = await reconcileFromDisk();
  if (!isShell()) return;
  if (!r.listed) {
    log.warn("boot sweep SKIPPED — disk listing bailed this boot (no authoritative on-disk truth)");
    return;
  }
  try {
    await sweepIntentJournals(useWorkspaceIndexStore.getState().workspaces.map((w) => w.id));
  } catch (e) {
    log.warn(`boot sweep failed: ${errorText(e)}`);
  }
}
