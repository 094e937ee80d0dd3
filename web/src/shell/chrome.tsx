// The shell's panels and global layers: the left panel, banners, the overlay
// host, the shortcut sheet, the configuration viewer, the problem-report note
// and the command palette; and the keyboard shortcuts that open them.

import { useEffect, useRef, useState } from "react";
import { create } from "zustand";
import { acted, noop, onDomAction } from "../core/actionBus";
import { fileBug } from "../services/problemReports";
import { getRawToml, loadConfig } from "../core/storage/config";
import { createPersistedStore } from "../core/storage/persisted";
import { KEYS } from "../core/storage/registry";
import { toast } from "../core/toast";
import { docToText } from "../docs";
import { checkForUpdates, checkForUpdatesWithNotice } from "../settings";
import { READ_ONLY_TEXT, readOnlyAdvice } from "../store/schema";
import { activeWorkspaceId } from "../store/workspaceIndex";
import { resolveForeignConflict, subscribeWorkspaceReadOnly, useWorkspaceStore, workspaceReadOnlyReason } from "../store/workspaceStore";
import { copyWithNotice } from "./clipboard";
import { exportWorkspace, importArchive, openDocument, saveWorkspaceFile } from "./fileActions";
import { openSettings, openSurface } from "../ops/navigate";
import { overlayPlugin, useOverlayStack, closeOverlay } from "./overlays";
import { TOP_RAIL, BOTTOM_RAIL } from "./rails";
import { toggleWorkspaceSwitcher } from "./WorkspaceSwitcher";

// ---- shell preferences and global layers

export const useUiPrefs = createPersistedStore<{ lowPowerMode: string; leftPanelView: null | "tools" | "search" | "comments" | "context" }>({
  name: KEYS.uiPrefs,
  version: 1,
  defaults: { lowPowerMode: "auto", leftPanelView: null },
});

interface Layers {
  sheet: boolean;
  config: boolean;
  report: boolean;
  palette: boolean;
  focusMode: boolean;
}
export const useLayers = create<Layers>()(() => ({ sheet: false, config: false, report: false, palette: false, focusMode: false }));
const layers = (p: Partial<Layers>) => useLayers.setState(p);

// ---- left panel

const VIEWS = [
  ["tools", "Tools", "⚒"],
  ["search", "Search", "⌕"],
  ["comments", "Comments", "✎"],
  ["context", "Context", "❖"],
] as const;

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
            onClick={() => useUiPrefs.setState({ leftPanelView: view === id ? null : id })}
          >
            {glyph}
          </button>
        ))}
        <div className="spacer" />
        <button type="button" className="icon" title="Open document" aria-label="Open document" onClick={() => void openDocument()}>
          ⇪
        </button>
        <button type="button" className="icon" title="Save (Ctrl+S)" aria-label="Save" onClick={() => void saveWorkspaceFile()}>
          ⤓
        </button>
        <button type="button" className="icon" title="Import a workspace archive (.halm.zip)" aria-label="Import" onClick={() => void importArchive()}>
          ⇲
        </button>
        <button type="button" className="icon" title="Export (Ctrl+Shift+E)" aria-label="Export" onClick={() => void exportWorkspace()}>
          ⇱
        </button>
      </div>
      {view && (
        <div className="lp-view" data-view={view}>
          <h4>{kind.toUpperCase()}</h4>
          {view === "tools" && <p className="muted">The canvas's actions and AI tools appear here.</p>}
          {view === "search" && <p className="muted">Search within this workspace.</p>}
          {view === "comments" && <p className="muted">No comments yet.</p>}
          {view === "context" && <p className="muted">style.md · author.md · notes.md</p>}
        </div>
      )}
    </aside>
  );
}

// ---- banners

export function Banners() {
  const [, force] = useState(0);
  useEffect(() => subscribeWorkspaceReadOnly(() => force((n) => n + 1)), []);
  const conflicted = useWorkspaceStore((s) => s.conflictedPackIds);
  const current = useWorkspaceStore((s) => s.currentPackId);
  const ws = activeWorkspaceId();
  const ro = ws ? workspaceReadOnlyReason(ws) : undefined;
  return (
    <div className="banners">
      {ro && (
        <div className="banner read-only" role="status">
          Read-only — {READ_ONLY_TEXT[ro]}. Editing and saving are disabled to avoid overwriting it. {readOnlyAdvice(ro)}
        </div>
      )}
      {conflicted.includes(current) && (
        <div className="banner conflict" role="alert">
          This page changed on disk outside this window. Your edits are kept.
          <button type="button" onClick={() => void resolveForeignConflict(current).then((r) => toast(r.ok ? "Kept both versions" : r.why, 3000))}>
            Keep both versions
          </button>
        </div>
      )}
    </div>
  );
}

