// Notes, tasks and reminders: the store over the core's notes store, the
// capture grammar, the reminder tick, the tools, the prompt actions, the
// record views and the Notes canvas.

export * from "./model";

export { flushNotesWrites, notesWriteState } from "./sync";

export { notesCanvas } from "./kind";
export { registerNotes } from "./register";
