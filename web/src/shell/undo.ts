// Undo and redo: arbitration between the canvas's own editor history, the
// per-page snapshots taken before prompt-driven changes, and the ledger of
// agent landings; the keyboard and the Edit menu of the shell.

import { acted, dispatchDomAction, fail, onDomAction, tell, type Outcome } from "../core/actionBus";
import { areaLogger } from "../core/diagnostics/areaLogger";
import { canvasEditedAt, clearCanvasEdits, editorHistoryOfField, editorHistoryOfPage } from "../canvas/edits";
import { scopedListen } from "../core/shell";
import { toast } from "../core/toast";
import { clipForLog } from "../core/redact";
import { record } from "../store/eventJournal";
import { activeWorkspaceId } from "../store/workspaceIndex";
import {
  commitPack,
  navigateTo,
  restorePack,
  trashEntries,
  useWorkspaceStore,
  type TrashEntry,
} from "../store/workspaceStore";
import { testSeams } from "../core/testSeams";
import { setPromptPreImage } from "../prompt";

const log = areaLogger("history");
export const SNAPSHOT_MAX = 50;
export const LEDGER_REDO_WINDOW_MS = 120000;

interface Snapshots {
  armed?: unknown;
  hasArmed: boolean;
  undo: unknown[];
  redo: unknown[];
  times: number[];
}

const snaps = new Map<string, Snapshots>();
let restoring = false;

function of(pageId: string): Snapshots {
  let s = snaps.get(pageId);
  if (!s) {
    s = { hasArmed: false, undo: [], redo: [], times: [] };
    snaps.set(pageId, s);
  }
  return s;
}

/** Before a prompt-driven change: remember the page as it is (once, unless a restore runs). */
function armPreImage(pageId: string): void {
  if (restoring) return;
  const s = of(pageId);
  if (s.hasArmed) return;
  s.armed = useWorkspaceStore.getState().packs[pageId]?.content;
  s.hasArmed = true;
}

/** The prompt is done: a pre-image its page never changed from is let go, so a later edit of the user's is not taken for the prompt's. */
function disarmPreImage(pageId: string): void {
  const s = snaps.get(pageId);
  if (!s?.hasArmed) return;
  s.hasArmed = false;
  s.armed = undefined;
}

/** A pre-image goes on the undo stack (redo cleared). */
export function pushSnapshot(pageId: string, before: unknown): void {
  if (restoring) return;
  const s = of(pageId);
  s.undo.push(before);
  s.times.push(Date.now());
  if (s.undo.length > SNAPSHOT_MAX) {
    s.undo.shift();
    s.times.shift();
  }
  s.redo = [];
  s.hasArmed = false;
  s.armed = undefined;
  const ws = activeWorkspaceId();
  const title = useWorkspaceStore.getState().packs[pageId]?.title;
  if (ws) record({ kind: "pack.prompt-acted", wsId: ws, packId: pageId, label: title ? `a prompt changed “${clipForLog(title)}”` : "a prompt changed this page", actor: "agent" });
}

export const snapshotCounts = (pageId: string) => ({ undo: snaps.get(pageId)?.undo.length ?? 0, redo: snaps.get(pageId)?.redo.length ?? 0 });

export function clearUndoHistory(): void {
  snaps.clear();
  clearCanvasEdits();
  lastLedgerUndo = null;
}

// ---- the ledger of agent landings (the agent runtime supplies it)

export interface Landing {
  wsId: string;
  pageId: string;
  kind: "edit" | "delete" | "create";
  label: string;
  at: number;
}

let ledgerSource: () => Landing[] = () => [];
export function setLedgerSource(f: () => Landing[]): void {
  ledgerSource = f;
}
let lastLedgerUndo: { pageId: string; label: string; at: number } | null = null;

// ---- arbitration

export interface HistoryRequest {
  op: "undo" | "redo";
  pageId?: string;
  aim?: "view" | "last-write";
}

