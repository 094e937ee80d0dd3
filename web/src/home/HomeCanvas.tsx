// The home page of a workspace: its pages and the other workspaces.

import { memo } from "react";
import { rowsPerView, useGrowingList } from "../canvas/longList";
import { HOME_ID } from "../store/schema";
import { useWorkspaceIndexStore } from "../store/workspaceIndex";
import { navigateTo, useWorkspaceStore } from "../store/workspaceStore";
import { createPage } from "../ops/navigate";
import { switchWorkspace } from "../ops/workspaceOps";
import { SetupSummary } from "./SetupSummary";
import { StatusPill } from "./StatusPill";
import { HomeCards } from "./HomeCards";

/** A card with the gap after it is at least this tall and this wide. */
const CARD_ROW_PX = 82;
const CARD_COL_PX = 190;

export function HomeCanvas() {
  const items = useWorkspaceStore((s) => s.items);
  const ws = useWorkspaceStore((s) => s.loadedDocId);
  const title = useWorkspaceStore((s) => s.bookTitle);
  const workspaces = useWorkspaceIndexStore((s) => s.workspaces);
  const active = useWorkspaceIndexStore((s) => s.activeWorkspaceId);
  // Cards are drawn as they scroll into view, each reading its own page.
  const { shown, endRef } = useGrowingList(items.length, rowsPerView(CARD_ROW_PX, CARD_COL_PX), -1, ws);
  return (
    <div className="home-canvas">
      <div className="home-head">
        <h1>{title}</h1>
        <StatusPill />
      </div>
      <SetupSummary />
      <HomeCards />
      <section>
        <h3>Pages</h3>
        <div className="cards">
          {items.slice(0, shown).map((id) => (id === HOME_ID ? null : <PageCard key={id} id={id} />))}
          {shown < items.length ? (
            <span className="more" ref={endRef} aria-hidden />
          ) : (
            <button type="button" className="card add" onClick={() => createPage("doc")}>
              + New page
            </button>
          )}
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

// Typing in a page changes neither its title nor its kind: no card re-renders.
const PageCard = memo(function PageCard({ id }: { id: string }) {
  const title = useWorkspaceStore((s) => s.packs[id]?.title);
  const kind = useWorkspaceStore((s) => s.packs[id]?.canvasType);
  const here = useWorkspaceStore((s) => !!s.packs[id]);
  if (!here) return null;
  return (
    <button type="button" className="card" data-page-id={id} onClick={() => navigateTo(id)}>
      <strong>{title || "Untitled page"}</strong>
      <span className="muted">{kind ?? "doc"}</span>
    </button>
  );
});

export default HomeCanvas;
