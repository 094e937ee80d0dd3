// The Notes canvas kind: one global page per workspace.

import type { CanvasKind } from "../canvas/registry";
import { allItems } from "./model";

export const NOTES_AI_SYSTEM =
  "You are looking at the user's notes, tasks and reminders. Use the notes tools to list, capture, tick, edit or delete them; never guess between items with similar titles.";

export const notesCanvas: CanvasKind = {
  type: "notes",
  label: "Notes",
  load: () => import("./NotesCanvas"),
  aiSystemPrompt: NOTES_AI_SYSTEM,
  contentType: "notes-json",
  manifest: {
    build: () => JSON.stringify({ notes: allItems().filter((n) => n.deletedAt === undefined).length }),
    render: (m) => m,
  },
};
