// The workspace switcher: a list dialog over the canvas that opens, creates or
// deletes a workspace. The page rail's button and Ctrl+O open the same view.

import { useEffect, useRef, useState } from "react";
import { toast } from "../core/toast";
import { useWorkspaceIndexStore, type WorkspaceEntry } from "../store/workspaceIndex";
import { useWorkspaceStore } from "../store/workspaceStore";
import { useListKeys } from "./listKeys";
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

export const workspaceLabel = (w: Pick<WorkspaceEntry, "title">) => w.title || "Untitled workspace";

/** A second line for workspaces whose names are the same, so they can be told apart. */
export function telling(workspaces: readonly WorkspaceEntry[]): Map<string, string> {
  const seen = new Map<string, number>();
  for (const w of workspaces) seen.set(workspaceLabel(w), (seen.get(workspaceLabel(w)) ?? 0) + 1);
  const out = new Map<string, string>();
  for (const w of workspaces) {
    if ((seen.get(workspaceLabel(w)) ?? 0) < 2) continue;
    out.set(w.id, `edited ${new Date(w.updatedAt).toLocaleString(undefined, { dateStyle: "medium", timeStyle: "short" })} · ${w.id.slice(0, 6)}`);
  }
  return out;
}

export function WorkspaceSwitcher({ close }: OverlayProps) {
  const workspaces = useWorkspaceIndexStore((s) => s.workspaces);
  const active = useWorkspaceIndexStore((s) => s.activeWorkspaceId);
  const [armedDelete, setArmedDelete] = useState(false);
  const blocked = workspaces.length <= 1 ? ONLY_WORKSPACE : null;
  const activeEntry = workspaces.find((w) => w.id === active);
  const rows: Array<{ key: string; run: () => void }> = [
    ...workspaces.map((w) => ({
      key: w.id,
      run: () => {
        close();
        void switchWorkspace(w.id);
      },
    })),
    {
      key: "new",
      run: () => {
        close();
        void newWorkspace().then(() => toast("New workspace created", 2000));
      },
    },
  ];
  const [sel, setSel] = useListKeys(rows.length, (i) => rows[i]?.run(), close, Math.max(0, workspaces.findIndex((w) => w.id === active)));
  const list = useRef<HTMLDivElement>(null);
  useEffect(() => {
    // The list takes the focus, so that typing never lands in the editor behind it.
    list.current?.querySelector<HTMLElement>("[aria-selected=true]")?.focus();
  }, [sel]);
  const second = telling(workspaces);
  return (
    <div className="ws-switch" ref={list} role="listbox" aria-label="Switch workspace">
      {workspaces.map((w, i) => (
        <button
          key={w.id}
          type="button"
          role="option"
          aria-selected={i === sel}
          className={["ws", w.id === active ? "current" : "", i === sel ? "on" : ""].join(" ").trim()}
          onMouseEnter={() => setSel(i)}
          onClick={rows[i].run}
        >
          <span className="ws-title">{workspaceLabel(w)}</span>
          {w.id === active && <span className="muted"> · open</span>}
          {second.has(w.id) && <span className="ws-detail muted">{second.get(w.id)}</span>}
        </button>
      ))}
      <button
        type="button"
        role="option"
        aria-selected={sel === workspaces.length}
        className={sel === workspaces.length ? "ws new on" : "ws new"}
        onMouseEnter={() => setSel(workspaces.length)}
        onClick={rows[workspaces.length].run}
      >
        + New workspace
      </button>
      <button
        type="button"
        className="ws delete"
        disabled={!!blocked || !active}
        title={blocked ?? (armedDelete && activeEntry ? `Click again to delete “${workspaceLabel(activeEntry)}” for good` : "Delete the open workspace")}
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
        {armedDelete && activeEntry ? `Click again to delete “${workspaceLabel(activeEntry)}”` : activeEntry ? `Delete “${workspaceLabel(activeEntry)}”` : "Delete workspace"}
      </button>
    </div>
  );
}
