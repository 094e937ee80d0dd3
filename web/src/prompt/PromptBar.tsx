// The prompt bar under the canvas: the field, its menus and controls, and
// the card of the foreground run with its queue.

import { useEffect, useMemo, useRef, useState, useSyncExternalStore, type KeyboardEvent } from "react";
import { awaitingOverlay } from "../actions/bind";
import { useAiSettings } from "../ai/settings";
import { useWorkspaceStore } from "../store/workspaceStore";
import { useShallow } from "zustand/react/shallow";
import { toast } from "../core/toast";
import { fileBug } from "../services/problemReports";
import { attachFile } from "./attachments";
import { ImageGenDialog } from "./ImageGenDialog";
import { VoiceControl } from "./VoiceControl";
import { escapeBar, runSlash, setBarText, submitBar, useBar } from "./bar";
import { acceptGhost, ghostFor, promptHistory } from "./completion";
import { cancelForeground } from "./foreground";
import { placeholderFor } from "./keys";
import { recentPrompts, setAutoMode, useAutoMode } from "./prefs";
import { dropQueue } from "./queue";
import { slashMenu, type SlashCommand } from "./slash";
import { cardOnScreen, runShowsCard, usePromptCanvasStore } from "./store";
import "./prompt.css";

const STATUS_LABEL: Record<string, string> = {
  running: "Working…",
  "awaiting-accept": "Waiting for your approval",
  "auto-accepting": "Applying (auto mode)",
  "awaiting-reply": "A question — reply to continue",
  failed: "Not done",
  accepted: "Done",
  discarded: "Cancelled.",
};

/**
 * The last answer stays readable above the bar until it is closed or the next
 * run starts, on the page it answered: another page (or workspace) does not
 * show it, and going back shows it again.
 */
function AnswerPanel() {
  const active = usePromptCanvasStore((s) => s.active);
  const open = usePromptCanvasStore((s) => s.threadOpen);
  const here = useWorkspaceStore((s) => s.currentPackId || null);
  const workspace = useWorkspaceStore((s) => s.loadedDocId);
  if (!open || !active || active.status !== "accepted" || !active.output?.text) return null;
  if (active.originPageId !== here || (active.originWorkspaceId !== undefined && active.originWorkspaceId !== workspace)) return null;
  return (
    <div className="prompt-card prompt-answer" role="status" data-status="accepted">
      <div className="prompt-card-head">
        <span className="prompt-card-status">{active.target?.description === "the answer" ? "Answer" : "Done"}</span>
        <span className="prompt-card-prompt">{active.prompt}</span>
        <button type="button" className="prompt-ctl prompt-close" aria-label="Close the answer" onClick={() => usePromptCanvasStore.setState({ threadOpen: false })}>
          ×
        </button>
      </div>
      <div className="prompt-card-body">{active.output.text}</div>
    </div>
  );
}

function RunCard() {
  const active = usePromptCanvasStore((s) => s.active);
  const queue = usePromptCanvasStore((s) => s.queue);
  const shown = usePromptCanvasStore(cardOnScreen);
  if (!shown && !queue.length) return null;
  return (
    <div className="prompt-card" role="status" aria-live="polite" data-status={active?.status ?? "idle"}>
      {active && shown && (
        <>
          <div className="prompt-card-head">
            <span className="prompt-card-status">{STATUS_LABEL[active.status] ?? active.status}</span>
            <span className="prompt-card-prompt">{active.prompt}</span>
          </div>
          {(active.output?.text || active.receipt) && <div className="prompt-card-body">{active.output?.text ?? active.receipt}</div>}
          {active.status === "awaiting-reply" && active.replyOptions.length > 0 && (
            <div className="prompt-card-options">
              {active.replyOptions.map((o) => (
                <button key={o} type="button" onClick={() => (setBarText(o), void submitBar())}>
                  {o}
                </button>
              ))}
            </div>
          )}
        </>
      )}
      {queue.length > 0 && (
        <ol className="prompt-queue" aria-label="Queued prompts">
          {queue.map((e) => (
            <li key={e.id}>Queued: {e.prompt}</li>
          ))}
        </ol>
      )}
    </div>
  );
}

