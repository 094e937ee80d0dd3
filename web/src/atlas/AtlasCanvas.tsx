// The Atlas: every workspace at a glance, grouped by when it was last edited,
// with the selected one's pages, recent activity and deleted pages beside the
// list, the workspace actions above it and the Trash below it.

import { memo, useCallback, useEffect, useMemo, useState } from "react";
import { rowsPerView, useGrowingList } from "../canvas/longList";
import {
  atlasExport,
  atlasImportArchive,
  atlasImportFolder,
  atlasNewWorkspace,
  atlasNow,
  cleanupConfirmText,
  cleanupListLines,
  deleteFromTrash,
  finishCleanup,
  groupDigests,
  moveToTrash,
  refreshDigests,
  relativeTime,
  renameAnyWorkspace,
  restoreFromTrash,
  restoreTrashedPage,
  startCleanup,
  useAtlasIndexStore,
  type CleanupCandidate,
  type WorkspaceDigest,
} from "../ops/atlas";
import { switchWorkspace } from "../ops/workspaceOps";
import { toast } from "../core/toast";
import { queryEvents } from "../store/eventJournal";
import { useWorkspaceIndexStore } from "../store/workspaceIndex";
import { navigateTo, useWorkspaceStore } from "../store/workspaceStore";
import { listTrashedPages, listTrashedWorkspaces, TRASH_KEEP_MS, type TrashedPage, type TrashedWorkspace } from "../store/workspaceTrash";

// The apps rail's marks for the same kinds.
const KIND_ICON: Record<string, string> = { doc: "¶", sheet: "▦", slides: "▭", home: "⌂" };
const KIND_NAME: Record<string, [string, string]> = {
  doc: ["document", "documents"],
  sheet: ["sheet", "sheets"],
  slides: ["deck", "decks"],
};
const iconOf = (kind: string) => KIND_ICON[kind] ?? "▫";

function kindsLine(d: WorkspaceDigest): string {
  const total = d.pages.length;
  if (!total) return "no pages";
  const parts = Object.entries(d.counts)
    .sort((a, b) => b[1] - a[1])
    .map(([k, n]) => {
      const [one, many] = KIND_NAME[k] ?? [k, k];
      return `${n} ${n === 1 ? one : many}`;
    });
  return `${total} page${total === 1 ? "" : "s"} · ${parts.join(", ")}`;
}

/** The Trash and the deleted pages change outside this view: it reads them again on demand. */
function useReload(): [number, () => void] {
  const [n, setN] = useState(0);
  return [n, useCallback(() => setN((x) => x + 1), [])];
}

