// The top bar: back/forward, the error badge, the build id, the update chip,
// the save state, the word counter, collaboration, review mode and the theme.

import { useEffect, useRef, useState } from "react";
import { activeCanvas, onActiveCanvasChange } from "../canvas/active";
import { ActivityChip, openActivityCenter } from "./ActivityDock";
import { bugExceptionCount } from "../commands/diagnostics";
import { acted, gate } from "../core/actionBus";
import { errorText, isShell } from "../core/shell";
import { localGet, localSet } from "../core/storage/local";
import { KEYS } from "../core/storage/registry";
import { toast } from "../core/toast";
import { documentWordCount } from "../doc/format";
import { copyInviteLink, leaveSession, startSession, useCollabSession } from "../doc/editor/collab/sessionState";
import { localFsShowInFolder } from "../commands/files";
import { CHIP_PHASES, installUpdate, progressText, useUpdateStore } from "../settings";
import { onSaved, useSaveActivity } from "../store/saving";
import { useWorkspaceStore } from "../store/workspaceStore";
import { isGlobalPackId } from "../store/schema";
import { historyStep, useViewHistory } from "./navigation";
import { stepTitles } from "../ops/navigateHistory";
import { copyWithNotice } from "./clipboard";
import {
  CANVAS_WIDTHS,
  readCanvasWidth,
  readThemeMode,
  readThemeName,
  setCanvasWidth,
  setThemeMode,
  setThemeName,
  THEME_MODES,
  THEMES,
} from "../canvas/viewSettings";
import { BUILD_SHA, BUILD_TIME } from "../core/build";
import { shortBuildId } from "./startup";
import { MODE_LABELS, MODE_TEXTS, nextMode, setMode, useNetworkModeStore } from "../net/posture";
import { useUnreachableCount } from "../net/health";
import { HelpButton, NextEventChip } from "./HeaderParts";
import { FocusButton } from "./FocusButton";
import { Slot } from "./HeaderSlot";
import { toggleLayer, useLayers } from "./layers";

export function SaveState() {
  const dirty = useWorkspaceStore((s) => s.dirty);
  const kind = useWorkspaceStore((s) => s.packs[s.currentPackId]?.canvasType ?? "doc");
  const saving = useSaveActivity((s) => s.running > 0);
  const [saved, setSaved] = useState(false);
  useEffect(
    () =>
      onSaved(() => {
        setSaved(true);
        setTimeout(() => setSaved(false), 2000);
      }),
    [],
  );
  if (["browser", "email", "calendar"].includes(kind)) return null;
  if (saving) return <span className="save-state saving">Saving...</span>;
  if (dirty) return <span className="save-state dirty" title="Unsaved changes" aria-label="Unsaved changes">●</span>;
  if (saved) return <span className="save-state">Saved</span>;
  return null;
}

export function BackForward() {
  const h = useViewHistory();
  const { back, forward } = stepTitles(h);
  return (
    <div className="back-forward">
      <button type="button" className="icon nav-back" disabled={!back} title={back ?? "Back"} aria-label={back ?? "Back"} onClick={() => void historyStep(-1)}>
        ←
      </button>
      <button type="button" className="icon nav-forward" disabled={!forward} title={forward ?? "Forward"} aria-label={forward ?? "Forward"} onClick={() => void historyStep(1)}>
        →
      </button>
    </div>
  );
}

export const ERROR_BADGE_WINDOW_MS = 600000;

/** "2 sources unreachable · 1 recent error — click for details", each part only when it counts. */
function badgeTitle(unreachable: number, errors: number): string {
  const parts: string[] = [];
  if (unreachable > 0) parts.push(`${unreachable} source${unreachable === 1 ? "" : "s"} unreachable`);
  if (errors > 0) parts.push(`${errors} recent error${errors === 1 ? "" : "s"}`);
  return `${parts.join(" · ")} — click for details`;
}

export function ErrorBadge() {
  const [errors, setCount] = useState(0);
  // Sources the page could not reach count beside the core's errors.
  const unreachable = useUnreachableCount();
  const count = errors + unreachable;
  useEffect(() => {
    if (!isShell()) return;
    const poll = () => {
      const seen = Number(localGet(KEYS.errorBadgeSeenAt) ?? 0) || 0;
      const since = Math.max(Date.now() - ERROR_BADGE_WINDOW_MS, seen);
      bugExceptionCount(since).then(setCount, (e) => console.debug("[error-badge] exception count unavailable:", errorText(e)));
    };
    poll();
    const t = setInterval(poll, 45000);
    window.addEventListener("focus", poll);
    return () => {
      clearInterval(t);
      window.removeEventListener("focus", poll);
    };
  }, []);
  if (count === 0) return null;
  return (
    <button
      type="button"
      className="error-badge"
      title={badgeTitle(unreachable, errors)}
      onClick={() =>
        gate("error-badge.open", () => {
          localSet(KEYS.errorBadgeSeenAt, String(Date.now()));
          setCount(0);
          openActivityCenter();
          return acted("opened connection issues");
        })
      }
    >
      {count} connection or error issue{count === 1 ? "" : "s"}
    </button>
  );
}