// ---- overlays of the main window

export function OverlayHost() {
  const stack = useOverlayStack((s) => s.stack);
  const top = stack[stack.length - 1];
  if (!top) return null;
  const p = overlayPlugin(top.pluginId);
  if (!p) return null;
  return (
    <div className="overlay-backdrop" onMouseDown={(e) => e.target === e.currentTarget && closeOverlay(top.instanceId)}>
      <div className="overlay" role="dialog" aria-label={p.title}>
        <header>
          <strong>{p.title}</strong>
          <button type="button" className="icon" aria-label="Close" onClick={() => closeOverlay(top.instanceId)}>
            ×
          </button>
        </header>
        <p.component state={top.state} close={() => closeOverlay(top.instanceId)} />
      </div>
    </div>
  );
}

// ---- the shortcut sheet

const mod = "Ctrl+";
export const SHORTCUTS: Array<[string, string]> = [
  [`${mod}/`, "Focus prompt bar"],
  [`${mod}S`, "Save document"],
  [`${mod}Shift+E`, "Export"],
  [`${mod}Shift+C`, "Copy page as markdown"],
  [`${mod}Shift+R`, "Toggle review mode"],
  [`${mod}Shift+F`, "Toggle focus mode"],
  [`${mod},`, "Settings"],
  [`${mod}?`, "This shortcut list"],
  ["/", "Slash commands"],
  ["↵", "Send prompt / select command"],
  [`${mod}↵`, "Accept AI response"],
  ["Esc", "Dismiss / cancel"],
  [`${mod}B`, "Bold"],
  [`${mod}I`, "Italic"],
  [`${mod}Z`, "Undo"],
  [`${mod}Shift+Z`, "Redo"],
  [`${mod}K`, "Command palette"],
  [`${mod}Shift+U`, "Check for updates"],
];

function Modal({ title, onClose, children, width }: { title: string; onClose(): void; children: React.ReactNode; width?: number }) {
  useEffect(() => {
    const k = (e: KeyboardEvent) => e.key === "Escape" && onClose();
    window.addEventListener("keydown", k);
    return () => window.removeEventListener("keydown", k);
  }, [onClose]);
  return (
    <div className="overlay-backdrop" onMouseDown={(e) => e.target === e.currentTarget && onClose()}>
      <div className="overlay" role="dialog" aria-label={title} style={width ? { width } : undefined}>
        <header>
          <strong>{title}</strong>
        </header>
        {children}
      </div>
    </div>
  );
}

export function GlobalLayers() {
  const l = useLayers();
  return (
    <>
      {l.sheet && (
        <Modal title="Keyboard Shortcuts" onClose={() => layers({ sheet: false })}>
          <table className="shortcuts">
            <tbody>
              {SHORTCUTS.map(([k, d]) => (
                <tr key={k}>
                  <th>
                    <kbd>{k}</kbd>
                  </th>
                  <td>{d}</td>
                </tr>
              ))}
            </tbody>
          </table>
        </Modal>
      )}
      {l.config && <ConfigViewer />}
      {l.report && <ReportDialog />}
      {l.palette && <Palette />}
    </>
  );
}

function ConfigViewer() {
  const [text, setText] = useState(getRawToml());
  useEffect(() => {
    void loadConfig().then(() => setText(getRawToml()));
  }, []);
  return (
    <Modal title="halm.config.toml" onClose={() => layers({ config: false })} width={720}>
      <textarea className="config-text" value={text} onChange={(e) => setText(e.target.value)} spellCheck={false} />
      <footer>
        <button type="button" onClick={() => layers({ config: false })}>
          Close
        </button>
        <button type="button" onClick={() => toast("Config is read-only in this version. Edit halm.config.toml directly.", 4000)}>
          Save
        </button>
      </footer>
    </Modal>
  );
}

function ReportDialog() {
  const [note, setNote] = useState("");
  const ref = useRef<HTMLTextAreaElement>(null);
  useEffect(() => ref.current?.focus(), []);
  const send = () => {
    layers({ report: false });
    void fileBug({ source: "menu", note: note.trim() || undefined });
  };
  return (
    <Modal title="Report a bug" onClose={() => layers({ report: false })} width={440}>
      <p className="muted">
        The agent attaches the context automatically — app, last run, routing, recent logs (PII-scrubbed). Anything you add helps; leaving it empty is fine.
      </p>
      <textarea
        ref={ref}
        rows={3}
        placeholder="What went wrong? (optional)"
        value={note}
        onChange={(e) => setNote(e.target.value)}
        onKeyDown={(e) => {
          if (e.key === "Enter" && (e.ctrlKey || e.metaKey)) send();
        }}
      />
      <footer>
        <button type="button" onClick={() => layers({ report: false })}>
          Cancel
        </button>
        <button type="button" className="primary" onClick={send}>
          Send report
        </button>
      </footer>
    </Modal>
  );
}

