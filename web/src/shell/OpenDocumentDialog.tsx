// The open-document dialog: the open workspace's pages (only the current
// canvas type's on document, sheet, slides and mail canvases), or a file.

import { useState } from "react";
import { HOME_ID } from "../store/schema";
import { navigateTo, useWorkspaceStore } from "../store/workspaceStore";
import { openDocument } from "./fileActions";
import { surfaceName } from "./HeaderParts";
import { setLayers } from "./layers";
import { Modal } from "./Modal";
import { glyphOf } from "./rails";
import { openDocumentFilter } from "./toolsView";

export function OpenDocumentDialog() {
  const kind = useWorkspaceStore((s) => s.packs[s.currentPackId]?.canvasType ?? "doc");
  const items = useWorkspaceStore((s) => s.items);
  const packs = useWorkspaceStore((s) => s.packs);
  const [q, setQ] = useState("");
  const filter = openDocumentFilter(kind);
  const close = () => setLayers({ openDoc: false });
  const want = q.trim().toLowerCase();
  const pages = items
    .filter((id) => id !== HOME_ID && packs[id])
    .map((id) => packs[id])
    .filter((p) => !filter || (p.canvasType ?? "doc") === filter)
    .filter((p) => !want || (p.title || "").toLowerCase().includes(want));
  return (
    <Modal title="Open document" onClose={close} width={520}>
      <input type="search" className="open-doc-filter" aria-label="Filter documents" placeholder={filter ? `Find a ${surfaceName(filter).toLowerCase()}…` : "Find a page…"} value={q} onChange={(e) => setQ(e.target.value)} autoFocus />
      <ul className="open-doc-list" data-filter={filter ?? ""}>
        {pages.map((p) => (
          <li key={p.id}>
            <button
              type="button"
              data-page-id={p.id}
              onClick={() => {
                close();
                navigateTo(p.id);
              }}
            >
              <span aria-hidden>{glyphOf(p.canvasType)}</span> {p.title || "Untitled page"}
            </button>
          </li>
        ))}
      </ul>
      {pages.length === 0 && <p className="muted">{filter ? `No ${surfaceName(filter).toLowerCase()} pages in this workspace.` : "No pages in this workspace."}</p>}
      <footer>
        <button
          type="button"
          onClick={() => {
            close();
            void openDocument();
          }}
        >
          Open a file…
        </button>
        <button type="button" onClick={close}>
          Close
        </button>
      </footer>
    </Modal>
  );
}
