// The file browser's canvas: the side panel (smart groups, colour tags,
// spaces, assistant tools, file agents), the toolbar, the card grid and the
// preview. The model and the actions hold the rules; this file wires them.

import { useCallback, useEffect, useImperativeHandle, useMemo, useRef, useState, type ReactNode } from "react";
import { registerNavigationProvider } from "../actions/navProvider";
import { getActiveAdapter } from "../ai/active";
import { forSurface, runNamedAgent } from "../agents";
import type { CanvasHandle, CanvasProps } from "../canvas/registry";
import { acted, dispatchDomAction, noop, onDomAction } from "../core/actionBus";
import { toast } from "../core/toast";
import { BUILTIN_SPACES, LABEL_COLORS, publishSelectedFiles, setFileLabel, useFileLabels, type FileEntry, type LabelColor } from "../files";
import { openSurface } from "../ops/navigate";
import * as act from "./actions";
import { STACKS_CONTENT_TYPE } from "./model";
import {
  AGENT_HOLD_MS,
  agentRunText,
  AI_TOOLS,
  applySetView,
  ASK_PLACEHOLDER,
  askTitle,
  cardTooltip,
  clickEntry,
  colorOf,
  COLOR_HEX,
  emptyText,
  foldKey,
  formatDate,
  formatSize,
  groupNavigation,
  groupOf,
  groupRows,
  infoKind,
  isFoldOpen,
  NO_FILE_AGENTS,
  NO_GROUPS,
  QuickInfoCache,
  rootChip,
  SCOPE_HINT,
  SECTIONS,
  selectionStrip,
  SET_VIEW_NOOP,
  summaryPrompt,
  SUMMARY_NEEDS_HUB,
  SUMMARY_TOKENS,
  NO_SUMMARY_TEXT,
  targetsOf,
  toolEnabled,
  VISION_TEXT_CUT,
  VISION_TOKENS,
  visibleList,
  initialView,
  type Selection,
  type ViewState,
} from "./model";
import { openGuard, openInApp } from "./open";
import { PreviewBody, previewerOf } from "./Preview";
import "./stacks.css";

// Short marks rather than pictographs: the system fonts here draw no emoji.
const ICONS: Record<string, string> = {
  documents: "DOC", spreadsheets: "XLS", slides: "PPT", images: "IMG", screenshots: "SHOT", pdfs: "PDF", code: "</>", notes: "TXT", archives: "ZIP", video: "VID", audio: "AUD", other: "FILE",
};

/** Groups whose files are told apart by their extension (a .md is not a .txt, a .csv not an .xls). */
const BY_EXTENSION = new Set(["documents", "spreadsheets", "slides", "notes"]);
const badgeOf = (ext: string | undefined, group: string | null | undefined): string =>
  ext && group && BY_EXTENSION.has(group) ? ext.toUpperCase().slice(0, 4) : ICONS[group ?? "other"]!;

interface Dialog {
  title: string;
  placeholder?: string;
  value: string;
  button: string;
  run: (v: string) => void;
}

// Peeks and summaries are kept for the whole page, not per mount.
// A file read once is not read again while its modification time stands: the
// entry keeps the peek and the text a summary is made from.
const infoCache = new QuickInfoCache<act.QuickInfoRead>(500);

/** The hub model, when one that reads images is configured. */
async function modelAnswer(prompt: string, maxTokens: number, images: ReadonlyArray<{ mime: string; base64: string }> = []): Promise<string> {
  const a = getActiveAdapter();
  if (!a) throw new Error("no model configured");
  let out = "";
  const msg = { role: "user" as const, content: prompt, ...(images.length ? { mediaBlocks: images.map((i) => ({ mediaType: i.mime, data: i.base64 })) } : {}) };
  // Plain completion sends text only; the pictures travel on the tool-capable path.
  if (images.length && a.completeWithTools) {
    for await (const ev of a.completeWithTools([msg], { maxTokens })) if (ev.type === "text") out += ev.delta;
    return out;
  }
  for await (const piece of a.complete([msg], { maxTokens })) out += piece;
  return out;
}
const visionModel = () => {
  const a = getActiveAdapter();
  return a?.supportsVision ? (p: string, imgs: ReadonlyArray<{ mime: string; base64: string }>) => modelAnswer(p, VISION_TOKENS, imgs).then((t) => t.slice(0, VISION_TEXT_CUT)) : null;
};

