// The page rail: the open workspace's pages, its name, and the button of the
// workspace switcher.

import { useState } from "react";
import { HOME_ID } from "../store/schema";
import { deletePack, navigateTo, useWorkspaceStore } from "../store/workspaceStore";
import { createPage } from "../ops/navigate";
import { glyphOf } from "./rails";
import { toast } from "../core/toast";
import { useOverlayStack } from "./overlays";
import { renameWorkspace } from "../ops/workspaceOps";
import { SWITCHER_PLUGIN, toggleWorkspaceSwitcher } from "./WorkspaceSwitcher";

export function PageRail() {
  const items = useWorkspaceStore((s) => s.items);
  const packs = useWorkspaceStore((s) => s.packs);
  const current = useWorkspaceStore((s) => s.currentPackId);
  const bookTitle = useWorkspaceStore((s) => s.bookTitle);
  const switching = useOverlayStack((s) => s.stack.some((o) => o.pluginId === SWITCHER_PLUGIN));
  const [armedDelete, setArmedDelete] = useState<string | null>(null);

  return (
    <nav className="page-rail" aria-label="Pages">
      <div className="ws-head">
        <input
          className="ws-name"
          aria-label="Rename this workspace"
          title="Rename this workspace"
          placeholder="Untitled workspace"
          value={bookTitle}
          onChange={(e) => renameWorkspace(e.target.value)}
        />
        <button type="button" className="icon" title="Switch workspace" aria-expanded={switching} onClick={() => toggleWorkspaceSwitcher()}>
          ⇅
        </button>
      </div>
      <ol className="pages">
        {items
          .filter((id) => packs[id])
          .map((id) => (
            <li key={id} className={id === current ? "page on" : "page"}>
              <button type="button" className="page-link" data-page-id={id} onClick={() => navigateTo(id)}>
                <span className="kind" aria-hidden>
                  {glyphOf(id === HOME_ID ? "home" : packs[id].canvasType)}
                </span>
                <span className="title">{packs[id].title || "Untitled page"}</span>
              </button>
              {id !== HOME_ID && (
                <button
                  type="button"
                  className="icon del"
                  title={armedDelete === id ? "Click again to delete" : "Delete page"}
                  onClick={() => {
                    if (armedDelete !== id) {
                      setArmedDelete(id);
                      toast("Deleting a page is permanent (workspaces go to Trash, pages don't). Click Delete again within 6s to confirm.", 6000);
                      setTimeout(() => setArmedDelete((a) => (a === id ? null : a)), 6000);
                      return;
                    }
                    setArmedDelete(null);
                    const v = deletePack(id);
                    toast(v === "landed" ? "Page deleted" : `Couldn't delete page: ${v}`, v === "landed" ? 2500 : 4500);
                  }}
                >
                  ×
                </button>
              )}
            </li>
          ))}
      </ol>
      <button type="button" className="new-page" onClick={() => createPage("doc")}>
        + New page
      </button>
    </nav>
  );
}