export function AtlasCanvas() {
  const workspaces = useWorkspaceIndexStore((s) => s.workspaces);
  const active = useWorkspaceIndexStore((s) => s.activeWorkspaceId);
  const digests = useAtlasIndexStore((s) => s.digests);
  const mountedItems = useWorkspaceStore((s) => s.items);
  const mountedPacks = useWorkspaceStore((s) => s.packs);
  const [filter, setFilter] = useState("");
  const [selected, setSelected] = useState<string | null>(active);
  const [busy, setBusy] = useState<string | null>(null);
  const [cleanup, setCleanup] = useState<CleanupCandidate[] | null>(null);
  const [reload, bump] = useReload();

  useEffect(() => {
    void refreshDigests();
  }, [workspaces, mountedItems, mountedPacks, reload]);

  const now = atlasNow();
  const list = useMemo(() => workspaces.map((w) => digests[w.id]).filter((d): d is WorkspaceDigest => !!d), [workspaces, digests]);
  const groups = useMemo(() => groupDigests(list, filter, now), [list, filter, now]);
  const rows = useMemo(() => groups.flatMap((g) => [{ group: g.group } as const, ...g.items.map((d) => ({ digest: d }))]), [groups]);
  const { shown, endRef } = useGrowingList(rows.length, rowsPerView(58), -1, filter);
  const chosen = selected && digests[selected] ? digests[selected] : null;

  const run = async (what: string, work: () => Promise<unknown>) => {
    setBusy(what);
    try {
      await work();
    } finally {
      setBusy(null);
      bump();
    }
  };

  const scan = () =>
    run("cleanup", async () => {
      const r = await startCleanup();
      if ("text" in r) toast(r.text, 3500);
      else setCleanup(r.candidates);
    });

  return (
    <div className="atlas-canvas">
      <header className="atlas-head">
        <h1>Atlas</h1>
        <div className="atlas-actions">
          <button type="button" className="primary" disabled={!!busy} onClick={() => run("new", async () => setSelected(await atlasNewWorkspace()))}>
            New workspace
          </button>
          <button type="button" disabled={!!busy} onClick={() => run("folder", async () => setSelected((await atlasImportFolder()) ?? selected))}>
            Import folder
          </button>
          <button type="button" disabled={!!busy} onClick={() => run("archive", async () => setSelected((await atlasImportArchive()) ?? selected))}>
            Import archive
          </button>
          <button type="button" disabled={!!busy} onClick={() => run("export", () => atlasExport(selected))}>
            Export
          </button>
          <button
            type="button"
            disabled={!!busy}
            title="Remove never-touched empty pages (older than an hour) across all workspaces"
            onClick={scan}
          >
            {busy === "cleanup" ? "Scanning…" : "Clean up empty pages"}
          </button>
        </div>
      </header>
      {cleanup && (
        <div className="atlas-confirm" role="dialog" aria-label="Clean up empty pages">
          <strong>{cleanupConfirmText(cleanup.length)}</strong>
          <ul>
            {cleanupListLines(cleanup).map((l) => (
              <li key={l}>{l}</li>
            ))}
          </ul>
          <div className="atlas-confirm-buttons">
            <button
              type="button"
              className="danger"
              onClick={() => {
                const c = cleanup;
                setCleanup(null);
                void run("cleanup-run", async () => toast(await finishCleanup(c), 3500));
              }}
            >
              Remove {cleanup.length}
            </button>
            <button type="button" onClick={() => setCleanup(null)}>
              Cancel
            </button>
          </div>
        </div>
      )}
      <div className="atlas-body">
        <section className="atlas-list" aria-label="Workspaces">
          <input
            className="atlas-filter"
            type="search"
            placeholder="Filter workspaces and pages"
            aria-label="Filter workspaces and pages"
            value={filter}
            onChange={(e) => setFilter(e.target.value)}
          />
          {!rows.length && <p className="muted">{filter ? "No workspace or page matches the filter." : "No workspaces yet."}</p>}
          {rows.slice(0, shown).map((r) =>
            "group" in r ? (
              <h3 key={`g-${r.group}`} className="atlas-group">
                {r.group}
              </h3>
            ) : (
              <WorkspaceRow
                key={r.digest.id}
                digest={r.digest}
                now={now}
                active={r.digest.id === active}
                selected={r.digest.id === selected}
                onSelect={() => setSelected(r.digest.id)}
                onTrash={() => run("trash", async () => void (await moveToTrash(r.digest.id)))}
              />
            ),
          )}
          {shown < rows.length && <span className="more" ref={endRef} aria-hidden />}
        </section>
        <aside className="atlas-detail" aria-label="Selected workspace">
          {chosen ? <Detail digest={chosen} active={chosen.id === active} reload={reload} onChange={bump} /> : <p className="muted">Select a workspace to see its pages and activity.</p>}
        </aside>
      </div>
      <TrashSection reload={reload} onChange={bump} />
    </div>
  );
}

const WorkspaceRow = memo(function WorkspaceRow(p: {
  digest: WorkspaceDigest;
  now: number;
  active: boolean;
  selected: boolean;
  onSelect: () => void;
  onTrash: () => void;
}) {
  const { digest: d } = p;
  const [title, setTitle] = useState(d.title);
  useEffect(() => setTitle(d.title), [d.title]);
  const commit = () => {
    const t = title.trim();
    if (t && t !== d.title) void renameAnyWorkspace(d.id, t);
    else setTitle(d.title);
  };
  return (
    <div className={`atlas-row${p.selected ? " selected" : ""}${p.active ? " active" : ""}`} data-ws-id={d.id} onClick={p.onSelect}>
      <div className="atlas-row-main">
        <input
          className="atlas-title"
          value={title}
          placeholder="Untitled workspace"
          aria-label="Rename this workspace"
          onChange={(e) => setTitle(e.target.value)}
          onBlur={commit}
          onKeyDown={(e) => {
            if (e.key === "Enter") (e.target as HTMLInputElement).blur();
            if (e.key === "Escape") {
              setTitle(d.title);
              (e.target as HTMLInputElement).blur();
            }
          }}
        />
        <span className="muted">
          {kindsLine(d)} · edited {relativeTime(d.lastEdit, p.now)}
        </span>
      </div>
      {p.active ? (
        <span className="atlas-badge">Open</span>
      ) : (
        <button type="button" className="atlas-open" onClick={(e) => (e.stopPropagation(), void switchWorkspace(d.id))}>
          Open
        </button>
      )}
      <button type="button" className="atlas-trash" title="Move to Trash" onClick={(e) => (e.stopPropagation(), p.onTrash())}>
        Move to Trash
      </button>
    </div>
  );
});

