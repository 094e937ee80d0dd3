// What the notes surfaces show: the sidebar's sections, the canvas's sorted
// and searched list, and the read-only record views of the "notes" data server.

import { create } from "zustand";
import { openSurface } from "../ops/navigate";
import { active, effectiveAlarm, firstLine, isReminder, isTask, listNames, listOf, loweredOf, requestSelect, trashed, update, type LoweredNote, type NoteItem } from "./model";

export type NotesSection = { kind: "all" } | { kind: "reminders" } | { kind: "tasks" } | { kind: "done" } | { kind: "trash" } | { kind: "list"; list: string } | { kind: "tag"; tag: string } | { kind: "lists" };

/** The section the Notes canvas shows; the prompt actions set it before opening the canvas. */
export const useNotesSection = create<{ section: NotesSection }>()(() => ({ section: { kind: "all" } }));

/** Opens the Notes page at a section, selecting `noteId` when given. */
export function openNotes(section?: NotesSection, noteId?: string): void {
  if (section) useNotesSection.setState({ section });
  if (noteId) requestSelect(noteId);
  openSurface("notes");
}

// ---- ordering and search

/** Pinned first, then the latest change. */
export const byPinThenChange = (a: NoteItem, b: NoteItem) => Number(b.pinned === true) - Number(a.pinned === true) || b.updatedAt - a.updatedAt;

/**
 * A sorted copy of `items`. The store holds notes oldest first, so a list is
 * often in order already, or in exactly the reverse order (newest first): one
 * pass finds that and the copy is made without sorting.
 */
export function sortedCopy<T>(items: readonly T[], cmp: (a: T, b: T) => number): T[] {
  let inOrder = true;
  let reversed = true;
  for (let i = 1; i < items.length && (inOrder || reversed); i++) {
    // Ties keep their order in a stable sort, so only a strict reverse order may be flipped.
    if (cmp(items[i - 1], items[i]) > 0) inOrder = false;
    else reversed = false;
  }
  if (inOrder) return items.slice();
  if (reversed) return items.slice().reverse();
  return [...items].sort(cmp);
}

/** Each word scores 3 in the title, 2 in a tag, 1 in the body; an item missing a word is dropped. */
export function searchNotes(items: readonly NoteItem[], query: string): NoteItem[] {
  const words = query.toLowerCase().split(/\s+/).filter(Boolean);
  if (!words.length) return sortedCopy(items, byPinThenChange);
  // Walking the items newest first and dropping each into its score's bucket gives score, then last change.
  const { ordered, low } = newestFirst(items);
  const buckets: NoteItem[][] = [];
  for (let i = 0; i < ordered.length; i++) {
    const { title, tags, body } = low[i];
    let score = 0;
    for (const w of words) {
      // The title is the body's first line, so a word the body lacks is in neither (tags are checked on their own).
      const inBody = body.includes(w);
      const s = inBody && title.includes(w) ? 3 : tags.length && tags.some((t) => t.includes(w)) ? 2 : inBody ? 1 : 0;
      if (!s) {
        score = 0;
        break;
      }
      score += s;
    }
    if (score) (buckets[score] ??= []).push(ordered[i]);
  }
  const out: NoteItem[] = [];
  for (let s = buckets.length - 1; s > 0; s--) if (buckets[s]) for (const n of buckets[s]) out.push(n);
  return out;
}

// The same list is searched keystroke after keystroke: its newest-first order,
// and each item's lower-cased text beside it, are made once per list (the
// canvas's lists are in that order already), so a keystroke walks two arrays.
interface SearchOrder {
  ordered: readonly NoteItem[];
  low: readonly LoweredNote[];
}
const newestFirstOf = new WeakMap<readonly NoteItem[], SearchOrder>();
function newestFirst(items: readonly NoteItem[]): SearchOrder {
  let order = newestFirstOf.get(items);
  if (!order) {
    let inOrder = true;
    for (let i = 1; i < items.length && inOrder; i++) if (items[i - 1].updatedAt < items[i].updatedAt) inOrder = false;
    const ordered = inOrder ? items : [...items].sort((a, b) => b.updatedAt - a.updatedAt);
    order = { ordered, low: ordered.map(loweredOf) };
    newestFirstOf.set(items, order);
  }
  return order;
}

export interface SidebarCounts {
  reminders: number;
  openTasks: number;
  /** Per list: its items and its tasks not done. */
  lists: Map<string, { items: number; open: number }>;
  /** Per tag: its items. */
  tags: Map<string, number>;
}

/** The sidebar's counts, in one pass over the active items. */
export function sidebarCounts(items: readonly NoteItem[]): SidebarCounts {
  const out: SidebarCounts = { reminders: 0, openTasks: 0, lists: new Map(), tags: new Map() };
  for (const n of items) {
    const open = isTask(n) && !n.done;
    if (isReminder(n)) out.reminders++;
    if (open) out.openTasks++;
    const l = listOf(n);
    const c = out.lists.get(l) ?? { items: 0, open: 0 };
    c.items++;
    if (open) c.open++;
    out.lists.set(l, c);
    for (const t of n.tags ?? []) out.tags.set(t, (out.tags.get(t) ?? 0) + 1);
  }
  return out;
}