function Foldable({ id, title, children }: { id: string; title: string; children: ReactNode }) {
  const [open, setOpen] = useState(() => isFoldOpen(localStorage.getItem(foldKey(id))));
  const toggle = () => {
    localStorage.setItem(foldKey(id), open ? "0" : "1");
    setOpen(!open);
  };
  return (
    <section className="stacks-section" data-stacks-section={id}>
      <button type="button" className="stacks-section-head" aria-expanded={open} onClick={toggle}>
        {open ? "▾" : "▸"} {title}
      </button>
      {open ? <div className="stacks-section-body">{children}</div> : null}
    </section>
  );
}

export default function StacksCanvas({ page, initialContent, onChange, handleRef }: CanvasProps) {
  const start = (initialContent ?? page.content) as { selectedGroup?: unknown } | null;
  const [entries, setEntries] = useState<FileEntry[]>([]);
  const [loaded, setLoaded] = useState(false);
  const [failure, setFailure] = useState<string | null>(null);
  const [view, setView] = useState<ViewState>(() => initialView(typeof start?.selectedGroup === "string" ? start.selectedGroup : "recent"));
  const [sel, setSel] = useState<Selection>({ selected: new Set(), focused: null });
  const [preview, setPreview] = useState<string | null>(null);
  const [dialog, setDialog] = useState<Dialog | null>(null);
  const [menu, setMenu] = useState<{ x: number; y: number; uri: string | null; tagOnly?: boolean } | null>(null);
  const [info, setInfo] = useState<FileEntry | null>(null);
  const [running, setRunning] = useState<string | null>(null);
  const labels = useFileLabels((s) => s.labels);
  const customSpaces = useFileLabels((s) => s.customSpaces);
  const now = Date.now();

  const load = useCallback(async () => {
    try {
      const r = await act.loadGranted();
      setEntries(r.entries);
      setFailure(r.failures.length ? `Couldn't read ${r.failures.join("; ")}` : null);
    } catch (e) {
      setFailure(`Couldn't read your files: ${e instanceof Error ? e.message : String(e)}`);
    }
    setLoaded(true);
  }, []);
  useEffect(() => void load(), [load]);

  const rows = useMemo(() => groupRows(entries, now), [entries, Math.floor(now / 60_000)]);
  // A group that holds nothing once the files are in is not a place to stay,
  // and the page keeps where the view went (opened again, it starts there).
  useEffect(() => {
    if (!loaded || view.folder !== null || rows.some((r) => r.id === view.group)) return;
    setView((v) => ({ ...v, group: "all" }));
    onChange?.({ selectedGroup: "all", contentType: STACKS_CONTENT_TYPE });
  }, [loaded, rows, view.group, view.folder, onChange]);

  const selectGroup = useCallback(
    (id: string) => {
      setView((v) => ({ ...v, group: id, folder: null }));
      setPreview(null);
      onChange?.({ selectedGroup: id, contentType: STACKS_CONTENT_TYPE });
    },
    [onChange],
  );

  const visible = useMemo(() => visibleList(entries, view, labels, now), [entries, view, labels]);
  const byUri = useMemo(() => new Map(entries.map((e) => [e.uri, e])), [entries]);
  const targets = useMemo(() => targetsOf(entries, sel), [entries, sel]);
  const focused = sel.focused ? byUri.get(sel.focused) ?? null : null;

  useEffect(() => {
    publishSelectedFiles(entries.filter((e) => sel.selected.has(e.uri)).map((e) => e.path));
  }, [sel, entries]);
  useEffect(() => () => publishSelectedFiles([]), []);

  const rowsRef = useRef(rows);
  rowsRef.current = rows;
  const viewRef = useRef(view);
  viewRef.current = view;
  useEffect(() => registerNavigationProvider(groupNavigation(() => rowsRef.current, () => viewRef.current.group, selectGroup)), [selectGroup]);

  useEffect(
    () =>
      onDomAction<Record<string, unknown>>("halm:stacks-set-view", (ev) => {
        const next = applySetView(viewRef.current, ev.detail ?? {});
        if (!next) return noop(SET_VIEW_NOOP);
        if (next.group !== viewRef.current.group) onChange?.({ selectedGroup: next.group, contentType: STACKS_CONTENT_TYPE });
        setView(next);
        return acted("view updated");
      }),
    [onChange],
  );

  useImperativeHandle(
    handleRef,
    (): CanvasHandle => ({
      getText: () => visible.map((e) => e.name).join("\n"),
      getJson: () => ({ selectedGroup: view.group, fileCount: visible.length }),
      getSelection: () => {
        const names = entries.filter((e) => sel.selected.has(e.uri)).map((e) => e.name);
        return names.length ? names.join(", ") : focused?.name ?? "";
      },
      hasSelection: () => sel.selected.size > 0,
      setContent: (c: unknown) => {
        const g = (c as { selectedGroup?: unknown } | null)?.selectedGroup;
        if (typeof g === "string") setView((v) => ({ ...v, group: g, folder: null }));
      },
      refresh: () => void load(),
      selectGroup: (id: string) => selectGroup(id),
      focusedFile: () => focused,
    }),
    [visible, view.group, entries, sel, focused, load, selectGroup],
  );

  const openEntry = (e: FileEntry, how: "preview" | "folder" | null) => {
    if (how === "folder") {
      setView((v) => ({ ...v, folder: e.path }));
      setPreview(null);
    } else if (how === "preview") {
      if (e.kind === "dir" || (!previewerOf(e.ext).kind && !previewerOf(e.ext).builtIn)) void act.reveal(e);
      else setPreview(e.uri);
    }
  };
  const onCard = (e: FileEntry, ev: { ctrlKey: boolean; metaKey: boolean; shiftKey: boolean; detail: number }) => {
    const r = clickEntry(sel, e, { toggle: ev.ctrlKey || ev.metaKey || ev.shiftKey, double: ev.detail >= 2 });
    setSel({ selected: r.selected, focused: r.focused });
    openEntry(e, r.open);
  };
  const after = (ok: boolean) => void (ok && load());
  const ask = (d: Dialog) => setDialog(d);

  const runTool = async (id: string, label: string) => {
    const files = targets;
    if (!files.length) return;
    if (id === "move") return moveDialog(files);
    if (id === "tag") return setMenu({ x: 240, y: 200, uri: null, tagOnly: true });
    setRunning(id);
    try {
      if (id === "find-related") await act.findRelated(files, entries, (e) => act.readBounded(e));
      else await act.runPromptTool(id, label, files, { read: (e) => act.readBounded(e), vision: visionModel() });
    } finally {
      setRunning(null);
    }
  };
  const moveDialog = (files: FileEntry[]) =>
    ask({
      title: files.length === 1 ? `Move "${files[0]!.name}" to folder` : `Move ${files.length} files to folder`,
      placeholder: "Destination folder path",
      value: files[0]!.path.slice(0, files[0]!.path.lastIndexOf("/")),
      button: "Move",
      run: (v) => void act.moveTo(files, v).then(after),
    });

  const previewEntry = preview ? byUri.get(preview) ?? null : null;

  return (
    <div className="stacks" data-stacks>
      <aside className="stacks-side">
        <Foldable id={SECTIONS[0].id} title={SECTIONS[0].title}>
          <ul className="stacks-groups" data-stacks-groups>
            {rows.map((r) => (
              <li key={r.id}>
                <button type="button" data-stacks-group={r.id} aria-current={view.group === r.id && view.folder === null} onClick={() => selectGroup(r.id)}>
                  <span>{r.label}</span>
                  <span className="stacks-count">{r.count}</span>
                </button>
              </li>
            ))}
          </ul>
          {rows.length === 1 ? <div className="stacks-muted">{NO_GROUPS}</div> : null}
        </Foldable>
        <Foldable id={SECTIONS[1].id} title={SECTIONS[1].title}>
          <div className="stacks-swatches">
            {LABEL_COLORS.map((c) => (
              <button
                key={c}
                type="button"
                title={c}
                data-stacks-color-filter={c}
                aria-pressed={view.color === c}
                className="stacks-swatch"
                style={{ background: COLOR_HEX[c] }}
                onClick={() => setView((v) => ({ ...v, color: v.color === c ? null : c }))}
              />
            ))}
          </div>
        </Foldable>
        <Foldable id={SECTIONS[2].id} title={SECTIONS[2].title}>
          <ul className="stacks-spaces">
            {[...BUILTIN_SPACES, ...customSpaces.map((id) => ({ id, label: id }))].map((s) => (
              <li key={s.id}>
                <button type="button" data-stacks-space-filter={s.id} aria-pressed={view.space === s.id} onClick={() => setView((v) => ({ ...v, space: v.space === s.id ? null : s.id }))}>
                  {s.label}
                </button>
                {customSpaces.includes(s.id) ? (
                  <button type="button" aria-label={`Remove ${s.label}`} onClick={() => act.removeSpace(s.id)}>
                    ×
                  </button>
                ) : null}
              </li>
            ))}
          </ul>
          <button type="button" onClick={() => ask({ title: "New space", placeholder: "e.g. Studies, Clients", value: "", button: "Add", run: (v) => act.addSpace(v) })}>
            + New space
          </button>
        </Foldable>
        <Foldable id={SECTIONS[3].id} title={SECTIONS[3].title}>
          <button
            type="button"
            disabled={!targets.length}
            data-stacks-tool="ask"
            onClick={() =>
              ask({ title: askTitle(targets.map((t) => t.name)), placeholder: ASK_PLACEHOLDER, value: "", button: "Ask", run: (v) => v.trim() && void act.askAbout(v.trim(), targets, (e) => act.readBounded(e)) })
            }
          >
            Ask about selection…
          </button>
          {AI_TOOLS.map((t) => (
            <button key={t.id} type="button" data-stacks-tool={t.id} disabled={!toolEnabled(t.id, targets.length) || running !== null} onClick={() => void runTool(t.id, t.label)}>
              {running === t.id ? "… " : ""}
              {t.label}
            </button>
          ))}
        </Foldable>
        <Foldable id={SECTIONS[4].id} title={SECTIONS[4].title}>
          <FileAgents files={targets} />
        </Foldable>
      </aside>
      <main className="stacks-main">
        <div className="stacks-toolbar">
          {view.folder !== null ? (
            <button type="button" onClick={() => setView((v) => ({ ...v, folder: null }))}>
              ← {view.folder.split("/").pop()}
            </button>
          ) : null}
          <input type="search" placeholder="Search files" value={view.search} data-stacks-search onChange={(e) => setView((v) => ({ ...v, search: e.target.value }))} />
          <select value={view.sortBy} data-stacks-sort aria-label="Sort by" onChange={(e) => setView((v) => ({ ...v, sortBy: e.target.value as ViewState["sortBy"] }))}>
            <option value="date">Date</option>
            <option value="name">Name</option>
            <option value="size">Size</option>
          </select>
          <button type="button" data-stacks-sort-dir aria-label="Sort direction" onClick={() => setView((v) => ({ ...v, sortDir: v.sortDir === "desc" ? "asc" : "desc" }))}>
            {view.sortDir === "desc" ? "↓" : "↑"}
          </button>
          <button type="button" data-stacks-refresh onClick={() => void load()}>Refresh</button>
          <button
            type="button"
            data-stacks-new-folder
            onClick={() => ask({ title: "New folder name", placeholder: "e.g. Taxes 2025", value: "", button: "Create", run: (v) => void act.newFolder(v).then((ok) => void (ok && (selectGroup("all"), load()))) })}
          >
            New folder
          </button>
          <button type="button" disabled={!focused} onClick={() => focused && void act.reveal(focused)}>Reveal</button>
          <button type="button" onClick={act.cleanUp}>Clean Up</button>
        </div>
        {failure ? <div className="stacks-failure" data-stacks-failure>{failure}</div> : null}
        {sel.selected.size > 1 ? (
          <div className="stacks-strip" data-stacks-strip>
            <span>{selectionStrip(sel.selected.size)!.count}</span> <span className="stacks-muted">{selectionStrip(sel.selected.size)!.hint}</span>
            <button type="button" onClick={() => setSel({ selected: new Set(), focused: sel.focused })}>Clear</button>
          </div>
        ) : null}
        {previewEntry ? (
          <PreviewPane
            entry={previewEntry}
            list={visible.filter((e) => e.kind === "file")}
            onGo={(e) => {
              setPreview(e.uri);
              setSel({ selected: new Set([e.uri]), focused: e.uri });
            }}
            onBack={() => setPreview(null)}
          />
        ) : visible.length ? (
          <CardGrid
            items={visible}
            render={(e) => (
              <Card
                key={e.uri}
                e={e}
                now={now}
                selected={sel.selected.has(e.uri)}
                label={labels[e.path]}
                onClick={(ev) => onCard(e, ev)}
                onMenu={(x, y) => {
                  setSel((s) => (s.selected.has(e.uri) ? { ...s, focused: e.uri } : { selected: new Set([e.uri]), focused: e.uri }));
                  setMenu({ x, y, uri: e.uri });
                }}
                onInfo={() => setInfo(e)}
              />
            )}
          />
        ) : loaded ? (
          <div className="stacks-empty" data-stacks-empty>
            <div>{emptyText(view)}</div>
            {view.folder === null ? (
              <>
                <div className="stacks-muted">{SCOPE_HINT}</div>
                <button type="button" data-stacks-add-folder onClick={() => void act.addGrantedFolder().then(after)}>
                  Add a folder…
                </button>
              </>
            ) : null}
          </div>
        ) : (
          <div className="stacks-muted">Loading files…</div>
        )}
      </main>
      {menu ? (
        <CardMenu
          at={menu}
          entry={menu.uri ? byUri.get(menu.uri) ?? null : null}
          files={menu.uri ? (sel.selected.has(menu.uri) && sel.selected.size > 1 ? targets : [byUri.get(menu.uri)!].filter(Boolean)) : targets}
          customSpaces={customSpaces}
          onClose={() => setMenu(null)}
          onRename={(e) => ask({ title: `Rename "${e.name}"`, value: e.name, button: "Rename", run: (v) => void act.rename(e, v).then(after) })}
          onMove={(fs) => moveDialog(fs)}
          onTrash={(e) => void act.trash(e).then(after)}
          onReveal={(e) => void act.reveal(e)}
        />
      ) : null}
      {dialog ? <QuestionDialog d={dialog} onClose={() => setDialog(null)} /> : null}
      {info ? <QuickInfo e={info} now={now} onClose={() => setInfo(null)} /> : null}
    </div>
  );
}

