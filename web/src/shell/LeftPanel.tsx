// The left panel: its icon rail (views and file actions) and the open view.

import { useEffect, useRef, useState } from "react";
import { acted, noop, onDomAction } from "../core/actionBus";
import { errorText } from "../core/shell";
import { navigateTo, useWorkspaceStore } from "../store/workspaceStore";
import type { DocSearchHit } from "../commands/search";
import { importIntoCanvas, saveWorkspaceFile } from "./fileActions";
import { openExportDialog } from "./ExportDialog";
import { surfaceName } from "./HeaderParts";
import { setLayers, useUiPrefs } from "./layers";
import { createPage } from "../ops/navigate";
import { CREATING_CANVASES, EXPORTING_CANVASES, importTooltip } from "./toolsView";
import { ToolsView } from "./ToolsView";
import { CommentsView, ContextView } from "./PanelViews";
import { searchIndex, searchPages } from "./pageSearch";

const VIEWS = [
  ["tools", "Tools", "⚒"],
  ["search", "Search", "⌕"],
  ["comments", "Comments", "✎"],
  ["context", "Context", "❖"],
] as const;

function SearchView() {
  const [q, setQ] = useState("");
  const [indexHits, setIndexHits] = useState<DocSearchHit[] | null>(null);
  const [failed, setFailed] = useState<string | null>(null);
  const items = useWorkspaceStore((s) => s.items);
  const packs = useWorkspaceStore((s) => s.packs);
  const input = useRef<HTMLInputElement>(null);
  useEffect(() => input.current?.focus(), []);
  const pages = searchPages(q, { items, packs });
  const run = () => {
    setFailed(null);
    searchIndex(q).then(setIndexHits, (e) => {
      setIndexHits(null);
      setFailed(errorText(e));
    });
  };
  return (
    <div className="lp-search">
      <form
        role="search"
        onSubmit={(e) => {
          e.preventDefault();
          run();
        }}
      >
        <input ref={input} type="search" aria-label="Search this workspace" placeholder="Search this workspace…" value={q} onChange={(e) => setQ(e.target.value)} />
      </form>
      {q.trim() && pages.length === 0 && !indexHits?.length && <p className="muted">No pages match.</p>}
      <ul className="search-hits">
        {pages.map((h) => (
          <li key={h.pageId}>
            <button type="button" onClick={() => navigateTo(h.pageId)}>
              <strong>{h.title}</strong>
              {h.snippet && <span className="muted">{h.snippet}</span>}
            </button>
          </li>
        ))}
        {(indexHits ?? []).map((h) => (
          <li key={`ix-${h.chunk_id}`}>
            <span className="index-hit">
              <strong>{h.doc_id}</strong>
              <span className="muted">{h.text.slice(0, 120)}</span>
            </span>
          </li>
        ))}
      </ul>
      {failed && <p className="muted">Search failed: {failed}</p>}
    </div>
  );
}

export function LeftPanel() {
  const view = useUiPrefs((s) => s.leftPanelView);
  const kind = useWorkspaceStore((s) => s.packs[s.currentPackId]?.canvasType ?? "doc");
  useEffect(
    () =>
      onDomAction<{ view?: string }>("halm:leftpanel-view", (ev) => {
        const v = ev.detail?.view;
        if (v === "tools" || v === "search" || v === "comments" || v === "context") {
          useUiPrefs.setState({ leftPanelView: v });
          return acted(`opened ${v}`);
        }
        return noop(`unknown view: ${v ?? "(none)"}`);
      }),
    [],
  );
  const contentCanvas = ["doc", "sheet", "slides"].includes(kind);
  const importTip = importTooltip(kind);
  return (
    <aside className="left-panel">
      <div className="lp-rail">
        {VIEWS.filter(([id]) => id !== "context" || contentCanvas).map(([id, label, glyph]) => (
          <button
            key={id}
            type="button"
            className={view === id ? "icon on" : "icon"}
            title={label}
            aria-label={label}
            aria-pressed={view === id}
            onClick={() => useUiPrefs.setState({ leftPanelView: view === id ? null : id })}
          >
            {glyph}
          </button>
        ))}
        <div className="spacer" />
        {CREATING_CANVASES.includes(kind) && (
          <button type="button" className="icon" title="Create" aria-label="Create" onClick={() => createPage(kind)}>
            +
          </button>
        )}
        <button type="button" className="icon" title="Open document" aria-label="Open document" onClick={() => setLayers({ openDoc: true })}>
          ⇪
        </button>
        <button type="button" className="icon" title="Save (Ctrl+S)" aria-label="Save" onClick={() => void saveWorkspaceFile()}>
          ⤓
        </button>
        {importTip && (
          <button type="button" className="icon" title={importTip} aria-label="Import" onClick={() => void importIntoCanvas(kind)}>
            ⇲
          </button>
        )}
        {EXPORTING_CANVASES.includes(kind) && (
          <button type="button" className="icon" title="Export (Ctrl+Shift+E)" aria-label="Export" onClick={() => openExportDialog()}>
            ⇱
          </button>
        )}
      </div>
      {view && (
        <div className="lp-view" data-view={view}>
          {view !== "tools" && <h4>{surfaceName(kind).toUpperCase()}</h4>}
          {view === "tools" && <ToolsView kind={kind} />}
          {view === "search" && <SearchView />}
          {view === "comments" && <CommentsView />}
          {view === "context" && <ContextView />}
        </div>
      )}
    </aside>
  );
}