/** The network posture: a click moves Online → Local models → Offline → Online. */
export function ModePill() {
  const mode = useNetworkModeStore((s) => s.mode);
  const next = nextMode(mode);
  const label = MODE_LABELS[mode];
  return (
    <button
      type="button"
      className={`mode-pill ${mode}`}
      title={`${MODE_TEXTS[mode]}\nClick to switch (→ ${MODE_LABELS[next]}).`}
      aria-label={`Network mode: ${label}. Click to change.`}
      onClick={() =>
        gate("network-mode.switch", () => {
          setMode(next);
          toast(MODE_TEXTS[next], 3500);
          return acted(`network mode ${next}`);
        })
      }
    >
      <span className="dot" aria-hidden="true" />
      {label}
    </button>
  );
}

export function UpdateChip() {
  const u = useUpdateStore();
  if (!CHIP_PHASES.includes(u.phase) || u.dismissed) return null;
  let body: React.ReactNode;
  switch (u.phase) {
    case "available":
      body = (
        <button type="button" onClick={() => void installUpdate()}>
          Halm {u.version} — download
        </button>
      );
      break;
    case "downloading":
      body = (
        <span>
          Updating to {u.version}: {progressText(u.received, u.total)}
          <progress max={u.total ?? undefined} value={u.received} />
        </span>
      );
      break;
    case "manual":
      body = u.downloadUrl ? (
        <span className="row" title={u.downloadUrl}>
          Halm {u.version} downloaded and verified
          <button type="button" onClick={() => void localFsShowInFolder({ scopeRoots: [u.downloadUrl!.slice(0, u.downloadUrl!.lastIndexOf("/"))] }, `file://${u.downloadUrl}`)}>
            Show in folder
          </button>
        </span>
      ) : (
        <span>Halm {u.version} is ready</span>
      );
      break;
    case "error":
      body = <span title={u.error ?? ""}>Update failed</span>;
      break;
    default:
      body = <span>{u.phase === "restarting" ? "Restarting…" : `Installing ${u.version}…`}</span>;
  }
  return (
    <div className={`update-chip ${u.phase}`}>
      {body}
      <button type="button" className="icon" aria-label="Dismiss" onClick={() => useUpdateStore.setState({ dismissed: true })}>
        ×
      </button>
    </div>
  );
}

/** The real page count of the editor on screen for this page, or null when it has none to give. */
function realPages(pageId: string): { count: number; goTo: (n: number) => void } | null {
  const a = activeCanvas();
  if (!a || a.pageId !== pageId) return null;
  const count = typeof a.handle.getPageCount === "function" ? Number(a.handle.getPageCount()) : NaN;
  const goTo = a.handle.scrollToPage;
  if (!Number.isFinite(count) || count < 1 || typeof goTo !== "function") return null;
  return { count, goTo: (n) => void goTo(n) };
}

function WordCount() {
  const page = useWorkspaceStore((s) => s.packs[s.currentPackId]);
  const [, setTick] = useState(0);
  const at = useRef(1);
  // The editor lays its pages out after it renders: read its count again shortly after each change.
  useEffect(() => {
    const t = setTimeout(() => setTick((n) => n + 1), 400);
    const off = onActiveCanvasChange(() => setTick((n) => n + 1));
    return () => {
      clearTimeout(t);
      off();
    };
  }, [page?.content]);
  // An empty surface has no words to count.
  if (!page || (page.canvasType ?? "doc") !== "doc" || isGlobalPackId(page.id)) return null;
  const words = documentWordCount(page.content);
  const real = realPages(page.id);
  const pages = real?.count ?? Math.max(1, Math.ceil(words / 500));
  const text = `${words} ${words === 1 ? "word" : "words"} · ${real ? "" : "~"}${pages}p`;
  if (!real) return <span className="word-count">{text}</span>;
  return (
    <button
      type="button"
      className="word-count"
      title="Go to the next page"
      onClick={() => {
        at.current = (at.current % real.count) + 1;
        real.goTo(at.current);
      }}
    >
      {text}
    </button>
  );
}