/** Only the rows near the viewport are drawn, so a folder of thousands stays quick. */
function CardGrid({ items, render }: { items: FileEntry[]; render: (e: FileEntry) => ReactNode }) {
  const ref = useRef<HTMLDivElement>(null);
  const [win, setWin] = useState({ top: 0, height: 800, width: 900 });
  const CARD_W = 190;
  const CARD_H = 150;
  useEffect(() => {
    const el = ref.current;
    if (!el) return;
    const measure = () => setWin({ top: el.scrollTop, height: el.clientHeight || 800, width: el.clientWidth || 900 });
    measure();
    const ro = typeof ResizeObserver === "function" ? new ResizeObserver(measure) : null;
    ro?.observe(el);
    el.addEventListener("scroll", measure, { passive: true });
    return () => {
      ro?.disconnect();
      el.removeEventListener("scroll", measure);
    };
  }, []);
  const perRow = Math.max(1, Math.floor(win.width / CARD_W));
  const totalRows = Math.ceil(items.length / perRow);
  const first = Math.max(0, Math.floor(win.top / CARD_H) - 2);
  const last = Math.min(totalRows, Math.ceil((win.top + win.height) / CARD_H) + 2);
  const shown = items.slice(first * perRow, last * perRow);
  return (
    <div className="stacks-grid-scroll" ref={ref} data-stacks-grid>
      <div style={{ height: totalRows * CARD_H, position: "relative" }}>
        <div className="stacks-grid" style={{ position: "absolute", top: first * CARD_H, left: 0, right: 0, gridTemplateColumns: `repeat(${perRow}, 1fr)` }}>
          {shown.map(render)}
        </div>
      </div>
    </div>
  );
}

