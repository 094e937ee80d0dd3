// The top bar of workspace canvases.

import { useEffect, useState } from "react";
import { onSaved } from "../store/saving";
import { useWorkspaceStore } from "../store/workspaceStore";
import { BUILD_SHA, BUILD_TIME, shortBuildId } from "./startup";
import { toast } from "../core/toast";

function SaveState() {
  const dirty = useWorkspaceStore((s) => s.dirty);
  const [saved, setSaved] = useState(false);
  useEffect(
    () =>
      onSaved(() => {
        setSaved(true);
        setTimeout(() => setSaved(false), 2000);
      }),
    [],
  );
  if (dirty) return <span className="save-state dirty" title="Unsaved changes" aria-label="Unsaved changes">●</span>;
  if (saved) return <span className="save-state">Saved</span>;
  return null;
}

export function TopBar() {
  const short = shortBuildId();
  return (
    <header className="topbar">
      <div className="left" />
      <div className="right">
        <SaveState />
        <button
          type="button"
          className="build"
          title={`Build ${BUILD_SHA} · ${BUILD_TIME}\nClick to copy`}
          onClick={() => {
            void navigator.clipboard?.writeText(`${BUILD_SHA} @ ${BUILD_TIME}`);
            toast("Copied to clipboard", 2000);
          }}
        >
          {short}
        </button>
      </div>
    </header>
  );
}
