// The page rail: the open workspace's pages, its name, and the button of the
// workspace switcher.

import { memo, useCallback, useState } from "react";
import { HOME_ID } from "../store/schema";
import { deletePack, navigateTo, renamePack, useWorkspaceStore } from "../store/workspaceStore";
import { createPage } from "../ops/navigate";
import { NEW_PAGE_KINDS } from "../canvas/registry";
import { rowsPerView, useGrowingList } from "../canvas/longList";
import { glyphOf } from "./rails";
import { toast } from "../core/toast";
import { useOverlayStack } from "./overlays";
import { renameWorkspace } from "../ops/workspaceOps";
import { SWITCHER_PLUGIN, toggleWorkspaceSwitcher } from "./WorkspaceSwitcher";

/** No row of the rail is shorter than this. */
const RAIL_ROW_PX = 24;

export function PageRail() {
  const items = useWorkspaceStore((s) => s.items);
  const current = useWorkspaceStore((s) => s.currentPackId);
  const ws = useWorkspaceStore((s) => s.loadedDocId);
  // Only the rows drawn so far (and the current page's) are drawn, and each
  // row reads its own page: a store change costs the rows on screen, not
  // every page of the workspace.
  const { shown, endRef } = useGrowingList(items.length, rowsPerView(RAIL_ROW_PX), items.indexOf(current), ws);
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
        {items.slice(0, shown).map((id) => (
          <PageRow key={id} id={id} on={id === current} armed={armedDelete === id} onDelete={onDelete} />
        ))}
        {shown < items.length && <li className="more" ref={endRef} aria-hidden />}
      </ol>
      <NewPageMenu />
    </nav>
  );
}

/** "+ New page" offers the content kinds, each page starting with its kind's title. */
function NewPageMenu() {
  const [open, setOpen] = useState(false);
  return (
    <div className="new-page-menu">
      <ul role="menu" aria-label="New page" hidden={!open}>
        {NEW_PAGE_KINDS.map((k) => (
          <li key={k.type}>
            <button
              type="button"
              role="menuitem"
              data-kind={k.type}
              onClick={() => {
                setOpen(false);
                createPage(k.type, k.title);
              }}
            >
              {k.label}
            </button>
          </li>
        ))}
      </ul>
      <button type="button" className="new-page" aria-haspopup="menu" aria-expanded={open} onClick={() => setOpen(!open)}>
        + New page
      </button>
    </div>
  );
}

interface PageRowProps {
  id: string;
  on: boolean;
  armed: boolean;
  onDelete: (id: string, armed: boolean) => void;
}

// An edit to a page's content changes neither its title nor its kind, so
// typing re-renders no row.
const PageRow = memo(function PageRow({ id, on, armed, onDelete }: PageRowProps) {
  const title = useWorkspaceStore((s) => s.packs[id]?.title);
  const kind = useWorkspaceStore((s) => s.packs[id]?.canvasType);
  const [renaming, setRenaming] = useState(false);
  const [menu, setMenu] = useState(false);
  if (title === undefined && kind === undefined) return null;
  const home = id === HOME_ID;
  const finish = (value: string | null) => {
    setRenaming(false);
    const next = value?.trim();
    if (next && next !== title) {
      const v = renamePack(id, next);
      if (v !== "landed") toast(`Couldn't rename the page: ${v}`, 4500);
    }
  };
  return (
    <li
      className={on ? "page on" : "page"}
      onContextMenu={(e) => {
        if (home || renaming) return;
        e.preventDefault();
        setMenu(true);
      }}
    >
      {renaming ? (
        <input
          className="page-rename"
          aria-label="Page name"
          autoFocus
          defaultValue={title ?? ""}
          onFocus={(e) => e.currentTarget.select()}
          onKeyDown={(e) => {
            if (e.key === "Enter") finish(e.currentTarget.value);
            else if (e.key === "Escape") {
              e.stopPropagation();
              finish(null);
            }
          }}
          onBlur={(e) => finish(e.currentTarget.value)}
        />
      ) : (
        <button
          type="button"
          className="page-link"
          data-page-id={id}
          title={home ? undefined : "Double-click to rename"}
          onClick={() => navigateTo(id)}
          onDoubleClick={() => !home && setRenaming(true)}
        >
          <span className="kind" aria-hidden>
            {glyphOf(home ? "home" : kind)}
          </span>
          <span className="title">{title || "Untitled page"}</span>
        </button>
      )}
      {!home && (
        <button type="button" className="icon del" title={armed ? "Click again to delete" : "Delete page"} onClick={() => onDelete(id, armed)}>
          ×
        </button>
      )}
      {menu && (
        <ul className="page-menu" role="menu" aria-label="Page" onMouseLeave={() => setMenu(false)}>
          <li>
            <button type="button" role="menuitem" autoFocus onBlur={(e) => !e.currentTarget.closest(".page-menu")?.contains(e.relatedTarget as Node) && setMenu(false)} onClick={() => (setMenu(false), setRenaming(true))}>
              Rename
            </button>
          </li>
          <li>
            <button type="button" role="menuitem" onBlur={(e) => !e.currentTarget.closest(".page-menu")?.contains(e.relatedTarget as Node) && setMenu(false)} onClick={() => (setMenu(false), onDelete(id, armed))}>
              Delete
            </button>
          </li>
        </ul>
      )}
    </li>
  );
});