interface CardProps {
  e: FileEntry;
  now: number;
  selected: boolean;
  label: { color?: LabelColor; space?: string } | undefined;
  onClick: (ev: React.MouseEvent) => void;
  onMenu: (x: number, y: number) => void;
  onInfo: () => void;
}

function Card({ e, now, selected, label, onClick, onMenu, onInfo }: CardProps) {
  const g = groupOf(e);
  return (
    <div
      className={`stacks-card${selected ? " selected" : ""}`}
      data-stacks-card={e.name}
      data-selected={selected || undefined}
      title={cardTooltip(e.path)}
      onClick={onClick}
      onContextMenu={(ev) => {
        ev.preventDefault();
        onMenu(ev.clientX, ev.clientY);
      }}
    >
      <div className="stacks-card-icon">
        <span className="stacks-badge" style={{ background: colorOf(e) }}>{e.kind === "dir" ? "DIR" : badgeOf(e.ext, g)}</span>
        {label?.color ? <span className="stacks-dot" data-stacks-dot={label.color} style={{ background: COLOR_HEX[label.color] }} /> : null}
        <button
          type="button"
          className="stacks-info-btn"
          aria-label="Quick info"
          onClick={(ev) => {
            ev.stopPropagation();
            onInfo();
          }}
        >
          i
        </button>
      </div>
      <div className="stacks-card-name">{e.name}</div>
      <div className="stacks-card-meta">
        {formatDate(e.mtime, now)}
        {e.kind === "file" && formatSize(e.size) ? ` · ${formatSize(e.size)}` : ""}
      </div>
      <div className="stacks-chips">
        <span className="stacks-chip">{rootChip(e.scopeRoot)}</span>
        {e.ext ? <span className="stacks-chip">{e.ext}</span> : null}
        {label?.space ? <span className="stacks-chip" data-stacks-space-chip>{label.space}</span> : null}
      </div>
    </div>
  );
}