export function PromptBar({ readOnly = false }: { readOnly?: boolean }) {
  const text = useBar((s) => s.text);
  const focusSeq = useBar((s) => s.focusSeq);
  const note = useBar((s) => s.note);
  const stats = useBar((s) => s.stats);
  const active = usePromptCanvasStore((s) => s.active);
  const recent = usePromptCanvasStore((s) => s.recent);
  const streaming = useAiSettings((s) => s.status === "streaming");
  const aiError = useAiSettings((s) => (s.status === "error" ? s.errorMessage : ""));
  const aiHistory = useAiSettings((s) => s.history);
  const auto = useAutoMode((s) => s.enabled);
  // Titles only: the bar is not drawn again for every keystroke in a page's body.
  const titles = useWorkspaceStore(useShallow((s) => Object.values(s.packs).map((p) => p.title)));
  const currentTitle = useWorkspaceStore((s) => s.packs[s.currentPackId]?.title ?? null);
  const originTitle = useWorkspaceStore((s) => (active?.originPageId ? (s.packs[active.originPageId]?.title ?? null) : null));
  const overlay = useSyncExternalStore(awaitingOverlay().subscribe, () => awaitingOverlay().top());
  const [more, setMore] = useState(false);
  const [menuIndex, setMenuIndex] = useState(0);
  const [menuClosed, setMenuClosed] = useState(false);
  const [browse, setBrowse] = useState<{ index: number; typed: string } | null>(null);
  const field = useRef<HTMLTextAreaElement>(null);
  const file = useRef<HTMLInputElement>(null);

  useEffect(() => {
    if (focusSeq > 0) field.current?.focus();
  }, [focusSeq]);

  const history = useMemo(() => promptHistory(aiHistory.map((h) => h.prompt), recentPrompts().map((r) => r.text)), [aiHistory, recent, text === ""]); // eslint-disable-line react-hooks/exhaustive-deps
  const slash = menuClosed ? [] : slashMenu(text);
  const mention = menuClosed ? null : /(?:^|\s)@([^\s@]*)$/.exec(text)?.[1] ?? null;
  const mentionList =
    mention === null
      ? []
      : titles
          .filter((t) => t && t.toLowerCase().startsWith(mention.toLowerCase()))
          .slice(0, 8);
  const menu: Array<{ key: string; label: string; pick: () => void }> = slash.length
    ? slash.map((c: SlashCommand) => ({ key: c.id, label: `${c.trigger}  ${c.label}`, pick: () => setBarText(`${c.trigger} `) }))
    : mentionList.map((t) => ({ key: t, label: `@${t}`, pick: () => setBarText(text.replace(/@[^\s@]*$/, `@${t.replace(/\s+/g, "_")} `)) }));
  const menuOpen = menu.length > 0;
  const ghost = menuOpen || browse ? "" : ghostFor(text, history);
  const placeholder = placeholderFor({ active, readOnly, currentPageTitle: currentTitle, originPageTitle: originTitle, completed: recent[0]?.status === "accepted" || active?.status === "accepted", overlayAction: overlay?.action ?? null });

  const onKey = (e: KeyboardEvent<HTMLTextAreaElement>) => {
    if (menuOpen && (e.key === "ArrowDown" || e.key === "ArrowUp")) {
      e.preventDefault();
      setMenuIndex((i) => (i + (e.key === "ArrowDown" ? 1 : menu.length - 1)) % menu.length);
      return;
    }
    if (e.key === "Tab" && menuOpen) {
      e.preventDefault();
      menu[Math.min(menuIndex, menu.length - 1)].pick();
      return;
    }
    if (e.key === "Tab" && ghost) {
      e.preventDefault();
      setBarText(acceptGhost(text, history));
      return;
    }
    const atStart = e.currentTarget.selectionStart === 0 && e.currentTarget.selectionEnd === 0;
    if (e.key === "ArrowUp" && (atStart || (browse && !text.includes("\n"))) && history.length) {
      e.preventDefault();
      const index = browse ? Math.min(browse.index + 1, history.length - 1) : 0;
      setBrowse({ index, typed: browse?.typed ?? text });
      setBarText(history[index], false);
      return;
    }
    if (e.key === "ArrowDown" && browse) {
      e.preventDefault();
      if (browse.index === 0) {
        setBarText(browse.typed, false);
        setBrowse(null);
      } else {
        setBrowse({ ...browse, index: browse.index - 1 });
        setBarText(history[browse.index - 1], false);
      }
      return;
    }
    if (e.key === "Enter" && !e.shiftKey) {
      e.preventDefault();
      // Enter runs the highlighted command; Tab completes it to add text after it.
      if (menuOpen && slash.length) {
        const c = slash[Math.min(menuIndex, slash.length - 1)];
        void runSlash(c.trigger).then((clear) => clear && setBarText("", false));
        return;
      }
      if (menuOpen) {
        menu[Math.min(menuIndex, menu.length - 1)].pick();
        return;
      }
      setBrowse(null);
      void submitBar({ menuOpen: false });
      return;
    }
    if (e.key === "Escape") {
      e.preventDefault();
      e.stopPropagation();
      if (menuOpen) {
        setMenuClosed(true);
        return;
      }
      if (escapeBar(false)) field.current?.blur();
    }
  };

  const onFiles = async (files: FileList | null) => {
    for (const f of Array.from(files ?? [])) {
      const r = await attachFile(f);
      if (!r.ok) toast(r.error, 4000);
      else if (r.notice) toast(r.notice, 4000);
      else if (r.mention) {
        setBarText(`${useBar.getState().text}${useBar.getState().text && !useBar.getState().text.endsWith(" ") ? " " : ""}${r.mention}`);
      }
    }
  };

  return (
    <div className="prompt-bar" onDragOver={(e) => e.preventDefault()} onDrop={(e) => (e.preventDefault(), void onFiles(e.dataTransfer.files))}>
      <AnswerPanel />
      <ImageGenDialog />
      <RunCard />
      {note && <div className="prompt-note">{note.text}</div>}
      {aiError && !runShowsCard(active) && <div className="prompt-error" role="alert">{aiError}</div>}
      {stats && <div className="prompt-stats">{stats}</div>}
      {menuOpen && (
        <ul className="prompt-menu" role="listbox">
          {menu.map((m, i) => (
            <li key={m.key} role="option" aria-selected={i === menuIndex} onMouseDown={(e) => (e.preventDefault(), m.pick())}>
              {m.label}
            </li>
          ))}
        </ul>
      )}
      <div className="prompt-row">
        <button type="button" className="prompt-ctl" title="Attach a file" aria-label="Attach" onClick={() => file.current?.click()}>
          +
        </button>
        <input ref={file} type="file" hidden multiple onChange={(e) => void onFiles(e.currentTarget.files)} />
        <button type="button" className="prompt-ctl" title="Commands" aria-label="Commands" onClick={() => (setBarText("/"), setMenuClosed(false))}>
          /
        </button>
        <div className="prompt-field">
          <textarea
            ref={field}
            aria-label="AI prompt"
            rows={1}
            value={text}
            placeholder={placeholder}
            readOnly={readOnly}
            onChange={(e) => {
              setBarText(e.target.value, false);
              setMenuClosed(false);
              setMenuIndex(0);
              setBrowse(null);
            }}
            onKeyDown={onKey}
          />
          {ghost && (
            <div className="prompt-ghost" aria-hidden="true">
              <span className="prompt-ghost-typed">{text}</span>
              {ghost}
            </div>
          )}
        </div>
        {auto && <span className="prompt-auto" title="auto: writes are applied without asking; ⚡ toggles it">auto</span>}
        <button type="button" className="prompt-ctl" aria-label={more ? "Hide more controls" : "More controls"} onClick={() => setMore(!more)}>
          ⋯
        </button>
        {more && (
          <>
            <button type="button" className="prompt-ctl" aria-label="Rate the last result good" title="good answer" onClick={() => void fileBug({ source: "thumbs-up" })}>
              ✓
            </button>
            <button type="button" className="prompt-ctl" aria-label="Report the last result" title="bad answer" onClick={() => void fileBug({ source: "thumbs-down" })}>
              ✗
            </button>
            <button
              type="button"
              className="prompt-ctl"
              aria-label={auto ? "Auto mode on — disable" : "Auto mode off — enable"}
              title={auto ? "auto mode is on — click to ask before each write" : "auto mode is off — click to apply writes without asking"}
              onClick={() => setAutoMode(!auto)}
            >
              ⚡
            </button>
          </>
        )}
        <VoiceControl folded={!more} />
        {streaming ? (
          <button type="button" className="prompt-send" aria-label="Cancel generation" onClick={() => cancelForeground((r) => dropQueue(r))}>
            ■
          </button>
        ) : (
          <button type="button" className="prompt-send" aria-label="Send" onClick={() => void submitBar()}>
            ↑
          </button>
        )}
      </div>
    </div>
  );
}
