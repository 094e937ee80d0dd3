// The home page of a workspace: its pages and the other workspaces.

import { HOME_ID } from "../store/schema";
import { useWorkspaceIndexStore } from "../store/workspaceIndex";
import { navigateTo, useWorkspaceStore } from "../store/workspaceStore";
import { createPage } from "../ops/navigate";
import { switchWorkspace } from "../ops/workspaceOps";

export function HomeCanvas() {
  const items = useWorkspaceStore((s) => s.items);
  const packs = useWorkspaceStore((s) => s.packs);
  const title = useWorkspaceStore((s) => s.bookTitle);
  const workspaces = useWorkspaceIndexStore((s) => s.workspaces);
  const active = useWorkspaceIndexStore((s) => s.activeWorkspaceId);
  const pages = items.filter((id) => id !== HOME_ID && packs[id]);
  return (
    <div className="home-canvas">
      <h1>{title}</h1>
      <section>
        <h3>Pages</h3>
        <div className="cards">
          {pages.map((id) => (
            <button key={id} type="button" className="card" data-page-id={id} onClick={() => navigateTo(id)}>
              <strong>{packs[id].title || "Untitled page"}</strong>
              <span className="muted">{packs[id].canvasType ?? "doc"}</span>
            </button>
          ))}
          <button type="button" className="card add" onClick={() => createPage("doc")}>
            + New page
          </button>
        </div>
      </section>
      {workspaces.length > 1 && (
        <section>
          <h3>Other workspaces</h3>
          <div className="cards">
            {workspaces
              .filter((w) => w.id !== active)
              .map((w) => (
                <button key={w.id} type="button" className="card" onClick={() => void switchWorkspace(w.id)}>
                  <strong>{w.title || "Untitled workspace"}</strong>
                  <span className="muted">{new Date(w.updatedAt).toLocaleDateString()}</span>
                </button>
              ))}
          </div>
        </section>
      )}
    </div>
  );
}

export default HomeCanvas;