function CardMenu(p: {
  at: { x: number; y: number; tagOnly?: boolean };
  entry: FileEntry | null;
  files: FileEntry[];
  customSpaces: string[];
  onClose: () => void;
  onRename: (e: FileEntry) => void;
  onMove: (fs: FileEntry[]) => void;
  onTrash: (e: FileEntry) => void;
  onReveal: (e: FileEntry) => void;
}) {
  const labels = useFileLabels((s) => s.labels);
  const e = p.entry;
  const close = (f: () => void) => () => {
    p.onClose();
    f();
  };
  useEffect(() => {
    const k = (ev: KeyboardEvent) => ev.key === "Escape" && p.onClose();
    window.addEventListener("keydown", k);
    return () => window.removeEventListener("keydown", k);
  }, [p.onClose]);
  const toggleColor = (c: LabelColor) => {
    if (p.at.tagOnly || p.files.length > 1) return act.tagWith(p.files, c);
    if (e) setFileLabel(e.path, { color: labels[e.path]?.color === c ? null : c });
  };
  return (
    <>
      <div className="stacks-backdrop" onClick={p.onClose} />
      <div className="stacks-menu" role="menu" data-stacks-menu style={{ left: p.at.x, top: p.at.y }}>
        <div className="stacks-swatches">
          {LABEL_COLORS.map((c) => (
            <button key={c} type="button" title={c} data-stacks-tag={c} className="stacks-swatch" style={{ background: COLOR_HEX[c] }} onClick={close(() => toggleColor(c))} />
          ))}
          <button type="button" data-stacks-tag="none" onClick={close(() => (p.at.tagOnly || p.files.length > 1 ? act.tagWith(p.files, null) : e && setFileLabel(e.path, { color: null })))}>
            No color
          </button>
        </div>
        {!p.at.tagOnly && e ? (
          <>
            <div className="stacks-menu-spaces">
              {[...BUILTIN_SPACES, ...p.customSpaces.map((id) => ({ id, label: id }))].map((s) => (
                <button key={s.id} type="button" data-stacks-set-space={s.id} aria-pressed={labels[e.path]?.space === s.id} onClick={close(() => setFileLabel(e.path, { space: labels[e.path]?.space === s.id ? null : s.id }))}>
                  {s.label}
                </button>
              ))}
            </div>
            <button type="button" role="menuitem" onClick={close(() => p.onRename(e))}>Rename…</button>
            <button type="button" role="menuitem" onClick={close(() => p.onMove(p.files))}>Move to…</button>
            <button type="button" role="menuitem" onClick={close(() => p.onTrash(e))}>Move to Trash</button>
            <button type="button" role="menuitem" onClick={close(() => p.onReveal(e))}>Reveal</button>
          </>
        ) : null}
      </div>
    </>
  );
}

