// The shell's keyboard shortcuts: one table feeds the key handler, the
// shortcut sheet and the command palette. A row is listed only when pressing
// its keys does something in this build.

import { useWorkspaceStore } from "../store/workspaceStore";
import { toast } from "../core/toast";
import { docToText } from "../docs";
import { checkForUpdatesWithNotice } from "../settings";
import { openSettings } from "../ops/navigate";
import { copyWithNotice } from "./clipboard";
import { saveWorkspaceFile } from "./fileActions";
import { openExportDialog } from "./ExportDialog";
import { dismissTopLayer, toggleLayer } from "./layers";
import { runUndoRedo } from "./undo";
import { toggleWorkspaceSwitcher } from "./WorkspaceSwitcher";

/** A key with or without Ctrl (Cmd on a Mac keyboard) and Shift; never with Alt. */
export interface Chord {
  mod: boolean;
  shift: boolean;
  /** Lower-case key name as in KeyboardEvent.key ("s", "/", "escape"). */
  key: string;
}

export interface Shortcut {
  action: string;
  label: string;
  keys: Chord[];
  /** Answers false when there was nothing to act on, so the key goes on to the page. */
  run: () => boolean | void;
  /** A focused text field keeps these keys for itself (its own undo). */
  leaveToTextFields?: boolean;
}

/** "Ctrl+Shift+E", "Esc" → a chord. */
export function chord(text: string): Chord {
  const parts = text.split("+");
  const last = parts.pop()!;
  const key = last === "Esc" ? "escape" : last === "↵" ? "enter" : last.toLowerCase();
  // "Ctrl++" would split into an empty last part; no row uses it.
  return { mod: parts.includes("Ctrl"), shift: parts.includes("Shift"), key };
}

/** The text the sheet and the palette show. */
export function chordText(c: Chord): string {
  const key = c.key === "escape" ? "Esc" : c.key === "enter" ? "↵" : c.key.length === 1 ? c.key.toUpperCase() : c.key;
  return `${c.mod ? "Ctrl+" : ""}${c.shift ? "Shift+" : ""}${key}`;
}

type KeyLike = Pick<KeyboardEvent, "key" | "code" | "ctrlKey" | "metaKey" | "shiftKey" | "altKey">;

/** Whether a key press is this chord, whatever the keyboard layout makes of Shift. */
export function matches(e: KeyLike, c: Chord): boolean {
  if (e.altKey || (e.ctrlKey || e.metaKey) !== c.mod) return false;
  const k = e.key.toLowerCase();
  // "?" is Shift+/ on most layouts; some report the key as "/" with Shift held.
  if (c.key === "?") return k === "?" || (k === "/" && e.shiftKey);
  if (k === "?" || (k === "/" && e.shiftKey)) return false;
  if (e.shiftKey !== c.shift) return false;
  if (c.key === ",") return k === "," || e.code === "Comma";
  return k === c.key;
}

async function copyPageAsMarkdown(): Promise<void> {
  const s = useWorkspaceStore.getState();
  const page = s.packs[s.currentPackId];
  const isDoc = (page?.canvasType ?? "doc") === "doc";
  // The Markdown writer loads with the first copy.
  const { tiptapDocToMarkdown } = await import("../doc/export/markdown");
  void copyWithNotice(`# ${page?.title ?? ""}\n\n${isDoc ? tiptapDocToMarkdown(page?.content) : docToText(page?.content)}`);
}

/** Focuses the prompt bar; without one on screen the key is left alone. */
function focusPrompt(): boolean {
  const el = document.querySelector<HTMLElement>('[aria-label="AI prompt"]');
  if (!el) return false;
  el.focus();
  return true;
}

const row = (action: string, label: string, keys: string[], run: Shortcut["run"], more: Partial<Shortcut> = {}): Shortcut => ({
  action,
  label,
  keys: keys.map(chord),
  run,
  ...more,
});

/** In the order the shortcut sheet lists them. */
export const SHORTCUTS: Shortcut[] = [
  row("app.focus_prompt", "Focus prompt bar", ["Ctrl+/"], focusPrompt),
  row("app.save", "Save document", ["Ctrl+S"], () => void saveWorkspaceFile()),
  row("app.export", "Export", ["Ctrl+Shift+E"], () => openExportDialog()),
  row("app.copy_markdown", "Copy page as markdown", ["Ctrl+Shift+C"], () => void copyPageAsMarkdown()),
  // In the document the same keys align right; the editor keeps them there.
  row("app.review_mode", "Toggle review mode", ["Ctrl+Shift+R"], () => toggleLayer("reviewMode"), { leaveToTextFields: true }),
  row("app.focus_mode", "Toggle focus mode", ["Ctrl+Shift+F"], () => toggleLayer("focusMode")),
  row("app.settings", "Settings", ["Ctrl+,"], () => void openSettings("map")),
  row("app.shortcuts", "This shortcut list", ["Ctrl+?"], () => toggleLayer("sheet")),
  row("app.switch_workspace", "Switch workspace", ["Ctrl+O"], () => void toggleWorkspaceSwitcher()),
  row("app.palette", "Command palette", ["Ctrl+K"], () => toggleLayer("palette")),
  row("app.check_updates", "Check for updates", ["Ctrl+Shift+U"], () => void checkForUpdatesWithNotice((t) => toast(t, 3000))),
  row("app.escape", "Dismiss / cancel", ["Esc"], dismissTopLayer),
  row("app.undo", "Undo", ["Ctrl+Z"], () => void runUndoRedo("undo"), { leaveToTextFields: true }),
  row("app.redo", "Redo", ["Ctrl+Shift+Z", "Ctrl+Y"], () => void runUndoRedo("redo"), { leaveToTextFields: true }),
];

export function shortcutFor(e: KeyLike, table: readonly Shortcut[] = SHORTCUTS): Shortcut | null {
  return table.find((s) => s.keys.some((c) => matches(e, c))) ?? null;
}

export function isTextField(el: Element | null): boolean {
  if (!el) return false;
  const h = el as HTMLElement;
  if (h.isContentEditable || el.tagName === "TEXTAREA") return true;
  return el.tagName === "INPUT" && !["checkbox", "radio", "button", "submit", "reset", "range", "color", "file"].includes((el as HTMLInputElement).type);
}

/** The key handler of a table: runs the row a key press asks for. */
export function shortcutHandler(table: readonly Shortcut[] = SHORTCUTS): (e: KeyboardEvent) => void {
  return (e) => {
    if (e.defaultPrevented) return;
    const s = shortcutFor(e, table);
    if (!s) return;
    if (s.leaveToTextFields && isTextField(document.activeElement)) return;
    if (s.run() === false) return;
    e.preventDefault();
  };
}

export function installShortcuts(): () => void {
  const on = shortcutHandler();
  window.addEventListener("keydown", on);
  return () => window.removeEventListener("keydown", on);
}
