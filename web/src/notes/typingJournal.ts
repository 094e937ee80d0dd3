// What is typed into a note is journaled as it is typed, before the
// write-behind stores the note (a moment after typing stops): a program
// killed in between brings the text back at the next start. One journal entry
// per stretch of typing holds the note's newest content; the entry closes once
// the store holds that content.

import { journalClose, journalListOpen, journalOpen } from "../commands/journal";
import { areaLogger } from "../core/diagnostics/areaLogger";
import { errorText, isShell } from "../core/shell";
import type { DocNode } from "./model";

const TYPING_NS = "notes-typing";

const log = areaLogger("notes");

interface Stretch {
  entry: string;
  /** The newest content not yet sent. */
  next: { content: DocNode; ts: number } | null;
  /** Settles when nothing of this stretch is on the wire. */
  sending: Promise<void> | null;
}

const open = new Map<string, Stretch>();
let counter = 0;

async function pump(noteId: string, s: Stretch): Promise<void> {
  while (s.next) {
    const n = s.next;
    s.next = null;
    try {
      await journalOpen(TYPING_NS, s.entry, noteId, JSON.stringify({ noteId, content: n.content, ts: n.ts }));
    } catch (e) {
      log.warn(`notes: typing in ${noteId} not journaled: ${errorText(e)}`);
    }
  }
}

/** Journals the note's content as just typed; a write already on the wire carries the next one after it. */
export function journalTyping(noteId: string, content: DocNode, now = Date.now()): void {
  if (!isShell()) return;
  let s = open.get(noteId);
  if (!s) {
    s = { entry: `${noteId}.${now.toString(36)}.${(counter++).toString(36)}`, next: null, sending: null };
    open.set(noteId, s);
  }
  s.next = { content, ts: now };
  if (!s.sending) {
    const mine = s;
    mine.sending = pump(noteId, mine).finally(() => {
      mine.sending = null;
    });
  }
}

/**
 * The store holds what was typed into the note up to now: its stretch of
 * typing is closed. Typing after this call starts a new stretch.
 */
export async function typingStored(noteId: string): Promise<void> {
  const s = open.get(noteId);
  if (!s) return;
  open.delete(noteId);
  while (s.sending) await s.sending;
  await settleEntry(s.entry, noteId, "stored");
}

/** Closes an entry, first dropping the content it held: the store has it, and closed entries are kept. */
async function settleEntry(entry: string, noteId: string, status: "stored" | "replayed" | "superseded"): Promise<void> {
  try {
    await journalOpen(TYPING_NS, entry, noteId, JSON.stringify({ noteId, settled: status }));
    await journalClose(TYPING_NS, entry, status, null);
  } catch (e) {
    log.warn(`notes: journal entry ${entry} not closed: ${errorText(e)}`);
  }
}

export interface TypedBack {
  entry: string;
  noteId: string;
  content: DocNode;
  ts: number;
}

/** Typing that never reached the store, newest stretch last (at start-up, before any typing). */
export async function unstoredTyping(): Promise<TypedBack[]> {
  if (!isShell()) return [];
  const out: TypedBack[] = [];
  for (const e of await journalListOpen(TYPING_NS)) {
    try {
      const m = JSON.parse(e.meta) as { noteId?: unknown; content?: unknown; ts?: unknown; settled?: unknown };
      if (typeof m.noteId === "string" && m.content && typeof m.content === "object" && typeof m.ts === "number")
        out.push({ entry: e.id, noteId: m.noteId, content: m.content as DocNode, ts: m.ts });
      // Emptied but not closed when the program stopped: only the close is left to do.
      else if (typeof m.settled === "string") void journalClose(TYPING_NS, e.id, m.settled, null).catch(() => undefined);
    } catch {
      log.warn(`notes: unreadable typing journal entry ${e.id}`);
    }
  }
  return out.sort((a, b) => a.ts - b.ts);
}

/** Closes a stretch found at start-up once it was put back (or found older than the stored note). */
export const closeTyping = (t: TypedBack, status: "replayed" | "superseded") => settleEntry(t.entry, t.noteId, status);