function QuestionDialog({ d, onClose }: { d: Dialog; onClose: () => void }) {
  const [v, setV] = useState(d.value);
  const submit = () => {
    onClose();
    d.run(v);
  };
  return (
    <div className="stacks-backdrop dim" onClick={onClose}>
      <form
        className="stacks-dialog"
        role="dialog"
        aria-label={d.title}
        data-stacks-dialog
        onClick={(e) => e.stopPropagation()}
        onSubmit={(e) => {
          e.preventDefault();
          submit();
        }}
      >
        <label>
          <div className="stacks-dialog-title">{d.title}</div>
          <input autoFocus value={v} placeholder={d.placeholder} onChange={(e) => setV(e.target.value)} onKeyDown={(e) => e.key === "Escape" && onClose()} />
        </label>
        <div className="stacks-dialog-buttons">
          <button type="button" onClick={onClose}>Cancel</button>
          <button type="submit">{d.button}</button>
        </div>
      </form>
    </div>
  );
}

function PreviewPane({ entry, list, onGo, onBack }: { entry: FileEntry; list: FileEntry[]; onGo: (e: FileEntry) => void; onBack: () => void }) {
  const i = list.findIndex((x) => x.uri === entry.uri);
  const who = previewerOf(entry.ext);
  const bytes = useRef<Uint8Array | null>(null);
  const step = (d: number) => {
    if (!list.length) return;
    onGo(list[(i + d + list.length) % list.length]!);
  };
  useEffect(() => {
    const k = (ev: KeyboardEvent) => {
      const t = ev.target as HTMLElement | null;
      if (t && (t.tagName === "INPUT" || t.tagName === "TEXTAREA" || t.isContentEditable)) return;
      if (ev.key === "Escape") onBack();
      else if (ev.key === "ArrowRight") step(1);
      else if (ev.key === "ArrowLeft") step(-1);
    };
    window.addEventListener("keydown", k);
    return () => window.removeEventListener("keydown", k);
  });
  const open = async () => {
    if (!who.kind) return;
    const refused = openGuard(entry, readModeOfBase64(entry.ext));
    if (refused) return toast(refused, 5000, { important: true });
    let b = bytes.current;
    if (!b) {
      try {
        b = await act.readBytes(entry);
      } catch (e) {
        return toast(`Couldn't open ${entry.name}: ${e instanceof Error ? e.message : String(e)}`, 5000, { important: true });
      }
    }
    await openInApp(who.kind, entry, b);
  };
  return (
    <div className="stacks-preview" data-stacks-preview={entry.name}>
      <div className="stacks-preview-bar">
        <button type="button" onClick={onBack}>Back</button>
        <strong>{entry.name}</strong>
        <span data-stacks-position>{i >= 0 ? `${i + 1} of ${list.length}` : ""}</span>
        <button type="button" aria-label="Previous" onClick={() => step(-1)}>‹</button>
        <button type="button" aria-label="Next" onClick={() => step(1)}>›</button>
        {who.kind ? (
          <button type="button" data-stacks-open-in onClick={() => void open()}>
            Open in {who.label}
          </button>
        ) : null}
        {who.kind ? <span className="stacks-muted">Preview · {who.label}</span> : null}
      </div>
      <div className="stacks-preview-body">
        <PreviewBody key={entry.uri} entry={entry} onOpenExternally={() => void act.openExternally(entry)} onLoaded={(b) => (bytes.current = b)} />
      </div>
    </div>
  );
}
const readModeOfBase64 = (ext: string) => ["docx", "xlsx", "xls", "pptx", "ppt", "key", "zip", "tar", "gz"].includes(ext);