function restoreDeleted(entry: TrashEntry, label: string): Outcome {
  if (entry.wsId !== activeWorkspaceId()) {
    return tell(`“${label}” was deleted in a different project — switch back to that project to undo it.`);
  }
  if (!restorePack(entry)) return tell(`I can't undo deleting “${label}” — the page is gone from this session and I don't have a copy to put back.`);
  if (entry.wasCurrent) navigateTo(entry.page.id);
  return acted(`undid the delete — put ${label} back`);
}

function restoreSnapshot(pageId: string, op: "undo" | "redo"): boolean {
  const s = snaps.get(pageId);
  const from = op === "undo" ? s?.undo : s?.redo;
  if (!s || !from || !from.length) return false;
  const content = from.pop();
  if (op === "undo") s.times.pop();
  const current = useWorkspaceStore.getState().packs[pageId]?.content;
  (op === "undo" ? s.redo : s.undo).push(current);
  restoring = true;
  try {
    commitPack(pageId, content, "history-restore", { parent: "none", created: true });
  } finally {
    restoring = false;
  }
  return true;
}

function canvasOp(op: "undo" | "redo"): boolean {
  const r = dispatchDomAction("halm:canvas-op", { op }, { broadcast: true });
  return r.kind === "acted";
}

export function resolveHistory(req: HistoryRequest): Outcome {
  const { op } = req;
  // A step through the history is no prompt-driven change: what it moves is not the prompt's to take back.
  for (const sn of snaps.values()) {
    sn.hasArmed = false;
    sn.armed = undefined;
  }
  const st = useWorkspaceStore.getState();
  const ws = activeWorkspaceId();
  const Op = op === "undo" ? "undo" : "redo";
  if (req.aim === "last-write") {
    if (op === "undo") {
      const landings = ledgerSource()
        .filter((l) => l.wsId === ws)
        .sort((a, b) => b.at - a.at);
      const last = landings[0];
      if (last) {
        if (last.kind === "delete") {
          const entry = trashEntries().reverse().find((t) => t.page.id === last.pageId);
          if (!entry) return tell(`I can't undo deleting “${last.label}” — the page is gone from this session and I don't have a copy to put back.`);
          const r = restoreDeleted(entry, last.label);
          if (r.kind === "acted") toast(`Put ${last.label} back.`, 3000);
          return r;
        }
        if (last.kind === "create") {
          return tell(`The last thing that happened was creating ${last.label} — I can't undo that from here. Delete the page if you want it gone.`);
        }
        if (restoreSnapshot(last.pageId, "undo")) {
          lastLedgerUndo = { pageId: last.pageId, label: last.label, at: Date.now() };
          if (last.pageId !== st.currentPackId) toast(`Undid the ${last.kind} on ${last.label}.`, 5000, { important: true });
          return acted(`undid the ${last.kind} on ${last.label}`);
        }
      }
    } else if (lastLedgerUndo && Date.now() - lastLedgerUndo.at <= LEDGER_REDO_WINDOW_MS) {
      const l = lastLedgerUndo;
      if (restoreSnapshot(l.pageId, "redo")) {
        toast(`Redid the change on ${l.label}.`, 3000);
        return acted(`redid the change on ${l.label}`);
      }
    }
  }
  const target = req.pageId ?? st.currentPackId;
  const onScreen = target === st.currentPackId;
  const page = st.packs[target];
  if (!page) {
    if (op === "undo") {
      const entry = trashEntries().reverse().find((t) => t.page.id === target);
      if (entry) return restoreDeleted(entry, entry.page.title || "the page");
    }
    return tell(`Nothing to ${Op} — ${onScreen ? "the current page" : "that page"} has no content to restore.`);
  }
  const s = snaps.get(target);
  const newestSnapshot = s?.times[s.times.length - 1] ?? 0;
  let triedCanvas = false;
  if (onScreen && canvasEditedAt(target) > newestSnapshot) {
    triedCanvas = true;
    if (canvasOp(op)) return acted(`canvas ${op}`);
  }
  if (restoreSnapshot(target, op)) {
    log.info(`${op} restored a snapshot of ${target}`);
    return acted(`${op} restored ${page.title || "the page"}`);
  }
  if (!onScreen) return tell(`Nothing to ${Op} on ${page.title || "that page"}.`);
  if (!triedCanvas && canvasOp(op)) return acted(`canvas ${op}`);
  return tell(`Nothing to ${Op}.`);
}

