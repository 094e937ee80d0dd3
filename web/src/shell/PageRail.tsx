// The page rail: the open workspace's pages, its name, and the button of the
// workspace switcher.

import { memo, useCallback, useState } from "react";
import { useShallow } from "zustand/react/shallow";
import { HOME_ID } from "../store/schema";
import { deletePack, navigateTo, useWorkspaceStore } from "../store/workspaceStore";
import { createPage } from "../ops/navigate";
import { glyphOf } from "./rails";
import { toast } from "../core/toast";
import { useOverlayStack } from "./overlays";
import { renameWorkspace } from "../ops/workspaceOps";
import { SWITCHER_PLUGIN, toggleWorkspaceSwitcher } from "./WorkspaceSwitcher";

// What one row shows. An edit to a page's content changes neither, so typing
// in a large workspace re-renders no row (nor the rail).
const titleOf = (s: { packs: Record<string, { title?: string }> }, id: string) => s.packs[id]?.title;
const kindOf = (s: { packs: Record<string, { canvasType?: string }> }, id: string) => s.packs[id]?.canvasType;

export function PageRail() {
  const items = useWorkspaceStore((s) => s.items);
  const titles = useWorkspaceStore(useShallow((s) => s.items.map((id) => titleOf(s, id))));
  const kinds = useWorkspaceStore(useShallow((s) => s.items.map((id) => kindOf(s, id))));
  const current = useWorkspaceStore((s) => s.currentPackId);
  const bookTitle = useWorkspaceStore((s) => s.bookTitle);
  const switching = useOverlayStack((s) => s.stack.some((o) => o.pluginId === SWITCHER_PLUGIN));
  const [armedDelete, setArmedDelete] = useState<string | null>(null);
  const onDelete = useCallback((id: string, armed: boolean) => {
    if (!armed) {
      setArmedDelete(id);
      toast("Deleting a page is permanent (workspaces go to Trash, pages don't). Click Delete again within 6s to confirm.", 6000);
      setTimeout(() => setArmedDelete((a) => (a === id ? null : a)), 6000);
      return;
    }
    setArmedDelete(null);
    const v = deletePack(id);
    toast(v === "landed" ? "Page deleted" : `Couldn't delete page: ${v}`, v === "landed" ? 2500 : 4500);
  }, []);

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
        {items.map((id, i) =>
          titles[i] === undefined && kinds[i] === undefined ? null : (
            <PageRow key={id} id={id} title={titles[i]} kind={kinds[i]} on={id === current} armed={armedDelete === id} onDelete={onDelete} />
          ),
        )}
      </ol>
      <button type="button" className="new-page" onClick={() => createPage("doc")}>
        + New page
      </button>
    </nav>
  );
}

interface PageRowProps {
  id: string;
  title: string | undefined;
  kind: string | undefined;
  on: boolean;
  armed: boolean;
  onDelete: (id: string, armed: boolean) => void;
}

const PageRow = memo(function PageRow({ id, title, kind, on, armed, onDelete }: PageRowProps) {
  return (
    <li className={on ? "page on" : "page"}>
      <button type="button" className="page-link" data-page-id={id} onClick={() => navigateTo(id)}>
        <span className="kind" aria-hidden>
          {glyphOf(id === HOME_ID ? "home" : kind)}
        </span>
        <span className="title">{title || "Untitled page"}</span>
      </button>
      {id !== HOME_ID && (
        <button type="button" className="icon del" title={armed ? "Click again to delete" : "Delete page"} onClick={() => onDelete(id, armed)}>
          ×
        </button>
      )}
    </li>
  );
});
