// The workspace switcher: a view over the canvas that lists the workspaces and
// creates or deletes one. The page rail's button and Ctrl+O open the same view.

import { useState } from "react";
import { toast } from "../core/toast";
import { useWorkspaceIndexStore } from "../store/workspaceIndex";
import { useWorkspaceStore } from "../store/workspaceStore";
import { closeOverlay, openOverlay, useOverlayStack, type OverlayProps } from "./overlays";
import { ONLY_WORKSPACE, newWorkspace, removeWorkspace, switchWorkspace } from "../ops/workspaceOps";

export const SWITCHER_PLUGIN = "workspace.switcher";

let opened = 0;

export const switcherInstance = () => useOverlayStack.getState().stack.find((o) => o.pluginId === SWITCHER_PLUGIN);

/**
 * Opens the switcher, or closes it when it is open. The switcher keeps no
 * draft of its own, so closing it never has anything to save first.
 */
export function toggleWorkspaceSwitcher(): "opened" | "closed" {
  const open = switcherInstance();
  if (open) {
    closeOverlay(open.instanceId);
    return "closed";
  }
  openOverlay({
    instanceId: `ov-${++opened}-${Date.now().toString(36)}`,
    pluginId: SWITCHER_PLUGIN,
    state: null,
    baseFrame: useWorkspaceStore.getState().currentPackId,
  });
  return "opened";
}

export function WorkspaceSwitcher({ close }: OverlayProps) {
  const workspaces = useWorkspaceIndexStore((s) => s.workspaces);
  const active = useWorkspaceIndexStore((s) => s.activeWorkspaceId);
  const [armedDelete, setArmedDelete] = useState(false);
  const blocked = workspaces.length <= 1 ? ONLY_WORKSPACE : null;
  return (
    <div className="ws-switch" role="menu" aria-label="Switch workspace">
      {workspaces.map((w) => (
        <button
          key={w.id}
          type="button"
          role="menuitem"
          className={w.id === active ? "ws on" : "ws"}
          onClick={() => {
            close();
            void switchWorkspace(w.id);
          }}
        >
          {w.title || "Untitled workspace"}
        </button>
      ))}
      <button
        type="button"
        role="menuitem"
        className="ws new"
        onClick={() => {
          close();
          void newWorkspace().then(() => toast("New workspace created", 2000));
        }}
      >
        + New workspace
      </button>
      <button
        type="button"
        role="menuitem"
        className="ws delete"
        disabled={!!blocked || !active}
        title={blocked ?? (armedDelete ? "Click again to delete this workspace for good" : "Delete this workspace")}
        onClick={() => {
          if (!active) return;
          if (!armedDelete) {
            setArmedDelete(true);
            setTimeout(() => setArmedDelete(false), 6000);
            return;
          }
          setArmedDelete(false);
          close();
          void removeWorkspace(active);
        }}
      >
        {armedDelete ? "Click again to delete" : "Delete workspace"}
      </button>
    </div>
  );
}
