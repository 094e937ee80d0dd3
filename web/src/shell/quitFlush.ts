// Before the program quits (Ctrl+Q, or closing the main window) the shell asks
// the page to put its work somewhere safe and waits for the answer, for a few
// seconds at most. The page commits what its editors hold, writes the crash
// journal and finishes the saves on their way: the same flushes that run when
// the page is hidden, but awaited, because a quit does not wait for promises
// nobody holds. Notes live in their own store, outside any workspace, so
// their writes are awaited whether or not a workspace is open.

import { flushActiveEditor } from "../canvas/active";
import { flushNotesWrites, notesWriteState } from "../notes";
import { crashJournal } from "../store/crashJournal";
import { quiesce, runAutosave } from "../store/saving";
import { activeWorkspaceId } from "../store/workspaceIndex";
import { useWorkspaceStore } from "../store/workspaceStore";

export interface QuitFlushReport {
  journal: string;
  save: string;
  notes: string;
}

const reasonText = (e: unknown) => (e instanceof Error ? e.message : String(e));
const settled = (r: PromiseSettledResult<string>) => (r.status === "fulfilled" ? r.value : `failed: ${reasonText(r.reason)}`);

async function flushNotes(): Promise<string> {
  await flushNotesWrites();
  const { writeFailed, deleteFailed } = notesWriteState();
  const left = writeFailed.length + deleteFailed.length;
  return left ? `failed: ${left} note change(s) not written` : "saved";
}

export async function flushBeforeQuit(): Promise<QuitFlushReport> {
  // A note, cell or slide typed into just now is still in its editor, behind
  // a short quiet timer that a quit would never let fire.
  flushActiveEditor();
  const notes = flushNotes();
  const ws = activeWorkspaceId();
  if (!ws) return { journal: "no workspace", save: "no workspace", notes: settled((await Promise.allSettled([notes]))[0]) };
  // The save first: it commits the live editor before its first await, so the
  // journal flush below already carries the newest body.
  const save = (async () => {
    if (useWorkspaceStore.getState().dirty) {
      const r = await runAutosave();
      if (r && r.status !== "saved") return `${r.status}: ${r.why}`;
    }
    return (await quiesce(ws)) === "idle" ? "saved" : "stalled";
  })();
  // The pending lines and every append already on its way: a quit must not cut one short.
  const journal = crashJournal.drain(ws).then((r) => (r.durable ? "durable" : r.reason));
  const [j, s, n] = await Promise.allSettled([journal, save, notes]);
  return { journal: settled(j), save: settled(s), notes: settled(n) };
}

/** Publishes the hook the shell calls before it quits. */
export function installQuitFlush(): void {
  (window as unknown as { __halmBeforeQuit?: () => Promise<QuitFlushReport> }).__halmBeforeQuit = flushBeforeQuit;
}