// ---- keyboard and menu

function isEditable(el: Element | null): boolean {
  if (!el) return false;
  const h = el as HTMLElement;
  return h.isContentEditable || el.tagName === "TEXTAREA" || (el.tagName === "INPUT" && !["checkbox", "radio", "button", "submit"].includes((el as HTMLInputElement).type));
}

export function runUndoRedo(op: "undo" | "redo", aim: "view" | "last-write" = "view", pageId?: string): Outcome {
  const r = dispatchDomAction("halm:history", { op, pageId, aim });
  if (r.kind === "error" && !r.surfaced) return fail(op === "undo" ? "Undo is not available right now." : "Redo is not available right now.");
  return r;
}

export function installUndo(): () => void {
  const off = onDomAction<HistoryRequest>("halm:history", (ev) => {
    const r = resolveHistory({ op: ev.detail?.op === "redo" ? "redo" : "undo", pageId: ev.detail?.pageId, aim: ev.detail?.aim });
    log.info(`${ev.detail?.op} → ${r.kind}${"msg" in r ? `: ${r.msg}` : ""}`);
    return r;
  });
  // An armed pre-image becomes a snapshot when its page's content changes.
  const unsubArmed = useWorkspaceStore.subscribe((st, prev) => {
    for (const [pageId, sn] of snaps) {
      if (sn.hasArmed && st.packs[pageId] && st.packs[pageId].content !== prev.packs[pageId]?.content) pushSnapshot(pageId, sn.armed);
    }
  });
  setPromptPreImage({ arm: armPreImage, disarm: disarmPreImage });
  const unlisten = scopedListen<string>("halm:menu-history", ({ payload }) => {
    const op = payload === "redo" ? "redo" : "undo";
    const el = document.activeElement;
    if (isEditable(el)) {
      // A field with an editor history of its own steps through it; any other field has the web view's.
      const own = editorHistoryOfField(el);
      if (own) void own[op]();
      else document.execCommand(op);
      return;
    }
    runUndoRedo(op);
  });
  window.__halmHistoryState = historyState;
  return () => {
    off();
    unlisten();
    unsubArmed();
    setPromptPreImage(null);
    if (window.__halmHistoryState === historyState) delete window.__halmHistoryState;
  };
}

declare global {
  interface Window {
    /** Asked by the shell's Edit menu as it opens, to show whether Undo and Redo can act. */
    __halmHistoryState?: () => { undo: boolean; redo: boolean };
  }
}

/**
 * Whether undo and redo would act now: in a focused field, that field's own
 * history (a field without one of ours is the web view's, which cannot be
 * asked, so both stay on); elsewhere the page on screen's snapshots and its
 * canvas's editor history.
 */
export function historyState(): { undo: boolean; redo: boolean } {
  const el = document.activeElement;
  if (isEditable(el)) {
    const own = editorHistoryOfField(el);
    return own ? { undo: own.canUndo(), redo: own.canRedo() } : { undo: true, redo: true };
  }
  const page = useWorkspaceStore.getState().currentPackId;
  const counts = snapshotCounts(page);
  const editor = editorHistoryOfPage(page);
  return { undo: counts.undo > 0 || !!editor?.canUndo(), redo: counts.redo > 0 || !!editor?.canRedo() };
}

function _resetUndoForTests(): void {
  clearUndoHistory();
  restoring = false;
  ledgerSource = () => [];
}

// What tests may reset or replace here; they take it from ./undo.test-support.
declare global {
  interface HalmTestSeams {
    "shell/undo": { _resetUndoForTests: typeof _resetUndoForTests };
  }
}
testSeams("shell/undo", { _resetUndoForTests });