function FileAgents({ files }: { files: FileEntry[] }) {
  const agents = forSurface("stacks");
  const [busy, setBusy] = useState<string | null>(null);
  const hold = useRef<{ timer: ReturnType<typeof setTimeout>; held: boolean } | null>(null);
  if (!agents.length) return <div className="stacks-muted">{NO_FILE_AGENTS}</div>;
  return (
    <ul className="stacks-agents">
      {agents.map((a) => (
        <li key={a.id}>
          <button
            type="button"
            title="Click to run · hold to edit"
            // Holding opens the agent to edit with or without a selection; only running needs files.
            aria-disabled={!files.length}
            onPointerDown={() => {
              const h = { held: false, timer: setTimeout(() => ((h.held = true), openSurface("agent"), dispatchDomAction("halm:agent-canvas-focus-agent", { id: a.id }, { broadcast: true })), AGENT_HOLD_MS) };
              hold.current = h;
            }}
            onPointerUp={() => {
              const h = hold.current;
              hold.current = null;
              if (!h) return;
              clearTimeout(h.timer);
              if (h.held || !files.length) return;
              setBusy(a.id);
              void runNamedAgent({ agent: a, prompt: agentRunText(a.name, files) }).finally(() => setBusy(null));
            }}
          >
            {busy === a.id ? <span className="stacks-spinner" aria-label="Running" /> : null}
            {a.name}
          </button>
        </li>
      ))}
    </ul>
  );
}