const soonest = (a: NoteItem, b: NoteItem) => effectiveAlarm(a) - effectiveAlarm(b) || 0;
const alarmOrInf = (n: NoteItem) => (Number.isFinite(effectiveAlarm(n)) ? effectiveAlarm(n) : Infinity);

/** The items of one sidebar section, in its own order. */
export function sectionItems(section: NotesSection, items: readonly NoteItem[] = active()): NoteItem[] {
  switch (section.kind) {
    case "all":
    case "lists":
      return sortedCopy(items, byPinThenChange);
    case "reminders":
      return items.filter(isReminder).sort((a, b) => alarmOrInf(a) - alarmOrInf(b) || byPinThenChange(a, b));
    case "tasks":
      return sortedCopy(items.filter(isTask), (a, b) => Number(a.done === true) - Number(b.done === true) || b.createdAt - a.createdAt);
    case "done":
      return items.filter((n) => isTask(n) && n.done === true).sort((a, b) => (b.completedAt ?? 0) - (a.completedAt ?? 0));
    case "trash":
      return trashed();
    case "list":
      return sortedCopy(items.filter((n) => listOf(n) === section.list), byPinThenChange);
    case "tag":
      return sortedCopy(items.filter((n) => n.tags?.includes(section.tag)), byPinThenChange);
  }
}

export const EMPTY_TEXTS = {
  reminders: "No reminders. Add one with ⏰ in a note, or say “remind me…”.",
  tasks: "No tasks. Tick a note done, or capture “todo …”.",
  trash: "Nothing here. Deleted notes are kept for 30 days.",
  search: "No matching notes.",
  home: "No notes yet — capture one from the prompt bar, e.g. “note: buy milk”.",
} as const;

export const newNoteShortcut = () => (typeof navigator !== "undefined" && /Mac/i.test(navigator.platform) ? "⌘N" : "Ctrl+N");
export const noNotesText = () => `No notes yet — press ${newNoteShortcut()}, or type “note: buy milk” in the prompt bar.`;

// ---- the record views ("morphserver://notes")

/** The drag type of a note dragged onto a list, in the canvas and in the record views. */
export const NOTE_DRAG_TYPE = "application/x-halm-note";

export const VIEW_COLUMNS = [
  { key: "title", label: "Note" },
  { key: "list", label: "List" },
  { key: "task", label: "Task" },
  { key: "due", label: "Due" },
  { key: "remind", label: "Remind" },
];

export interface ViewRow {
  id: string;
  title: string;
  list: string;
  task: "open" | "done" | "";
  due: string;
  remind: string;
  [k: string]: unknown;
}

export function viewRow(n: NoteItem): ViewRow {
  const at = effectiveAlarm(n);
  return {
    id: n.id,
    title: firstLine(n.body) || "New Note",
    list: listOf(n),
    task: isTask(n) ? (n.done ? "done" : "open") : "",
    due: n.due?.string ?? "",
    remind: Number.isFinite(at) ? new Date(at).toISOString() : (n.remindAt ?? ""),
  };
}

export type ViewName = "home" | "list" | "lists" | "tasks" | "reminders" | "done";

export function viewRows(view: ViewName, args: Record<string, unknown> = {}): Array<Record<string, unknown>> {
  const items = active();
  switch (view) {
    case "home":
      return listNames().flatMap((l) => sectionItems({ kind: "list", list: l }, items).map(viewRow));
    case "list": {
      const list = typeof args.list === "string" ? args.list.trim().toLowerCase() : "";
      return sectionItems({ kind: "list", list: list || "inbox" }, items).map(viewRow);
    }
    case "lists":
      return listNames()
        .filter((l) => items.some((n) => listOf(n) === l))
        .sort()
        .map((l) => {
          const of = items.filter((n) => listOf(n) === l);
          return { list: l, items: of.length, open: of.filter((n) => isTask(n) && n.done !== true).length };
        });
    case "tasks":
      return sectionItems({ kind: "tasks" }, items).map(viewRow);
    case "reminders":
      return items
        .filter(isReminder)
        .sort(soonest)
        .map(viewRow);
    case "done":
      return sectionItems({ kind: "done" }, items).map(viewRow);
  }
}

/** `notes.set`: a row dropped onto a list moves it there. */
export function moveToList(id: string, list: string): { ok: true } | { ok: false; error: string } {
  try {
    if (!update(id, { list: list.trim().toLowerCase() })) throw new Error("that note is gone");
    return { ok: true };
  } catch (e) {
    return { ok: false, error: `Couldn't move that note: ${e instanceof Error ? e.message : String(e)}` };
  }
}