/** Start a collaboration session (its invite link goes on the clipboard), copy the link again, or leave it. */
function CollabButtons() {
  const { id, copiedUntil } = useCollabSession();
  const [, tick] = useState(0);
  useEffect(() => {
    if (copiedUntil <= Date.now()) return;
    const t = setTimeout(() => tick((x) => x + 1), copiedUntil - Date.now());
    return () => clearTimeout(t);
  }, [copiedUntil]);
  if (!id)
    return (
      <span className="collab-buttons">
        <button type="button" className="collab-start" title="Start a collaboration session: the invite link goes on the clipboard" onClick={() => void startSession()}>
          Collaborate
        </button>
      </span>
    );
  const copied = copiedUntil > Date.now();
  return (
    <span className="collab-buttons on">
      <button type="button" className="collab-copy" title={`Session ${id}: copy the invite link`} onClick={() => void copyInviteLink()}>
        {copied ? "Link copied" : "Copy invite link"}
      </button>
      <button type="button" className="collab-leave" title="Leave the collaboration session" onClick={() => void leaveSession()}>
        Leave
      </button>
    </span>
  );
}

/** Review mode shows the workspace's pages read-only; Ctrl+Shift+R does the same. */
function ReviewButton() {
  const on = useLayers((s) => s.reviewMode);
  return (
    <button
      type="button"
      className={on ? "review-toggle on" : "review-toggle"}
      aria-pressed={on}
      title={on ? "Leave review mode (Ctrl+Shift+R)" : "Review mode: read the pages without editing them (Ctrl+Shift+R)"}
      onClick={() => toggleLayer("reviewMode")}
    >
      {on ? "Reviewing" : "Review"}
    </button>
  );
}

/** The ◑ button opens the view picker: the mode, the twelve themes and the canvas width. */
export function ThemeButton() {
  const [open, setOpen] = useState(false);
  const [mode, setMode] = useState(readThemeMode);
  const [name, setName] = useState(readThemeName);
  const [width, setWidth] = useState(readCanvasWidth);
  useEffect(() => {
    if (!open) return;
    const close = (e: KeyboardEvent) => e.key === "Escape" && setOpen(false);
    window.addEventListener("keydown", close);
    return () => window.removeEventListener("keydown", close);
  }, [open]);
  return (
    <span className="theme-picker-anchor">
      <button type="button" className="icon" title={`Theme: ${name} · ${mode}`} aria-label="Theme" aria-expanded={open} onClick={() => setOpen(!open)}>
        ◑
      </button>
      {open && (
        <div className="theme-picker" role="dialog" aria-label="Theme and width">
          <div className="theme-modes" role="radiogroup" aria-label="Mode">
            {THEME_MODES.map((m) => (
              <button
                key={m}
                type="button"
                role="radio"
                aria-checked={mode === m}
                className={mode === m ? "on" : undefined}
                onClick={() => {
                  setThemeMode(m);
                  setMode(m);
                }}
              >
                {m[0].toUpperCase() + m.slice(1)}
              </button>
            ))}
          </div>
          <ul className="theme-list" role="listbox" aria-label="Themes">
            {THEMES.map((t) => (
              <li
                key={t.id}
                role="option"
                aria-selected={name === t.id}
                data-theme-id={t.id}
                className={name === t.id ? "on" : undefined}
                onClick={() => {
                  setThemeName(t.id);
                  setName(t.id);
                }}
              >
                <span className="swatches" aria-hidden>
                  <span style={{ background: t.swatches[0] }} />
                  <span style={{ background: t.swatches[1] }} />
                </span>
                <strong>{t.label}</strong>
                <span className="muted">{t.blurb}</span>
              </li>
            ))}
          </ul>
          <div className="width-choice" role="radiogroup" aria-label="Canvas width">
            {CANVAS_WIDTHS.map((w) => (
              <label key={w.id} title={w.blurb}>
                <input
                  type="radio"
                  name="canvas-width"
                  checked={width === w.id}
                  onChange={() => {
                    setCanvasWidth(w.id);
                    setWidth(w.id);
                  }}
                />
                {w.label}
                <span className="muted">{w.blurb}</span>
              </label>
            ))}
          </div>
        </div>
      )}
    </span>
  );
}

export function TopBar() {
  const short = shortBuildId();
  return (
    <header className="topbar">
      <div className="left">
        <BackForward />
        <HelpButton />
        <ActivityChip />
        <NextEventChip />
        <Slot name="agent-chips" />
      </div>
      <div className="right">
        <ModePill />
        <ErrorBadge />
        <button
          type="button"
          className="build"
          title={`Build ${BUILD_SHA} · ${BUILD_TIME}\nClick to copy`}
          onClick={() => void copyWithNotice(`${BUILD_SHA} @ ${BUILD_TIME}`)}
        >
          {short}
        </button>
        <UpdateChip />
        <SaveState />
        <WordCount />
        <CollabButtons />
        <ReviewButton />
        <FocusButton />
        <ThemeButton />
      </div>
    </header>
  );
}