function Palette() {
  const [q, setQ] = useState("");
  const items = [
    ...[...TOP_RAIL, ...BOTTOM_RAIL].map((r) => ({ label: `Open ${r.label}`, run: () => (r.canvas === "diagnostics" ? openSettings("diagnostics") : openSurface(r.canvas)) })),
    { label: "Check for updates", run: () => void checkForUpdates(true) },
    { label: "Report a bug", run: () => layers({ report: true }) },
    { label: "Keyboard shortcuts", run: () => layers({ sheet: true }) },
    { label: "Open halm.config.toml", run: () => layers({ config: true }) },
    { label: "Export workspace", run: () => void exportWorkspace() },
    { label: "Import workspace archive", run: () => void importArchive() },
  ].filter((i) => i.label.toLowerCase().includes(q.toLowerCase()));
  return (
    <Modal title="Command palette" onClose={() => layers({ palette: false })} width={520}>
      <input
        autoFocus
        placeholder="Type a command…"
        value={q}
        onChange={(e) => setQ(e.target.value)}
        onKeyDown={(e) => {
          if (e.key === "Enter" && items[0]) {
            layers({ palette: false });
            items[0].run();
          }
        }}
      />
      <ul className="palette">
        {items.map((i) => (
          <li key={i.label}>
            <button
              type="button"
              onClick={() => {
                layers({ palette: false });
                i.run();
              }}
            >
              {i.label}
            </button>
          </li>
        ))}
      </ul>
    </Modal>
  );
}

// ---- keyboard shortcuts (Ctrl on this platform)

export type ShortcutAction = "save" | "export" | "settings" | "sheet" | "prompt" | "palette" | "updates" | "focus" | "copy" | "switcher";

/** The shell action a key press asks for; undo and redo are the undo module's. */
export function shortcutFor(e: Pick<KeyboardEvent, "key" | "code" | "ctrlKey" | "metaKey" | "shiftKey" | "altKey">): ShortcutAction | null {
  if (!(e.ctrlKey || e.metaKey) || e.altKey) return null;
  const k = e.key.toLowerCase();
  if (k === "s" && !e.shiftKey) return "save";
  if (k === "e" && e.shiftKey) return "export";
  if (k === "," || e.code === "Comma") return "settings";
  if (k === "?" || (k === "/" && e.shiftKey)) return "sheet";
  if (k === "/") return "prompt";
  if (k === "k" && !e.shiftKey) return "palette";
  // The update check has its own shortcut: Ctrl+K belongs to the palette.
  if (k === "u" && e.shiftKey) return "updates";
  if (k === "f" && e.shiftKey) return "focus";
  if (k === "c" && e.shiftKey) return "copy";
  if (k === "o" && !e.shiftKey) return "switcher";
  return null;
}

const SHORTCUT_ACTIONS: Record<ShortcutAction, () => void> = {
  save: () => void saveWorkspaceFile(),
  export: () => void exportWorkspace(),
  settings: () => void openSurface("settings"),
  sheet: () => layers({ sheet: !useLayers.getState().sheet }),
  prompt: () => (document.querySelector('[aria-label="AI prompt"]') as HTMLElement | null)?.focus(),
  palette: () => layers({ palette: !useLayers.getState().palette }),
  updates: () => void checkForUpdatesWithNotice((t) => toast(t, 3000)),
  focus: () => layers({ focusMode: !useLayers.getState().focusMode }),
  copy: () => {
    const s = useWorkspaceStore.getState();
    const page = s.packs[s.currentPackId];
    void copyWithNotice(`# ${page?.title ?? ""}\n\n${docToText(page?.content)}`);
  },
  switcher: () => void toggleWorkspaceSwitcher(),
};

export function installShortcuts(): () => void {
  const on = (e: KeyboardEvent) => {
    if (e.defaultPrevented) return;
    const action = shortcutFor(e);
    if (!action) return;
    e.preventDefault();
    SHORTCUT_ACTIONS[action]();
  };
  window.addEventListener("keydown", on);
  return () => window.removeEventListener("keydown", on);
}
