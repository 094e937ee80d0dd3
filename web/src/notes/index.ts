// Notes, tasks and reminders: the store over the core's notes store, the
// capture grammar, the reminder tick, the tools, the prompt actions, the
// record views and the Notes canvas.

export * from "./model";
export { parseCapture, addCaptured, interpretation, type Capture, type CaptureKind } from "./capture";
export { findNoteByTitle } from "./find";
export { initNotesStore, flushNotesWrites, notesWriteState } from "./sync";
export { notesToolTable, NOTES_TOOLS } from "./tools";
export { openNotes } from "./views";
export { notesCanvas, NOTES_AI_SYSTEM } from "./kind";
export { registerNotes, type NotesHost } from "./register";
