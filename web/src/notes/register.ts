// The notes' start-up: the store and its write-behind, the reminder tick (main
// window only), the tools, the router actions, the functions, the review card,
// the record views and the test bridge's hooks.

import type { ComponentType } from "react";
import { dispatchFunction } from "../actions/registry";
import { dispatchTool, registerToolTableLoader } from "../agent/tools";
import { agentNotify } from "../agent/activity";
import { isShell } from "../core/shell";
import { notesList } from "../commands/search";
import { registerDataServer, type DataServer } from "../morphview";
import { registerAction, setIdentifierSource } from "../router";
import { registerTestHooks } from "../services/testBridge";
import { CaptureCard } from "./CaptureCard";
import { registerNotesFunctions } from "./functions";
import { active, add, allItems, hydrate, listNames, update, useNotes, type NoteFields } from "./model";
import { notesPromptActions } from "./promptActions";
import { installReminderTick, pageNotify, pagePresent, pageToast, reminderTick, setPresenceOverride, FEED_CHANNEL, type ReminderEnv } from "./reminders";
import { setCaptureCardOpener } from "./review";
import { defaultRepo } from "./repo";
import { flushNotesWrites, initNotesStore, installFlushHooks, installWriteBehind, notesWriteState } from "./sync";
import { NOTE_DRAG_TYPE, searchNotes, VIEW_COLUMNS, viewRows, type ViewName } from "./views";

export interface NotesHost {
  registerOverlay(id: string, title: string, component: ComponentType<{ state: unknown; close: () => void }>): void;
  openOverlay(id: string, state: unknown): void;
  /** True in the main window (the reminder tick runs only there). */
  isMainWindow: boolean;
}

const VIEWS: ReadonlyArray<[ViewName, string]> = [
  ["home", "All notes, grouped by list"],
  ["list", "One list (argument `list`)"],
  ["lists", "One row per list with its item and open-task counts"],
  ["tasks", "Tasks, open first"],
  ["reminders", "Reminders, soonest first"],
  ["done", "Completed tasks, latest first"],
];

const DROP_ON_LIST = {
  type: NOTE_DRAG_TYPE,
  onDrop: (noteId: string, row: Record<string, unknown>) => dispatchFunction("notes.set", { id: noteId, list: String(row.list ?? "") }, { triggeredBy: "drop" }),
};

const reminderEnv: ReminderEnv = {
  now: () => Date.now(),
  present: pagePresent,
  toast: pageToast,
  // The OS notification exists only inside the shell, which hands it to the desktop.
  notify: (title, body) => {
    if (!isShell()) throw new Error("no desktop notifications outside the app");
    pageNotify(title, body);
  },
  // The note's words go in as the plain preview line, never as the entry's Markdown body.
  feed: (title, body) => agentNotify(FEED_CHANNEL, null, { title, body: "", preview: body, agentName: "Notes", color: "#d4a017", glyph: "⏰", navSurface: "notes" }),
};

/** The read-only record views of the notes, on the data server "notes". */
export const notesDataServer = (): DataServer => ({
  id: "notes",
  label: "Notes",
  tools: VIEWS.map(([id, description]) => ({
    id,
    description,
    defaultRender: id === "lists" ? "list" : "table",
    run: (args) => ({
      rows: viewRows(id, args),
      columns: id === "lists" ? [{ key: "list", label: "List" }, { key: "items", label: "Items" }, { key: "open", label: "Open" }] : VIEW_COLUMNS,
      ...(id === "home" && !active().length ? { markdown: "No notes yet — capture one from the prompt bar, e.g. “note: buy milk”." } : {}),
      // Note rows are dragged by id; a row of the lists view takes them, moving the note through `notes.set`.
      ...(id === "lists" ? { drop: DROP_ON_LIST } : { drag: { type: NOTE_DRAG_TYPE, key: "id" } }),
    }),
  })),
});

export function registerNotes(h: NotesHost): void {
  installWriteBehind();
  installFlushHooks();
  registerToolTableLoader("notes", () => import("./tools").then((m) => m.notesToolTable));
  for (const a of notesPromptActions()) registerAction(a);
  setIdentifierSource("notes-list", () => listNames());
  registerNotesFunctions();
  h.registerOverlay("note-capture", "Save to notes", CaptureCard);
  setCaptureCardOpener((p) => {
    h.openOverlay("note-capture", p);
    return true;
  });
  registerDataServer(notesDataServer());
  void initNotesStore().then(() => {
    if (h.isMainWindow) installReminderTick(reminderEnv);
  });
  registerTestHooks({
    notesItems: () => allItems(),
    notesAdd: (fields: Record<string, unknown>) => add(fields as NoteFields).id,
    notesUpdate: (id: string, patch: Record<string, unknown>) => update(id, patch as Partial<NoteFields>)?.id ?? null,
    notesState: () => ({ hydrated: useNotes.getState().hydrated, activeList: useNotes.getState().activeList, ...notesWriteState() }),
    notesFlush: () => flushNotesWrites(),
    notesTick: () => reminderTick(reminderEnv),
    notesPresence: (present: boolean | null) => setPresenceOverride(present),
    /** Empties the store and loads it again from the repository (the benchmark's hydration). */
    notesReload: async () => {
      useNotes.setState({ items: [], hydrated: false });
      hydrate(await defaultRepo().list());
      return allItems().length;
    },
    /** The hydration's baseline: the same notes_list answer carried across the bridge and parsed, nothing drawn. */
    notesBenchBridge: async () => {
      const t0 = performance.now();
      const rows = await notesList();
      return { ms: performance.now() - t0, n: rows.length };
    },
    /**
     * Median milliseconds of the canvas search and of a bare lower-cased filter
     * over the same bodies that keeps a note holding every word of the query,
     * as the search does (it ranks them too).
     */
    notesBenchSearch: (query: string, reps: number) => {
      const items = active();
      const words = query.toLowerCase().split(/\s+/).filter(Boolean);
      // The page's clock is coarse (a millisecond), so each sample times ten runs.
      const time = (f: () => unknown, runs = 10) => {
        const t = performance.now();
        for (let i = 0; i < runs; i++) f();
        return (performance.now() - t) / runs;
      };
      const median = (v: number[]) => [...v].sort((a, b) => a - b)[Math.floor(v.length / 2)];
      const bare = () =>
        items.filter((n) => {
          const body = (n.body ?? "").toLowerCase();
          return words.every((w) => body.includes(w));
        });
      const cold = time(() => searchNotes(items, query), 1);
      const search: number[] = [];
      const plain: number[] = [];
      for (let i = 0; i < reps; i++) {
        plain.push(time(bare));
        search.push(time(() => searchNotes(items, query)));
      }
      return { cold, search: median(search), bare: median(plain), hits: searchNotes(items, query).length, bareHits: bare().length };
    },
    /** Runs a notes tool as a chat turn would (consent card included). */
    notesTool: async (name: string, input: Record<string, unknown>) => {
      const r = await dispatchTool(name, input ?? {}, "interactive", { context: "interactive" });
      return typeof r === "string" ? r : JSON.stringify(r);
    },
  });
}