function QuickInfo({ e, now, onClose }: { e: FileEntry; now: number; onClose: () => void }) {
  const [peek, setPeek] = useState<string>(() => infoCache.get(e.path, e.mtime)?.peek ?? "");
  const [summary, setSummary] = useState<string>(() => infoCache.get(e.path, e.mtime)?.summary ?? "");
  const text = useRef<string | null>(infoCache.get(e.path, e.mtime)?.text ?? null);
  useEffect(() => {
    const k = (ev: KeyboardEvent) => ev.key === "Escape" && onClose();
    window.addEventListener("keydown", k);
    return () => window.removeEventListener("keydown", k);
  }, [onClose]);
  useEffect(() => {
    if (e.kind === "dir") return;
    let live = true;
    void act.quickInfoOf(e, infoCache).then((r) => {
      if (!live) return;
      text.current = r.text ?? null;
      setPeek(r.peek);
    });
    return () => {
      live = false;
    };
  }, [e.uri, e.mtime]);
  const summarise = async () => {
    if (!getActiveAdapter()) return setSummary(SUMMARY_NEEDS_HUB);
    if (!text.current?.trim()) return setSummary(NO_SUMMARY_TEXT);
    try {
      const s = await modelAnswer(summaryPrompt(text.current), SUMMARY_TOKENS);
      setSummary(s);
      infoCache.set(e.path, e.mtime, { ...infoCache.get(e.path, e.mtime), peek, summary: s });
    } catch (err) {
      setSummary(`Summary failed: ${err instanceof Error ? err.message : String(err)}`);
    }
  };
  return (
    <div className="stacks-backdrop" onClick={onClose}>
      <div className="stacks-info" data-stacks-info onClick={(ev) => ev.stopPropagation()}>
        <strong>{e.name}</strong>
        <div className="stacks-muted">
          {infoKind(e)} · {formatSize(e.size) || "0 B"} · {formatDate(e.mtime, now)}
        </div>
        <div className="stacks-info-label">Peek</div>
        <pre data-stacks-peek>{peek}</pre>
        <button type="button" onClick={() => void summarise()}>2-line summary</button>
        {summary ? <pre data-stacks-summary>{summary}</pre> : null}
      </div>
    </div>
  );
}