function Detail({ digest, active, reload, onChange }: { digest: WorkspaceDigest; active: boolean; reload: number; onChange: () => void }) {
  const [deleted, setDeleted] = useState<TrashedPage[]>([]);
  useEffect(() => {
    let live = true;
    listTrashedPages(digest.id)
      .then((p) => live && setDeleted(p))
      .catch(() => live && setDeleted([]));
    return () => {
      live = false;
    };
  }, [digest.id, reload]);
  const events = queryEvents({ wsId: digest.id, limit: 30 }).filter((e) => !e.tombstoned || e.kind === "ws.archive");
  const now = atlasNow();
  return (
    <div>
      <h2>{digest.title || "Untitled workspace"}</h2>
      <h3>Pages</h3>
      {digest.pages.length ? (
        <ul className="atlas-pages">
          {digest.pages.map((p) => (
            <li key={p.id}>
              <button
                type="button"
                className="link"
                onClick={async () => {
                  if (!active) await switchWorkspace(digest.id);
                  navigateTo(p.id);
                }}
              >
                <span aria-hidden>{iconOf(p.kind)}</span> {p.title || "Untitled page"}
              </button>
            </li>
          ))}
        </ul>
      ) : (
        <p className="muted">No pages.</p>
      )}
      <h3>Recent activity</h3>
      {events.length ? (
        <ul className="atlas-events">
          {events.map((e, i) => (
            <li key={`${e.t}-${i}`}>
              <span>{e.label}</span> <span className="muted">{relativeTime(e.t, now)}</span>
            </li>
          ))}
        </ul>
      ) : (
        <p className="muted">Nothing recorded yet.</p>
      )}
      {deleted.length > 0 && (
        <>
          <h3>Deleted pages</h3>
          <ul className="atlas-pages">
            {deleted.map((e) => (
              <li key={e.page.id}>
                <span aria-hidden>{iconOf(e.page.canvasType ?? "doc")}</span> {e.page.title || "Untitled page"}{" "}
                <span className="muted">{relativeTime(e.at, now)}</span>{" "}
                <button type="button" onClick={() => void restoreTrashedPage(e).then(onChange)}>
                  Restore
                </button>
              </li>
            ))}
          </ul>
        </>
      )}
    </div>
  );
}

function TrashSection({ reload, onChange }: { reload: number; onChange: () => void }) {
  const [items, setItems] = useState<TrashedWorkspace[] | null>(null);
  const [failed, setFailed] = useState<string | null>(null);
  useEffect(() => {
    let live = true;
    listTrashedWorkspaces()
      .then((t) => live && (setItems(t), setFailed(null)))
      .catch((e) => live && setFailed(String(e instanceof Error ? e.message : e)));
    return () => {
      live = false;
    };
  }, [reload]);
  return (
    <section className="atlas-trash-list" aria-label="Trash">
      <h3>Trash</h3>
      {failed ? (
        <p className="muted">The Trash could not be read: {failed}</p>
      ) : !items ? (
        <p className="muted">Reading the Trash…</p>
      ) : !items.length ? (
        <p className="muted">The Trash is empty. Workspaces moved to it are kept for 30 days.</p>
      ) : (
        items.map((t) => (
          <div key={t.id} className="atlas-row" data-trash-id={t.id}>
            <div className="atlas-row-main">
              <strong>{t.title || "Untitled workspace"}</strong>
              <span className="muted">
                {t.pageCount} page{t.pageCount === 1 ? "" : "s"} · kept until {new Date(t.trashedAt + TRASH_KEEP_MS).toLocaleDateString()}
              </span>
            </div>
            <button type="button" onClick={() => void restoreFromTrash(t.id).then(onChange)}>
              Restore
            </button>
            <button type="button" className="danger" onClick={() => void deleteFromTrash(t.id, t.title).then(onChange)}>
              Delete for good
            </button>
          </div>
        ))
      )}
    </section>
  );
}

export default AtlasCanvas;
