// Banners at the bottom centre: read-only workspaces and pages changed on disk.

import { useEffect, useState } from "react";
import { toast } from "../core/toast";
import { READ_ONLY_TEXT, readOnlyAdvice } from "../store/schema";
import { activeWorkspaceId } from "../store/workspaceIndex";
import { resolveForeignConflict, subscribeWorkspaceReadOnly, useWorkspaceStore, workspaceReadOnlyReason } from "../store/workspaceStore";

export function Banners() {
  const [, force] = useState(0);
  useEffect(() => subscribeWorkspaceReadOnly(() => force((n) => n + 1)), []);
  const conflicted = useWorkspaceStore((s) => s.conflictedPackIds);
  const current = useWorkspaceStore((s) => s.currentPackId);
  const ws = activeWorkspaceId();
  const ro = ws ? workspaceReadOnlyReason(ws) : undefined;
  return (
    <div className="banners">
      {ro && (
        <div className="banner read-only" role="status">
          Read-only — {READ_ONLY_TEXT[ro]}. Editing and saving are disabled to avoid overwriting it. {readOnlyAdvice(ro)}
        </div>
      )}
      {conflicted.includes(current) && (
        <div className="banner conflict" role="alert">
          This page changed on disk outside this window. Your edits are kept.
          <button type="button" onClick={() => void resolveForeignConflict(current).then((r) => toast(r.ok ? "Kept both versions" : r.why, 3000))}>
            Keep both versions
          </button>
        </div>
      )}
    </div>
  );
}
